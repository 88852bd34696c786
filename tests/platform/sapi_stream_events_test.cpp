// The input-stream events every simulated voice raises: one start and one end
// per text, numbered as Speak numbered the text, around its bookmarks; what a
// purge does to them, with either rule for the text in progress.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sapi_test_support.h"

namespace {

const ULONGLONG kStreams = SPFEI(SPEI_START_INPUT_STREAM) | SPFEI(SPEI_END_INPUT_STREAM);
const ULONGLONG kAll = kStreams | SPFEI(SPEI_TTS_BOOKMARK);
const DWORD kAsync = SPF_ASYNC | SPF_IS_XML | SPF_PERSIST_XML;
const DWORD kPurge = kAsync | SPF_PURGEBEFORESPEAK;

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

bool LogHas(size_t entries) {
  return Eventually([=] { return vxtest::SpokenLog().size() >= entries; });
}

// One event as a line: "start 1", "bookmark 1 m=5", "end 1".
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

class StreamEventsTest : public sapitest::ComTest {
 protected:
  void SetUp() override {
    ComTest::SetUp();
    voice_ = Create<ISpVoice>(CLSID_SpVoice, IID_ISpVoice);
    ASSERT_EQ(voice_->SetInterest(kAll, kAll), S_OK);
    vxtest::SetAutoNotify(false);
  }
  void TearDown() override {
    vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
    if (voice_) {
      ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
      Drain();
      voice_->Release();
    }
    ComTest::TearDown();
  }

