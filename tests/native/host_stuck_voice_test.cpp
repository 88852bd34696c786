// A voice stuck inside Speak or slow to purge: every host call returns while
// the voice is still stuck, nothing sent before a stop is spoken or
// reported afterwards, and what is sent after it is spoken in order once the
// voice is free. "Returned while stuck" is proved by the hold still holding
// after the call, never by a time threshold.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxslots;

constexpr UINT kMessage = WM_USER + 31;

class StuckVoiceTest : public HostTest {
 protected:
  void TearDown() override {
    vxtest::ReleaseHeldCalls();
    HostTest::TearDown();
  }
  void Start() {
    ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    vxtest::ClearSapiLog();
  }
  // Makes the next Speak of `fragment` stick, sends it, and waits until the
  // worker is inside the stuck call.
  void StickOn(const std::string& text, const std::string& fragment) {
    vxtest::HoldSpeakOf(fragment);
    EXPECT_EQ(1, T().Speak(text.c_str())) << "the answer of a stuck Speak cannot come";
    ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
  }
  // Makes the next Speak of `fragment` stick and sends `text` with its wait
  // failing: the worker is busy with it but not known to be stuck, so the
  // next call waits for it within its bound.
  void LeaveBusyWith(const std::string& text, const std::string& fragment) {
    vxtest::HoldSpeakOf(fragment);
    vxtest::FailCall("WaitForMultipleObjects");
    EXPECT_EQ(1, T().Speak(text.c_str()));
    ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
  }
  // The worker marks itself free just after its last SAPI call returns; the
  // voice's speech of that text takes longer, but a loaded machine may
  // still hold the worker a moment.
  static void WaitWorkerBack() { Sleep(100); }
  std::vector<LPARAM> Marks() const {
    std::vector<LPARAM> marks;
    for (const ReceivedMessage& m : window_.Received(kMessage)) marks.push_back(m.lParam);
    return marks;
  }
  static bool Reached(const std::string& entry) {
    for (const std::string& line : vxtest::SpokenLog()) {
      if (line == entry) return true;
    }
    return false;
  }
  static std::string Mark(int n) { return "<bookmark mark=\"" + std::to_string(n) + "\"/>"; }

  HostWindow window_;
};

TEST_F(StuckVoiceTest, SpeakReturnsWhileTheVoiceIsStuckAndTheTextIsSpokenAfter) {
  Start();
  StickOn("stuck words" + Mark(1), "stuck");
  EXPECT_EQ(1, vxtest::HeldCallCount());
  // Later texts wait behind it; their calls return too.
  EXPECT_EQ(1, T().Speak(("later words" + Mark(2)).c_str()));
  EXPECT_EQ(1, T().Speak(("last words" + Mark(3)).c_str()));
  EXPECT_EQ(1, vxtest::HeldCallCount()) << "the host's calls returned while the voice was still stuck";
  vxtest::ReleaseHeldCalls();
  ASSERT_TRUE(window_.WaitFor(kMessage, 3));
  ASSERT_TRUE(WaitHanded(3));
  EXPECT_EQ((std::vector<std::string>{"stuck words" + Mark(1), "later words" + Mark(2), "last words" + Mark(3)}),
            Handed());
  EXPECT_EQ((std::vector<LPARAM>{1, 2, 3}), Marks());
  // The voice answers again: so does the mailbox, once the worker has come
  // back from the last text it was handed (the voice spoke it already).
  WaitWorkerBack();
  EXPECT_EQ(0, T().Speak("fresh"));
  EXPECT_EQ(0, T().StopSpeaking());
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
}

// The key a user presses to silence speech: the stop returns at once, and
// when the voice comes back the purge runs before anything sent after it;
// no text sent before it is handed over, and no bookmark of one reaches the
// host, whether or not the purge ends the stuck text's stream.
class StuckStopTest : public StuckVoiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StuckStopTest, TakesEffectBeforeAnythingSentAfterIt) {
  vxtest::SetPurgeEndsStream(GetParam());
  Start();
  StickOn("stuck" + Mark(1) + " words" + Mark(2), "stuck");
  EXPECT_EQ(1, T().Speak(("before the stop" + Mark(3)).c_str()));
  EXPECT_EQ(1, T().StopSpeaking());
  EXPECT_EQ(1, T().Speak(("after" + Mark(4) + " the stop" + Mark(5)).c_str()));
  EXPECT_EQ(1, T().Speak(("and more" + Mark(6)).c_str()));
  EXPECT_EQ(1, vxtest::HeldCallCount());
  vxtest::ReleaseHeldCalls();
  ASSERT_TRUE(window_.WaitFor(kMessage, 3));
  ASSERT_TRUE(WaitHanded(4));
  EXPECT_EQ((std::vector<std::string>{"stuck" + Mark(1) + " words" + Mark(2), "(purge)",
                                      "after" + Mark(4) + " the stop" + Mark(5), "and more" + Mark(6)}),
            Handed());
  // The stuck text's bookmarks are those of a stopped text.
  EXPECT_EQ((std::vector<LPARAM>{4, 5, 6}), Marks());
  EXPECT_EQ(0, T().Shutdown());
}

INSTANTIATE_TEST_SUITE_P(PurgeEndsStream, StuckStopTest, ::testing::Bool());

