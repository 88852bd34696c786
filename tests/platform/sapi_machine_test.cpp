// Machine descriptions: the text format, the example files, and loading one
// into the stand-in.
#include <cstdio>
#include <fstream>

#include "sapi_model/machine.h"
#include "sapi_test_support.h"
#include "temp_dir.h"

namespace {

using vxsapi::Machine;
using vxsapi::ParseMachine;

std::string RepoFile(const std::string& relative) {
  std::string here = __FILE__;  // .../tests/platform/this file
  // Three cuts take off the file name, "platform" and "tests", which leaves the repository root.
  // The path must use forward slashes.
  for (int i = 0; i < 3; ++i) here = here.substr(0, here.find_last_of('/'));
  return here + "/" + relative;
}

// A file that cannot be opened yields an empty string, and an empty text parses without error, so
// callers must also check what was parsed.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Voice properties such as name and rate belong to the latest voice line above them, so the order
// of the lines in the text matters. The machine-wide lines may stand before or after the voices,
// as default-voice does here at the end.
TEST(MachineText, EveryKeyword) {
  // The text starts with a UTF-8 byte order mark, which must be skipped for the first line to
  // count as a comment. The blank line and the spaces around Tok\One must not matter either.
  const char* text =
      "\xEF\xBB\xBF# a comment\n"
      "os 9x 4.10\n"
      "user-langid 0x0411\n"
      "ui-language no-kernel32\n"
      "ansi-codepage 932\n"
      "audio-output out dir/speech.wav\n"
      "registry HKEY_USERS | .Default\\Control Panel\\desktop\\ResourceLocale |  | sz | 00000411\n"
      "registry HKEY_CURRENT_USER | Software\\X | Raw | sz-unterminated | ab\n"
      "registry HKEY_LOCAL_MACHINE | Software\\X | Bin | binary | 01 ff\n"
      "registry HKEY_CLASSES_ROOT | X | Num | dword | 0x01020304\n"
      "\n"
      "  voice  Tok\\One  \n"
      "value (default) = First voice\n"
      "value 411 =  \xE6\x97\xA5\xE6\x9C\xAC  \n"
      "name One\n"
      "rate -7\n"
      "espeak-voice en-us\n"
      "bookmark-events Skip-Adjacent\n"
      "voice Tok\\Two\n"
      "no-attributes\n"
      "not-creatable\n"
      "bookmark-events none\n"
      "voice Tok\\Three\n"
      "default-voice Tok\\Two\n";
  Machine m;
  std::string error;
  ASSERT_TRUE(ParseMachine(text, &m, &error)) << error;
  EXPECT_EQ(m.platformId, 1u);
  EXPECT_EQ(m.major, 4u);
  EXPECT_EQ(m.minor, 10u);
  EXPECT_EQ(m.userLangId, 0x0411);
  EXPECT_EQ(m.uiMode, vxsapi::UiLanguageMode::NoKernel32);
  EXPECT_EQ(m.ansiCodePage, 932u);
  EXPECT_EQ(m.audioOutput, "out dir/speech.wav");
  ASSERT_EQ(m.registry.size(), 4u);
  EXPECT_EQ(m.registry[0].root, "HKEY_USERS");
  EXPECT_EQ(m.registry[0].subKey, ".Default\\Control Panel\\desktop\\ResourceLocale");
  EXPECT_EQ(m.registry[0].name, "");
  EXPECT_EQ(m.registry[0].bytes, std::string("00000411", 9));  // with its terminator
  EXPECT_EQ(m.registry[0].type, 1u);
  // sz-unterminated stores just the two characters, whereas the sz value above gains a zero byte.
  EXPECT_EQ(m.registry[1].bytes, "ab");
  EXPECT_EQ(m.registry[2].bytes, "\x01\xff");
  EXPECT_EQ(m.registry[2].type, 3u);
  // A dword is stored low byte first, so 0x01020304 becomes 04 03 02 01.
  EXPECT_EQ(m.registry[3].bytes, std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(m.registry[3].type, 4u);

  ASSERT_EQ(m.voices.size(), 3u);
  const vxsapi::MachineVoice& one = m.voices[0];
  EXPECT_EQ(one.id, u"Tok\\One");
  // The name "(default)" in the text stands for the unnamed value, stored under the empty key.
  EXPECT_EQ(one.values.at(u""), u"First voice");
  // Spaces around the value are trimmed and its UTF-8 bytes become UTF-16: E6 97 A5 turns into
  // U+65E5.
  EXPECT_EQ(one.values.at(u"411"), u"\u65E5\u672C");
  EXPECT_TRUE(one.hasAttributes);
  EXPECT_TRUE(one.hasName);
  EXPECT_EQ(one.name, u"One");
  EXPECT_TRUE(one.creatable);
  EXPECT_EQ(one.rate, -7);
  EXPECT_EQ(one.espeakVoice, "en-us");
  EXPECT_EQ(one.bookmarkEvents, vxsapi::BookmarkEvents::SkipAdjacent);
  EXPECT_EQ(m.voices[1].bookmarkEvents, vxsapi::BookmarkEvents::None);
  EXPECT_EQ(m.voices[2].bookmarkEvents, vxsapi::BookmarkEvents::All);  // without the line: every bookmark
  EXPECT_EQ(m.voices[1].espeakVoice, "");  // espeak-ng's English
  EXPECT_FALSE(m.voices[1].hasAttributes);
  EXPECT_FALSE(m.voices[1].creatable);
  // The third voice has no lines of its own, so it shows what a bare voice line gives.
  EXPECT_TRUE(m.voices[2].hasAttributes);
  EXPECT_FALSE(m.voices[2].hasName);  // an "Attributes" key without "Name"
  EXPECT_TRUE(m.voices[2].values.empty());
  EXPECT_EQ(m.defaultVoice, u"Tok\\Two");
}

// The same Machine is parsed into three times. Each successful parse replaces the former contents,
// which is why the empty text leaves no voices although the parse before it had one.
TEST(MachineText, DefaultsForWhatIsLeftOut) {
  Machine m;
  std::string error;
  ASSERT_TRUE(ParseMachine("voice A\nvoice B\n", &m, &error)) << error;
  EXPECT_EQ(m.defaultVoice, u"A");  // no default-voice line: the first voice
  EXPECT_EQ(m.platformId, 2u);
  EXPECT_EQ(m.major, 6u);
  EXPECT_EQ(m.ansiCodePage, 1252u);
  EXPECT_EQ(m.audioOutput, "");  // no audio rendered
  // "none" is a word of the format here, not a token id, and it overrides the fallback to the
  // first voice.
  ASSERT_TRUE(ParseMachine("voice A\ndefault-voice none\n", &m, &error)) << error;
  EXPECT_TRUE(m.defaultVoice.empty());
  ASSERT_TRUE(ParseMachine("", &m, &error)) << error;
  EXPECT_TRUE(m.voices.empty());
  EXPECT_TRUE(m.defaultVoice.empty());
}

TEST(MachineText, ErrorsNameTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"bogus 1\n", "line 1: unknown keyword 'bogus'"},
      {"# c\n\nname Anna\n", "line 3: 'name' before any 'voice' line"},
      {"voice A\nrate fast\n", "line 2: rate needs a number from -10 to 10"},
      {"voice A\nrate 11\n", "line 2: rate needs a number from -10 to 10"},
      {"voice A\nvalue 409\n", "line 2: value needs '<name> = <text>'"},
      {"voice A\nvoice a\n", "line 2: voice 'a' is listed twice"},
      {"voice\n", "line 1: voice needs a token id"},
      {"voice A\nno-attributes yes\n", "line 2: 'no-attributes' takes no argument"},
      {"os nt\n", "line 1: os needs a version such as 6.1"},
      {"os mac 10.1\n", "line 1: os needs 'nt', '9x' or 'win32s' and a version such as 6.1"},
      {"user-langid 0x10000\n", "line 1: user-langid needs a number such as 0x0409"},
      {"ui-language maybe\n", "line 1: ui-language needs a number such as 0x0407, 'missing' or 'no-kernel32'"},
      {"ansi-codepage 437\n", "line 1: ansi-codepage needs 1252 or 932"},
      {"registry HKEY_USERS | a | b | sz\n",
       "line 1: registry needs '<root> | <subkey> | <value name> | <type> | <data>'"},
      {"registry HKEY_NOWHERE | a | b | sz | c\n", "line 1: unknown registry root 'HKEY_NOWHERE'"},
      {"registry HKEY_USERS | a | b | text | c\n",
       "line 1: registry type must be sz, sz-unterminated, binary or dword"},
      {"registry HKEY_USERS | a | b | binary | 0g\n", "line 1: binary data needs pairs of hexadecimal digits"},
      {"registry HKEY_USERS | a | b | dword | -1\n", "line 1: dword data needs a number"},
      {"default-voice\n", "line 1: default-voice needs a token id or 'none'"},
      {"espeak-voice en\n", "line 1: 'espeak-voice' before any 'voice' line"},
      {"voice A\nespeak-voice\n", "line 2: espeak-voice needs one voice name such as en-us"},
      {"voice A\nespeak-voice en us\n", "line 2: espeak-voice needs one voice name such as en-us"},
      {"audio-output\n", "line 1: audio-output needs a file path"},
      {"bookmark-events none\n", "line 1: 'bookmark-events' before any 'voice' line"},
      {"voice A\nbookmark-events some\n", "line 2: bookmark-events needs 'all', 'skip-adjacent' or 'none'"},
      {"voice A\nbookmark-events\n", "line 2: bookmark-events needs 'all', 'skip-adjacent' or 'none'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Machine m = vxsapi::DefaultMachine();
    // A marker that differs from the default major version of 6, so a failed parse that wrote to
    // its output, even just the defaults, would be noticed.
    m.major = 77;
    std::string error;
    EXPECT_FALSE(ParseMachine(c.text, &m, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(m.major, 77u);  // left alone
  }
}

// The size check comes first because the loop indexes both lists by the length of the first. A
// failed ASSERT leaves this helper alone, and the calling test goes on with its own checks.
void ExpectSameVoices(const Machine& a, const Machine& b) {
  ASSERT_EQ(a.voices.size(), b.voices.size());
  for (size_t i = 0; i < a.voices.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.voices[i].id, b.voices[i].id);
    EXPECT_EQ(a.voices[i].values, b.voices[i].values);
    EXPECT_EQ(a.voices[i].hasAttributes, b.voices[i].hasAttributes);
    EXPECT_EQ(a.voices[i].hasName, b.voices[i].hasName);
    EXPECT_EQ(a.voices[i].name, b.voices[i].name);
    EXPECT_EQ(a.voices[i].creatable, b.voices[i].creatable);
    EXPECT_EQ(a.voices[i].rate, b.voices[i].rate);
    EXPECT_EQ(a.voices[i].espeakVoice, b.voices[i].espeakVoice);
    EXPECT_EQ(a.voices[i].bookmarkEvents, b.voices[i].bookmarkEvents);
  }
  EXPECT_EQ(a.defaultVoice, b.defaultVoice);
}

// The default description exists twice, as a file and in code. A change to one must be made in the
// other, or this test fails.
TEST(MachineFiles, DefaultFileIsTheDefaultMachine) {
  Machine parsed;
  std::string error;
  ASSERT_TRUE(ParseMachine(ReadFile(RepoFile("tools/machines/default.machine")), &parsed, &error)) << error;
  Machine builtIn = vxsapi::DefaultMachine();
  ExpectSameVoices(parsed, builtIn);
  EXPECT_EQ(parsed.platformId, builtIn.platformId);
  EXPECT_EQ(parsed.major, builtIn.major);
  EXPECT_EQ(parsed.minor, builtIn.minor);
  EXPECT_EQ(parsed.userLangId, builtIn.userLangId);
  EXPECT_EQ(parsed.uiMode, builtIn.uiMode);
  EXPECT_EQ(parsed.uiLanguage, builtIn.uiLanguage);
  EXPECT_EQ(parsed.ansiCodePage, builtIn.ansiCodePage);
  EXPECT_TRUE(parsed.registry.empty());
  EXPECT_EQ(parsed.audioOutput, builtIn.audioOutput);
}

// The file is read as UTF-8, so the second voice's name must arrive with its umlaut as one UTF-16
// unit. The default is compared with that voice's id, which shows that default-voice can pick one
// other than the first.
TEST(MachineFiles, GermanExample) {
  Machine m;
  std::string error;
  ASSERT_TRUE(ParseMachine(ReadFile(RepoFile("tools/machines/three-voices-de.machine")), &m, &error)) << error;
  ASSERT_EQ(m.voices.size(), 3u);
  EXPECT_EQ(m.voices[1].name, u"J\u00fcrgen");
  EXPECT_EQ(m.defaultVoice, m.voices[1].id);
  EXPECT_FALSE(m.voices[2].creatable);
  EXPECT_EQ(m.major, 4u);
  ASSERT_EQ(m.registry.size(), 1u);
  EXPECT_EQ(m.registry[0].name, "Locale");
}

// The example has one voice for each bookmark mode, and its default is the one that skips adjacent
// bookmarks.
TEST(MachineFiles, DroppedBookmarksExample) {
  Machine m;
  std::string error;
  ASSERT_TRUE(ParseMachine(ReadFile(RepoFile("tools/machines/dropped-bookmarks.machine")), &m, &error)) << error;
  ASSERT_EQ(m.voices.size(), 3u);
  EXPECT_EQ(m.voices[0].bookmarkEvents, vxsapi::BookmarkEvents::All);
  EXPECT_EQ(m.voices[1].bookmarkEvents, vxsapi::BookmarkEvents::SkipAdjacent);
  EXPECT_EQ(m.voices[2].bookmarkEvents, vxsapi::BookmarkEvents::None);
  EXPECT_EQ(m.defaultVoice, m.voices[1].id);
}

// Keeps the README honest: the first fenced block after the heading is cut out and parsed as it
// stands. Renaming the heading or putting another block before the sample breaks this test.
TEST(MachineFiles, DocumentedExampleParses) {
  std::string readme = ReadFile(RepoFile("platform/native/README.md"));
  size_t section = readme.find("## Machine descriptions");
  ASSERT_NE(section, std::string::npos);
  // The newline is part of the search, so an opening fence with a language tag after the backticks
  // does not match.
  size_t start = readme.find("```\n", section);
  ASSERT_NE(start, std::string::npos);
  // Skips the three backticks and the newline, so that the text starts at the sample's first line.
  start += 4;
  size_t end = readme.find("```", start);
  ASSERT_NE(end, std::string::npos);
  Machine m;
  std::string error;
  ASSERT_TRUE(ParseMachine(readme.substr(start, end - start), &m, &error)) << error;
  ASSERT_EQ(m.voices.size(), 1u);
  EXPECT_FALSE(m.voices[0].creatable);
  EXPECT_EQ(m.voices[0].bookmarkEvents, vxsapi::BookmarkEvents::SkipAdjacent);
}

// Keeps the path of every file it writes and deletes them in TearDown, before the base class
// cleans up.
class LoadMachine : public sapitest::ComTest {
 protected:
  // The file is named after the running test, so different tests do not collide, but a second call
  // within one test overwrites the first file.
  std::string Write(const std::string& text) {
    std::string path = vxtesting::TempDir() + "sapi_machine_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".machine";
    // Binary mode keeps line ends as given, and the temporary stream closes the file before the
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    paths_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& p : paths_) std::remove(p.c_str());
    ComTest::TearDown();
  }
  std::vector<std::string> paths_;
};

TEST_F(LoadMachine, InstallsTheVoices) {
  std::string error;
  ASSERT_TRUE(vxtest::LoadMachine(RepoFile("tools/machines/three-voices-de.machine"), &error)) << error;
  std::vector<vxtest::VoiceSpec> voices = vxtest::Voices();
  ASSERT_EQ(voices.size(), 3u);
  // The specs hold names as UTF-8, so the umlaut is the two bytes C3 BC here, while the parser's
  // Machine has it as U+00FC.
  EXPECT_EQ(voices[1].name, "J\xc3\xbcrgen");
  EXPECT_EQ(voices[0].values.at("407"), "Vorlix Klara (Deutsch)");

  // SAPI sees it: the default voice and a voice switch by the new names.
  auto* category = Create<ISpObjectTokenCategory>(CLSID_SpObjectTokenCategory, IID_ISpObjectTokenCategory);
  // The category must be given its id before it can be asked for a default token.
  ASSERT_EQ(category->SetId(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices", FALSE), S_OK);
  LPWSTR id = nullptr;
  ASSERT_EQ(category->GetDefaultTokenId(&id), S_OK);
  EXPECT_EQ(sapitest::Take(id), voices[1].id);
  category->Release();
  auto* voice = Create<ISpVoice>(CLSID_SpVoice, IID_ISpVoice);
  // "klara" finds Klara because names match in any case. The text sets no rate, so the rate of 3
  // in the log comes with the voice.
  ASSERT_EQ(voice->Speak(u"<voice required=\"Name=klara\"/>Hallo", SPF_IS_XML, nullptr), S_OK);
  EXPECT_EQ(vxtest::SpokenLog(), (std::vector<std::string>{"voice=Klara rate=3 pitch=0 volume=100 text=Hallo"}));
  voice->Release();

  // Reset drops the loaded machine, and the three voices give way to the two default ones.
  vxtest::Reset();
  EXPECT_EQ(vxtest::Voices().size(), 2u);
}

// Covers both ways to fail, a file that cannot be read and a text that does not parse. For the
// second, the message is the file's path followed by the parser's own message.
TEST_F(LoadMachine, FailuresLeaveTheMachineAlone) {
  std::string error;
  std::string missing = vxtesting::TempDir() + "no-such.machine";
  EXPECT_FALSE(vxtest::LoadMachine(missing, &error));
  EXPECT_EQ(error, "cannot read " + missing);
  // The first two lines are valid, so a loader that installed voices while still parsing would
  // leave a single voice "A" behind.
  std::string bad = Write("voice A\nname A\nrate x\n");
  EXPECT_FALSE(vxtest::LoadMachine(bad, &error));
  EXPECT_EQ(error, bad + ": line 3: rate needs a number from -10 to 10");
  ASSERT_EQ(vxtest::Voices().size(), 2u);
  EXPECT_EQ(vxtest::Voices()[0].name, "Anna");
}

}  // namespace