  // Takes every queued event, checking the stream events' parameters.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    SPEVENT e{};
    while (voice_->GetEvents(1, &e, nullptr) == S_OK) {
      if (e.eEventId == SPEI_START_INPUT_STREAM || e.eEventId == SPEI_END_INPUT_STREAM) {
        EXPECT_EQ(e.elParamType, SPET_LPARAM_IS_UNDEFINED);
        EXPECT_EQ(e.lParam, 0);
        EXPECT_EQ(e.wParam, 0u);
      }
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

  ISpVoice* voice_ = nullptr;
};

typedef std::vector<std::string> Lines;

TEST_F(StreamEventsTest, EachTextStartsAndEndsAroundItsBookmarks) {
  ASSERT_EQ(Speak(u"a<bookmark mark=\"1\"/>b<bookmark mark=\"2\"/>", SPF_IS_XML), 1u);
  // A synchronous Speak returns with its end already queued.
  EXPECT_EQ(vxtest::QueuedEventCount(), 4);
  EXPECT_EQ(Drain(), (Lines{"start 1", "bookmark 1 m=1", "bookmark 1 m=2", "end 1"}));

  vxtest::ClearSpokenLog();
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  ASSERT_EQ(Speak(u"x<bookmark mark=\"3\"/>", kAsync), 1u);
  ASSERT_EQ(Speak(u"plain text, no markup", SPF_ASYNC | SPF_IS_NOT_XML), 2u);
  ASSERT_EQ(Speak(u"", kAsync), 3u);  // an empty text is a stream too
  ASSERT_TRUE(LogHas(1));
  EXPECT_EQ(Drain(), (Lines{"start 1"}));  // started, waiting before its bookmark
  vxtest::ReleasePoints(1);
  ASSERT_TRUE(LogHas(2));
  EXPECT_EQ(Drain(), (Lines{"bookmark 1 m=3"}));  // the end of the text is a point: no end yet
  vxtest::ReleasePoints(10);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(Drain(), (Lines{"end 1", "start 2", "end 2", "start 3", "end 3"}));
}

TEST_F(StreamEventsTest, EndCarriesTheOffsetTheTextReached) {
  ASSERT_EQ(voice_->Speak(u"abc<bookmark mark=\"1\"/>de", SPF_IS_XML, nullptr), S_OK);
  std::vector<SPEVENT> events(3);
  ULONG fetched = 0;
  ASSERT_EQ(voice_->GetEvents(3, events.data(), &fetched), S_OK);
  ASSERT_EQ(fetched, 3u);
  EXPECT_EQ(events[0].ullAudioStreamOffset, 0u);
  EXPECT_EQ(events[1].ullAudioStreamOffset, 6u);  // two bytes per text unit
  EXPECT_EQ(events[2].eEventId, SPEI_END_INPUT_STREAM);
  EXPECT_EQ(events[2].ullAudioStreamOffset, 10u);
  CoTaskMemFree(reinterpret_cast<void*>(events[1].lParam));
}

TEST_F(StreamEventsTest, InterestDecidesWhichStreamEventsAreQueuedAndNotified) {
  vxtest::SetAutoNotify(true);
  sapitest::RecordingSink sink;
  ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
  struct Case {
    const char* what;
    ULONGLONG interest, queued;
    Lines expect;
    bool notified;
  } cases[] = {
      {"both", kStreams, kStreams, {"start 1", "end 1"}, true},
      {"start only", SPFEI(SPEI_START_INPUT_STREAM), SPFEI(SPEI_START_INPUT_STREAM), {"start 1"}, true},
      {"end only", SPFEI(SPEI_END_INPUT_STREAM), SPFEI(SPEI_END_INPUT_STREAM), {"end 1"}, true},
      {"notified, not queued", kStreams, SPFEI_FLAGCHECK, {}, true},
      {"bookmarks only", SPFEI(SPEI_TTS_BOOKMARK), SPFEI(SPEI_TTS_BOOKMARK), {}, false},
      {"none", 0, 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(voice_->SetInterest(c.interest, c.queued), S_OK);
    int before = sink.notifications;
    ASSERT_EQ(voice_->Speak(u"text", SPF_IS_XML, nullptr), S_OK);
    EXPECT_EQ(vxtest::QueuedEventCount(), static_cast<int>(c.expect.size()));
    EXPECT_EQ(sink.notifications > before, c.notified);
    EXPECT_EQ(Drain(), c.expect);
  }
  ASSERT_EQ(voice_->SetNotifySink(nullptr), S_OK);
}

TEST_F(StreamEventsTest, NotificationsOfStreamEventsComeFromTheVoicesThread) {
  vxtest::SetAutoNotify(true);
  sapitest::RecordingSink sink;
  sink.voice = voice_;
  ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  ASSERT_EQ(voice_->Speak(u"a<bookmark mark=\"1\"/>", kAsync, nullptr), S_OK);
  ASSERT_TRUE(LogHas(1));
  ASSERT_EQ(voice_->Speak(nullptr, kPurge, nullptr), S_OK);  // raises the end of the text in progress
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  ASSERT_TRUE(Eventually([&] { return sink.notifications >= 2; }));  // start, then the end at the purge
  ASSERT_EQ(voice_->SetNotifySink(nullptr), S_OK);
  std::lock_guard<std::mutex> guard(sink.lock);
  EXPECT_EQ(sink.others, 2);  // the sink saw both stream events
  for (const auto& id : sink.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(StreamEventsTest, PurgeEndsTheTextInProgressOnlyWhenSoSwitched) {
  for (bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "purge ends the stream" : "purge raises nothing more");
    vxtest::SetPurgeEndsStream(ends);
    vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
    vxtest::ClearSpokenLog();
    ASSERT_EQ(Speak(u"a<bookmark mark=\"1\"/>b", kAsync), 1u);
    ASSERT_EQ(Speak(u"c<bookmark mark=\"2\"/>d", kAsync), 2u);
    ASSERT_TRUE(LogHas(1));  // "a" spoken, waiting before its bookmark
    ASSERT_EQ(Speak(nullptr, kPurge), 0u);
    // The end is queued by the time the purge returns; the queued text,
    // which never began, raises neither event.
    EXPECT_EQ(Drain(), ends ? (Lines{"start 1", "end 1"}) : (Lines{"start 1"}));
    vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    EXPECT_EQ(Drain(), Lines{});
    ASSERT_EQ(Speak(u"e", SPF_IS_XML), 1u);
    EXPECT_EQ(Drain(), (Lines{"start 1", "end 1"}));
    // A purge of an idle voice ends nothing.
    ASSERT_EQ(Speak(nullptr, kPurge), 0u);
    EXPECT_EQ(Drain(), Lines{});
  }
}

TEST_F(StreamEventsTest, PurgeWithATextEndsTheOldStreamBeforeTheNewOneStarts) {
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  ASSERT_EQ(Speak(u"a<bookmark mark=\"1\"/>", kAsync), 1u);
  ASSERT_TRUE(LogHas(1));
  ASSERT_EQ(Speak(u"b", kPurge), 1u);
  vxtest::ReleasePoints(10);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(Drain(), (Lines{"start 1", "end 1", "start 1", "end 1"}));
}

// At full speed the voice races the purges. Whatever it reached stands, but
// the events stay well formed: the texts' streams in the order spoken, as
// Speak numbered them (the second text may find the voice idle and get 1
// again), bookmarks only inside their
// stream, and no event of a stream after its end; with the switch on every
// started stream ends, with it off only the one stream a purge cut may not.
TEST_F(StreamEventsTest, EventsStayWellFormedUnderRacingPurges) {
  std::u16string text;
  for (int i = 0; i < 20; ++i) text += u"w <bookmark mark=\"" + sapitest::U(std::to_string(i)) + u"\"/>";
  for (bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "purge ends the stream" : "purge raises nothing more");
    vxtest::SetPurgeEndsStream(ends);
    for (int round = 0; round < 30; ++round) {
      std::vector<ULONG> streams;
      streams.push_back(Speak(text.c_str(), kAsync));
      streams.push_back(Speak(text.c_str(), kAsync));
      if (round % 3 == 0) std::this_thread::yield();
      Speak(nullptr, kPurge);
      ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
      std::string open;  // the stream started and not yet ended, as "N"
      int unended = 0;
      size_t started = 0;
      for (const std::string& line : Drain()) {
        if (line.rfind("start ", 0) == 0) {
          if (!open.empty()) ++unended;  // cut by the purge without an end
          open = line.substr(6);
          ASSERT_LT(started, streams.size()) << "more streams started than texts spoken";
          EXPECT_EQ(open, std::to_string(streams[started++]));
        } else if (line.rfind("end ", 0) == 0) {
          EXPECT_EQ(line.substr(4), open) << "an end outside its stream";
          open.clear();
        } else {
          EXPECT_EQ(line.rfind("bookmark " + open + " ", 0), 0u) << line << " outside stream " << open;
          EXPECT_FALSE(open.empty()) << line;
        }
      }
      if (!open.empty()) ++unended;
      EXPECT_LE(unended, ends ? 0 : 1) << "round " << round;  // one purge cuts one stream at most
    }
  }
}

TEST_F(StreamEventsTest, QueuedStreamEventsAreCountedAndFreedWithTheVoice) {
  long memory = vxtest::OutstandingTaskMem();
  ASSERT_EQ(voice_->Speak(u"a<bookmark mark=\"1\"/>", SPF_IS_XML, nullptr), S_OK);
  EXPECT_EQ(vxtest::QueuedEventCount(), 3);
  EXPECT_EQ(vxtest::CurrentHoldings().queuedEvents, 3);
  EXPECT_EQ(vxtest::OutstandingTaskMem(), memory + 1);  // only the bookmark has a string
  voice_->Release();
  voice_ = nullptr;
  EXPECT_EQ(vxtest::QueuedEventCount(), 0);
  EXPECT_EQ(vxtest::OutstandingTaskMem(), memory);
}

TEST_F(StreamEventsTest, ResetRestoresPurgeEndingTheStream) {
  vxtest::SetPurgeEndsStream(false);
  vxtest::Reset();
  vxtest::SetAutoNotify(false);
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  ASSERT_EQ(Speak(u"a<bookmark mark=\"1\"/>", kAsync), 1u);
  ASSERT_TRUE(LogHas(1));
  ASSERT_EQ(Speak(nullptr, kPurge), 0u);
  EXPECT_EQ(Drain(), (Lines{"start 1", "end 1"}));
}

}  // namespace
