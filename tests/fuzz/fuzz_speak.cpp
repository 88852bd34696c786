// Speak with texts built from the fuzzer's bytes, on the initialised driver
// and the stand-in voices and their SAPI XML reader, in the three code pages.
//
// The input is a header byte and then a program: pieces appended to the
// text being built (words of any bytes but markup characters, bookmark tags
// in many spellings with numbers written in many ways, escaped look-alikes,
// comments holding tags, other SAPI tags, voice changes, broken tags), and
// the operations Speak (the text so far), StopSpeaking and, rarely, a new
// session (Shutdown, then Initialize with bytes of the input as the
// synthesizer name). Since the text is built, the bookmarks it holds are
// known by construction: each piece says which marks it adds and what
// number each carries. The header picks the code page, the voice the first
// text starts with (one of three: every bookmark raised, none for a bookmark
// followed directly by another, none at all) and whether a purge ends the
// stream of the text in progress.
//
// Checks: Speak answers 0; an empty text reaches no SAPI call, any other
// exactly one asynchronous XML Speak; StopSpeaking answers 0 and purges once;
// speech always ends; every event is taken from the voice's queue. Every
// bookmark of a text spoken after the last stop (or new session) arrives at
// the host's window once, in the order of the texts and of each text, with
// its number, whatever the voice raised; what arrived of the texts before a
// stop is the start of what they hold, in order. The voice itself reached
// the marks the construction expects (else the fault is the target's). Each
// run gives back every COM reference and task-memory block (the counts
// return to what the session itself holds), and after Shutdown nothing is
// held; the synthesizer name is the given one, cut to whole characters
// within its 128-byte field, or "Vorlix" for an empty one.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_driver.h"

