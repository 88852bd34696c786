// The late purge: a purge returns at once, and the text it stopped raises
// its remaining bookmarks and its end later, from the voice's thread, on its
// own stream, before any later text starts; texts queued behind it never
// start. What the voice's bookmark behaviour, the interests, SetPurgeEndsStream,
// Reset and destroying the voice do to those late events.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sapi_test_support.h"

namespace {

using vxtest::BookmarkEvents;
typedef std::vector<std::string> Lines;
typedef std::chrono::steady_clock Clock;

const ULONGLONG kStreams = SPFEI(SPEI_START_INPUT_STREAM) | SPFEI(SPEI_END_INPUT_STREAM);
const ULONGLONG kAll = kStreams | SPFEI(SPEI_TTS_BOOKMARK);
const DWORD kAsync = SPF_ASYNC | SPF_IS_XML;
const DWORD kPurge = kAsync | SPF_PURGEBEFORESPEAK;
// Longer than any case may take: late events this far away never come
// unless a test lets them.
const int kNever = 3600 * 1000;
const int kLateMs = 100;
const std::string kAnna = "voice=Anna rate=0 pitch=0 volume=100 text=";  // the default voice's runs

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

bool Spoken(const std::string& line) {
  for (const std::string& l : vxtest::SpokenLog()) {
    if (l == line || l.find(" text=" + line) != std::string::npos) return true;
  }
  return false;
}

// "start 1", "bookmark 1 m=5", "end 1"; frees the bookmark's string.
std::string Describe(const SPEVENT& e) {
  std::string stream = std::to_string(e.ulStreamNum);
  switch (e.eEventId) {
    case SPEI_START_INPUT_STREAM:
      return "start " + stream;
    case SPEI_END_INPUT_STREAM:
      return "end " + stream;
    case SPEI_TTS_BOOKMARK:
      return "bookmark " + stream + " m=" + sapitest::Take(reinterpret_cast<LPWSTR>(e.lParam));
    default:
      return "event " + std::to_string(e.eEventId);
  }
}

vxtest::VoiceSpec Voice(const std::string& name, BookmarkEvents behaviour) {
  vxtest::VoiceSpec v;
  v.id = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\" + name;
  v.values[""] = name;
  v.name = name;
  v.bookmarkEvents = behaviour;
  return v;
}

// A sink that drains the voice's events on the notifying thread and records
// each with that thread and the time it was taken.
class TimedSink : public ISpNotifySink {
 public:
  struct Seen {
    std::string line;
    std::thread::id thread;
    Clock::time_point at;
  };

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_ISpNotifySink) return E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE Notify() override {
    ++notifications;
    SPEVENT e{};
    while (voice->GetEvents(1, &e, nullptr) == S_OK) {
      Seen s{Describe(e), std::this_thread::get_id(), Clock::now()};
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back(s);
      e = SPEVENT{};
    }
    return S_OK;
  }

  std::vector<Seen> Taken() {
    std::lock_guard<std::mutex> guard(lock);
    return seen;
  }
  Lines LinesTaken() {
    Lines out;
    for (const Seen& s : Taken()) out.push_back(s.line);
    return out;
  }

  ISpVoice* voice = nullptr;
  std::atomic<long> refs{0};
  std::atomic<int> notifications{0};
  std::mutex lock;
  std::vector<Seen> seen;
};

class LatePurgeTest : public sapitest::ComTest {
 protected:
  void SetUp() override {
    ComTest::SetUp();
    voice_ = Create<ISpVoice>(CLSID_SpVoice, IID_ISpVoice);
    ASSERT_NE(voice_, nullptr);
    ASSERT_EQ(voice_->SetInterest(kAll, kAll), S_OK);
    vxtest::SetAutoNotify(false);
  }
  void TearDown() override {
    if (voice_) {
      vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
      EXPECT_TRUE(vxtest::WaitSpeechIdle(5000));
      EXPECT_EQ(voice_->SetNotifySink(nullptr), S_OK);
      Drain();
      voice_->Release();
    }
    ComTest::TearDown();
  }

  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    SPEVENT e{};
    while (voice_->GetEvents(1, &e, nullptr) == S_OK) {
      out.push_back(Describe(e));
      e = SPEVENT{};
    }
    return out;
  }

  ULONG Speak(const char16_t* text, DWORD flags) {
    ULONG stream = 99;
    EXPECT_EQ(voice_->Speak(text, flags, &stream), S_OK);
    return stream;
  }

  // Starts `text` in the OnCue pace and waits until its first run is spoken:
  // the voice then stands before the point that follows.
  void SpeakUpTo(const char16_t* text, const std::string& firstRun) {
    vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
    ASSERT_EQ(Speak(text, kAsync), 1u);
    ASSERT_TRUE(Eventually([&] { return Spoken(firstRun); })) << firstRun;
  }

  ISpVoice* voice_ = nullptr;
};