// The stuck text is handed to the voice when it comes back, and the voice
// starts it before the stop's purge has run (the purge is slow): none of
// its bookmarks may come through in between. Whichever way the stop came to
// wait behind it: the text's own wait ran out, or the text's wait failed
// and the stop's wait for the busy worker ran out.
class StopBehindTheStuckTextTest : public StuckVoiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopBehindTheStuckTextTest, LetsNoBookmarkOfTheStuckTextThroughWhileItsPurgeWaits) {
  Start();
  if (!GetParam()) {
    StickOn(Mark(1) + "stuck" + Mark(2), "stuck");
    EXPECT_EQ(1, T().StopSpeaking());
  } else {
    ASSERT_NO_FATAL_FAILURE(LeaveBusyWith(Mark(1) + "stuck" + Mark(2), "stuck"));
    vxtest::SetTimeoutScale(0.001);
    EXPECT_EQ(1, T().StopSpeaking());
    vxtest::SetTimeoutScale(1.0);
  }
  vxtest::SetPurgeDelay(300);
  vxtest::ReleaseHeldCalls();
  ASSERT_TRUE(WaitHanded(2));
  // The worker is still in the slow purge: the text waits behind it.
  EXPECT_EQ(1, T().Speak(("after" + Mark(3)).c_str()));
  ASSERT_TRUE(window_.WaitFor(kMessage, 1));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  window_.WaitFor(kMessage, 2, 100);
  EXPECT_EQ((std::vector<LPARAM>{3}), Marks());
}

INSTANTIATE_TEST_SUITE_P(TheTextsWaitRanOutOrTheStopsWaitForTheBusyWorker, StopBehindTheStuckTextTest,
                         ::testing::Bool());

// The stop reaches the worker, but its purge is slow and its wait runs
// out: the voice goes on with the text it was speaking until the purge
// comes, and none of that text's bookmarks reaches the host meanwhile.
TEST_F(StuckVoiceTest, AStopWhosePurgeIsSlowLetsNoBookmarkOfTheStoppedTextThrough) {
  Start();
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  EXPECT_EQ(0, T().Speak(("spoken" + Mark(1) + " on" + Mark(2)).c_str()));
  vxtest::HoldPurges(true);
  vxtest::SetTimeoutScale(0.001);
  EXPECT_EQ(1, T().StopSpeaking());
  vxtest::SetTimeoutScale(1.0);
  ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
  // The voice reaches both bookmarks while the purge is held, and its
  // events are taken (by the notification) before the purge goes on.
  vxtest::ReleasePoints(2);
  for (int i = 0; i < 1000 && !Reached("bookmark=2"); ++i) Sleep(5);
  ASSERT_TRUE(Reached("bookmark=2"));
  for (int i = 0; i < 1000 && vxtest::QueuedEventCount() != 0; ++i) Sleep(5);
  ASSERT_EQ(0, vxtest::QueuedEventCount());
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  vxtest::SetPurgeDelay(300);
  vxtest::ReleaseHeldCalls();
  EXPECT_EQ(1, T().Speak(("after" + Mark(3)).c_str())) << "the worker is still busy with the purge";
  ASSERT_TRUE(window_.WaitFor(kMessage, 1));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  window_.WaitFor(kMessage, 2, 100);
  EXPECT_EQ((std::vector<LPARAM>{3}), Marks());
}

TEST_F(StuckVoiceTest, AStopBehindASlowPurgeReturnsAndTheTextsAfterItAreSpoken) {
  Start();
  vxtest::HoldPurges(true);
  EXPECT_EQ(1, T().StopSpeaking());
  ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
  EXPECT_EQ(1, T().StopSpeaking());
  EXPECT_EQ(1, T().Speak(("one" + Mark(7)).c_str()));
  EXPECT_EQ(1, vxtest::HeldCallCount());
  vxtest::ReleaseHeldCalls();
  ASSERT_TRUE(window_.WaitFor(kMessage, 1));
  ASSERT_TRUE(WaitHanded(3));
  // Two stops in a row purge twice; the text after them is heard.
  EXPECT_EQ((std::vector<std::string>{"(purge)", "(purge)", "one" + Mark(7)}), Handed());
  EXPECT_EQ((std::vector<LPARAM>{7}), Marks());
}

// The call that meets the stuck voice waits out its bound; the calls after
// it ask for no wait at all while the voice is still stuck.
TEST_F(StuckVoiceTest, AfterOneBoundRanOutTheNextCallsDoNotWait) {
  Start();
  vxtest::HoldSpeakOf("stuck");
  vxtest::FreezeTickCount(true);  // the wait asks for the whole bound
  vxtest::SetTimeoutScale(0.001);
  vxtest::RecordFiniteWaits();
  EXPECT_EQ(1, T().Speak("stuck"));
  ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
  EXPECT_EQ((std::vector<DWORD>{500}), vxtest::FiniteWaits());
  vxtest::RecordFiniteWaits();
  EXPECT_EQ(1, T().Speak("later"));
  EXPECT_EQ(1, T().StopSpeaking());
  vxtest::SetTimeoutScale(1.0);
  EXPECT_EQ(std::vector<DWORD>{}, vxtest::FiniteWaits()) << "a call after the one that ran out waited";
  EXPECT_EQ(1, vxtest::HeldCallCount());
}

// The voice comes back for one text and sticks on the next one that waited:
// a text sent meanwhile goes after all that still waits, none is lost.
TEST_F(StuckVoiceTest, ATextSentWhileTheWorkerRunsWhatWaitedGoesAfterAllOfIt) {
  Start();
  vxtest::HoldSpeakOf("second");
  StickOn("first", "first");
  EXPECT_EQ(1, T().Speak("second"));
  EXPECT_EQ(1, T().Speak("third"));
  vxtest::ReleaseHeldCallsOf("first");
  for (int i = 0; i < 1000 && Handed().size() < 2; ++i) Sleep(5);
  ASSERT_EQ(2u, Handed().size());
  ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000)) << "stuck again, on the second text";
  EXPECT_EQ(1, T().Speak("fourth"));
  EXPECT_EQ(1, vxtest::HeldCallCount());
  vxtest::ReleaseHeldCalls();
  ASSERT_TRUE(WaitHanded(4));
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third", "fourth"}), Handed());
}

