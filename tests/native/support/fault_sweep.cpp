#include "fault_sweep.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "module_loader.h"
#include "native/testctl.h"

namespace vxsweep {

namespace {

constexpr UINT kBookmarkMessage = WM_USER + 41;
const char kSpokenText[] = "one <bookmark mark=\"1\"/> two <bookmark mark=\"2\"/> three";
constexpr int kMarksInText = 2;

void DefaultHang(const std::string& description) {
  std::fprintf(stderr, "fault sweep: %s\n", description.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

std::atomic<HangHandler> g_hang{&DefaultHang};

// Bookmarks received by the window of the current session.
std::atomic<int> g_marks{0};

LRESULT CALLBACK HostProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kBookmarkMessage) {
    ++g_marks;
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// The host's main window, of class "QKR", on a thread of its own with a
// message loop.
class HostWindow {
 public:
  HostWindow() {
    thread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &HostWindow::Main, this, 0, nullptr));
    if (!thread_) return;
    std::unique_lock<std::mutex> guard(lock_);
    ready_.wait(guard, [this] { return started_; });
  }
  ~HostWindow() {
    if (!thread_) return;
    PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  HWND Handle() const { return window_; }

 private:
  static unsigned __stdcall Main(void* argument) {
    HostWindow* self = static_cast<HostWindow*>(argument);
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = &HostProcedure;
    windowClass.lpszClassName = "QKR";
    RegisterClassA(&windowClass);  // already there from an earlier session: fine
    self->window_ = CreateWindowExA(0, "QKR", "host", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, 0);  // the queue exists before anyone posts to it
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      self->threadId_ = GetCurrentThreadId();
      self->started_ = true;
    }
    self->ready_.notify_all();
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    if (self->window_) DestroyWindow(self->window_);
    return 0;
  }

  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  HWND window_ = nullptr;
  std::mutex lock_;
  std::condition_variable ready_;
  bool started_ = false;
};

// Calls the hang handler unless the session is done in time.
class Watchdog {
 public:
  Watchdog(int timeoutMs, std::string session) : session_(std::move(session)) {
    thread_ = std::thread([this, timeoutMs] {
      std::unique_lock<std::mutex> guard(lock_);
      if (!done_changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return done_; })) {
        g_hang.load()(session_ + ": hung in " + step_.load() + " (no answer within " + std::to_string(timeoutMs) +
                      " ms)");
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }
  void Step(const char* step) { step_ = step; }

 private:
  std::string session_;
  std::atomic<const char*> step_{"setup"};
  std::mutex lock_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

// Calls that give something back: when one of them fails, what it would
// have given back stays, by its nature, and one of it is allowed.
struct ReleaseCall {
  const char* name;
  int vxtest::Holdings::*counter;
};
const ReleaseCall kReleaseCalls[] = {
    {"CloseHandle", &vxtest::Holdings::handles},
    {"FreeLibrary", &vxtest::Holdings::libraries},
    {"RegCloseKey", &vxtest::Holdings::registryKeys},
};

std::string Describe(const SessionOptions& options) {
  std::string what = options.fault.empty() ? std::string("no fault") : options.fault + " #" + std::to_string(options.nth);
  if (options.voice == SessionVoice::Stuck) what += ", voice stuck in Speak";
  if (options.voice == SessionVoice::NoBookmarkEvents) what += ", voice without bookmark events";
  if (!options.settingsFile.empty()) what += ", settings " + options.settingsFile;
  return what;
}

}  // namespace

void SetHangHandler(HangHandler handler) { g_hang = handler ? handler : &DefaultHang; }

SessionResult RunSession(const SessionOptions& options) {
  SessionResult result;
  Watchdog watchdog(options.watchdogMs, Describe(options));
  vxtest::Reset();
  vxtest::UseSyntheticSpeech(options.syntheticSpeech);
  // Shutdown's 10000 ms wait for a worker that does not end lasts 500 ms.
  vxtest::SetTimeoutScale(0.05);
  const vxtest::Holdings before = vxtest::CurrentHoldings();
  vxtest::Holdings allowed = before;
  // The module's heap blocks: every one it took is given back by the unload.
  const long heapBefore = vxtest::ModuleHeapBlocks();
  bool closeFailed = false;
  {
    HostWindow window;
    g_marks = 0;
    // Armed before the load: the driver's construction (its events, its
    // lock) is swept too.
    if (options.voice == SessionVoice::NoBookmarkEvents) {
      std::vector<vxtest::VoiceSpec> voices = vxtest::Voices();
      for (vxtest::VoiceSpec& voice : voices) voice.bookmarkEvents = vxtest::BookmarkEvents::None;
      vxtest::SetVoices(voices);
    }
    if (options.voice == SessionVoice::Stuck) vxtest::HoldSpeakOf(kSpokenText);
    if (!options.fault.empty()) vxtest::FailCall(options.fault, options.nth);
    vxhost::DriverModule module;
    std::string error;
    if (!module.Load(options.modulePath, &error)) {
      vxtest::ClearFaults();
      result.problem = "cannot load the module: " + error;
      return result;
    }
    const vxhost::RawTable table = module.Table();

    if (!options.settingsFile.empty()) {
      watchdog.Step("LoadSettings");
      table.LoadSettings(options.settingsFile.c_str());
    }
    watchdog.Step("Initialize");
    result.initialize = table.Initialize("Sweep", window.Handle(), kBookmarkMessage);
    watchdog.Step("Speak");
    result.speak = table.Speak(kSpokenText);
    watchdog.Step("waiting for bookmarks");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.bookmarkWaitMs);
    while (g_marks.load() < kMarksInText && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    watchdog.Step("StopSpeaking");
    result.stop = table.StopSpeaking();
    watchdog.Step("Shutdown");
    result.shutdown = table.Shutdown();
    // The stuck voice lets its worker go only now: the worker that Shutdown
    // left behind gives everything back on its own.
    vxtest::ReleaseHeldCalls();

    watchdog.Step("teardown");
    if (!options.fault.empty() && vxtest::CallCount(options.fault) >= options.nth) {
      for (const ReleaseCall& call : kReleaseCalls) {
        if (options.fault == call.name) ++(allowed.*call.counter);
      }
      closeFailed = options.fault == "CloseHandle";
    }
    vxtest::ClearFaults();
    vxtest::WaitSpeechIdle(options.settleMs);
    result.bookmarks = g_marks.load();
    result.beeps = vxtest::BeepCount();
    module.Unload();
  }
  // A worker may still be on its way out after a Shutdown that did not wait
  // for it; everything must be back within the settling time.
  watchdog.Step("settling");
  // The handle a failed CloseHandle left may be an event or a thread.
  auto left = [&] {
    const vxtest::Holdings now = vxtest::CurrentHoldings();
    vxtest::Holdings expected = allowed;
    if (closeFailed && now.events == allowed.events + 1) expected.events = now.events;
    std::string differences = vxtest::HoldingsDifferences(expected, now);
    const long heapNow = vxtest::ModuleHeapBlocks();
    if (heapNow != heapBefore) {
      differences += std::string(differences.empty() ? "" : ", ") + "module heap blocks " + std::to_string(heapBefore) +
                     " -> " + std::to_string(heapNow);
    }
    return differences;
  };
  std::string differences = left();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.settleMs);
  while (!differences.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    differences = left();
  }
  if (!differences.empty()) result.problem = "left behind: " + differences;
  if (result.shutdown != 0 && result.problem.empty()) {
    result.problem = "Shutdown returned " + std::to_string(result.shutdown);
  }
  vxtest::SetTimeoutScale(1.0);
  return result;
}

SweepReport Sweep(const SessionOptions& base, const std::vector<int>& nths,
                  const std::function<void(const std::string&, int, const SessionResult&)>& progress,
                  SweepShard shard) {
  SweepReport report;
  std::set<std::string> seen;
  std::vector<std::string> toSweep;
  auto learn = [&] {
    for (const std::string& name : vxtest::KnownFaultPoints()) {
      if (seen.insert(name).second) toSweep.push_back(name);
    }
  };
  auto run = [&](const std::string& fault, int nth) {
    SessionOptions options = base;
    options.fault = fault;
    options.nth = nth;
    const SessionResult result = RunSession(options);
    ++report.sessions;
    if (progress) progress(fault, nth, result);
    if (!result.problem.empty()) report.failures.push_back({fault, nth, result.problem});
  };
  run("", 1);
  // What the clean session itself used is shared out by position; it does
  // not depend on what ran earlier in this process (the known fault points
  // do), so every shard computes the same split. The counts are still the
  // clean session's until the next session resets them.
  std::vector<std::string> clean;
  for (const std::string& name : vxtest::KnownFaultPoints()) {
    if (vxtest::CallCount(name) > 0) clean.push_back(name);
  }
  const int count = shard.count > 0 ? shard.count : 1;
  for (size_t i = 0; i < clean.size(); ++i) {
    if (static_cast<int>(i % count) == shard.index) toSweep.push_back(clean[i]);
  }
  seen.insert(clean.begin(), clean.end());
  learn();
  // The list grows while it is walked: a fault can lead to calls that no
  // clean session makes.
  for (size_t i = 0; i < toSweep.size(); ++i) {
    report.faults.push_back(toSweep[i]);
    for (int nth : nths) {
      run(toSweep[i], nth);
      learn();
    }
  }
  return report;
}

}  // namespace vxsweep