TEST_F(LatePurgeTest, PurgeReturnsWhileTheStoppedTextsEventsAreStillToComeAndDropsTheQueue) {
  vxtest::SetLatePurge(kNever);
  SpeakUpTo(u"a<bookmark mark=\"1\"/>b", "a");
  ASSERT_EQ(Speak(u"queued<bookmark mark=\"2\"/>", kAsync), 2u);
  ASSERT_EQ(Speak(nullptr, kPurge), 0u);  // returns although the late events are an hour away
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  EXPECT_EQ(Drain(), Lines{"start 1"});
  EXPECT_EQ(vxtest::QueuedEventCount(), 0);
  // Busy until they have come.
  EXPECT_FALSE(vxtest::WaitSpeechIdle(0));
  // The late events are dropped with the voice; nothing hangs or leaks.
  voice_->Release();
  voice_ = nullptr;
  EXPECT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(vxtest::SpokenLog(), (Lines{kAnna + "a", "purge"}));
}

TEST_F(LatePurgeTest, StoppedTextRaisesItsNextBookmarkAndEndLateOnItsStreamFromTheVoicesThread) {
  vxtest::SetAutoNotify(true);
  TimedSink sink;
  sink.voice = voice_;
  ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
  vxtest::SetLatePurge(kLateMs);
  SpeakUpTo(u"a<bookmark mark=\"1\"/>b<bookmark mark=\"2\"/>", "a");
  ASSERT_EQ(Speak(u"c<bookmark mark=\"3\"/>", kAsync), 2u);
  ASSERT_TRUE(Eventually([&] { return sink.LinesTaken().size() >= 1; }));  // its start
  const Clock::time_point before = Clock::now();
  ASSERT_EQ(Speak(nullptr, kPurge), 0u);
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  // Spoken right after the purge: the voice counts as idle, so its stream is
  // 1 too; it waits for the stopped text's events, and so does the call.
  ASSERT_EQ(Speak(u"d<bookmark mark=\"4\"/>", SPF_IS_XML), 1u);
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(kLateMs));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  ASSERT_EQ(voice_->SetNotifySink(nullptr), S_OK);

  const std::vector<TimedSink::Seen> seen = sink.Taken();
  Lines lines;
  for (const auto& s : seen) lines.push_back(s.line);
  // The queued text never starts; the stopped one gives its next bookmark,
  // not the one after the next spoken run.
  ASSERT_EQ(lines, (Lines{"start 1", "bookmark 1 m=1", "end 1", "start 1", "bookmark 1 m=4", "end 1"}));
  const std::thread::id voiceThread = seen[0].thread;
  EXPECT_NE(voiceThread, std::this_thread::get_id());
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(seen[i].line);
    EXPECT_EQ(seen[i].thread, voiceThread);
    EXPECT_GE(seen[i].at - before, std::chrono::milliseconds(kLateMs));
  }
  // Nothing was spoken for the late events: the speech ended at the purge.
  EXPECT_EQ(vxtest::SpokenLog(), (Lines{kAnna + "a", "purge", kAnna + "d", "bookmark=4"}));
}