// The worker is busy with a text whose wait failed, so it is not known to
// be stuck: the next call waits for it within its bound, and once that wait
// has run out, later calls go behind it without waiting at all.
TEST_F(StuckVoiceTest, OnceAWaitForABusyWorkerRunsOutLaterCallsDoNotWait) {
  Start();
  ASSERT_NO_FATAL_FAILURE(LeaveBusyWith("busy", "busy"));
  vxtest::FreezeTickCount(true);  // the wait asks for the whole bound
  vxtest::SetTimeoutScale(0.001);
  vxtest::RecordFiniteWaits();
  EXPECT_EQ(1, T().Speak("second"));
  EXPECT_EQ((std::vector<DWORD>{500}), vxtest::FiniteWaits()) << "the second text waited for the busy worker";
  vxtest::RecordFiniteWaits();
  EXPECT_EQ(1, T().Speak("third"));
  EXPECT_EQ(1, T().StopSpeaking());
  EXPECT_EQ(1, T().Speak("fourth"));
  vxtest::SetTimeoutScale(1.0);
  EXPECT_EQ(std::vector<DWORD>{}, vxtest::FiniteWaits()) << "calls after the one that ran out waited";
  EXPECT_EQ(1, vxtest::HeldCallCount());
  vxtest::ReleaseHeldCalls();
  ASSERT_TRUE(WaitHanded(3));
  EXPECT_EQ((std::vector<std::string>{"busy", "(purge)", "fourth"}), Handed());
}

// A host that keeps talking to a dead voice: what waits is bounded, and a
// text beyond the bound is refused (4) rather than kept.
TEST_F(StuckVoiceTest, WhatWaitsBehindAStuckVoiceIsBounded) {
  Start();
  StickOn("stuck", "stuck");
  int kept = 0;
  int32_t last = 1;
  while (last == 1 && kept < 5000) {
    last = T().Speak(("text " + std::to_string(kept)).c_str());
    if (last == 1) ++kept;
  }
  EXPECT_EQ(4, last);
  EXPECT_EQ(1024, kept);
  // An empty text asks nothing and is answered as always.
  EXPECT_EQ(0, T().Speak(""));
  // A stop clears what waits, so it always fits, and texts are kept again.
  EXPECT_EQ(1, T().StopSpeaking());
  EXPECT_EQ(1, T().Speak("after the stop"));
  vxtest::ReleaseHeldCalls();
  ASSERT_TRUE(WaitHanded(3));
  WaitWorkerBack();
  EXPECT_EQ(0, T().Speak("answered again"));
  ASSERT_TRUE(WaitHanded(4));
  EXPECT_EQ((std::vector<std::string>{"stuck", "(purge)", "after the stop", "answered again"}), Handed());
}

// The bytes that wait are bounded too (128 MB, terminators counted): a text
// that just fits is kept, the next one refused, alone.
TEST_F(StuckVoiceTest, TheBytesThatWaitBehindAStuckVoiceAreBounded) {
  Start();
  StickOn("stuck", "stuck");
  const std::string fits(size_t(128) * 1024 * 1024 - 1, 'w');
  EXPECT_EQ(1, T().Speak(fits.c_str())) << "128 MB with its terminator fits";
  EXPECT_EQ(4, T().Speak("x")) << "one byte more does not";
  EXPECT_EQ(1, T().StopSpeaking());
  EXPECT_EQ(1, T().Speak("x")) << "the stop emptied what waited";
}

// The byte bound holds exactly again once what waited is gone, whichever
// way it went: cleared by a stop, a waiting stop cleared by the next one,
// or run by the worker when the voice came back. A stop waits with no text
// and takes none of the room.
TEST_F(StuckVoiceTest, TheByteBoundHoldsExactlyAgainOnceWhatWaitedIsGone) {
  const size_t kBound = size_t(128) * 1024 * 1024;
  const std::string fits(kBound - 1, 'w');
  const std::string tooLong(kBound, 'w');
  struct Case {
    const char* what;
    std::function<void()> empty;
  };
  const Case cases[] = {
      {"a stop cleared a text of the whole bound",
       [&] {
         EXPECT_EQ(1, T().Speak(fits.c_str()));
         EXPECT_EQ(1, T().StopSpeaking());
       }},
      {"a waiting stop", [&] { EXPECT_EQ(1, T().StopSpeaking()); }},
      {"a waiting stop cleared by the next one",
       [&] {
         EXPECT_EQ(1, T().StopSpeaking());
         EXPECT_EQ(1, T().StopSpeaking());
       }},
      {"the worker ran what waited",
       [&] {
         EXPECT_EQ(1, T().Speak("one"));
         EXPECT_EQ(1, T().Speak("two words"));
         vxtest::ReleaseHeldCalls();
         ASSERT_TRUE(WaitHanded(3));
         WaitWorkerBack();
         vxtest::ClearSapiLog();
         StickOn("stuck again", "again");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    StickOn("stuck", "stuck");
    c.empty();
    EXPECT_EQ(4, T().Speak(tooLong.c_str())) << "one byte more than the bound";
    EXPECT_EQ(1, T().Speak(fits.c_str())) << "the whole bound";
    EXPECT_EQ(4, T().Speak("x")) << "nothing more";
    EXPECT_EQ(1, T().StopSpeaking());
    vxtest::ReleaseHeldCalls();
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    WaitWorkerBack();
    EXPECT_EQ(0, T().Shutdown());
  }
}

// Each host call waits for the worker within its own bound and no longer:
// Speak, StopSpeaking and the lookups' tags 500 ms, Initialize 15000 ms,
// Shutdown 10000 ms in all. With the clock held still every wait asks for
// the whole of its bound, which shows what the bound is.
TEST_F(StuckVoiceTest, EveryHostCallWaitsWithinItsBound) {
  vxtest::FreezeTickCount(true);
  struct Step {
    const char* what;
    std::function<void()> call;
    DWORD bound;
  };
  const Step steps[] = {
      {"Initialize", [&] { EXPECT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage)); }, 15000},
      {"Speak", [&] { EXPECT_EQ(0, T().Speak("words")); }, 500},
      {"StopSpeaking", [&] { EXPECT_EQ(0, T().StopSpeaking()); }, 500},
      {"GetVoiceDefaultVolume", [&] { T().Call<int32_t>(kGetVoiceDefaultVolume, "Anna"); }, 500},
      {"Shutdown", [&] { EXPECT_EQ(0, T().Shutdown()); }, 10000},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    vxtest::RecordFiniteWaits();
    step.call();
    const std::vector<DWORD> waits = vxtest::FiniteWaits();
    ASSERT_FALSE(waits.empty()) << "the call waited without a bound";
    for (DWORD wait : waits) EXPECT_EQ(step.bound, wait);
  }
}

