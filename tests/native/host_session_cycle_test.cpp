// A session from its start to its end as the host's threads see it: one
// host call at a time in the mailbox, the events a new session is given,
// signals of an old worker that must not reach a new one, how Shutdown
// reaches a worker, and what a worker that Shutdown gave up on may still do.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

constexpr UINT kMessage = WM_USER + 53;
constexpr UINT kProbe = WM_USER + 54;

// Set on the thread that makes the second of two overlapping host calls.
thread_local bool t_secondCaller = false;

struct Shared {
  std::atomic<DWORD> worker{0};  // the thread of the newest worker
};

class SessionCycleTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    baseThreads_ = vxtest::RunningThreads();
    auto shared = shared_;
    vxtest::OnComInitialize([shared] { shared->worker = GetCurrentThreadId(); });
  }
  void TearDown() override {
    vxtest::ReleaseHeldCalls();
    vxtest::SetTimeoutScale(1.0);
    HostTest::TearDown();
  }
  void Start() {
    ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    vxtest::ClearSapiLog();
  }
  static bool Poll(const std::function<bool()>& done, int milliseconds) {
    for (int i = 0; i < milliseconds / 5 && !done(); ++i) Sleep(5);
    return done();
  }
  // Makes the worker stick in the voice's Speak of `text`, then shuts down:
  // Shutdown gives up on it (its bound made to last 10 ms) and leaves it
  // behind, still stuck.
  void LeaveAWorkerBehind(const std::string& text = "stuck words") {
    vxtest::HoldSpeakOf(text);
    EXPECT_EQ(1, T().Speak(text.c_str()));
    ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
    vxtest::SetTimeoutScale(0.001);
    EXPECT_EQ(0, T().Shutdown());
    vxtest::SetTimeoutScale(1.0);
    ASSERT_EQ(1, vxtest::BeepCount());
    ASSERT_EQ(1, vxtest::HeldCallCount());
  }
  // Lets a worker left behind go, and waits until it has ended (`others`:
  // the workers of later sessions still running).
  bool LetTheLeftWorkerEnd(int others = 0) {
    vxtest::ReleaseHeldCalls();
    return Poll([this, others] { return vxtest::RunningThreads() == baseThreads_ + others; }, 10000);
  }
  // Every message posted to the host's window before this call has arrived.
  void SyncWithTheWindow() {
    const size_t probes = window_.Received(kProbe).size();
    ASSERT_TRUE(PostMessageA(window_.Handle(), kProbe, 0, 0));
    ASSERT_TRUE(window_.WaitFor(kProbe, probes + 1));
  }

  HostWindow window_;
  int baseThreads_ = 0;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// ---- One host call at a time ----------------------------------------------------

// A host call made while another one waits for its answer (the voice holds
// the worker in that text) does nothing with the mailbox until that answer
// is taken: it signals no command meanwhile, the text in progress reaches the
// voice once and is answered to its own caller, and the second call then
// runs as it would alone.
struct SecondCall {
  const char* name;
  std::function<int32_t(const RawTable&)> call;
  int32_t expected;
  // What reaches the voice after the first text ("" for nothing); a text
  // that contains it.
  std::string then;
};

void PrintTo(const SecondCall& c, std::ostream* out) { *out << c.name; }

class OverlappingCallTest : public SessionCycleTest, public ::testing::WithParamInterface<SecondCall> {};

