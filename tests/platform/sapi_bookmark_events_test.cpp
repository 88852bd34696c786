// Voices that drop bookmark events: every bookmark, those directly followed
// by another bookmark, or none; the voice speaking at a bookmark decides, also
// after a voice tag. The spoken log and the stream events stay the same.
#include <string>
#include <vector>

#include "sapi_test_support.h"

namespace {

using vxtest::BookmarkEvents;

// Installs simulated voices with a chosen bookmark behaviour, speaks marked-up text and compares
// the queued events with an expected list. Voice builds the specification that SetVoices installs,
// and the fixture's Speak creates a voice, speaks synchronously and drains its queue into readable
// names. Voices must be installed before the speaking voice is created, since it starts as the
// first of them. Automatic notification is off, so events stay queued until a test takes them.
const ULONGLONG kAll = SPFEI(SPEI_START_INPUT_STREAM) | SPFEI(SPEI_END_INPUT_STREAM) | SPFEI(SPEI_TTS_BOOKMARK);
// Marks 1 and 2 are adjacent, while 3 and 4 each follow a word. Skipping adjacent ones therefore
// loses only mark 1.
const char16_t kExample[] = u"<bookmark mark=\"1\"/><bookmark mark=\"2\"/>one <bookmark mark=\"3\"/>two <bookmark mark=\"4\"/>";

typedef std::vector<std::string> Lines;

// The token id ends in the name, so a test can reach the voice by its full id as well as by a
// Name= attribute.
vxtest::VoiceSpec Voice(const std::string& name, BookmarkEvents behaviour) {
  vxtest::VoiceSpec v;
  v.id = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\" + name;
  v.values[""] = name;
  v.name = name;
  v.bookmarkEvents = behaviour;
  return v;
}

class BookmarkEventsTest : public sapitest::ComTest {
 protected:
  void SetUp() override {
    ComTest::SetUp();
    vxtest::SetAutoNotify(false);
  }