// Shutdown's bound is for all it waits: the worker was busy with a text
// whose wait failed (so not known to be stuck), Shutdown's wait for it runs
// out, and the wait for the worker's end then asks for what is left, which
// is nothing. The clock moves only by the waits that run out.
TEST_F(StuckVoiceTest, ShutdownsSecondWaitAsksOnlyWhatTheFirstLeftOfItsBound) {
  Start();
  ASSERT_NO_FATAL_FAILURE(LeaveBusyWith("stuck", "stuck"));
  vxtest::FreezeTickCount(true);
  vxtest::SetTimeoutScale(0.001);
  vxtest::RecordFiniteWaits();
  EXPECT_EQ(0, T().Shutdown());
  vxtest::SetTimeoutScale(1.0);
  EXPECT_EQ((std::vector<DWORD>{10000, 0}), vxtest::FiniteWaits());
  EXPECT_EQ(1, vxtest::HeldCallCount()) << "Shutdown returned while the voice was still stuck";
  EXPECT_EQ(1, vxtest::BeepCount());
}

// Shutdown's bound is for all it waits, also when a wait is answered with
// part of the bound spent: the worker was busy (not known to be stuck),
// Shutdown waits for its answer, 3000 ms pass before it comes, and the wait
// for the worker's end asks only for the 7000 ms left.
TEST_F(StuckVoiceTest, ShutdownsLaterWaitsAskOnlyWhatIsLeftAfterAPartlySpentWait) {
  Start();
  ASSERT_NO_FATAL_FAILURE(LeaveBusyWith("stuck", "stuck"));
  vxtest::FreezeTickCount(true);
  vxtest::RecordFiniteWaits();
  vxtest::SetTimeoutScale(10.0);  // the first wait lasts until the worker is let go
  std::thread host([&] { EXPECT_EQ(0, T().Shutdown()); });
  // Shutdown is in its first wait, for the busy worker, once it has asked it.
  for (int i = 0; i < 1000 && vxtest::FiniteWaits().empty(); ++i) Sleep(5);
  EXPECT_EQ((std::vector<DWORD>{10000}), vxtest::FiniteWaits());
  vxtest::AdvanceTickCount(3000);
  vxtest::ReleaseHeldCalls();
  host.join();
  vxtest::SetTimeoutScale(1.0);
  EXPECT_EQ((std::vector<DWORD>{10000, 7000}), vxtest::FiniteWaits());
  EXPECT_EQ(0, vxtest::BeepCount());
  EXPECT_EQ(0, vxtest::LiveComObjects());
}

// The lookups speak a voice tag; on a host thread it goes through the
// mailbox, so they return while the voice is stuck, and the tag keeps its
// place among the texts.
TEST_F(StuckVoiceTest, TheLookupsDoNotFreezeBehindAStuckVoice) {
  Start();
  const int32_t volume = T().Call<int32_t>(kGetVoiceDefaultVolume, "Anna");
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  vxtest::ClearSapiLog();
  StickOn("stuck", "stuck");
  EXPECT_EQ(volume, T().Call<int32_t>(kGetVoiceDefaultVolume, "Anna"));
  T().Call<int32_t>(kGetVoiceDefaultSpeed, "Bert");
  EXPECT_EQ(1, vxtest::HeldCallCount());
  vxtest::ReleaseHeldCalls();
  ASSERT_TRUE(WaitHanded(3));
  EXPECT_EQ((std::vector<std::string>{"stuck", "<voice required=\"Name=Anna\"/>", "<voice required=\"Name=Bert\"/>"}),
            Handed());
}

// A lookup's tag sent behind a waiting text is handed to the voice after
// that text, not before it, and not by the host's thread itself.
TEST_F(StuckVoiceTest, ALookupsTagWaitsBehindTheTextsSentBeforeIt) {
  Start();
  StickOn("stuck", "stuck");
  EXPECT_EQ(1, T().Speak("sent before the lookup"));
  T().Call<int32_t>(kGetVoiceDefaultVolume, "Anna");
  EXPECT_EQ(1, vxtest::HeldCallCount());
  vxtest::ReleaseHeldCalls();
  ASSERT_TRUE(WaitHanded(3));
  EXPECT_EQ((std::vector<std::string>{"stuck", "sent before the lookup", "<voice required=\"Name=Anna\"/>"}), Handed());
}

// A lookup whose own tag is what the voice is stuck on: a host thread never
// calls the voice itself, so the lookup returns while the voice still holds
// its tag.
TEST_F(StuckVoiceTest, ALookupWhoseTagIsStuckStillReturns) {
  Start();
  vxtest::HoldSpeakOf("Name=Bert");
  std::atomic<bool> returned{false};
  std::thread host([&] {
    T().Call<int32_t>(kGetVoiceDefaultSpeed, "Bert");
    returned = true;
  });
  ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
  // A call that waits for the voice itself would never come back while the
  // tag is held; give it far longer than its 500 ms bound.
  for (int i = 0; i < 1000 && !returned; ++i) Sleep(10);
  EXPECT_TRUE(returned.load()) << "the lookup froze behind its own tag";
  EXPECT_EQ(1, vxtest::HeldCallCount());
  vxtest::ReleaseHeldCalls();
  host.join();
}