TEST_F(LatePurgeTest, LateBookmarksAreThoseBeforeTheNextSpokenRunAsTheVoiceRaisesThem) {
  vxtest::SetVoices({Voice("All", BookmarkEvents::All), Voice("Skip", BookmarkEvents::SkipAdjacent),
                     Voice("None", BookmarkEvents::None)});
  vxtest::SetLatePurge(1);
  struct Case {
    const char* what;
    const char16_t* text;
    Lines late;  // after "start 1"
  } cases[] = {
      {"all: both adjacent ones",
       u"<voice required=\"Name=All\"/>a<bookmark mark=\"1\"/> <bookmark mark=\"2\"/>b<bookmark mark=\"3\"/>",
       {"bookmark 1 m=1", "bookmark 1 m=2", "end 1"}},
      {"skip adjacent: the last of them",
       u"<voice required=\"Name=Skip\"/>a<bookmark mark=\"1\"/> <bookmark mark=\"2\"/>b<bookmark mark=\"3\"/>",
       {"bookmark 1 m=2", "end 1"}},
      {"skip adjacent: one alone",
       u"<voice required=\"Name=Skip\"/>a<bookmark mark=\"1\"/>b<bookmark mark=\"2\"/>",
       {"bookmark 1 m=1", "end 1"}},
      {"none: only the end", u"<voice required=\"Name=None\"/>a<bookmark mark=\"1\"/>b", {"end 1"}},
      // A voice tag between where the speech stopped and a bookmark decides
      // for that bookmark.
      {"a voice switched to before it",
       u"<voice required=\"Name=All\"/>a<bookmark mark=\"1\"/><voice required=\"Name=None\"/><bookmark mark=\"2\"/>b",
       {"bookmark 1 m=1", "end 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vxtest::ClearSpokenLog();
    SpeakUpTo(c.text, "a");
    ASSERT_EQ(Speak(nullptr, kPurge), 0u);
    vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    Lines expect{"start 1"};
    expect.insert(expect.end(), c.late.begin(), c.late.end());
    EXPECT_EQ(Drain(), expect);
  }
}

TEST_F(LatePurgeTest, TextStoppedAtItsEndRaisesOnlyItsEndLate) {
  vxtest::SetLatePurge(1);
  SpeakUpTo(u"a<bookmark mark=\"1\"/>", "a");
  vxtest::ReleasePoints(1);
  ASSERT_TRUE(Eventually([] { return Spoken("bookmark=1"); }));  // now before the end of the text
  ASSERT_EQ(Speak(nullptr, kPurge), 0u);
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(Drain(), (Lines{"start 1", "bookmark 1 m=1", "end 1"}));
}

TEST_F(LatePurgeTest, PurgeWithATextStartsItAfterTheStoppedTextsLateEvents) {
  vxtest::SetLatePurge(kLateMs);
  SpeakUpTo(u"a<bookmark mark=\"1\"/>", "a");
  ASSERT_EQ(Speak(u"b<bookmark mark=\"2\"/>", kPurge), 1u);
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(Drain(), (Lines{"start 1", "bookmark 1 m=1", "end 1", "start 1", "bookmark 1 m=2", "end 1"}));
}

TEST_F(LatePurgeTest, AnotherPurgeWhileTheyArePendingDropsWhatWasQueuedButNotThem) {
  vxtest::SetLatePurge(kLateMs);
  SpeakUpTo(u"a<bookmark mark=\"1\"/>", "a");
  ASSERT_EQ(Speak(nullptr, kPurge), 0u);
  ASSERT_EQ(Speak(u"x<bookmark mark=\"8\"/>", kAsync), 1u);
  ASSERT_EQ(Speak(u"y<bookmark mark=\"9\"/>", kPurge), 1u);
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(Drain(), (Lines{"start 1", "bookmark 1 m=1", "end 1", "start 1", "bookmark 1 m=9", "end 1"}));
  EXPECT_FALSE(Spoken("x"));
}

TEST_F(LatePurgeTest, InterestsDecideWhichLateEventsAreQueuedAndNotified) {
  vxtest::SetAutoNotify(true);
  sapitest::RecordingSink sink;  // counts notifications, drains nothing
  ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
  vxtest::SetLatePurge(1);
  struct Case {
    const char* what;
    ULONGLONG interest, queued;
    Lines expect;
    bool lateNotified;  // after the purge returned
  } cases[] = {
      {"all", kAll, kAll, {"start 1", "bookmark 1 m=1", "end 1"}, true},
      {"end only", SPFEI(SPEI_END_INPUT_STREAM), SPFEI(SPEI_END_INPUT_STREAM), {"end 1"}, true},
      {"bookmarks only", SPFEI(SPEI_TTS_BOOKMARK), SPFEI(SPEI_TTS_BOOKMARK), {"bookmark 1 m=1"}, true},
      {"notified, not queued", kAll, SPFEI_FLAGCHECK, {}, true},
      {"start only", SPFEI(SPEI_START_INPUT_STREAM), SPFEI(SPEI_START_INPUT_STREAM), {"start 1"}, false},
      {"none", 0, 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(voice_->SetInterest(c.interest, c.queued), S_OK);
    vxtest::ClearSpokenLog();
    SpeakUpTo(u"a<bookmark mark=\"1\"/>b", "a");
    const int before = sink.notifications;  // the start's came before "a" was spoken
    ASSERT_EQ(Speak(nullptr, kPurge), 0u);
    vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    EXPECT_EQ(sink.notifications > before, c.lateNotified);
    EXPECT_EQ(Drain(), c.expect);
  }
  ASSERT_EQ(voice_->SetNotifySink(nullptr), S_OK);
}

TEST_F(LatePurgeTest, WithoutNotificationsTheLateEventsAreQueuedAll) {
  vxtest::SetLatePurge(kLateMs);
  SpeakUpTo(u"a<bookmark mark=\"1\"/>b", "a");
  const long memory = vxtest::OutstandingTaskMem();
  ASSERT_EQ(Speak(nullptr, kPurge), 0u);
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(vxtest::QueuedEventCount(), 3);
  EXPECT_EQ(vxtest::OutstandingTaskMem(), memory + 1);  // the late bookmark's string
  EXPECT_EQ(Drain(), (Lines{"start 1", "bookmark 1 m=1", "end 1"}));
  EXPECT_EQ(vxtest::OutstandingTaskMem(), memory);
}

TEST_F(LatePurgeTest, PurgeThatEndsNothingRaisesNothingLateAndDoesNotWait) {
  vxtest::SetPurgeEndsStream(false);
  vxtest::SetLatePurge(kNever);
  SpeakUpTo(u"a<bookmark mark=\"1\"/>b", "a");
  ASSERT_EQ(Speak(nullptr, kPurge), 0u);
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  ASSERT_EQ(Speak(u"c", SPF_IS_XML), 1u);  // would wait an hour behind late events
  EXPECT_EQ(Drain(), (Lines{"start 1", "start 1", "end 1"}));
}

TEST_F(LatePurgeTest, PurgeOfAnIdleVoiceRaisesNothingLate) {
  vxtest::SetLatePurge(kNever);
  ASSERT_EQ(Speak(u"a<bookmark mark=\"1\"/>", SPF_IS_XML), 1u);
  ASSERT_EQ(Speak(nullptr, kPurge), 0u);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  ASSERT_EQ(Speak(u"b", SPF_IS_XML), 1u);
  EXPECT_EQ(Drain(), (Lines{"start 1", "bookmark 1 m=1", "end 1", "start 1", "end 1"}));
}

TEST_F(LatePurgeTest, ResetDropsPendingLateEventsAndTurnsTheModelOff) {
  vxtest::SetLatePurge(kNever);
  SpeakUpTo(u"a<bookmark mark=\"1\"/>b", "a");
  ASSERT_EQ(Speak(nullptr, kPurge), 0u);
  ASSERT_EQ(Speak(u"c", kAsync), 1u);  // waits behind the late events
  vxtest::Reset();
  vxtest::SetAutoNotify(false);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(Drain(), (Lines{"start 1", "start 1", "end 1"}));
  // Off again: a purge ends the text in progress during the call.
  SpeakUpTo(u"d<bookmark mark=\"2\"/>", "d");
  ASSERT_EQ(Speak(nullptr, kPurge), 0u);
  EXPECT_EQ(Drain(), (Lines{"start 1", "end 1"}));
}

TEST_F(LatePurgeTest, VoiceReleasedFromItsLateNotificationEndsCleanly) {
  // The sink lets the voice go from inside the notification of the late
  // bookmark: the end is not raised and the voice's thread ends by itself.
  struct ReleasingSink : sapitest::RecordingSink {
    HRESULT STDMETHODCALLTYPE Notify() override {
      ISpVoice* v = voice.load();
      SPEVENT e{};
      while (v && v->GetEvents(1, &e, nullptr) == S_OK) {
        const std::string line = Describe(e);
        {
          std::lock_guard<std::mutex> guard(lock);
          seen.push_back(line);
        }
        if (line.rfind("bookmark", 0) == 0) {
          voice = nullptr;
          v->SetNotifySink(nullptr);
          v->Release();
          break;
        }
        e = SPEVENT{};
      }
      return S_OK;
    }
    Lines seen;
  } sink;
  vxtest::SetAutoNotify(true);
  sink.voice = voice_;
  ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
  vxtest::SetLatePurge(1);
  SpeakUpTo(u"a<bookmark mark=\"1\"/>b", "a");
  ASSERT_EQ(Speak(nullptr, kPurge), 0u);
  voice_ = nullptr;  // the sink owns the test's reference now
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  ASSERT_TRUE(Eventually([&] { return sink.voice.load() == nullptr; }));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  ASSERT_TRUE(Eventually([&] { return sink.refs == 0; }));
  std::lock_guard<std::mutex> guard(sink.lock);
  EXPECT_EQ(sink.seen, (Lines{"start 1", "bookmark 1 m=1"}));
}

}  // namespace
