// The worker's own loop: what it keeps of the work it runs, the messages
// that reach its thread, the texts that ask nothing of the voice, and a
// command signal left over from an earlier session.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

constexpr UINT kMessage = WM_USER + 47;

class WorkerLoopTest : public HostTest {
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
  // Lets the held voice go and waits until the worker is back in its wait
  // for commands (only the worker calls MsgWaitForMultipleObjects).
  static bool ReleaseAndWaitForTheWorker() {
    const int waits = vxtest::CallCount("MsgWaitForMultipleObjects");
    vxtest::ReleaseHeldCalls();
    for (int i = 0; i < 1000 && vxtest::CallCount("MsgWaitForMultipleObjects") <= waits; ++i) Sleep(5);
    return vxtest::CallCount("MsgWaitForMultipleObjects") > waits;
  }

  HostWindow window_;
};

// The voice held the worker while texts, a stop and a lookup's tag waited
// behind it: once the worker has run all of it and is free again, it keeps
// none of it, neither the text it was stuck on nor what waited.
TEST_F(WorkerLoopTest, AWorkerFreeAgainKeepsNothingOfWhatItRanForCallersThatStoppedWaiting) {
  Start();
  const long before = vxtest::ModuleHeapBlocks();
  vxtest::HoldSpeakOf("stuck");
  EXPECT_EQ(1, T().Speak("stuck words"));
  ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
  EXPECT_EQ(1, T().Speak("sent before the stop"));
  EXPECT_EQ(1, T().StopSpeaking());
  EXPECT_EQ(1, T().Speak("first behind"));
  T().Call<int32_t>(vxslots::kGetVoiceDefaultVolume, "Anna");
  EXPECT_EQ(1, T().Speak("second behind"));
  EXPECT_GT(vxtest::ModuleHeapBlocks(), before) << "what waits is the worker's to keep meanwhile";
  ASSERT_TRUE(ReleaseAndWaitForTheWorker());
  ASSERT_TRUE(WaitHanded(5));
  EXPECT_EQ((std::vector<std::string>{"stuck words", "(purge)", "first behind", "<voice required=\"Name=Anna\"/>",
                                      "second behind"}),
            Handed());
  for (int i = 0; i < 1000 && vxtest::ModuleHeapBlocks() != before; ++i) Sleep(5);
  EXPECT_EQ(before, vxtest::ModuleHeapBlocks());
  EXPECT_EQ(0, T().Speak("answered again"));
  EXPECT_EQ(0, T().Shutdown());
}

// A window that lives on the worker's thread (as a voice's own notification
// window may) gets the messages posted to it, a WM_QUIT among them: only a
// quit posted to the thread itself ends the worker.
struct WorkerWindow {
  std::mutex lock;
  std::vector<UINT> received;
  std::atomic<HWND> window{nullptr};
};
WorkerWindow g_workerWindow;

LRESULT CALLBACK WorkerWindowProcedure(HWND, UINT message, WPARAM, LPARAM) {
  std::lock_guard<std::mutex> guard(g_workerWindow.lock);
  g_workerWindow.received.push_back(message);
  return 0;
}

TEST_F(WorkerLoopTest, MessagesPostedToAWindowOnTheWorkersThreadReachItAndAQuitAmongThemEndsNothing) {
  {
    std::lock_guard<std::mutex> guard(g_workerWindow.lock);
    g_workerWindow.received.clear();
  }
  g_workerWindow.window = nullptr;
  // Made on the worker's thread as it starts its voice.
  vxtest::OnComInitialize([] {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = &WorkerWindowProcedure;
    windowClass.lpszClassName = "WorkerLoopTestWindow";
    RegisterClassA(&windowClass);  // already there from an earlier test: fine
    g_workerWindow.window = CreateWindowExA(0, "WorkerLoopTestWindow", "voice", 0, 0, 0, 0, 0, nullptr, nullptr,
                                            nullptr, nullptr);
  });
  Start();
  const HWND window = g_workerWindow.window.load();
  ASSERT_NE(nullptr, window);
  const int threads = vxtest::RunningThreads();
  const std::vector<UINT> posted = {WM_USER + 5, WM_QUIT, WM_USER + 6};
  for (UINT message : posted) ASSERT_TRUE(PostMessageA(window, message, 0, 0));
  std::vector<UINT> received;
  for (int i = 0; i < 1000 && received.size() < posted.size(); ++i) {
    Sleep(5);
    std::lock_guard<std::mutex> guard(g_workerWindow.lock);
    received = g_workerWindow.received;
  }
  EXPECT_EQ(posted, received);
  EXPECT_EQ(threads, vxtest::RunningThreads()) << "the worker is still there";
  EXPECT_EQ(0, T().Speak("still answered"));
  ASSERT_TRUE(WaitHanded(1));
  EXPECT_EQ(std::vector<std::string>{"still answered"}, Handed());
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
}

