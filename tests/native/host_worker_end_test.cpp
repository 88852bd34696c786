// The mailbox when an answer does not come: a worker that ends while the
// host waits, and a wait that fails twice in a row.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

constexpr UINT kMessage = WM_USER + 12;

class WorkerEndTest : public HostTest {
 protected:
  void TearDown() override {
    vxtest::ReleaseHeldCalls();
    HostTest::TearDown();
  }
  // The worker is back in its wait after Initialize's command (its second):
  // the signals counted from now are the next call's and its answer's.
  static void WaitForTheWorkersSecondWait() {
    for (int i = 0; i < 1000 && vxtest::CallCount("MsgWaitForMultipleObjects") < 2; ++i) Sleep(5);
    ASSERT_EQ(2, vxtest::CallCount("MsgWaitForMultipleObjects"));
  }
  // The worker has left: calls answer as without a worker, at once, and
  // Shutdown leaves nothing of COM behind.
  void ExpectAnsweredWithoutTheWorker() {
    const int waits = vxtest::CallCount("WaitForMultipleObjects");
    EXPECT_EQ(4, T().Speak("two"));
    EXPECT_EQ(0, T().StopSpeaking());
    EXPECT_EQ(waits, vxtest::CallCount("WaitForMultipleObjects")) << "no wait for a worker that has left";
    EXPECT_EQ(0, T().Shutdown());
    EXPECT_EQ(0, vxtest::LiveComObjects());
    EXPECT_EQ(0, vxtest::ComInitDepth());
  }
  HostWindow window_;
};

// The answer is written before its signal: a caller woken by the worker's
// end still reads it.
TEST_F(WorkerEndTest, AWorkerThatCannotAnswerEndsAndIsNotWaitedForAgain) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  const int threads = vxtest::RunningThreads();
  WaitForTheWorkersSecondWait();
  // The first signal from now is the host's command, the second the
  // worker's answer: that one fails, so the worker leaves.
  vxtest::FailCall("SetEvent", 2);
  EXPECT_EQ(0, T().Speak("one"));
  EXPECT_EQ(threads - 1, vxtest::RunningThreads());
  ExpectAnsweredWithoutTheWorker();
}

// The worker's own wait fails after it answered: it leaves on its own, and
// once it has ended the next calls answer as without a worker, at once.
TEST_F(WorkerEndTest, AWorkerWhoseWaitFailsLeavesAndIsNotWaitedFor) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  const int threads = vxtest::RunningThreads();
  // Once the worker is inside its wait again (its first wait, then the one
  // after Initialize's command), the next one fails.
  for (int i = 0; i < 500 && vxtest::CallCount("MsgWaitForMultipleObjects") < 2; ++i) Sleep(10);
  ASSERT_EQ(2, vxtest::CallCount("MsgWaitForMultipleObjects"));
  vxtest::FailCall("MsgWaitForMultipleObjects");
  EXPECT_EQ(0, T().Speak("one"));
  for (int i = 0; i < 500 && vxtest::RunningThreads() >= threads; ++i) Sleep(10);
  ASSERT_EQ(threads - 1, vxtest::RunningThreads());
  ExpectAnsweredWithoutTheWorker();
}

// The answer of an earlier command was not taken, and the wait for it fails
// again: the new command is not put in the mailbox, where the worker might
// still be reading the earlier one, but kept behind it. Every command is
// heard, in the order sent.
TEST_F(WorkerEndTest, ACommandWaitsBehindAnAnswerThatCouldNotBeTaken) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  vxtest::ClearSapiLog();
  // The voice holds "one", so the worker is still busy with it when "two"
  // comes.
  vxtest::HoldSpeakOf("one");
  vxtest::FailCall("WaitForMultipleObjects");
  EXPECT_EQ(1, T().Speak("one"));
  ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
  vxtest::FailCall("WaitForMultipleObjects");
  EXPECT_EQ(1, T().Speak("two"));
  vxtest::ReleaseHeldCalls();
  vxtest::SetTimeoutScale(20.0);  // "three" waits for the worker to be free, not for its bound
  EXPECT_EQ(0, T().Speak("three"));
  vxtest::SetTimeoutScale(1.0);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  std::vector<std::string> spoken;
  for (const std::string& line : vxtest::SapiLog()) {
    if (line.rfind("ISpVoice::Speak ", 0) == 0) spoken.push_back(line.substr(line.find("text=") + 5));
  }
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), spoken);
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
}