TEST_P(OverlappingCallTest, WaitsUntilTheCallInProgressHasItsAnswer) {
  const SecondCall& c = GetParam();
  Start();
  auto signals = std::make_shared<std::atomic<int>>(0);
  vxtest::OnCall("SetEvent", [signals] {
    if (t_secondCaller) ++*signals;
  });
  vxtest::SetTimeoutScale(20.0);  // the first call's 500 ms bound cannot run out while it is held
  vxtest::HoldSpeakOf("first words");
  int32_t first = -1;
  int32_t second = -1;
  std::thread firstCaller([&] { first = T().Speak("first words"); });
  const bool held = vxtest::WaitHeldCalls(1, 5000);
  std::thread secondCaller([&] {
    t_secondCaller = true;
    second = c.call(T());
  });
  // The second call is given a second to reach the mailbox: it must not.
  Poll([&] { return signals->load() != 0; }, 1000);
  const int early = signals->load();
  vxtest::ReleaseHeldCallsOf("first words");
  // A second call that did reach the mailbox may wait for an answer that
  // went to the first: ending the worker ends its wait.
  if (early != 0) PostThreadMessageA(shared_->worker, WM_QUIT, 0, 0);
  firstCaller.join();
  secondCaller.join();
  vxtest::SetTimeoutScale(1.0);
  vxtest::OnCall("SetEvent", nullptr);
  ASSERT_TRUE(held);
  EXPECT_EQ(0, early) << "the second call signalled the worker while the first waited for its answer";
  EXPECT_EQ(0, first);
  EXPECT_EQ(c.expected, second);
  EXPECT_EQ(0, vxtest::BeepCount());
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  const std::vector<std::string> handed = Handed();
  ASSERT_FALSE(handed.empty());
  EXPECT_EQ("first words", handed[0]);
  int firsts = 0;
  bool followed = c.then.empty();
  for (size_t i = 0; i < handed.size(); ++i) {
    if (handed[i] == "first words") ++firsts;
    if (i > 0 && !c.then.empty() && handed[i].find(c.then) != std::string::npos) followed = true;
  }
  EXPECT_EQ(1, firsts) << "the text in progress reached the voice once";
  EXPECT_TRUE(followed) << c.then;
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
  EXPECT_EQ(baseThreads_, vxtest::RunningThreads());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, OverlappingCallTest,
    ::testing::Values(SecondCall{"Speak", [](const RawTable& t) { return t.Speak("second words"); }, 0, "second words"},
                      SecondCall{"StopSpeaking", [](const RawTable& t) { return t.StopSpeaking(); }, 0, "(purge)"},
                      // The lookup speaks the voice's tag through the mailbox.
                      SecondCall{"VoiceTag",
                                 [](const RawTable& t) {
                                   t.Call<int32_t>(kGetVoiceDefaultVolume, "Somebody");
                                   return 0;
                                 },
                                 0, "Name=Somebody"},
                      SecondCall{"Shutdown", [](const RawTable& t) { return t.Shutdown(); }, 0, ""},
                      SecondCall{"Initialize",
                                 [](const RawTable& t) { return t.Initialize("Again", nullptr, kMessage); }, 0, ""}),
    [](const ::testing::TestParamInfo<SecondCall>& info) { return std::string(info.param.name); });

// ---- The events of a new session --------------------------------------------------

// A worker left behind keeps its two events; the next session gets two new
// ones of the plain kind (automatic reset, not signalled, unnamed), and the
// old worker's are closed once it has ended.
TEST_F(SessionCycleTest, AfterAWorkerIsLeftBehindTheNextSessionGetsTwoNewPlainEvents) {
  Start();
  LeaveAWorkerBehind();
  const size_t made = vxtest::EventsCreated().size();
  const int open = vxtest::OpenEventCount();
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  const std::vector<vxtest::EventCreation> events = vxtest::EventsCreated();
  ASSERT_EQ(made + 2, events.size()) << "the new session shares no event with the worker left behind";
  for (size_t i = made; i < events.size(); ++i) {
    EXPECT_FALSE(events[i].manualReset) << i;
    EXPECT_FALSE(events[i].initialState) << i;
    EXPECT_FALSE(events[i].named) << i;
  }
  EXPECT_EQ(open + 2, vxtest::OpenEventCount());
  EXPECT_EQ(0, T().Speak("new words"));
  ASSERT_TRUE(LetTheLeftWorkerEnd(1));
  EXPECT_EQ(open, vxtest::OpenEventCount()) << "the old worker's events were closed with it";
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(open, vxtest::OpenEventCount());
}

// Making the new events fails for one of them: Initialize starts no worker,
// and the next Initialize makes only the one still missing.
class MissingEventTest : public SessionCycleTest, public ::testing::WithParamInterface<int> {};