namespace {

using namespace vxhost;
using vxfuzz::Show;

vxfuzz::Holdings g_baseline;
constexpr UINT kBookmarkMessage = WM_USER + 17;
HWND g_window = nullptr;

// The voices of the simulated machine, one of each bookmark behaviour; the
// first is the default.
const char* const kVoiceNames[] = {"Every", "Skipper", "Mute"};
const vxtest::BookmarkEvents kVoiceBehaviours[] = {vxtest::BookmarkEvents::All, vxtest::BookmarkEvents::SkipAdjacent,
                                                   vxtest::BookmarkEvents::None};

// The input's bytes in order; 0 once they run out.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t Long() { return static_cast<uint32_t>(Word()) | (static_cast<uint32_t>(Word()) << 16); }
  template <typename T, size_t N>
  const T& Pick(const T (&choices)[N]) {
    return choices[Byte() % N];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A text being built, with the numbers of the bookmarks it holds in order.
struct Text {
  std::string bytes;
  std::vector<LPARAM> marks;
};

// ---- Mark numbers and their spellings ------------------------------------------

int64_t MarkNumber(Input& in) {
  switch (in.Byte() % 4) {
    case 0:
      return in.Byte();
    case 1:
      return in.Word();
    case 2:
      return static_cast<int32_t>(in.Long());
    default: {
      static const int64_t kEdges[] = {0, 1, -1, 65535, 65536, INT32_MAX, INT32_MIN};
      return in.Pick(kEdges);
    }
  }
}

const char* const kBlanks[] = {" ", "\t", "\n", "\r\n", "\v", "\f", "  \t"};

std::string Hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// A mark attribute's value for the number `n` (no quote characters in it),
// and the number SAPI reads from it: the text, entities decoded, read as
// wcstol reads it (blanks, a sign, digits; 0 without digits; clamped to 32
// bits).
struct Spelled {
  std::string value;
  int64_t number;
};

Spelled SpellMark(Input& in, int64_t n) {
  const std::string digits = std::to_string(n);
  const std::string sign = n < 0 ? "-" : "";
  const std::string magnitude = n < 0 ? digits.substr(1) : digits;
  switch (in.Byte() % 12) {
    case 0:
      return {digits, n};
    case 1:
      return {in.Pick(kBlanks) + digits, n};
    case 2:
      return {(n < 0 ? "-" : "+") + magnitude, n};
    case 3:
      return {sign + "000" + magnitude, n};
    case 4: {
      static const char* const kAfter[] = {".5", "x", " 7", "&amp;", "-", "e3", "&#32;9", "+1", "&lt;"};
      return {digits + in.Pick(kAfter), n};
    }
    case 5:  // the first character as a decimal reference
      return {"&#" + std::to_string(static_cast<unsigned char>(digits[0])) + ";" + digits.substr(1), n};
    case 6: {  // every character as a hexadecimal reference
      const bool upper = in.Byte() & 1;
      std::string value;
      for (char c : digits) value += std::string(upper ? "&#X" : "&#x") + Hex(static_cast<unsigned char>(c)) + ";";
      return {value, n};
    }
    case 7:
      return {(in.Byte() & 1 ? "&#32;" : "&#9;") + digits, n};
    case 8:  // beyond 32 bits: clamped
      return {sign + "99999999999" + magnitude, n < 0 ? INT32_MIN : INT32_MAX};
    case 9: {  // no number: 0
      const std::string noNumber[] = {"", "x" + digits, "- " + magnitude, "&amp;" + digits, "&#53", "+-" + magnitude,
                                      "&lt;" + digits, "&#x2B;&#x2D;" + magnitude};
      return {in.Pick(noNumber), 0};
    }
    case 10:  // leading zeros as references
      return {sign + "&#48;&#48;" + magnitude, n};
    default:
      return {digits + in.Pick(kBlanks), n};
  }
}

// ---- Pieces ------------------------------------------------------------------------

// Bytes of the input, but for the terminator and the characters that make
// or break markup: text between tags, whatever the code page makes of it.
// No markup character is a trail byte in 932 or a continuation byte in
// UTF-8, so none is ever taken into a word's last character.
void AddWord(Input& in, Text* text) {
  const size_t length = in.Byte() % 12 + 1;
  for (size_t i = 0; i < length && in.More(); ++i) {
    char c = static_cast<char>(in.Byte());
    if (c == 0 || c == '<' || c == '>' || c == '"' || c == '\'') c = 'w';
    text->bytes += c;
  }
}

// A bookmark tag SAPI reads as one, in the spelling picked; the mark's value
// is quoted with `q`.
std::string BookmarkTag(Input& in, const std::string& value) {
  const std::string q = in.Byte() & 1 ? "\"" : "'";
  const std::string mark = q + value + q;
  switch (in.Byte() % 12) {
    case 0:
      return "<bookmark mark=" + mark + "/>";
    case 1:
      return "<BOOKMARK MARK=" + mark + "/>";
    case 2:
      return "<BookMark Mark=" + mark + "/>";
    case 3:
      return "<bookmark  mark = " + mark + " />";
    case 4:
      return "<bookmark\r\n\tmark\t=\n" + mark + "\t/>";
    case 5:
      return "<bookmark mark=" + mark + ">";
    case 6:
      return "<bookmark mark=" + mark + "></bookmark>";
    case 7:
      return "<bookmark name='a\"b' mark=" + mark + "/>";
    case 8:
      return "<bookmark mark=" + mark + " mark=\"999\"/>";
    case 9:
      return "<bookmark mark=" + mark + " extra=\"x'y\"/>";
    case 10:
      return "<bookmark MaRk=" + mark + "/>";
    default:
      return "<bookmark mark=" + mark + "/ tail>";
  }
}

void AddBookmark(Input& in, Text* text) {
  const Spelled spelled = SpellMark(in, MarkNumber(in));
  text->bytes += BookmarkTag(in, spelled.value);
  text->marks.push_back(static_cast<LPARAM>(spelled.number));
}

void AddMadeBookmark(Input& in, const RawTable& t, Text* text) {
  const uint16_t n = in.Word();
  text->bytes += t.Text(kMakeBookmarkTag, static_cast<uint32_t>(n));
  text->marks.push_back(static_cast<LPARAM>(n));
}

// Text that looks like a bookmark tag but holds no markup: no '<' or '>',
// its quotes in pairs.
void AddLookAlike(Input& in, Text* text) {
  const std::string v = SpellMark(in, MarkNumber(in)).value;
  const std::string lookAlikes[] = {
      "&lt;bookmark mark=\"" + v + "\"/&gt;",
      "&#60;bookmark mark=\"" + v + "\"/&#62;",
      "&#x3C;bookmark mark='" + v + "'/&#x3e;",
      "&amp;lt;bookmark mark=\"" + v + "\"/&amp;gt;",
      "&lt;!-- &lt;bookmark mark=\"" + v + "\"/&gt; --&gt;",
      "bookmark mark=\"" + v + "\"",
      "&lt bookmark mark=\"" + v + "\"/",
      "&lt;BOOKMARK MARK='" + v + "'/",
  };
  text->bytes += in.Pick(lookAlikes);
}

// A whole comment: nothing in it counts, tags included.
void AddComment(Input& in, Text* text) {
  const std::string tag = BookmarkTag(in, SpellMark(in, MarkNumber(in)).value);
  const std::string comments[] = {
      "<!-- " + tag + " -->",
      "<!--" + tag + "-->",
      "<!---->",
      "<!-- a < b \" ' & -->",
      "<!-- <!-- " + tag + " -->",
      "<!--" + tag + "--" + tag + "-->",
      "<!-- -- > " + tag + " - ->-->",
  };
  text->bytes += in.Pick(comments);
}

// Complete tags that are no bookmark: the other SAPI elements, voice
// changes, unknown elements, near misses of the bookmark tag, processing
// instructions, declarations, a CDATA section with no tag inside.
void AddOtherTag(Input& in, Text* text) {
  static const char* const kTags[] = {
      "<rate speed=\"2\"/>",
      "<rate absspeed='-3'>",
      "</rate>",
      "<pitch middle=\"+1\"/>",
      "<pitch absmiddle=\"5\">",
      "</pitch>",
      "<volume level=\"80\"/>",
      "<volume level='50'>",
      "</volume>",
      "<silence msec=\"0\"/>",
      "<silence msec='5'/>",
      "<voice required=\"Name=Every\"/>",
      "<voice required=\"Name=Skipper\"/>",
      "<voice required=\"Name=Mute\"/>",
      "<voice required=\"Name=Nobody\"/>",
      "<voice required='Gender=Female;Name=Skipper'>",
      "<voice required=\"Name=Mute\">",
      "</voice>",
      "<emph>",
      "</emph>",
      "<unknown mark=\"5\"/>",
      "<bookmarks mark=\"5\"/>",
      "<bookmar mark=\"5\"/>",
      "<bookmark mar=\"5\"/>",
      "<bookmark marks=\"5\"/>",
      "<bookmark/>",
      "<bookmark>",
      "<bookmark mark=5/>",
      "</bookmark mark=\"5\">",
      "<!bookmark mark=\"5\">",
      "<?bookmark mark=\"5\"?>",
      "<xbookmark mark=\"5\"/>",
      "<bookmark-x mark=\"5\"/>",
      "<bookmark/ mark=\"5\">",
      "<?xml version=\"1.0\"?>",
      "<!DOCTYPE speak>",
      "<![CDATA[ 1 > 0 ]]>",
      "<![CDATA[ \"x\" ]]>",
  };
  text->bytes += in.Pick(kTags);
}

// A '<' that starts no tag: no '>' and its quotes in pairs, so the next '<'
// (or the end of the text) comes first and the reader drops it. The blank at
// its end keeps a word after it from making a comment of it.
void AddBrokenTag(Input& in, Text* text) {
  static const char* const kBroken[] = {
      "< ", "<< ", "<rate speed=\"1\" ", "<bookmark mark=\"7\" ", "<bookmark mark='8' ", "<! ", "<!- ",
      "<![CDATA ", "<bookmark ", "</ ",
  };
  text->bytes += in.Pick(kBroken);
}

// The last piece of a text: markup that never ends, so the reader drops it
// (an unfinished comment, an unclosed tag or quote).
void AddUnfinished(Input& in, Text* text) {
  const std::string v = SpellMark(in, MarkNumber(in)).value;
  const std::string unfinished[] = {
      "<!-- <bookmark mark=\"" + v + "\"/>", "<!--->", "<bookmark mark=\"" + v + "\"", "<bookmark mark=\"" + v,
      "<rate speed='1", "<",
  };
  text->bytes += in.Pick(unfinished);
}

// ---- Checks ------------------------------------------------------------------------

int CountLines(const char* prefix) {
  const std::string p = prefix;
  int n = 0;
  for (const std::string& line : vxtest::SapiLog()) n += line.compare(0, p.size(), p) == 0 ? 1 : 0;
  return n;
}

std::string ShowMarks(const std::vector<LPARAM>& marks) {
  std::string shown = "[";
  for (size_t i = 0; i < marks.size(); ++i) shown += (i ? " " : "") + std::to_string(marks[i]);
  return shown + "]";
}

// The number a spoken-log mark (decoded text, UTF-8) stands for, read as
// wcstol reads it.
LPARAM ReadLoggedMark(const std::string& mark) {
  size_t i = 0;
  while (i < mark.size() && (mark[i] == ' ' || (mark[i] >= '\t' && mark[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < mark.size() && (mark[i] == '+' || mark[i] == '-')) negative = mark[i++] == '-';
  int64_t value = 0;
  for (; i < mark.size() && mark[i] >= '0' && mark[i] <= '9'; ++i) {
    if (value <= static_cast<int64_t>(INT32_MAX) + 1) value = value * 10 + (mark[i] - '0');
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<LPARAM>(value);
}

// Everything is given back at Shutdown, and a new session with the given
// synthesizer name holds what the first one did.
void Restart(const RawTable& t, const std::string& name) {
  VXF_CHECK(t.Shutdown() == 0, "Shutdown did not answer 0");
  VXF_CHECK(vxtest::LiveComObjects() == 0 && vxtest::OutstandingTaskMem() == 0 && vxtest::RunningThreads() == 0,
            "after Shutdown still held: " + vxfuzz::DescribeHoldings(vxfuzz::CurrentHoldings()));
  VXF_CHECK(t.Initialize(name.c_str(), g_window, kBookmarkMessage) == 0, "Initialize(" + Show(name) + ") failed");
  const char* reported = t.Text(kGetSynthesizerName);
  VXF_CHECK(vxfuzz::TerminatedWithin(reported, 128), "synthesizer name unterminated");
  const std::string stored = reported;
  const std::string given = name.c_str();
  const std::string detail = "Initialize(" + Show(given) + ") named the synthesizer " + Show(stored);
  if (given.empty()) {
    VXF_CHECK(stored == "Vorlix", detail);
  } else {
    // Whole characters only: a double-byte character cut at the field's end,
    // or a lone lead byte before the terminator, is left out.
    const unsigned codePage = vxfuzz::CurrentCodePage();
    const size_t room = given.size() < 127 ? given.size() : 127;
    const size_t slack = codePage == 932 ? 1 : codePage == 65001 ? 3 : 0;
    VXF_CHECK(given.compare(0, stored.size(), stored) == 0 && stored.size() + slack >= room, detail);
    if (codePage == 932) VXF_CHECK(vxfuzz::IsCharacterBoundary932(given, stored.size()), "split character: " + detail);
    if (codePage == 65001) VXF_CHECK(vxfuzz::IsCharacterBoundaryUtf8(given, stored.size()), "split: " + detail);
  }
}

std::string CheckShutdown() {
  const RawTable& t = vxfuzz::Driver();
  if (t.Shutdown() != 0) return "Shutdown did not answer 0";
  if (vxtest::LiveComObjects() != 0 || vxtest::OutstandingComRefs() != 0 || vxtest::OutstandingTaskMem() != 0 ||
      vxtest::RunningThreads() != 0 || vxtest::ComInitDepth() != 0) {
    return "after Shutdown still held: " + vxfuzz::DescribeHoldings(vxfuzz::CurrentHoldings()) + ", running threads " +
           std::to_string(vxtest::RunningThreads()) + ", COM initialisations " + std::to_string(vxtest::ComInitDepth());
  }
  return "";
}

// One input's program, run.
class Run {
 public:
  explicit Run(const RawTable& t) : t_(t) {}

  void Speak(Text* text) {
    const std::string spoken = text->bytes;
    const std::string detail = "Speak(" + Show(spoken) + ")";
    history_ += detail + " marks " + ShowMarks(text->marks) + "; ";
    const int before = CountLines("ISpVoice::Speak flags=41 ");
    VXF_CHECK(t_.Speak(spoken.c_str()) == 0, detail + " did not answer 0, after " + history_);
    const int speaks = CountLines("ISpVoice::Speak flags=41 ") - before;
    VXF_CHECK(speaks == (spoken.empty() ? 0 : 1), detail + " made " + std::to_string(speaks) + " Speak calls");
    expected_.insert(expected_.end(), text->marks.begin(), text->marks.end());
    ++texts_;
    *text = Text();
  }

  void Stop() {
    history_ += "StopSpeaking; ";
    const int before = CountLines("ISpVoice::Speak flags=43 ");
    VXF_CHECK(t_.StopSpeaking() == 0, "StopSpeaking did not answer 0, after " + history_);
    VXF_CHECK(CountLines("ISpVoice::Speak flags=43 ") == before + 1, "StopSpeaking made no purge, after " + history_);
    EndSegment("StopSpeaking");
  }

  void NewSession(const std::string& name) {
    history_ += "new session " + Show(name) + "; ";
    Restart(t_, name);
    EndSegment("Shutdown");
    vxtest::ClearSpokenLog();
  }

  int Texts() const { return texts_; }

  // After the last operation: the texts since the last stop have all their
  // marks at the window, in order.
  void Finish() {
    VXF_CHECK(vxtest::WaitSpeechIdle(10000), "speech did not end after " + history_);
    std::vector<LPARAM> reached;
    for (const std::string& line : vxtest::SpokenLog()) {
      const bool known = line.compare(0, 6, "voice=") == 0 || line.compare(0, 9, "bookmark=") == 0 || line == "purge";
      VXF_CHECK(known, "unexpected spoken-log line " + Show(line) + " after " + history_);
      if (line == "purge") reached.clear();
      if (line.compare(0, 9, "bookmark=") == 0) reached.push_back(ReadLoggedMark(line.substr(9)));
    }
    VXF_CHECK(reached == expected_, "the voice reached the marks " + ShowMarks(reached) + ", the texts hold " +
                                        ShowMarks(expected_) + " (a fault of the target's pieces): " + history_);
    // The voice posts them before it goes idle; the wait only gives a late
    // one its chance.
    const std::vector<LPARAM> arrived = vxfuzz::TakeMessages(kBookmarkMessage, expected_.size(), 2000);
    VXF_CHECK(arrived == expected_, "the window got " + ShowMarks(arrived) + " where the texts spoken since the last " +
                                        "stop hold " + ShowMarks(expected_) + ": " + history_);
    VXF_CHECK(vxtest::QueuedEventCount() == 0, "events left in the voice's queue after " + history_);
  }

 private:
  // The stop has dropped the texts spoken so far: what reached the window of
  // them is the start of their marks, in order; nothing of them comes later.
  void EndSegment(const char* how) {
    const std::vector<LPARAM> arrived = vxfuzz::TakeMessages(kBookmarkMessage, 0, 0);
    const bool prefix =
        arrived.size() <= expected_.size() && std::equal(arrived.begin(), arrived.end(), expected_.begin());
    VXF_CHECK(prefix, std::string("before ") + how + " the window got " + ShowMarks(arrived) + " of the marks " +
                          ShowMarks(expected_) + ": " + history_);
    expected_.clear();
  }

  const RawTable& t_;
  std::vector<LPARAM> expected_;  // marks of the texts since the last stop
  std::string history_;
  int texts_ = 0;
};

constexpr int kMaxTexts = 8;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxtest::Reset();
  std::vector<vxtest::VoiceSpec> voices;
  for (size_t i = 0; i < 3; ++i) {
    vxtest::VoiceSpec voice;
    voice.id = std::string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\") + kVoiceNames[i];
    voice.values[""] = std::string("Vorlix ") + kVoiceNames[i];
    voice.values["409"] = voice.values[""];
    voice.name = kVoiceNames[i];
    voice.bookmarkEvents = kVoiceBehaviours[i];
    voices.push_back(voice);
  }
  vxtest::SetVoices(voices);
  vxtest::SetDefaultVoice(voices[0].id);
  const RawTable& t = vxfuzz::Driver();
  g_window = vxfuzz::MakeHostWindow();
  if (t.Initialize("Fuzz", g_window, kBookmarkMessage) != 0)
    vxfuzz::Fail("Initialize", "did not answer 0", __FILE__, __LINE__);
  vxtest::WaitSpeechIdle(10000);
  vxfuzz::TakeMessages(kBookmarkMessage, 0, 0);
  g_baseline = vxfuzz::CurrentHoldings();
  vxfuzz::AtExit(CheckShutdown);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const RawTable& t = vxfuzz::Driver();
  Input in(data, size);
  const uint8_t header = in.Byte();
  vxfuzz::SelectCodePage(header);
  const int firstVoice = (header / 3) % 4;  // 3: the voice the last text left
  vxtest::SetPurgeEndsStream((header / 12) % 2 == 0);
  vxtest::ClearSapiLog();
  vxtest::ClearSpokenLog();
  vxfuzz::TakeMessages(kBookmarkMessage, 0, 0);

  Run run(t);
  Text text;
  if (firstVoice < 3) text.bytes = std::string("<voice required=\"Name=") + kVoiceNames[firstVoice] + "\"/>";
  while (in.More() && run.Texts() < kMaxTexts) {
    const uint8_t op = in.Byte();
    switch (op % 16) {
      case 0:
      case 1:
      case 2:
      case 3:
        AddWord(in, &text);
        break;
      case 4:
      case 5:
        AddBookmark(in, &text);
        break;
      case 6:
        AddMadeBookmark(in, t, &text);
        break;
      case 7:
        AddLookAlike(in, &text);
        break;
      case 8:
        AddComment(in, &text);
        break;
      case 9:
      case 10:
        AddOtherTag(in, &text);
        break;
      case 11:
        AddBrokenTag(in, &text);
        break;
      case 12:
        AddUnfinished(in, &text);
        run.Speak(&text);
        break;
      case 13:
        run.Speak(&text);
        break;
      case 14: {
        // Mostly a stop; one in 16 a new session, named by what follows.
        if (in.Byte() % 16 != 15) {
          if (!text.bytes.empty()) run.Speak(&text);
          run.Stop();
        } else {
          std::string name;
          for (size_t n = in.Byte() % 160; n > 0 && in.More(); --n) name += static_cast<char>(in.Byte());
          if (!text.bytes.empty()) run.Speak(&text);
          run.NewSession(name);
        }
        break;
      }
      default:
        text.bytes += in.Pick(kBlanks);
        break;
    }
  }
  if (!text.bytes.empty() && run.Texts() < kMaxTexts) run.Speak(&text);
  run.Finish();
  const vxfuzz::Holdings now = vxfuzz::CurrentHoldings();
  VXF_CHECK(vxfuzz::HoldingsDifferences(g_baseline, now).empty(),
            "changed from what the session holds: " + vxfuzz::HoldingsDifferences(g_baseline, now));
  return 0;
}