// An answer the host never took is still signalled when the worker has
// gone: the next worker's first command must wait for its own answer, not
// take that one (here a status 4 of its own against the old 0).
TEST_F(WorkerEndTest, ANewWorkerDoesNotTakeAnAnswerLeftByTheOldOne) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  vxtest::FailCall("WaitForMultipleObjects");
  EXPECT_EQ(1, T().Speak("one"));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  // The answer to "one" is signalled by now; the wait for it fails again, so
  // Shutdown ends the worker through its queue and the signal stays.
  vxtest::FailCall("WaitForMultipleObjects");
  EXPECT_EQ(0, T().Shutdown());
  vxtest::SetVoices({});
  EXPECT_EQ(4, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
}

// A worker whose own wait fails leaves, and is held while it gives back its
// voice (in SetNotifySink). It counts as gone from the moment it decided to
// leave: a host call meanwhile answers as without a worker (4, and 0 for a
// stop) instead of handing its command to a worker that will never run it.
TEST_F(WorkerEndTest, AWorkerOnItsWayOutIsAnsweredForAtOnce) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  struct Hold {
    std::atomic<bool> entered{false}, release{false}, left{false};
  };
  auto hold = std::make_shared<Hold>();
  vxtest::OnCall("ISpVoice::SetNotifySink", [hold] {
    if (hold->entered.exchange(true)) return;
    for (int i = 0; i < 60000 && !hold->release; ++i) Sleep(1);
    hold->left = true;
  });
  // Once the worker is back in its wait after Initialize's command (its
  // second), the next one fails.
  for (int i = 0; i < 1000 && vxtest::CallCount("MsgWaitForMultipleObjects") < 2; ++i) Sleep(5);
  ASSERT_EQ(2, vxtest::CallCount("MsgWaitForMultipleObjects"));
  vxtest::FailCall("MsgWaitForMultipleObjects");
  EXPECT_EQ(0, T().Speak("one"));
  for (int i = 0; i < 10000 && !hold->entered; ++i) Sleep(1);
  ASSERT_TRUE(hold->entered.load());
  EXPECT_EQ(4, T().Speak("two"));
  EXPECT_EQ(0, T().StopSpeaking());
  EXPECT_TRUE(hold->entered && !hold->left) << "the calls returned while the worker was still on its way out";
  hold->release = true;
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
  EXPECT_EQ(0, vxtest::ComInitDepth());
}

// The same for a worker that leaves because its answer could not be
// signalled: it counts as gone before it gives back its voice, so a call
// meanwhile answers as without a worker instead of waiting for it.
TEST_F(WorkerEndTest, AWorkerThatCouldNotSignalItsAnswerIsAnsweredForAtOnce) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  struct Hold {
    std::atomic<bool> entered{false}, release{false}, left{false};
  };
  auto hold = std::make_shared<Hold>();
  vxtest::OnCall("ISpVoice::SetNotifySink", [hold] {
    if (hold->entered.exchange(true)) return;
    for (int i = 0; i < 60000 && !hold->release; ++i) Sleep(1);
    hold->left = true;
  });
  WaitForTheWorkersSecondWait();
  // The host's command, then the worker's answer, whose signal fails.
  vxtest::FailCall("SetEvent", 2);
  EXPECT_EQ(0, T().Speak("one")) << "the answer was written before its signal";
  for (int i = 0; i < 10000 && !hold->entered; ++i) Sleep(1);
  ASSERT_TRUE(hold->entered.load());
  EXPECT_EQ(4, T().Speak("two"));
  EXPECT_EQ(0, T().StopSpeaking());
  EXPECT_TRUE(hold->entered && !hold->left) << "the calls returned while the worker was still on its way out";
  hold->release = true;
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
}