// Shutdown behind a stuck voice returns within its bound with one beep; the
// worker gives its voice back on its own thread when the voice lets it go,
// and a new session meanwhile shares nothing with it.
TEST_F(StuckVoiceTest, ShutdownLeavesAStuckWorkerBehindAndANewSessionSharesNothingWithIt) {
  Start();
  StickOn("stuck" + Mark(1), "stuck");
  EXPECT_EQ(1, T().Speak("waiting behind"));
  vxtest::SetTimeoutScale(0.001);  // the 10000 ms bound lasts 10 ms
  EXPECT_EQ(0, T().Shutdown());
  vxtest::SetTimeoutScale(1.0);
  EXPECT_EQ(1, vxtest::BeepCount());
  EXPECT_EQ(1, vxtest::HeldCallCount()) << "Shutdown returned while the voice was still stuck";

  // A new session while the old worker is still stuck.
  ASSERT_EQ(0, T().Initialize("New", window_.Handle(), kMessage));
  EXPECT_STREQ("New", T().Text(kGetSynthesizerName));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(0, T().Speak(("new text" + Mark(2)).c_str()));
  ASSERT_TRUE(window_.WaitFor(kMessage, 1));
  EXPECT_EQ(1, vxtest::HeldCallCount());
  const long bothVoices = vxtest::LiveComObjects();

  // The old worker comes back: it gives back its own voice and COM, speaks
  // nothing more, and the new session goes on as before.
  vxtest::ReleaseHeldCalls();
  for (int i = 0; i < 500 && vxtest::LiveComObjects() >= bothVoices; ++i) Sleep(10);
  EXPECT_EQ(bothVoices - 1, vxtest::LiveComObjects()) << "the old worker released its voice";
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(0, T().Speak(("still new" + Mark(3)).c_str()));
  ASSERT_TRUE(window_.WaitFor(kMessage, 2));
  EXPECT_EQ((std::vector<LPARAM>{2, 3}), Marks());
  for (const std::string& text : Handed()) EXPECT_NE("waiting behind", text) << "a text sent before Shutdown";
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(1, vxtest::BeepCount());
  for (int i = 0; i < 500 && vxtest::RunningThreads() > 1; ++i) Sleep(10);
  EXPECT_EQ(0, vxtest::LiveComObjects());
  EXPECT_EQ(0, vxtest::ComInitDepth());
  EXPECT_EQ(0, vxtest::OutstandingTaskMem());
}

// The module unloaded while a worker it left behind is still stuck: the
// worker holds the module, so nothing is pulled away from under it, and it
// lets the module go once it has given its voice back.
TEST_F(StuckVoiceTest, UnloadingWhileAWorkerIsStuckIsSafe) {
  const int threads = vxtest::RunningThreads();
  Start();
  StickOn("stuck", "stuck");
  vxtest::SetTimeoutScale(0.001);
  EXPECT_EQ(0, T().Shutdown());
  vxtest::SetTimeoutScale(1.0);
  module_.Unload();
  EXPECT_GT(vxtest::LoadedLibraryCount(), 0) << "the stuck worker still holds the module";
  vxtest::ReleaseHeldCalls();
  for (int i = 0; i < 500 && vxtest::RunningThreads() > threads; ++i) Sleep(10);
  EXPECT_EQ(threads, vxtest::RunningThreads());
  EXPECT_EQ(0, vxtest::LiveComObjects());
  EXPECT_EQ(0, vxtest::ComInitDepth());
  std::string error;
  ASSERT_TRUE(module_.Load(VORLIX_MODULE_PATH, &error)) << error;
  table_ = module_.Table();
}

// Creating the voice takes longer than Initialize waits: Initialize returns
// 1 and gives that worker up, as Shutdown does (one beep). Nothing it does
// when the voice comes back reaches the driver: not over what the host
// loaded since, not its texts, not its bookmarks.
TEST_F(StuckVoiceTest, AnInitializeThatDidNotAnswerInTimeIsGivenUpAndKeepsNothing) {
  const int threads = vxtest::RunningThreads();
  // Held in real time: the stand-in's waits are scaled below.
  std::atomic<bool> entered{false}, release{false};
  vxtest::OnComInitialize([&] {
    entered = true;
    for (int i = 0; i < 10000 && !release; ++i) Sleep(1);
  });
  vxtest::SetTimeoutScale(0.001);  // the 15000 ms bound lasts 15 ms
  EXPECT_EQ(1, T().Initialize("Slow", window_.Handle(), kMessage));
  vxtest::SetTimeoutScale(1.0);
  EXPECT_EQ(1, vxtest::BeepCount());
  for (int i = 0; i < 10000 && !entered; ++i) Sleep(1);
  ASSERT_TRUE(entered);
  EXPECT_EQ(4, T().Speak(("no worker to speak" + Mark(9)).c_str()));
  EXPECT_EQ(0, T().StopSpeaking());
  TempFile settings("[DefaultValues]\nVolume=11\nSpeed=12\nVoiceName=Loaded\n");
  ASSERT_EQ(0, T().LoadSettings(settings.Path()));
  release = true;
  for (int i = 0; i < 1000 && vxtest::RunningThreads() > threads; ++i) Sleep(5);
  EXPECT_EQ(threads, vxtest::RunningThreads()) << "the given-up worker ends on its own";
  EXPECT_EQ(11, T().Int(kGetDefaultVolume));
  EXPECT_EQ(12, T().Int(kGetDefaultSpeed));
  EXPECT_STREQ("Loaded", T().Text(kGetDefaultVoiceName));
  EXPECT_STREQ("", T().Text(kGetSynthesizerName));
  for (const std::string& text : Handed()) EXPECT_EQ(std::string::npos, text.find("no worker")) << text;
  EXPECT_TRUE(window_.Received(kMessage).empty());
  EXPECT_EQ(0, vxtest::LiveComObjects());
  // The driver starts afresh.
  EXPECT_EQ(0, T().Initialize("Next", window_.Handle(), kMessage));
  EXPECT_STREQ("Next", T().Text(kGetSynthesizerName));
  EXPECT_EQ(0, T().Shutdown());
}