// A host that calls a lookup from a window procedure the worker dispatches
// (its window lives on the worker's thread) is answered at once: the tag is
// spoken on the voice right there, not put in the mailbox, where the worker
// would wait for itself until the bound ran out.
struct LookupFromTheWorker {
  std::atomic<HWND> window{nullptr};
  std::atomic<const RawTable*> table{nullptr};
  std::atomic<int> waits{-1};
  std::atomic<int> tagsSpoken{-1};
  std::atomic<bool> done{false};
};
LookupFromTheWorker g_lookup;

int TagSpeaks() {
  int tags = 0;
  for (const std::string& line : vxtest::SapiLog()) {
    if (line.rfind("ISpVoice::Speak ", 0) == 0 && line.find("<voice required=") != std::string::npos) ++tags;
  }
  return tags;
}

LRESULT CALLBACK LookupWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_USER + 7) return DefWindowProcA(window, message, wParam, lParam);
  const int waits = vxtest::CallCount("WaitForMultipleObjects");
  const int tags = TagSpeaks();
  g_lookup.table.load()->Call<int32_t>(vxslots::kGetVoiceDefaultVolume, "Anna");
  g_lookup.waits = vxtest::CallCount("WaitForMultipleObjects") - waits;
  g_lookup.tagsSpoken = TagSpeaks() - tags;
  g_lookup.done = true;
  return 0;
}

TEST_F(WorkerLoopTest, ALookupFromAWindowOnTheWorkersThreadSpeaksItsTagThereAndThen) {
  g_lookup.window = nullptr;
  g_lookup.done = false;
  g_lookup.table = &table_;
  vxtest::OnComInitialize([] {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = &LookupWindowProcedure;
    windowClass.lpszClassName = "WorkerLoopLookupWindow";
    RegisterClassA(&windowClass);  // already there from an earlier run: fine
    g_lookup.window = CreateWindowExA(0, "WorkerLoopLookupWindow", "host", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                      nullptr);
  });
  Start();
  ASSERT_NE(nullptr, g_lookup.window.load());
  ASSERT_TRUE(PostMessageA(g_lookup.window, WM_USER + 7, 0, 0));
  for (int i = 0; i < 2000 && !g_lookup.done; ++i) Sleep(5);
  ASSERT_TRUE(g_lookup.done.load());
  EXPECT_EQ(0, g_lookup.waits.load()) << "the worker waited for itself";
  EXPECT_EQ(1, g_lookup.tagsSpoken.load()) << "the tag was spoken during the call";
  EXPECT_EQ(0, T().Speak("after"));
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
}