  // Speaks `text` with a new voice that starts as the first installed voice;
  // the events it queued, as "start", "end" and the marks.
  Lines Speak(const char16_t* text) {
    ISpVoice* voice = Create<ISpVoice>(CLSID_SpVoice, IID_ISpVoice);
    Lines out;
    // An empty list matches no expectation, as they all begin with "start".
    if (!voice) return out;
    EXPECT_EQ(voice->SetInterest(kAll, kAll), S_OK);
    EXPECT_EQ(voice->Speak(text, SPF_IS_XML, nullptr), S_OK);
    SPEVENT e{};
    // Takes one event at a time until the queue is empty; the synchronous Speak has queued them
    // all by now.
    while (voice->GetEvents(1, &e, nullptr) == S_OK) {
      if (e.eEventId == SPEI_TTS_BOOKMARK) {
        out.push_back(sapitest::Take(reinterpret_cast<LPWSTR>(e.lParam)));
      } else {
        // Interest was set for three kinds only, so what is neither a bookmark nor a start is an
        // end.
        out.push_back(e.eEventId == SPEI_START_INPUT_STREAM ? "start" : "end");
      }
    }
    voice->Release();
    return out;
  }
};

TEST_F(BookmarkEventsTest, EachBehaviourOnTheSameTexts) {
  // With three in a row, 1 is dropped because 2 follows and 2 because 3 follows; 3 has no bookmark
  // after it and stays.
  struct Case {
    const char* what;
    BookmarkEvents behaviour;
    const char16_t* text;
    Lines expect;
  } cases[] = {
      {"all", BookmarkEvents::All, kExample, {"start", "1", "2", "3", "4", "end"}},
      {"skip adjacent", BookmarkEvents::SkipAdjacent, kExample, {"start", "2", "3", "4", "end"}},
      {"none", BookmarkEvents::None, kExample, {"start", "end"}},
      // White space is no spoken text, and other elements do not separate.
      {"skip adjacent, blank between", BookmarkEvents::SkipAdjacent,
       u"<bookmark mark=\"1\"/> \n<rate speed=\"2\"/><silence msec=\"5\"/><bookmark mark=\"2\"/>x", {"start", "2", "end"}},
      {"skip adjacent, three in a row", BookmarkEvents::SkipAdjacent,
       u"a<bookmark mark=\"1\"/><bookmark mark=\"2\"/><bookmark mark=\"3\"/>", {"start", "3", "end"}},
      {"skip adjacent, text between each", BookmarkEvents::SkipAdjacent,
       u"<bookmark mark=\"1\"/>a<bookmark mark=\"2\"/>b", {"start", "1", "2", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With a single voice installed, the new voice has to start as this one.
    vxtest::SetVoices({Voice("Only", c.behaviour)});
    // The log gathers over texts, so the previous case must go before the lines are counted.
    vxtest::ClearSpokenLog();
    EXPECT_EQ(Speak(c.text), c.expect);
    // Compares pointers, which is enough to pick out the rows that use kExample itself.
    if (c.text == kExample) {
      // The speech reaches every bookmark whatever events it raises.
      Lines spoken = vxtest::SpokenLog();
      Lines marks;
      for (const std::string& line : spoken) {
        // A match at position 0 means the line starts with the prefix; substr(9) drops its nine
        // characters.
        if (line.rfind("bookmark=", 0) == 0) marks.push_back(line.substr(9));
      }
      EXPECT_EQ(marks, (Lines{"1", "2", "3", "4"}));
      // Four bookmarks and the two spoken words.
      EXPECT_EQ(spoken.size(), 6u);
    }
  }
}

TEST_F(BookmarkEventsTest, TheVoiceSpeakingAtTheBookmarkDecides) {
  // The order matters: texts start with All, the first voice, until a tag switches.
  vxtest::SetVoices({Voice("All", BookmarkEvents::All), Voice("Mute", BookmarkEvents::None),
                     Voice("Skip", BookmarkEvents::SkipAdjacent)});
  // In the skipping case the voice element closes between the marks without any text, so mark 1
  // still counts as directly followed by mark 2. Skip drops it, and mark 2 is raised by All, which
  // speaks again after the element.
  struct Case {
    const char* what;
    const char16_t* text;
    Lines expect;
  } cases[] = {
      {"a voice container", u"<bookmark mark=\"1\"/>a<voice required=\"Name=Mute\"><bookmark mark=\"2\"/>b</voice>"
                            u"<bookmark mark=\"3\"/>c",
       {"start", "1", "3", "end"}},
      {"switched for the rest", u"<bookmark mark=\"1\"/>a<voice required=\"Name=Mute\"/><bookmark mark=\"2\"/>b",
       {"start", "1", "end"}},
      {"a skipping voice before another bookmark",
       u"a<voice required=\"Name=Skip\"><bookmark mark=\"1\"/></voice><bookmark mark=\"2\"/>b", {"start", "2", "end"}},
      {"an unknown voice keeps the behaviour", u"<voice required=\"Name=Nobody\"/><bookmark mark=\"1\"/>",
       {"start", "1", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Speak(c.text), c.expect);
  }
}

TEST_F(BookmarkEventsTest, ABehaviourSwitchedToPersistsOnlyWithPersistXml) {
  vxtest::SetVoices({Voice("All", BookmarkEvents::All), Voice("Mute", BookmarkEvents::None)});
  ISpVoice* voice = Create<ISpVoice>(CLSID_SpVoice, IID_ISpVoice);
  ASSERT_EQ(voice->SetInterest(kAll, kAll), S_OK);
  // Without SPF_PERSIST_XML the switch ends with this text, so mark 1 is spoken by All again and
  // raised.
  ASSERT_EQ(voice->Speak(u"<voice required=\"Name=Mute\"/>", SPF_IS_XML, nullptr), S_OK);
  ASSERT_EQ(voice->Speak(u"<bookmark mark=\"1\"/>", SPF_IS_XML, nullptr), S_OK);
  // The same switch, now kept for later texts: Mute speaks mark 2 and raises nothing.
  ASSERT_EQ(voice->Speak(u"<voice required=\"Name=Mute\"/>", SPF_IS_XML | SPF_PERSIST_XML, nullptr), S_OK);
  ASSERT_EQ(voice->Speak(u"<bookmark mark=\"2\"/>", SPF_IS_XML, nullptr), S_OK);
  Lines marks;
  SPEVENT e{};
  while (voice->GetEvents(1, &e, nullptr) == S_OK) {
    if (e.eEventId == SPEI_TTS_BOOKMARK) marks.push_back(sapitest::Take(reinterpret_cast<LPWSTR>(e.lParam)));
  }
  EXPECT_EQ(marks, (Lines{"1"}));
  voice->Release();
}

TEST_F(BookmarkEventsTest, AVoiceMadeFromItsTokenBehavesAsThatVoice) {
  vxtest::SetVoices({Voice("All", BookmarkEvents::All), Voice("Mute", BookmarkEvents::None)});
  ISpObjectToken* token = Create<ISpObjectToken>(CLSID_SpObjectToken, IID_ISpObjectToken);
  // Mute is the second voice, so a voice that ignored its token and started as the first would
  // raise the mark and fail below.
  ASSERT_EQ(token->SetId(nullptr, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\Mute", FALSE), S_OK);
  void* object = nullptr;
  ASSERT_EQ(token->CreateInstance(nullptr, 7, IID_ISpVoice, &object), S_OK);
  auto* voice = static_cast<ISpVoice*>(object);
  ASSERT_EQ(voice->SetInterest(kAll, kAll), S_OK);
  ASSERT_EQ(voice->Speak(u"<bookmark mark=\"1\"/>", SPF_IS_XML, nullptr), S_OK);
  // Counted before the loop below empties the queue.
  EXPECT_EQ(vxtest::QueuedEventCount(), 2);  // start and end only
  SPEVENT e{};
  while (voice->GetEvents(1, &e, nullptr) == S_OK) EXPECT_NE(e.eEventId, SPEI_TTS_BOOKMARK);
  voice->Release();
  token->Release();
}

TEST_F(BookmarkEventsTest, TheBehaviourRoundTripsThroughTheTestControl) {
  // Three different values in an order of their own, so a behaviour that was lost or mixed up
  // between voices would show.
  vxtest::SetVoices({Voice("A", BookmarkEvents::SkipAdjacent), Voice("B", BookmarkEvents::None), Voice("C", BookmarkEvents::All)});
  std::vector<vxtest::VoiceSpec> voices = vxtest::Voices();
  ASSERT_EQ(voices.size(), 3u);
  EXPECT_EQ(voices[0].bookmarkEvents, BookmarkEvents::SkipAdjacent);
  EXPECT_EQ(voices[1].bookmarkEvents, BookmarkEvents::None);
  EXPECT_EQ(voices[2].bookmarkEvents, BookmarkEvents::All);
  vxtest::UseDefaultMachine();
  // The default machine replaces the voices set above and drops no bookmarks.
  for (const auto& v : vxtest::Voices()) EXPECT_EQ(v.bookmarkEvents, BookmarkEvents::All);
}

}  // namespace