// Initialize over a stuck worker: ending that worker and starting the new
// one share Initialize's one bound of 15000 ms (the end takes at most its
// own 10000 ms of it).
TEST_F(StuckVoiceTest, InitializeOverAStuckWorkerWaitsWithinItsOneBound) {
  const int threads = vxtest::RunningThreads();
  Start();
  ASSERT_NO_FATAL_FAILURE(StickOn("stuck", "stuck"));
  vxtest::FreezeTickCount(true);
  vxtest::RecordFiniteWaits();
  // The new voice is slow too: its Initialize does not answer.
  vxtest::OnComInitialize([] {
    for (int i = 0; i < 2000 && vxtest::HeldCallCount() > 0; ++i) Sleep(1);
  });
  vxtest::SetTimeoutScale(0.001);
  EXPECT_EQ(1, T().Initialize(nullptr, window_.Handle(), kMessage));
  vxtest::SetTimeoutScale(1.0);
  vxtest::FreezeTickCount(false);
  DWORD total = 0;
  for (DWORD wait : vxtest::FiniteWaits()) total += wait;
  EXPECT_EQ((std::vector<DWORD>{10000, 5000, 0}), vxtest::FiniteWaits());
  EXPECT_LE(total, 15000u);
  EXPECT_EQ(2, vxtest::BeepCount()) << "one for each worker given up";
  // Both workers end on their own once their voices let them go.
  vxtest::ReleaseHeldCalls();
  for (int i = 0; i < 2000 && vxtest::RunningThreads() > threads; ++i) Sleep(5);
  EXPECT_EQ(threads, vxtest::RunningThreads());
}

// A worker given up in the middle of Initialize's voice tags (its voice
// slow to take the first) comes back after a new session has started and
// speaks its second tag: on its own voice, into its own session. The new
// session's texts keep all their bookmarks, from a voice that reports none.
TEST_F(StuckVoiceTest, AWorkerGivenUpInItsVoiceTagsReachesNothingOfTheNextSession) {
  std::vector<vxtest::VoiceSpec> voices = vxtest::Voices();
  ASSERT_LE(2u, voices.size());
  for (vxtest::VoiceSpec& voice : voices) voice.bookmarkEvents = vxtest::BookmarkEvents::None;
  vxtest::SetVoices(voices);
  vxtest::SetDefaultVoice(voices[0].id);
  vxtest::HoldSpeakOf("Name=" + voices[0].name);
  vxtest::SetTimeoutScale(0.001);
  EXPECT_EQ(1, T().Initialize(nullptr, window_.Handle(), kMessage));
  vxtest::SetTimeoutScale(1.0);
  ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
  vxtest::SetDefaultVoice(voices[1].id);
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  vxtest::ClearSapiLog();
  vxtest::ReleaseHeldCalls();
  // The old worker's held tag goes on, and it speaks its second one.
  const std::string oldTag = "Name=" + voices[0].name;
  auto oldTags = [&oldTag] {
    int n = 0;
    for (const std::string& text : Handed()) n += text.find(oldTag) != std::string::npos ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 1000 && oldTags() < 1; ++i) Sleep(5);
  EXPECT_LE(1, oldTags());
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  ASSERT_EQ(0, T().Speak(("one" + Mark(1) + " two" + Mark(2)).c_str()));
  ASSERT_TRUE(window_.WaitFor(kMessage, 2));
  EXPECT_EQ((std::vector<LPARAM>{1, 2}), Marks());
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
}

// Each session's voice notifies a sink of its own: one that a worker left
// behind still holds is not lent to the next session, and sessions that
// ended give theirs back for the next one (the module keeps no more blocks
// after a hundred sessions than after one).
TEST_F(StuckVoiceTest, ASinkIsLentToOneSessionAtATime) {
  module_.Unload();
  const long unloaded = vxtest::ModuleHeapBlocks();
  Reload();
  const int threads = vxtest::RunningThreads();
  Start();
  ISpNotifySink* first = vxtest::CurrentSink();
  ASSERT_NE(nullptr, first);
  ASSERT_NO_FATAL_FAILURE(StickOn("stuck", "stuck"));
  vxtest::SetTimeoutScale(0.001);
  EXPECT_EQ(0, T().Shutdown());
  vxtest::SetTimeoutScale(1.0);
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ISpNotifySink* second = vxtest::CurrentSink();
  EXPECT_NE(first, second) << "the sink of the voice left behind was lent again";
  vxtest::ReleaseHeldCalls();
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(0, T().Shutdown());
  // The worker left behind ends on its own and frees its session.
  for (int i = 0; i < 1000 && vxtest::RunningThreads() > threads; ++i) Sleep(5);
  ASSERT_EQ(threads, vxtest::RunningThreads());
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_EQ(0, T().Shutdown());
  const long blocks = vxtest::ModuleHeapBlocks();
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
    ASSERT_EQ(0, T().Shutdown());
  }
  EXPECT_EQ(blocks, vxtest::ModuleHeapBlocks());
  // Unloaded, the module keeps no block, the sinks of every session included.
  module_.Unload();
  EXPECT_EQ(unloaded, vxtest::ModuleHeapBlocks());
}