// No text at all, or an empty one, asks nothing of the voice: answered 0,
// nothing handed over, and the worker goes on answering, whether it was
// free or held by the voice when the text came.
TEST_F(WorkerLoopTest, ATextThatIsNullOrEmptyAsksNothingOfTheVoice) {
  struct Case {
    const char* what;
    const char* text;
    bool busy;
  };
  const Case cases[] = {
      {"null, worker free", nullptr, false},
      {"empty, worker free", "", false},
      {"null, worker held by the voice", nullptr, true},
      {"empty, worker held by the voice", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    std::vector<std::string> expected;
    if (c.busy) {
      vxtest::HoldSpeakOf("stuck");
      EXPECT_EQ(1, T().Speak("stuck"));
      ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
      expected.push_back("stuck");
    }
    EXPECT_EQ(0, T().Speak(c.text));
    if (c.busy) {
      EXPECT_EQ(1, vxtest::HeldCallCount()) << "answered while the voice still held the worker";
      ASSERT_TRUE(ReleaseAndWaitForTheWorker());
    }
    EXPECT_EQ(0, T().Speak("after"));
    expected.push_back("after");
    ASSERT_TRUE(WaitHanded(expected.size()));
    EXPECT_EQ(expected, Handed());
    EXPECT_EQ(0, T().Shutdown());
  }
}

// A command signal that no worker took is left from the last session (its
// worker left without looking: its wait failed), and Initialize cannot clear
// it (its reset fails): the new worker wakes on it while Initialize is
// putting its command in the mailbox.
//
// The threads are held against each other with plain flags and the C++
// library's own sleeps, never with a call of the platform, so that nothing
// but the mailbox's own lock orders the worker's read of the mailbox after
// the host's write (ThreadSanitizer reports a read that nothing orders).
class LeftSignalTest : public WorkerLoopTest {
 protected:
  struct Flags {
    std::atomic<int> workerWaits{0};
    std::atomic<bool> workerHeld{false}, letGo{false};
    std::atomic<bool> secondSession{false}, workerWaiting{false}, hostPosted{false}, voiceStarting{false};
    std::atomic<bool> begunBeforeTheSignal{false};
    std::atomic<int> secondSessionWaits{0};
    std::atomic<bool> holdSecondWait{false}, secondWaitHeld{false}, secondWaitGoes{false};
  };

  void TearDown() override {
    if (flags_) {
      flags_->letGo = true;
      flags_->hostPosted = true;
      flags_->voiceStarting = true;
      flags_->secondWaitGoes = true;
    }
    WorkerLoopTest::TearDown();
  }

  static void SpinUntil(const std::atomic<bool>& flag) {
    for (int i = 0; i < 10000 && !flag.load(std::memory_order_relaxed); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // A session whose worker's second wait for a command fails, held until
  // the host has signalled one: that signal is never taken. Then the next
  // Initialize's reset of it fails.
  void LeaveACommandSignalNobodyTakes() {
    std::shared_ptr<Flags> f = flags_;
    vxtest::FailCall("MsgWaitForMultipleObjects", 2);
    vxtest::OnCall("MsgWaitForMultipleObjects", [f] {
      if (!f->secondSession.load(std::memory_order_relaxed)) {
        if (f->workerWaits.fetch_add(1) + 1 == 2) {
          f->workerHeld = true;
          SpinUntil(f->letGo);
        }
        return;
      }
      const int wait = f->secondSessionWaits.fetch_add(1, std::memory_order_relaxed) + 1;
      if (wait == 1) {
        // The new worker, at its first wait: the host writes its command
        // meanwhile.
        f->workerWaiting.store(true, std::memory_order_relaxed);
        SpinUntil(f->hostPosted);
      } else if (wait == 2 && f->holdSecondWait.load(std::memory_order_relaxed)) {
        f->secondWaitHeld.store(true, std::memory_order_relaxed);
        SpinUntil(f->secondWaitGoes);
      }
    });
    vxtest::SetTimeoutScale(20.0);  // the wait for "lost" ends with the worker, not with its bound
    ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
    for (int i = 0; i < 1000 && !f->workerHeld; ++i) Sleep(5);
    ASSERT_TRUE(f->workerHeld.load());
    vxtest::OnCall("WaitForMultipleObjects", [f] { f->letGo = true; });
    EXPECT_EQ(1, T().Speak("lost"));
    vxtest::OnCall("WaitForMultipleObjects", nullptr);
    vxtest::SetTimeoutScale(1.0);
    EXPECT_EQ(0, T().Shutdown());
    EXPECT_EQ(0, vxtest::LiveComObjects());
    vxtest::FailCall("ResetEvent");  // the next Initialize's reset of the command signal
  }

  // Initialize writes its command only once the new worker is at its first
  // wait, and signals it only once the worker has begun on the command (or
  // after ten seconds): the worker took it on the signal that was left.
  void InitializeOnTheLeftSignal() {
    std::shared_ptr<Flags> f = flags_;
    const DWORD host = GetCurrentThreadId();
    f->secondSession = true;
    vxtest::OnCall("SetThreadPriority", [f, host] {
      if (GetCurrentThreadId() == host) SpinUntil(f->workerWaiting);
    });
    vxtest::OnCall("SetEvent", [f, host] {
      if (GetCurrentThreadId() != host || f->hostPosted.load(std::memory_order_relaxed)) return;
      f->hostPosted.store(true, std::memory_order_relaxed);
      SpinUntil(f->voiceStarting);
      f->begunBeforeTheSignal = f->voiceStarting.load(std::memory_order_relaxed);
    });
    vxtest::OnComInitialize([f] { f->voiceStarting.store(true, std::memory_order_relaxed); });
    const int initializations = vxtest::CallCount("CoInitialize");
    EXPECT_EQ(0, T().Initialize("Second", window_.Handle(), kMessage));
    EXPECT_TRUE(f->begunBeforeTheSignal.load()) << "the worker woke on the left signal";
    vxtest::OnCall("SetThreadPriority", nullptr);
    vxtest::OnCall("SetEvent", nullptr);
    EXPECT_EQ(1, vxtest::CallCount("CoInitialize") - initializations) << "the command ran once";
    EXPECT_EQ(1, vxtest::ComInitDepth());
  }

  // The session of the left signal, its worker held at its second wait for
  // a command (where the signal Initialize left wakes it once let go),
  // speech idle and the SAPI log cleared.
  void HoldTheNewWorkerAtItsSecondWait() {
    LeaveACommandSignalNobodyTakes();
    std::shared_ptr<Flags> f = flags_;
    f->holdSecondWait = true;
    InitializeOnTheLeftSignal();
    for (int i = 0; i < 1000 && !f->secondWaitHeld.load(); ++i) Sleep(5);
    ASSERT_TRUE(f->secondWaitHeld.load());
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    vxtest::ClearSapiLog();
  }

  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
};

// The worker reads the mailbox just as Initialize's command is written, and
// takes it whole, once: Initialize answers for its own voice, made once,
// and the session works.
TEST_F(LeftSignalTest, ANewWorkerWokenByItReadsInitializesCommandWhole) {
  LeaveACommandSignalNobodyTakes();
  InitializeOnTheLeftSignal();
  vxtest::OnCall("MsgWaitForMultipleObjects", nullptr);
  EXPECT_STREQ("Second", T().Text(vxslots::kGetSynthesizerName));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  vxtest::ClearSapiLog();
  EXPECT_EQ(0, T().Speak("heard"));
  ASSERT_TRUE(WaitHanded(1));
  EXPECT_EQ(std::vector<std::string>{"heard"}, Handed());
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
  EXPECT_EQ(0, vxtest::ComInitDepth());
}

// Initialize's own signal is then one more left for the worker. Shutdown's
// signal fails, but the worker takes Shutdown's command on that left one,
// answers it and ends before Shutdown looks. (The wake Shutdown then posts
// to the worker's queue is a WM_NULL: harmless to whatever thread has that
// id by then.)
TEST_F(LeftSignalTest, AShutdownWhoseSignalFailedIsRunOnTheLeftSignalAndTheWorkerEnds) {
  LeaveACommandSignalNobodyTakes();
  std::shared_ptr<Flags> f = flags_;
  f->holdSecondWait = true;  // the worker, back from Initialize, before it takes the left signal
  InitializeOnTheLeftSignal();
  for (int i = 0; i < 1000 && !f->secondWaitHeld.load(); ++i) Sleep(5);
  ASSERT_TRUE(f->secondWaitHeld.load());
  const int threads = vxtest::RunningThreads();
  vxtest::FailCall("SetEvent");
  vxtest::OnCall("SetEvent", [f, threads] {
    if (f->secondWaitGoes.exchange(true)) return;
    for (int i = 0; i < 2000 && vxtest::RunningThreads() >= threads; ++i) Sleep(5);
  });
  EXPECT_EQ(0, T().Shutdown());
  vxtest::OnCall("SetEvent", nullptr);
  EXPECT_EQ(threads - 1, vxtest::RunningThreads()) << "the worker ran Shutdown's command and ended";
  EXPECT_EQ(0, vxtest::BeepCount());
  EXPECT_EQ(0, vxtest::LiveComObjects());
  EXPECT_EQ(0, vxtest::ComInitDepth());
  vxtest::OnCall("MsgWaitForMultipleObjects", nullptr);
  // The events serve the next session, the answer left in one of them
  // not taken for its own.
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  vxtest::ClearSapiLog();
  EXPECT_EQ(0, T().Speak("next session"));
  ASSERT_TRUE(WaitHanded(1));
  EXPECT_EQ(std::vector<std::string>{"next session"}, Handed());
}

// Initialize's own signal is one more left for the worker, which wakes on
// it as the next text is put in the mailbox and begins on it; that text's
// own signal then fails. The text is the worker's: the host keeps its copy
// and waits for the answer (it freed the copy while the worker converted
// it, once), and the text is spoken whole.
TEST_F(LeftSignalTest, ATextTakenOnTheLeftSignalIsAnsweredThoughItsOwnSignalFailed) {
  ASSERT_NO_FATAL_FAILURE(HoldTheNewWorkerAtItsSecondWait());
  std::shared_ptr<Flags> f = flags_;
  // The worker, woken by the left signal, converts the text until the host
  // has decided what became of it; the host's signal fails once the worker
  // is converting.
  auto converting = std::make_shared<std::atomic<bool>>(false);
  auto decided = std::make_shared<std::atomic<bool>>(false);
  vxtest::OnCall("MultiByteToWideChar", [converting, decided] {
    if (converting->exchange(true)) return;
    for (int i = 0; i < 2000 && !*decided; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  vxtest::FailCall("SetEvent");
  vxtest::OnCall("SetEvent", [f, converting] {
    if (f->secondWaitGoes.exchange(true)) return;
    for (int i = 0; i < 2000 && !*converting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  vxtest::OnCall("WaitForMultipleObjects", [decided] { *decided = true; });
  vxtest::SetTimeoutScale(20.0);
  const std::string text(200, 'w');
  EXPECT_EQ(0, T().Speak(text.c_str())) << "the worker's answer";
  *decided = true;
  vxtest::SetTimeoutScale(1.0);
  EXPECT_TRUE(converting->load());
  vxtest::OnCall("MultiByteToWideChar", nullptr);
  vxtest::OnCall("SetEvent", nullptr);
  vxtest::OnCall("WaitForMultipleObjects", nullptr);
  vxtest::OnCall("MsgWaitForMultipleObjects", nullptr);
  ASSERT_TRUE(WaitHanded(1));
  EXPECT_EQ(std::vector<std::string>{text}, Handed());
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
}

// The same left signal, but the stop's own signal fails before the worker
// has woken, and the worker is held: the stop waits in the session (status
// 1) and is run as soon as the worker wakes, before the text sent after it.
TEST_F(LeftSignalTest, AStopWhoseSignalFailedWaitsAndRunsBeforeTheNextText) {
  ASSERT_NO_FATAL_FAILURE(HoldTheNewWorkerAtItsSecondWait());
  std::shared_ptr<Flags> f = flags_;
  vxtest::FailCall("SetEvent");
  EXPECT_EQ(1, T().StopSpeaking());
  const int waits = vxtest::CallCount("MsgWaitForMultipleObjects");
  f->secondWaitGoes = true;
  // The worker wakes on the left signal, then waits again.
  for (int i = 0; i < 1000 && vxtest::CallCount("MsgWaitForMultipleObjects") < waits + 1; ++i) Sleep(5);
  vxtest::OnCall("MsgWaitForMultipleObjects", nullptr);
  EXPECT_EQ(0, T().Speak("after"));
  ASSERT_TRUE(WaitHanded(1));
  EXPECT_EQ((std::vector<std::string>{"(purge)", "after"}), Handed());
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
}

}  // namespace
}  // namespace vxhosttest