TEST_P(MissingEventTest, TheNextInitializeMakesOnlyTheMissingEvent) {
  Start();
  LeaveAWorkerBehind();
  const int threads = vxtest::RunningThreads();
  vxtest::FailCall("CreateEventA", GetParam());
  EXPECT_EQ(143, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_EQ(threads, vxtest::RunningThreads()) << "no worker without both events";
  const size_t made = vxtest::EventsCreated().size();
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_EQ(made + 1, vxtest::EventsCreated().size());
  EXPECT_EQ(0, T().Speak("words"));
  EXPECT_EQ(0, T().StopSpeaking());
  EXPECT_EQ(0, T().Shutdown());
  ASSERT_TRUE(LetTheLeftWorkerEnd());
}

// 1: the command's event cannot be made; 2: the answer's.
INSTANTIATE_TEST_SUITE_P(WhichFails, MissingEventTest, ::testing::Values(1, 2));

// Once a worker left behind has been replaced, nothing of it stays with the
// driver: after the table's destructor slot has closed the events,
// Initialize answers as it does for a driver that never left a worker.
TEST_F(SessionCycleTest, ADriverThatReplacedALeftWorkerIsLikeAFreshOneAfterTheDestructorSlot) {
  std::vector<int32_t> answers;
  for (bool leftOne : {false, true}) {
    SCOPED_TRACE(leftOne ? "a worker was left behind" : "fresh");
    Reload();
    vxtest::Reset();
    if (leftOne) {
      Start();
      LeaveAWorkerBehind();
      ASSERT_TRUE(LetTheLeftWorkerEnd());
      ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
      ASSERT_EQ(0, T().Shutdown());
    }
    T().Call<void*>(kDestructor, 1u);
    answers.push_back(T().Initialize(nullptr, window_.Handle(), kMessage));
    EXPECT_EQ(0, T().Shutdown());
    EXPECT_EQ(baseThreads_, vxtest::RunningThreads());
  }
  EXPECT_EQ(143, answers[0]);
  EXPECT_EQ(answers[0], answers[1]);
}

// ---- Signals of an old worker --------------------------------------------------

// The old worker's answer to Shutdown was taken as its wait ran out, and the
// reset of its signal failed: the signal is still set when the events go
// to the next session. The new worker's answer is then waited for once: no
// wait wakes on the old signal.
TEST_F(SessionCycleTest, AnAnswerSignalLeftByTheOldWorkerDoesNotWakeTheNextSession) {
  Start();
  vxtest::OnCall("WaitForMultipleObjects",
                 [this] { Poll([this] { return vxtest::RunningThreads() == baseThreads_; }, 10000); });
  vxtest::FailCall("WaitForMultipleObjects", 1, WAIT_TIMEOUT);
  vxtest::FailCall("ResetEvent");
  EXPECT_EQ(0, T().Shutdown());
  vxtest::OnCall("WaitForMultipleObjects", nullptr);
  ASSERT_EQ(baseThreads_, vxtest::RunningThreads());
  const int waits = vxtest::CallCount("WaitForMultipleObjects");
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_EQ(waits + 1, vxtest::CallCount("WaitForMultipleObjects")) << "a wait woke on the old worker's signal";
  EXPECT_EQ(0, T().Speak("words"));
  EXPECT_EQ(0, T().Shutdown());
}

// A command was signalled just as the worker's own wait failed: the worker
// left without taking the signal, and the event goes to the next session
// still set. The new worker waits for its first command instead of waking
// for nothing: it is held from the moment it first waits until well after.
TEST_F(SessionCycleTest, ACommandSignalLeftByTheOldWorkerDoesNotWakeTheNextOne) {
  Start();
  ASSERT_TRUE(Poll([] { return vxtest::CallCount("MsgWaitForMultipleObjects") >= 2; }, 5000));
  ASSERT_EQ(2, vxtest::CallCount("MsgWaitForMultipleObjects"));
  // The worker's next wait, after "one", fails, once the host has signalled
  // "two" and waits for its answer.
  auto hostWaits = std::make_shared<std::atomic<int>>(0);
  auto once = std::make_shared<std::atomic<bool>>(false);
  vxtest::OnCall("WaitForMultipleObjects", [hostWaits] { ++*hostWaits; });
  vxtest::OnCall("MsgWaitForMultipleObjects", [hostWaits, once] {
    if (once->exchange(true)) return;
    Poll([hostWaits] { return hostWaits->load() >= 2; }, 10000);
  });
  vxtest::FailCall("MsgWaitForMultipleObjects");
  EXPECT_EQ(0, T().Speak("one"));
  // The worker, back from "one", may find "two" before its failing wait
  // (it looks at its session after each command): answered, or left
  // without an answer.
  const int32_t two = T().Speak("two");
  EXPECT_TRUE(two == 0 || two == 1) << two;
  ASSERT_TRUE(Poll([this] { return vxtest::RunningThreads() == baseThreads_; }, 10000));
  EXPECT_EQ(0, T().Shutdown());
  vxtest::OnCall("WaitForMultipleObjects", nullptr);
  vxtest::OnCall("MsgWaitForMultipleObjects", nullptr);

  const int base = vxtest::CallCount("MsgWaitForMultipleObjects");
  auto woke = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  vxtest::OnCall("SetThreadPriority", [base, woke, started] {
    // The host's thread, just after the worker started: no command yet.
    started->store(Poll([base] { return vxtest::CallCount("MsgWaitForMultipleObjects") >= base + 1; }, 5000));
    woke->store(Poll([base] { return vxtest::CallCount("MsgWaitForMultipleObjects") >= base + 2; }, 1000));
  });
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  vxtest::OnCall("SetThreadPriority", nullptr);
  EXPECT_TRUE(started->load());
  EXPECT_FALSE(woke->load()) << "the new worker woke before any command was sent";
  EXPECT_EQ(0, T().Speak("words"));
  EXPECT_EQ(0, T().Shutdown());
}

// ---- How Shutdown reaches the worker -----------------------------------------------

// A quit goes to the worker's message queue only when Shutdown's command
// could not be signalled; not when the command was answered, waits behind
// a stuck text, or there is no worker left to tell.
struct ShutdownCase {
  const char* name;
  std::function<void(SessionCycleTest*)> before;
  int quits;
};

void PrintTo(const ShutdownCase& c, std::ostream* out) { *out << c.name; }

class ShutdownReachTest : public SessionCycleTest, public ::testing::WithParamInterface<ShutdownCase> {
 public:
  void StickOnAText() {
    vxtest::HoldSpeakOf("stuck words");
    EXPECT_EQ(1, T().Speak("stuck words"));
    ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
    // The voice lets go while Shutdown waits for the worker to end.
    vxtest::OnCall("WaitForSingleObject", [] { vxtest::ReleaseHeldCalls(); });
  }
  void LetTheWorkerLeaveOnItsOwn() {
    ASSERT_TRUE(Poll([] { return vxtest::CallCount("MsgWaitForMultipleObjects") >= 2; }, 5000));
    vxtest::FailCall("MsgWaitForMultipleObjects");
    EXPECT_EQ(0, T().Speak("one"));
    ASSERT_TRUE(Poll([this] { return vxtest::RunningThreads() == baseThreads_; }, 10000));
  }
};

TEST_P(ShutdownReachTest, PostsAQuitOnlyWhenTheCommandCouldNotBeSignalled) {
  Start();
  GetParam().before(this);
  const int posts = vxtest::CallCount("PostThreadMessageA");
  EXPECT_EQ(0, T().Shutdown());
  vxtest::OnCall("WaitForSingleObject", nullptr);
  EXPECT_EQ(posts + GetParam().quits, vxtest::CallCount("PostThreadMessageA"));
  EXPECT_EQ(0, vxtest::BeepCount());
  EXPECT_EQ(baseThreads_, vxtest::RunningThreads());
  EXPECT_EQ(0, vxtest::LiveComObjects());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShutdownReachTest,
    ::testing::Values(
        ShutdownCase{"Answered", [](SessionCycleTest*) {}, 0},
        ShutdownCase{"BehindAStuckText",
                     [](SessionCycleTest* t) { static_cast<ShutdownReachTest*>(t)->StickOnAText(); }, 0},
        ShutdownCase{"WorkerLeftOnItsOwn",
                     [](SessionCycleTest* t) { static_cast<ShutdownReachTest*>(t)->LetTheWorkerLeaveOnItsOwn(); }, 0},
        ShutdownCase{"NotSignalled", [](SessionCycleTest*) { vxtest::FailCall("SetEvent"); }, 1}),
    [](const ::testing::TestParamInfo<ShutdownCase>& info) { return std::string(info.param.name); });

// Shutdown's wait for its answer runs out just as the worker gives back its
// voice (the voice holds it in that until the host's wait has run out): the
// worker finishes the command unawaited and still ends within Shutdown's
// bound, and nothing is left.
TEST_F(SessionCycleTest, AShutdownWhoseWaitRunsOutAsTheWorkerGivesBackItsVoiceStillEndsIt) {
  Start();
  auto ranOut = std::make_shared<std::atomic<bool>>(false);
  vxtest::OnCall("ISpVoice::SetNotifySink", [ranOut] { Poll([ranOut] { return ranOut->load(); }, 10000); });
  vxtest::OnCall("WaitForMultipleObjects", [ranOut] { ranOut->store(true); });
  vxtest::FailCall("WaitForMultipleObjects", 1, WAIT_TIMEOUT);
  EXPECT_EQ(0, T().Shutdown());
  vxtest::OnCall("WaitForMultipleObjects", nullptr);
  vxtest::OnCall("ISpVoice::SetNotifySink", nullptr);
  EXPECT_TRUE(ranOut->load());
  EXPECT_EQ(0, vxtest::BeepCount());
  EXPECT_EQ(baseThreads_, vxtest::RunningThreads());
  EXPECT_EQ(0, vxtest::LiveComObjects());
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_EQ(0, T().Shutdown());
}

// The worker left on its own (its wait failed) while a text waited behind a
// command it never ran, and it is slow to give back its voice: Shutdown
// gives the waiting text back at once, not only once the worker has ended.
TEST_F(SessionCycleTest, ShutdownGivesBackATextWaitingForAWorkerOnItsWayOut) {
  Start();
  ASSERT_TRUE(Poll([] { return vxtest::CallCount("MsgWaitForMultipleObjects") >= 2; }, 5000));
  struct Steps {
    std::atomic<bool> once{false}, queued{false}, holding{false}, release{false};
  };
  auto steps = std::make_shared<Steps>();
  // The worker's next wait, after "x", fails once a text waits behind "a".
  vxtest::OnCall("MsgWaitForMultipleObjects", [steps] {
    if (steps->once.exchange(true)) return;
    Poll([steps] { return steps->queued.load(); }, 10000);
  });
  vxtest::FailCall("MsgWaitForMultipleObjects");
  vxtest::OnCall("ISpVoice::SetNotifySink", [steps] {
    steps->holding = true;
    Poll([steps] { return steps->release.load(); }, 30000);
  });
  EXPECT_EQ(0, T().Speak("x"));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  // The worker is held at the start of its wait after "x" (it would take
  // what comes before that on its way back): "a" is not taken in time, and
  // "b" waits behind it.
  ASSERT_TRUE(Poll([steps] { return steps->once.load(); }, 5000));
  vxtest::FailCall("WaitForMultipleObjects", 1, WAIT_TIMEOUT);
  const long blocks = vxtest::ModuleHeapBlocks();
  EXPECT_EQ(1, T().Speak("a"));
  EXPECT_EQ(1, T().Speak("b"));
  EXPECT_LT(blocks, vxtest::ModuleHeapBlocks());
  steps->queued = true;
  ASSERT_TRUE(Poll([steps] { return steps->holding.load(); }, 10000));
  vxtest::SetTimeoutScale(0.001);  // the 10000 ms wait for the worker lasts 10 ms
  EXPECT_EQ(0, T().Shutdown());
  vxtest::SetTimeoutScale(1.0);
  EXPECT_EQ(1, vxtest::BeepCount()) << "the worker was still giving back its voice";
  EXPECT_EQ(blocks, vxtest::ModuleHeapBlocks()) << "a waiting text was kept for a worker on its way out";
  steps->release = true;
  ASSERT_TRUE(Poll([this] { return vxtest::RunningThreads() == baseThreads_; }, 10000));
  EXPECT_EQ(0, vxtest::LiveComObjects());
  for (const std::string& text : Handed()) {
    EXPECT_NE("a", text);
    EXPECT_NE("b", text);
  }
}

// ---- A worker Shutdown gave up on ------------------------------------------------

// Once Shutdown has returned, the voice it left behind reports its events to
// a driver that has no voice: a notification posts nothing to the host.
TEST_F(SessionCycleTest, ANotificationOfTheVoiceLeftBehindPostsNothingAfterShutdown) {
  vxtest::SetAutoNotify(false);
  Start();
  EXPECT_EQ(0, T().Speak("spoken<bookmark mark=\"7\"/> before"));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  LeaveAWorkerBehind();
  ISpNotifySink* sink = vxtest::CurrentSink();
  ASSERT_NE(nullptr, sink);
  ASSERT_GT(vxtest::QueuedEventCount(), 0) << "the bookmark's event waits in the voice";
  sink->Notify();
  SyncWithTheWindow();
  EXPECT_TRUE(window_.Received(kMessage).empty()) << "a bookmark reached the host after Shutdown";
  ASSERT_TRUE(LetTheLeftWorkerEnd());
}

// A window on the thread of a worker Shutdown gave up on (its command and
// its quit could not be sent, so it still waits for messages) asks for a
// voice's default volume while another thread is inside the next
// Initialize: that thread is no longer the driver's worker, so the lookup's
// tag goes through the mailbox like any host call's, waits for Initialize,
// and reaches the new session's voice.
constexpr UINT kAsk = WM_USER + 55;
std::atomic<void*> g_driver{nullptr};
std::atomic<bool> g_askEntered{false};
std::atomic<bool> g_askReturned{false};

LRESULT CALLBACK AskProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kAsk) {
    g_askEntered = true;
    RawTable(g_driver.load()).Call<int32_t>(kGetVoiceDefaultVolume, "Asker");
    g_askReturned = true;
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

TEST_F(SessionCycleTest, ALookupOnTheThreadOfAWorkerGivenUpOnGoesThroughTheMailbox) {
  WNDCLASSA askClass = {};
  askClass.lpfnWndProc = &AskProcedure;
  askClass.lpszClassName = "SessionAsk";
  RegisterClassA(&askClass);
  g_driver = T().Object();
  g_askEntered = false;
  g_askReturned = false;
  auto window = std::make_shared<std::atomic<HWND>>(nullptr);
  auto oldWorker = std::make_shared<std::atomic<DWORD>>(0);
  vxtest::OnComInitialize([window, oldWorker] {
    if (oldWorker->load() != 0) return;
    oldWorker->store(GetCurrentThreadId());
    window->store(CreateWindowExA(0, "SessionAsk", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
  });
  Start();
  ASSERT_NE(nullptr, window->load());
  // The worker is back in its wait: it sees the quit only when woken.
  ASSERT_TRUE(Poll([] { return vxtest::CallCount("MsgWaitForMultipleObjects") >= 2; }, 5000));
  vxtest::FailCall("SetEvent");
  vxtest::FailCall("PostThreadMessageA");
  vxtest::SetTimeoutScale(0.001);  // the 10000 ms wait for the worker lasts 10 ms
  EXPECT_EQ(0, T().Shutdown());
  vxtest::SetTimeoutScale(1.0);
  ASSERT_EQ(1, vxtest::BeepCount());
  vxtest::ClearSapiLog();

  auto early = std::make_shared<std::atomic<bool>>(false);
  auto once = std::make_shared<std::atomic<bool>>(false);
  vxtest::OnCall("CreateEventA", [window, early, once] {
    if (!t_secondCaller || once->exchange(true)) return;
    PostMessageA(window->load(), kAsk, 0, 0);
    Poll([] { return g_askEntered.load(); }, 5000);
    early->store(Poll([] { return g_askReturned.load(); }, 1000));
  });
  std::thread host([&] {
    t_secondCaller = true;
    EXPECT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  });
  host.join();
  vxtest::OnCall("CreateEventA", nullptr);
  EXPECT_TRUE(g_askEntered.load());
  EXPECT_FALSE(early->load()) << "the lookup returned without waiting for the mailbox";
  ASSERT_TRUE(Poll([] { return g_askReturned.load(); }, 10000));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  bool reached = false;
  for (const std::string& text : Handed()) reached = reached || text.find("Name=Asker") != std::string::npos;
  EXPECT_TRUE(reached) << "the lookup's tag reached the new session's voice";
  // The old worker, woken by the message it dispatched, found the quit
  // Shutdown left it and ended.
  EXPECT_TRUE(Poll([this] { return vxtest::RunningThreads() == baseThreads_ + 1; }, 10000));
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
  UnregisterClassA("SessionAsk", nullptr);
}

}  // namespace
}  // namespace vxhosttest