// Once the voice has let the worker go and it has run all that waited, the
// next call waits once, for its own answer: the worker signals that it is
// free only to a caller that waits for that, so no stale signal is left
// for the next call to wake on (it would wait a second time). Whichever way
// the worker was left busy: a wait that ran out, a caller that waited for
// the busy worker and got it, or one whose wait for it ran out.
TEST_F(StuckVoiceTest, OnceTheWorkerIsFreeAgainTheNextCallWaitsOnlyForItsAnswer) {
  struct Case {
    const char* what;
    std::function<void()> leaveBusy;  // ends with the worker held in Speak
  };
  const Case cases[] = {
      {"the call's wait ran out", [&] { StickOn("stuck", "stuck"); }},
      {"a caller waited for the busy worker and got it",
       [&] {
         ASSERT_NO_FATAL_FAILURE(LeaveBusyWith("busy", "busy"));
         vxtest::RecordFiniteWaits();
         vxtest::SetTimeoutScale(100.0);  // its 500 ms last long enough for the worker to be let go
         std::thread host([&] { EXPECT_EQ(0, T().Speak("waits for the busy worker")); });
         for (int i = 0; i < 1000 && vxtest::FiniteWaits().empty(); ++i) Sleep(5);
         vxtest::ReleaseHeldCalls();
         host.join();
         vxtest::SetTimeoutScale(1.0);
         StickOn("stuck", "stuck");
       }},
      {"a caller's wait for the busy worker ran out",
       [&] {
         ASSERT_NO_FATAL_FAILURE(LeaveBusyWith("busy", "busy"));
         vxtest::FreezeTickCount(true);
         vxtest::SetTimeoutScale(0.001);
         EXPECT_EQ(1, T().Speak("behind the busy worker"));
         vxtest::SetTimeoutScale(1.0);
         vxtest::FreezeTickCount(false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    c.leaveBusy();
    EXPECT_EQ(1, vxtest::HeldCallCount());
    // The worker is back in its wait for commands once it has asked for it
    // again (only the worker calls MsgWaitForMultipleObjects).
    const int waits = vxtest::CallCount("MsgWaitForMultipleObjects");
    vxtest::ReleaseHeldCalls();
    for (int i = 0; i < 1000 && vxtest::CallCount("MsgWaitForMultipleObjects") <= waits; ++i) Sleep(5);
    ASSERT_GT(vxtest::CallCount("MsgWaitForMultipleObjects"), waits);
    vxtest::FreezeTickCount(true);
    vxtest::RecordFiniteWaits();
    EXPECT_EQ(0, T().Speak("after"));
    EXPECT_EQ((std::vector<DWORD>{500}), vxtest::FiniteWaits()) << "the call woke on a stale signal";
    vxtest::FreezeTickCount(false);
    EXPECT_EQ(0, T().Shutdown());
  }
}

// Holds the first thread that reaches a hook, on the hook's own thread,
// until Let() or the end of the test (a generous real-time limit keeps a
// failing test from hanging for good); later threads pass at once. The
// state is shared with the hook, which may outlive this object.
class FirstThreadHold {
 public:
  ~FirstThreadHold() { Let(); }
  std::function<void()> Hook() {
    std::shared_ptr<State> state = state_;
    return [state] {
      if (state->entered.fetch_add(1) != 0) return;
      for (int i = 0; i < 60000 && !state->release; ++i) Sleep(1);
      state->left = true;
    };
  }
  bool WaitEntered() {
    for (int i = 0; i < 10000 && state_->entered == 0; ++i) Sleep(1);
    return state_->entered > 0;
  }
  bool Holding() const { return state_->entered > 0 && !state_->left; }
  void Let() { state_->release = true; }

 private:
  struct State {
    std::atomic<int> entered{0};
    std::atomic<bool> release{false}, left{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Shutdown gives up on a worker that is still creating its voice (held in
// CoInitialize), and a new session starts. The old worker's voice, made too
// late, is released at once, and never becomes the driver's voice: the new
// session's bookmarks keep coming, and nothing of the old worker is left.
TEST_F(StuckVoiceTest, AVoiceMadeAfterShutdownGaveUpIsReleasedAndNeverTheDriversVoice) {
  const int threads = vxtest::RunningThreads();
  FirstThreadHold hold;
  vxtest::OnComInitialize(hold.Hook());
  vxtest::SetTimeoutScale(0.001);  // Initialize's and Shutdown's bounds last 15 and 10 ms
  EXPECT_EQ(1, T().Initialize("Old", window_.Handle(), kMessage));
  ASSERT_TRUE(hold.WaitEntered());
  EXPECT_EQ(0, T().Shutdown());
  vxtest::SetTimeoutScale(1.0);
  EXPECT_EQ(1, vxtest::BeepCount());
  EXPECT_TRUE(hold.Holding()) << "Shutdown returned while the voice was still being created";

  ASSERT_EQ(0, T().Initialize("New", window_.Handle(), kMessage));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  const long newSession = vxtest::LiveComObjects();
  const int newDepth = vxtest::ComInitDepth();
  hold.Let();
  for (int i = 0; i < 1000 && vxtest::RunningThreads() > threads + 1; ++i) Sleep(10);
  ASSERT_EQ(threads + 1, vxtest::RunningThreads()) << "the old worker ended";
  EXPECT_EQ(newSession, vxtest::LiveComObjects()) << "the late voice was released";
  // The held worker's CoInitialize had counted already.
  EXPECT_EQ(newDepth - 1, vxtest::ComInitDepth()) << "the old worker gave back its COM";
  EXPECT_EQ(0, T().Speak(("new text" + Mark(4)).c_str()));
  ASSERT_TRUE(window_.WaitFor(kMessage, 1)) << "the new session's voice relays its bookmarks";
  EXPECT_EQ((std::vector<LPARAM>{4}), Marks());
  EXPECT_STREQ("New", T().Text(kGetSynthesizerName));
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
  EXPECT_EQ(0, vxtest::ComInitDepth());
}

// Shutdown gives up on a worker that is still in Initialize's work; the host
// then loads its settings. When the old worker comes back it writes none of
// the driver's state: the defaults stay as the settings file gave them.
// Whichever of its slow steps the worker is given up in: reading the
// installed voices (held in the table's last SAPI call), or speaking the
// default voice's tag for its defaults (by then the voice table and the
// names are written, while the driver still owned the worker).
TEST_F(StuckVoiceTest, AWorkerGivenUpInInitializesWorkWritesNoMoreOfTheDriversState) {
  struct Case {
    const char* what;
    const char* heldIn;
    bool tableWritten;
  };
  const Case cases[] = {
      {"reading the voices", "ISpObjectTokenCategory::GetDefaultTokenId", false},
      {"speaking the default voice's tag", "ISpVoice::Speak", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vxtest::Reset();
    Reload();
    const int threads = vxtest::RunningThreads();
    FirstThreadHold hold;
    vxtest::OnCall(c.heldIn, hold.Hook());
    vxtest::SetTimeoutScale(0.001);
    EXPECT_EQ(1, T().Initialize("Old", window_.Handle(), kMessage));
    ASSERT_TRUE(hold.WaitEntered());
    EXPECT_EQ(0, T().Shutdown());
    vxtest::SetTimeoutScale(1.0);
    EXPECT_EQ(1, vxtest::BeepCount());
    EXPECT_TRUE(hold.Holding()) << "Shutdown returned while the worker was still held";

    TempFile settings("[DefaultValues]\r\nVolume=11\r\nSpeed=12\r\nPitch=13\r\nPunctuation=14\r\n"
                      "UpperCasePitchIncrement=15\r\nVoiceName=Loaded\r\nLanguage=Base language\r\n");
    ASSERT_EQ(0, T().LoadSettings(settings.Path()));
    hold.Let();
    for (int i = 0; i < 1000 && vxtest::RunningThreads() > threads; ++i) Sleep(10);
    ASSERT_EQ(threads, vxtest::RunningThreads()) << "the old worker ended";
    vxtest::OnCall(c.heldIn, nullptr);
    EXPECT_EQ(11, T().Int(kGetDefaultVolume));
    EXPECT_EQ(12, T().Int(kGetDefaultSpeed));
    EXPECT_EQ(13, T().Word(kGetDefaultPitch));
    EXPECT_EQ(14, T().Word(kGetDefaultPunctuation));
    EXPECT_EQ(15, T().Word(kGetUpperCasePitchIncrement));
    EXPECT_STREQ("Base language", T().Text(kGetDefaultLanguage));
    EXPECT_STREQ("Loaded", T().Text(kGetDefaultVoiceName));
    if (!c.tableWritten) {
      // Nor the voice table it was reading, nor the voice it would have named.
      EXPECT_EQ(std::vector<std::string>{}, Listed());
      EXPECT_STREQ("", T().Text(kGetSynthesizerName));
    }
    EXPECT_EQ(0, vxtest::LiveComObjects());
    EXPECT_EQ(0, vxtest::ComInitDepth());
  }
}

// A worker given up while it speaks the default voice's tags comes back
// after a new session has started: its next tag goes to its own voice, on
// its own thread, never through the mailbox to the new session's voice
// (where it would select the old session's voice for the host's texts).
TEST_F(StuckVoiceTest, AWorkerGivenUpInItsVoiceTagsSpeaksNoneOnTheNextSessionsVoice) {
  struct Speakers {
    std::mutex lock;
    std::vector<DWORD> threads;
    std::atomic<bool> recording{false};
    std::atomic<DWORD> first{0};
  };
  auto speakers = std::make_shared<Speakers>();
  FirstThreadHold hold;
  std::function<void()> holdFirst = hold.Hook();
  vxtest::OnCall("ISpVoice::Speak", [speakers, holdFirst] {
    DWORD none = 0;
    speakers->first.compare_exchange_strong(none, GetCurrentThreadId());
    if (speakers->recording) {
      std::lock_guard<std::mutex> guard(speakers->lock);
      speakers->threads.push_back(GetCurrentThreadId());
    }
    holdFirst();
  });
  const int threads = vxtest::RunningThreads();
  vxtest::SetTimeoutScale(0.001);
  EXPECT_EQ(1, T().Initialize("Old", window_.Handle(), kMessage));
  ASSERT_TRUE(hold.WaitEntered());
  EXPECT_EQ(0, T().Shutdown());
  vxtest::SetTimeoutScale(1.0);
  ASSERT_TRUE(hold.Holding());
  ASSERT_EQ(0, T().Initialize("New", window_.Handle(), kMessage));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));

  speakers->recording = true;
  hold.Let();
  for (int i = 0; i < 1000 && vxtest::RunningThreads() > threads + 1; ++i) Sleep(10);
  ASSERT_EQ(threads + 1, vxtest::RunningThreads()) << "the old worker ended";
  speakers->recording = false;
  {
    std::lock_guard<std::mutex> guard(speakers->lock);
    for (DWORD thread : speakers->threads) EXPECT_EQ(speakers->first.load(), thread) << "a tag spoken by another thread";
  }
  EXPECT_EQ(0, T().Speak("words"));
  EXPECT_EQ(0, T().Shutdown());
  vxtest::OnCall("ISpVoice::Speak", nullptr);
  EXPECT_EQ(0, vxtest::LiveComObjects());
}

}  // namespace
}  // namespace vxhosttest