// The worker leaves before Initialize's command has been looked at: its
// first wait for a command fails, and the host's thread is held (in
// SetThreadPriority, just after the thread started) until the worker has
// ended. Initialize then answers as without a worker: 4, no voice, named
// or not, and waits for nothing; Shutdown is quiet and leaves nothing.
TEST_F(WorkerEndTest, AWorkerThatLeavesBeforeInitializesCommandGives4) {
  const char* const names[] = {nullptr, "", "Named"};
  for (const char* name : names) {
    SCOPED_TRACE(name ? name : "(null)");
    vxtest::Reset();
    const int threads = vxtest::RunningThreads();
    vxtest::FailCall("MsgWaitForMultipleObjects");
    std::atomic<bool> ended{false};
    vxtest::OnCall("SetThreadPriority", [&] {
      for (int i = 0; i < 1000 && vxtest::RunningThreads() > threads; ++i) Sleep(10);
      ended = vxtest::RunningThreads() == threads;
    });
    EXPECT_EQ(4, T().Initialize(name, window_.Handle(), kMessage));
    EXPECT_TRUE(ended.load()) << "the worker had ended before Initialize's command";
    EXPECT_EQ(0, vxtest::CallCount("WaitForMultipleObjects")) << "no wait for a worker that has left";
    vxtest::OnCall("SetThreadPriority", nullptr);
    EXPECT_EQ(4, T().Speak("words"));
    EXPECT_EQ(0, T().Shutdown());
    EXPECT_EQ(0, vxtest::LiveComObjects());
    EXPECT_EQ(0, vxtest::ComInitDepth());
    EXPECT_EQ(threads, vxtest::RunningThreads());
  }
}

// The answer of "one" could not be waited for (the wait failed); "two"
// waits behind it for its own answer, and its signal to the worker fails
// (the worker's queue wakes it instead). The worker runs both, and its own
// next wait fails, so it leaves: later calls answer as without a worker.
TEST_F(WorkerEndTest, ACommandBehindABusyWorkerIsRunAndAnsweredBeforeTheWorkerEnds) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  const int threads = vxtest::RunningThreads();
  vxtest::HoldSpeakOf("one");
  vxtest::FailCall("WaitForMultipleObjects");
  EXPECT_EQ(1, T().Speak("one"));
  ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
  vxtest::SetTimeoutScale(20.0);  // the wait for the answer cannot run out first
  vxtest::FailCall("SetEvent");
  vxtest::FailCall("MsgWaitForMultipleObjects");
  vxtest::OnCall("WaitForMultipleObjects", [] { vxtest::ReleaseHeldCalls(); });
  EXPECT_EQ(0, T().Speak("two"));
  vxtest::OnCall("WaitForMultipleObjects", nullptr);
  vxtest::SetTimeoutScale(1.0);
  for (int i = 0; i < 1000 && vxtest::RunningThreads() != threads - 1; ++i) Sleep(5);
  EXPECT_EQ(threads - 1, vxtest::RunningThreads());
  const std::vector<std::string> handed = Handed();
  ASSERT_LE(2u, handed.size());
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), std::vector<std::string>(handed.end() - 2, handed.end()));
  ExpectAnsweredWithoutTheWorker();
}

// An answer that comes just as its wait runs out is still taken, and its
// signal with it: the wait is made to report a time-out once the worker,
// having answered, is back in its own wait.
class LateAnswerTest : public WorkerEndTest {
 protected:
  void SetUp() override {
    WorkerEndTest::SetUp();
    ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    // The worker is back in its wait for commands (its second, after
    // Initialize's): the hooks below count its waits from there.
    for (int i = 0; i < 1000 && vxtest::CallCount("MsgWaitForMultipleObjects") < 2; ++i) Sleep(5);
    ASSERT_EQ(2, vxtest::CallCount("MsgWaitForMultipleObjects"));
  }
  void TearDown() override {
    vxtest::OnCall("WaitForMultipleObjects", nullptr);
    vxtest::ReleaseHeldCalls();
    WorkerEndTest::TearDown();
  }
  // The host's next wait runs `before` first (once), then waits until the
  // worker is back in its wait for commands, and reports a time-out.
  static void NextWaitRunsOutJustAfterTheWorker(std::function<void()> before = nullptr) {
    const int workerWaits = vxtest::CallCount("MsgWaitForMultipleObjects");
    auto once = std::make_shared<std::atomic<bool>>(false);
    vxtest::OnCall("WaitForMultipleObjects", [once, workerWaits, before] {
      if (once->exchange(true)) return;
      if (before) before();
      for (int i = 0; i < 2000 && vxtest::CallCount("MsgWaitForMultipleObjects") <= workerWaits; ++i) Sleep(5);
    });
    vxtest::FailCall("WaitForMultipleObjects", 1, WAIT_TIMEOUT);
  }
  // Leaves the worker busy with "busy", held in Speak, its answer not
  // waited for (the wait failed) and the worker not known to be stuck.
  void LeaveBusy() {
    vxtest::HoldSpeakOf("busy");
    vxtest::FailCall("WaitForMultipleObjects");
    EXPECT_EQ(1, T().Speak("busy"));
    ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
  }
  // The waits a Speak of `text` asks for while the voice takes its time
  // over it, with the clock held: its own bound, once, unless a signal left
  // from before wakes it first.
  std::vector<DWORD> WaitsOfASlowSpeak(const char* text) {
    vxtest::DelaySpeakOf(text, 200);  // still speaking when a stale signal wakes the host
    vxtest::FreezeTickCount(true);
    vxtest::SetTimeoutScale(20.0);  // the wait for the answer cannot run out first
    vxtest::RecordFiniteWaits();
    EXPECT_EQ(0, T().Speak(text));
    vxtest::SetTimeoutScale(1.0);
    vxtest::FreezeTickCount(false);
    return vxtest::FiniteWaits();
  }
};

// The answer's signal stays when the caller took the answer without it; the
// next call wakes on it once, finds no answer of its own and waits on.
TEST_F(LateAnswerTest, AnAnswerTakenAsItsWaitRanOutLeavesASignalTheNextCallWaitsPast) {
  NextWaitRunsOutJustAfterTheWorker();
  EXPECT_EQ(0, T().Speak("one")) << "the answer was there when the host looked";
  EXPECT_EQ((std::vector<DWORD>{500, 500}), WaitsOfASlowSpeak("two"));
}

// A call behind a busy worker whose caller stopped waiting waits for its
// own answer: the worker runs the first command, answers nobody, then runs
// the second and answers it.
TEST_F(LateAnswerTest, ACallBehindABusyWorkerWaitsForItsOwnAnswer) {
  LeaveBusy();
  auto waits = std::make_shared<std::atomic<int>>(0);
  vxtest::OnCall("WaitForMultipleObjects", [waits] {
    if (waits->fetch_add(1) == 0) vxtest::ReleaseHeldCalls();
  });
  vxtest::SetTimeoutScale(20.0);
  EXPECT_EQ(0, T().Speak("three"));
  vxtest::SetTimeoutScale(1.0);
  EXPECT_EQ(1, waits->load()) << "woken only by its own answer";
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  const std::vector<std::string> handed = Handed();
  ASSERT_LE(2u, handed.size());
  EXPECT_EQ("busy", handed[handed.size() - 2]);
  EXPECT_EQ("three", handed.back());
}

}  // namespace
}  // namespace vxhosttest
