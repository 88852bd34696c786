// Stress and fault sweep of the driver on the native stand-in: loads the
// module as the host does (exports, then the table by position) and drives it
// far harder than any test does, checking after each part that the simulated
// machine is exactly as it was before (threads, handles, COM, task memory,
// registry keys, windows, module references).
//
//   vorlix-stress [--module PATH] [--short] [options] [part...]
//
// Parts (all of them when none is named): cycles, threads, large, bookmarks,
// queue, faults. Exit status 0 when every invariant held, 1 with a message on the
// first that broke, 2 for a bad command line, 3 when the watchdog fired.
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fault_sweep.h"
#include "module_loader.h"
#include "native/testctl.h"
#include "raw_table.h"

namespace {

using Clock = std::chrono::steady_clock;
using vxhost::RawTable;
using namespace vxslots;

constexpr UINT kMessage = WM_USER + 42;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void Fail(const char* format, ...) {
  std::fflush(stdout);
  std::fprintf(stderr, "vorlix-stress: FAILED: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::_Exit(1);
}

void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

// ---- Process measures ---------------------------------------------------------

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
  return -1;
}
long RssKb() { return StatusKb("VmRSS"); }
// Bytes the C heap has handed out and not had back, over all arenas: a leak
// shows here even when freed memory stays in the process.
long HeapInUseKb() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}
long PeakRssKb() { return StatusKb("VmHWM"); }
// Starts a new peak: the kernel sets VmHWM back to the current RSS.
void ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

int OsThreads() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

// ---- Watchdog -----------------------------------------------------------------

// Ends the program (status 3) when the step it was armed for takes longer than
// allowed: a hang shows as a message naming the step, not as a stuck run.
class Watchdog {
 public:
  Watchdog() : thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void Arm(const std::string& step, double seconds) {
    std::lock_guard<std::mutex> guard(lock_);
    step_ = step;
    seconds_ = seconds;
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    armed_ = true;
    changed_.notify_all();
  }
  void Disarm() {
    std::lock_guard<std::mutex> guard(lock_);
    armed_ = false;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!quit_) {
      if (!armed_) {
        changed_.wait(guard);
        continue;
      }
      if (Clock::now() >= deadline_) {
        std::fprintf(stderr, "vorlix-stress: WATCHDOG: %s did not finish within %.0f s\n", step_.c_str(), seconds_);
        std::fflush(stderr);
        std::_Exit(3);
      }
      changed_.wait_until(guard, deadline_);
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::string step_;
  double seconds_ = 0;
  Clock::time_point deadline_;
  bool armed_ = false;
  bool quit_ = false;
  std::thread thread_;
};

Watchdog* g_watchdog = nullptr;

// ---- The simulated machine's counters ----------------------------------------

typedef vxtest::Holdings Counters;

void ExpectCounters(const Counters& start, const char* where) {
  const std::string differences = vxtest::HoldingsDifferences(start, vxtest::CurrentHoldings());
  if (!differences.empty()) Fail("%s: counters not back at their start: %s", where, differences.c_str());
}

// Threads of the process that have not yet ended (the voices' threads
// included, which the stand-in does not count) settle back to `start`.
void ExpectOsThreads(int start, const char* where) {
  const Clock::time_point begin = Clock::now();
  while (OsThreads() != start && SecondsSince(begin) < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (OsThreads() != start) Fail("%s: %d threads in the process, %d at the start", where, OsThreads(), start);
}

// ---- The host's window ----------------------------------------------------------

// A window of the host's class "QKR" on a thread of its own with a message
// loop. Each bookmark message goes to `onMark` (on the window's thread) and
// is counted.
class HostWindow {
 public:
  explicit HostWindow(std::function<void(WPARAM, LPARAM)> onMark) : onMark_(std::move(onMark)) {
    current_ = this;
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return ready_; });
  }
  ~HostWindow() {
    PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    thread_.join();
    current_ = nullptr;
  }
  HWND Handle() const { return window_; }
  long Received() const { return received_.load(); }
  bool WaitFor(long count, double seconds) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return received_ >= count; });
  }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kMessage && current_) {
      current_->onMark_(wParam, lParam);
      {
        std::lock_guard<std::mutex> guard(current_->lock_);
        ++current_->received_;
      }
      current_->changed_.notify_all();
      return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }
  void Run() {
    static bool registered = false;
    if (!registered) {
      WNDCLASSA windowClass = {};
      windowClass.lpfnWndProc = &HostWindow::Procedure;
      windowClass.lpszClassName = "QKR";
      registered = RegisterClassA(&windowClass) != 0;
    }
    threadId_ = GetCurrentThreadId();
    window_ = CreateWindowExA(0, "QKR", "host", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before anyone posts to it
    {
      std::lock_guard<std::mutex> guard(lock_);
      ready_ = true;
    }
    changed_.notify_all();
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    DestroyWindow(window_);
  }

  static HostWindow* current_;
  std::function<void(WPARAM, LPARAM)> onMark_;
  std::thread thread_;
  std::atomic<DWORD> threadId_{0};
  std::atomic<HWND> window_{nullptr};
  std::mutex lock_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::atomic<long> received_{0};
};
HostWindow* HostWindow::current_ = nullptr;

// ---- Options -------------------------------------------------------------------

struct Options {
  std::string module;
  bool shortRun = false;
  int cycles = 5000;
  std::vector<int> threadCounts{4, 8};
  double seconds = 60;
  std::vector<size_t> sizes{size_t(1) << 20, size_t(64) << 20};
  int marks = 100000;
  int faultUses = 3;
};

void LoadDriver(vxhost::DriverModule& module, RawTable* table, const Options& options) {
  std::string error;
  if (!module.Load(options.module, &error)) Fail("%s", error.c_str());
  *table = module.Table();
}

// ---- cycles: Initialize and Shutdown, over and over ----------------------------

void Cycles(const Options& options) {
  vxtest::Reset();
  const int osThreads = OsThreads();
  const Counters beforeLoad = vxtest::CurrentHoldings();
  std::atomic<long> marks{0};
  {
    HostWindow window([&](WPARAM, LPARAM) { ++marks; });
    const Counters withWindow = vxtest::CurrentHoldings();
    const int osThreadsWithWindow = OsThreads();
    vxhost::DriverModule module;
    RawTable table(nullptr);
    LoadDriver(module, &table, options);
    const Counters start = vxtest::CurrentHoldings();
    g_watchdog->Arm("cycles", 60 + options.cycles * 0.05);
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < options.cycles; ++i) {
      const int32_t initialized = table.Initialize(nullptr, window.Handle(), kMessage);
      if (initialized != 0) Fail("cycle %d: Initialize returned %d", i + 1, initialized);
      // Every other cycle also speaks, so that the voice's own thread and a
      // notification take part as well.
      if (i % 2 == 0) {
        const int32_t spoken = table.Speak("one <bookmark mark=\"1\"/> two");
        if (spoken != 0) Fail("cycle %d: Speak returned %d", i + 1, spoken);
      }
      const int32_t shut = table.Shutdown();
      if (shut != 0) Fail("cycle %d: Shutdown returned %d", i + 1, shut);
      char where[64];
      std::snprintf(where, sizeof where, "after cycle %d", i + 1);
      ExpectCounters(start, where);
    }
    const double seconds = SecondsSince(begin);
    g_watchdog->Disarm();
    module.Unload();
    ExpectCounters(withWindow, "after unloading the module");
    ExpectOsThreads(osThreadsWithWindow, "after unloading the module");
    Say("cycles: %d Initialize/Shutdown cycles (half of them speaking) in %.2f s, %.0f us each; %ld bookmark messages; "
        "counters back at their start after every cycle (%s) and after unloading",
        options.cycles, seconds, seconds * 1e6 / options.cycles, marks.load(), vxtest::DescribeHoldings(start).c_str());
    Say("cycles: peak RSS %ld kB", PeakRssKb());
  }
  ExpectCounters(beforeLoad, "cycles, at the end");
  ExpectOsThreads(osThreads, "cycles, at the end");
}

// ---- stuck: a voice stuck inside Speak, round after round --------------------------

// Waits until the counters are back at `start`: a worker that Shutdown left
// behind gives everything back on its own thread once its voice lets it go.
void ExpectCountersSettle(const Counters& start, const char* where) {
  const Clock::time_point begin = Clock::now();
  while (!vxtest::HoldingsDifferences(start, vxtest::CurrentHoldings()).empty() && SecondsSince(begin) < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ExpectCounters(start, where);
}

// Each round: a text whose Speak the voice holds, texts behind it, a stop,
// texts after it; every host call must return while the voice is still
// held. Then either the voice comes back (only the texts after the stop are
// spoken, their bookmarks once and in order) or Shutdown leaves the stuck
// worker behind (it gives everything back once let go, and nothing of its
// texts reaches the host). Voices of every bookmark behaviour take turns.
void Stuck(const Options& options) {
  vxtest::Reset();
  const Counters beforeAll = vxtest::CurrentHoldings();
  const int rounds = options.shortRun ? 12 : 150;
  constexpr int kTexts = 10;
  std::mutex lock;
  std::vector<LPARAM> marks;
  long kept = 0, leftBehind = 0;
  {
    HostWindow window([&](WPARAM, LPARAM lParam) {
      std::lock_guard<std::mutex> guard(lock);
      marks.push_back(lParam);
    });
    vxhost::DriverModule module;
    RawTable table(nullptr);
    LoadDriver(module, &table, options);
    const Counters start = vxtest::CurrentHoldings();
    g_watchdog->Arm("stuck", 120 + rounds * 3.0);
    const Clock::time_point begin = Clock::now();
    const vxtest::BookmarkEvents kinds[] = {vxtest::BookmarkEvents::All, vxtest::BookmarkEvents::SkipAdjacent,
                                            vxtest::BookmarkEvents::None};
    for (int round = 0; round < rounds; ++round) {
      std::vector<vxtest::VoiceSpec> voices = vxtest::Voices();
      for (vxtest::VoiceSpec& voice : voices) voice.bookmarkEvents = kinds[round % 3];
      vxtest::SetVoices(voices);
      if (table.Initialize(nullptr, window.Handle(), kMessage) != 0) Fail("stuck round %d: Initialize failed", round);
      if (!vxtest::WaitSpeechIdle(10000)) Fail("stuck round %d: Initialize's speech did not end", round);
      {
        std::lock_guard<std::mutex> guard(lock);
        marks.clear();
      }
      vxtest::HoldSpeakOf("stuck words");
      if (table.Speak("stuck words <bookmark mark=\"1\"/><bookmark mark=\"2\"/>") != 1)
        Fail("stuck round %d: the stuck Speak did not answer 1", round);
      if (!vxtest::WaitHeldCalls(1, 10000)) Fail("stuck round %d: the voice was never stuck", round);
      auto text = [](int mark) {
        return "words <bookmark mark=\"" + std::to_string(mark) + "\"/><bookmark mark=\"" + std::to_string(mark + 1) +
               "\"/>";
      };
      for (int k = 0; k < kTexts; ++k) {
        if (table.Speak(text(100 + 2 * k).c_str()) != 1) Fail("stuck round %d: a text behind it was not kept", round);
      }
      if (table.StopSpeaking() != 1) Fail("stuck round %d: StopSpeaking did not answer 1", round);
      for (int k = 0; k < kTexts; ++k) {
        if (table.Speak(text(1000 + 2 * k).c_str()) != 1) Fail("stuck round %d: a text after the stop was not kept", round);
        ++kept;
      }
      if (vxtest::HeldCallCount() != 1) Fail("stuck round %d: a host call waited for the stuck voice", round);
      if (round % 2 == 0) {
        vxtest::ReleaseHeldCalls();
        const Clock::time_point wait = Clock::now();
        for (;;) {
          {
            std::lock_guard<std::mutex> guard(lock);
            if (marks.size() >= 2 * kTexts) break;
          }
          if (SecondsSince(wait) > 20) Fail("stuck round %d: the texts after the stop were not all heard", round);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!vxtest::WaitSpeechIdle(10000)) Fail("stuck round %d: speech did not end", round);
        if (table.Shutdown() != 0) Fail("stuck round %d: Shutdown failed", round);
        std::lock_guard<std::mutex> guard(lock);
        for (int k = 0; k < 2 * kTexts; ++k) {
          if (k >= static_cast<int>(marks.size()) || marks[k] != 1000 + k)
            Fail("stuck round %d: bookmark %d of the texts after the stop wrong", round, k);
        }
        if (marks.size() != 2 * kTexts) Fail("stuck round %d: %zu bookmarks, not %d", round, marks.size(), 2 * kTexts);
      } else {
        // Shutdown's 10000 ms bound lasts 100 ms here.
        vxtest::SetTimeoutScale(0.01);
        const int32_t shut = table.Shutdown();
        vxtest::SetTimeoutScale(1.0);
        if (shut != 0) Fail("stuck round %d: Shutdown returned %d", round, shut);
        if (vxtest::HeldCallCount() != 1) Fail("stuck round %d: Shutdown waited for the stuck voice", round);
        vxtest::ReleaseHeldCalls();
        ++leftBehind;
        // The worker left behind took its events with it; a session after it
        // gets new ones, and shares nothing else with it.
        if (table.Initialize(nullptr, window.Handle(), kMessage) != 0)
          Fail("stuck round %d: Initialize after a worker left behind failed", round);
        if (table.Shutdown() != 0) Fail("stuck round %d: Shutdown failed", round);
        std::lock_guard<std::mutex> guard(lock);
        if (!marks.empty()) Fail("stuck round %d: %zu bookmarks of a shut-down session arrived", round, marks.size());
      }
      char where[64];
      std::snprintf(where, sizeof where, "stuck: after round %d", round);
      ExpectCountersSettle(start, where);
    }
    const double seconds = SecondsSince(begin);
    g_watchdog->Disarm();
    module.Unload();
    Say("stuck: %d rounds in %.2f s, every host call returned while the voice was held; %ld texts kept behind it; "
        "%ld workers left behind by Shutdown gave everything back; counters back at their start",
        rounds, seconds, kept, leftBehind);
  }
  ExpectCountersSettle(beforeAll, "stuck, at the end");
}

// ---- threads: several host threads in the speech operations at once -----------

// Each thread's marks are thread * 10^8 + its own count, so the window can
// check that every thread's bookmarks arrive in the order it spoke them and
// that none is invented.
constexpr long kMarkSpan = 100000000;

void Threads(const Options& options) {
  for (int count : options.threadCounts) {
    vxtest::Reset();
    const int osThreads = OsThreads();
    const Counters beforeAll = vxtest::CurrentHoldings();
    std::vector<long> lastReceived(count, -1);
    std::vector<std::atomic<long>> lastSpoken(count);
    for (auto& s : lastSpoken) s = -1;
    std::atomic<long> disorder{0};
    std::atomic<long> badMessage{0};
    {
      HostWindow window([&](WPARAM wParam, LPARAM lParam) {
        const long thread = static_cast<long>(lParam) / kMarkSpan;
        const long n = static_cast<long>(lParam) % kMarkSpan;
        if (wParam != 0 || thread < 0 || thread >= count || n > lastSpoken[thread]) {
          ++badMessage;
          return;
        }
        if (n <= lastReceived[thread]) ++disorder;
        lastReceived[thread] = n;
      });
      vxhost::DriverModule module;
      RawTable table(nullptr);
      LoadDriver(module, &table, options);
      const Counters start = vxtest::CurrentHoldings();
      char step[64];
      std::snprintf(step, sizeof step, "threads (%d host threads)", count);
      g_watchdog->Arm(step, options.seconds * 4 + 60);
      std::atomic<bool> stop{false};
      std::atomic<long> calls[4] = {{0}, {0}, {0}, {0}};
      std::atomic<long> wrong{0};
      std::vector<std::thread> hosts;
      const HWND handle = window.Handle();
      for (int t = 0; t < count; ++t) {
        hosts.emplace_back([&, t] {
          std::minstd_rand random(1234 + t);
          long n = 0;
          char text[160];
          while (!stop.load(std::memory_order_relaxed)) {
            const unsigned pick = random() % 20;
            if (pick < 2) {
              ++calls[0];
              if (table.Initialize(nullptr, handle, kMessage) != 0) ++wrong;
            } else if (pick < 13) {
              ++calls[1];
              const long a = n++, b = n++;
              lastSpoken[t] = b;
              std::snprintf(text, sizeof text, "w <bookmark mark=\"%ld\"/> w <bookmark mark=\"%ld\"/>",
                            t * kMarkSpan + a, t * kMarkSpan + b);
              // 4 when another thread has just shut the worker down.
              const int32_t result = table.Speak(text);
              if (result != 0 && result != 4) ++wrong;
            } else if (pick < 18) {
              ++calls[2];
              if (table.StopSpeaking() != 0) ++wrong;
            } else {
              ++calls[3];
              if (table.Shutdown() != 0) ++wrong;
            }
          }
        });
      }
      const Clock::time_point begin = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
      stop = true;
      for (std::thread& h : hosts) h.join();
      const double seconds = SecondsSince(begin);
      if (table.Shutdown() != 0) Fail("%s: the last Shutdown failed", step);
      if (!vxtest::WaitSpeechIdle(10000)) Fail("%s: speech did not become idle", step);
      g_watchdog->Disarm();
      // Messages already posted are still on their way to the window.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (wrong) Fail("%s: %ld calls returned what they must not", step, wrong.load());
      if (badMessage)
        Fail("%s: %ld bookmark messages the threads never spoke (or wParam not 0)", step, badMessage.load());
      if (disorder) Fail("%s: %ld bookmarks arrived out of their thread's order", step, disorder.load());
      ExpectCounters(start, step);
      module.Unload();
      Say("threads: %d host threads for %.1f s: %ld Initialize, %ld Speak, %ld StopSpeaking, %ld Shutdown; "
          "%ld bookmark messages, each thread's in its order; counters back at their start",
          count, seconds, calls[0].load(), calls[1].load(), calls[2].load(), calls[3].load(), window.Received());
    }
    ExpectCounters(beforeAll, "threads, at the end");
    ExpectOsThreads(osThreads, "threads, at the end");
  }
}

// ---- large: very long texts ------------------------------------------------------

std::string SizeText(size_t bytes) {
  char text[32];
  if (bytes % (1 << 20) == 0)
    std::snprintf(text, sizeof text, "%zu MB", bytes >> 20);
  else
    std::snprintf(text, sizeof text, "%zu bytes", bytes);
  return text;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kBytesPerTextByte = 64;
#else
constexpr long kBytesPerTextByte = 32;
#endif

void Large(const Options& options) {
  for (size_t size : options.sizes) {
    vxtest::Reset();
    const Counters beforeAll = vxtest::CurrentHoldings();
    long lastMark = -1;
    std::atomic<long> otherMarks{0};
    {
      HostWindow window([&](WPARAM, LPARAM lParam) {
        if (lParam == 7)
          lastMark = lParam;
        else
          ++otherMarks;
      });
      vxhost::DriverModule module;
      RawTable table(nullptr);
      LoadDriver(module, &table, options);
      if (table.Initialize(nullptr, window.Handle(), kMessage) != 0) Fail("large: Initialize failed");
      const std::string step = "large text of " + SizeText(size);
      g_watchdog->Arm(step, 120 + size / (1 << 20) * 4.0);
      // Words of plain text with one bookmark at the very end: its message
      // shows that the whole text was taken and spoken.
      const std::string tail = "<bookmark mark=\"7\"/>";
      std::string text;
      {
        const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon "};
        text.reserve(size + 1);
        for (size_t i = 0; text.size() + 8 < size - tail.size(); ++i) text += words[i % 5];
        text.append(size - tail.size() - text.size(), ' ');
        text += tail;
      }
      malloc_trim(0);
      const long baseline = RssKb();
      const long heapBaseline = HeapInUseKb();
      ResetPeakRss();
      const Clock::time_point begin = Clock::now();
      // The stand-in voice takes seconds to read 64 MB of markup, longer than
      // Speak waits: then the text is kept (1) and spoken all the same.
      const int32_t spoke = table.Speak(text.c_str());
      if (spoke != 0 && spoke != 1) Fail("%s: Speak returned %d", step.c_str(), spoke);
      const double speakSeconds = SecondsSince(begin);
      if (!window.WaitFor(1, 600)) Fail("%s: its last bookmark never arrived", step.c_str());
      const double allSeconds = SecondsSince(begin);
      if (!vxtest::WaitSpeechIdle(60000)) Fail("%s: speech did not become idle", step.c_str());
      const long peak = PeakRssKb();
      if (table.Shutdown() != 0) Fail("%s: Shutdown failed", step.c_str());
      g_watchdog->Disarm();
      const std::vector<std::string> log = vxtest::SpokenLog();
      size_t spokenBytes = 0;
      for (const std::string& line : log) {
        const size_t at = line.find(" text=");
        if (at != std::string::npos) spokenBytes += line.size() - at - 6;
      }
      // The stand-in's logs hold the text too (the call log and the spoken
      // log): they are the test platform's, not the driver's.
      vxtest::ClearSpokenLog();
      vxtest::ClearSapiLog();
      text.clear();
      text.shrink_to_fit();
      malloc_trim(0);
      const long after = RssKb();
      const long heapAfter = HeapInUseKb();
      if (lastMark != 7 || otherMarks != 0) Fail("%s: bookmark messages wrong", step.c_str());
      // Every word reached the voice (runs of blanks are not spoken).
      if (spokenBytes + 64 < size - tail.size() - (size / 20))
        Fail("%s: only %zu bytes of text were spoken", step.c_str(), spokenBytes);
      // The text lives at most as the host's copy, the driver's UTF-16 copy and
      // the model's copies; a bound of 32 bytes of memory per byte of text
      // (twice that under a sanitizer, whose allocator pads every block)
      // catches a copy per word or a leak per call.
      const long growthKb = peak - baseline;
      if (growthKb > static_cast<long>(size / 1024) * kBytesPerTextByte + 16384)
        Fail("%s: peak RSS grew by %ld kB", step.c_str(), growthKb);
      if (heapAfter > heapBaseline + 1024)
        Fail("%s: %ld kB more of the heap in use after Shutdown than before Speak", step.c_str(),
             heapAfter - heapBaseline);
      module.Unload();
      Say("large: %s: Speak returned after %.3f s, last bookmark after %.3f s; peak RSS %+ld kB over %ld kB (%.1f "
          "bytes per byte of text); after Shutdown heap in use %+ld kB, RSS %+ld kB; counters back at their start",
          SizeText(size).c_str(), speakSeconds, allSeconds, growthKb, baseline, growthKb * 1024.0 / size,
          heapAfter - heapBaseline, after - baseline);
    }
    ExpectCounters(beforeAll, ("large text of " + SizeText(size)).c_str());
  }
}

// ---- bookmarks: one text with very many bookmarks --------------------------------

void BookmarksWithWindow(const Options& options);

void Bookmarks(const Options& options) {
  vxtest::Reset();
  const Counters beforeAll = vxtest::CurrentHoldings();
  BookmarksWithWindow(options);
  ExpectCounters(beforeAll, "bookmarks, at the end");
}

void BookmarksWithWindow(const Options& options) {
  std::vector<LPARAM> received;
  std::mutex receivedLock;
  std::atomic<long> wParams{0};
  HostWindow window([&](WPARAM wParam, LPARAM lParam) {
    if (wParam != 0) ++wParams;
    std::lock_guard<std::mutex> guard(receivedLock);
    received.push_back(lParam);
  });
  vxhost::DriverModule module;
  RawTable table(nullptr);
  LoadDriver(module, &table, options);
  if (table.Initialize(nullptr, window.Handle(), kMessage) != 0) Fail("bookmarks: Initialize failed");
  const int marks = options.marks;
  std::string text;
  for (int i = 0; i < marks; ++i) {
    text += "w";
    text += table.Text(kMakeBookmarkTag, static_cast<uint32_t>(i));
  }
  auto expectPrefix = [&](size_t count, const char* where) {
    std::lock_guard<std::mutex> guard(receivedLock);
    if (received.size() != count) Fail("bookmarks: %s: %zu messages, %zu expected", where, received.size(), count);
    for (size_t i = 0; i < count; ++i)
      if (received[i] != static_cast<LPARAM>(i % 65536))
        Fail("bookmarks: %s: message %zu carries %ld, %zu expected", where, i, static_cast<long>(received[i]),
             i % 65536);
  };

  // Spoken through: every mark arrives, in order.
  g_watchdog->Arm("bookmarks, spoken through", 120);
  Clock::time_point begin = Clock::now();
  if (table.Speak(text.c_str()) != 0) Fail("bookmarks: Speak failed");
  if (!window.WaitFor(marks, 100)) Fail("bookmarks: %ld of %d messages arrived", window.Received(), marks);
  const double throughSeconds = SecondsSince(begin);
  if (!vxtest::WaitSpeechIdle(10000)) Fail("bookmarks: speech did not become idle");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  expectPrefix(marks, "spoken through");
  if (wParams) Fail("bookmarks: %ld messages with wParam other than 0", wParams.load());

  // Purged half way: the marks reached before StopSpeaking arrive, in
  // order, and none after it.
  g_watchdog->Arm("bookmarks, purged", 120);
  {
    std::lock_guard<std::mutex> guard(receivedLock);
    received.clear();
  }
  const long before = window.Received();
  vxtest::ClearSpokenLog();
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  begin = Clock::now();
  if (table.Speak(text.c_str()) != 0) Fail("bookmarks: Speak failed");
  const int half = marks / 2;
  vxtest::ReleasePoints(half);
  if (!window.WaitFor(before + half, 100))
    Fail("bookmarks: %ld of %d released marks arrived", window.Received() - before, half);
  if (table.StopSpeaking() != 0) Fail("bookmarks: StopSpeaking failed");
  const double purgeSeconds = SecondsSince(begin);
  if (!vxtest::WaitSpeechIdle(10000)) Fail("bookmarks: speech did not become idle after the purge");
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expectPrefix(half, "purged half way");
  size_t reached = 0;
  bool purged = false;
  for (const std::string& line : vxtest::SpokenLog()) {
    if (line.compare(0, 9, "bookmark=") == 0) {
      if (purged) Fail("bookmarks: a bookmark was reached after the purge");
      ++reached;
    }
    if (line == "purge") purged = true;
  }
  if (!purged || reached != static_cast<size_t>(half))
    Fail("bookmarks: %zu marks reached before the purge, %d released", reached, half);
  // A text spoken afterwards is relayed at once, and alone.
  if (table.Speak("after <bookmark mark=\"65000\"/>") != 0) Fail("bookmarks: Speak after the purge failed");
  if (!window.WaitFor(before + half + 1, 10)) Fail("bookmarks: the mark spoken after the purge did not arrive");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> guard(receivedLock);
    if (received.size() != static_cast<size_t>(half) + 1 || received.back() != 65000)
      Fail("bookmarks: after the purge, %zu messages, the last %ld", received.size(),
           static_cast<long>(received.back()));
  }
  if (table.Shutdown() != 0) Fail("bookmarks: Shutdown failed");
  g_watchdog->Disarm();
  module.Unload();
  Say("bookmarks: %d bookmarks in one text of %zu bytes: all arrived in order in %.2f s; purged after %d released: "
      "those %d arrived in order, none after the purge (%.2f s); counters back at their start",
      marks, text.size(), throughSeconds, half, half, purgeSeconds);
}

// ---- queue: a window thread that has fallen far behind --------------------------

// While a window's thread is busy, the voice's bookmark messages pile up in
// its queue; the thread then takes them one by one. What one take costs must
// not depend on how many are still queued behind it. No driver here: the
// stand-in's own queue, as the driver's posts and a host's loop use it.
void QueueDepths(const Options&) {
  const size_t depths[] = {1000, 100000, 400000};
  constexpr size_t kDepthCount = sizeof depths / sizeof depths[0];
  // Every depth takes about the same number of messages in a pass (many
  // rounds of the shallow queue, one of the deepest), and the passes
  // interleave the depths, so that a burst of load elsewhere on the machine
  // does not fall on one depth only; each depth's figure is its best pass.
  constexpr size_t kMessagesPerPass = 400000;
  constexpr int kPasses = 3;
  vxtest::Reset();
  const Counters start = vxtest::CurrentHoldings();
  static std::atomic<long> taken{0};
  static std::atomic<long> misplaced{0};
  static bool registered = false;
  if (!registered) {
    WNDCLASSA windowClass = {};
    windowClass.lpszClassName = "VorlixStressQueue";
    windowClass.lpfnWndProc = [](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message != kMessage) return DefWindowProcA(window, message, wParam, lParam);
      // Bookmark numbers wrap at 65536, as the tags' do.
      if (wParam != 0 || lParam != static_cast<LPARAM>(taken.load() % 65536)) ++misplaced;
      ++taken;
      return 0;
    };
    registered = RegisterClassA(&windowClass) != 0;
    if (!registered) Fail("queue: the window class could not be registered");
  }
  const HWND window =
      CreateWindowExA(0, "VorlixStressQueue", "queue", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!window) Fail("queue: no window");
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  double bestTake[kDepthCount], bestPost[kDepthCount];
  for (size_t d = 0; d < kDepthCount; ++d) bestTake[d] = bestPost[d] = 1e9;
  for (int pass = 0; pass < kPasses; ++pass) {
    for (size_t d = 0; d < kDepthCount; ++d) {
      const size_t depth = depths[d];
      const size_t rounds = depth < kMessagesPerPass ? kMessagesPerPass / depth : 1;
      double postSeconds = 0, takeSeconds = 0;
      char step[64];
      std::snprintf(step, sizeof step, "queue, %zu messages", depth);
      for (size_t round = 0; round < rounds; ++round) {
        // Far beyond what a round takes under a sanitizer, far below what a
        // queue that costs its length per take needs at 400,000.
        g_watchdog->Arm(step, 60 + depth * 50e-6);
        taken = 0;
        // Posted from another thread, as the voice's notifications are.
        std::atomic<size_t> refused{0};
        Clock::time_point begin = Clock::now();
        std::thread poster([&] {
          for (size_t i = 0; i < depth; ++i)
            if (!PostMessageA(window, kMessage, 0, static_cast<LPARAM>(i % 65536))) ++refused;
        });
        poster.join();
        postSeconds += SecondsSince(begin);
        if (refused) Fail("queue: %zu of %zu posts refused", refused.load(), depth);
        if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLPOSTMESSAGE) != WAIT_OBJECT_0)
          Fail("queue: %zu new messages do not wake a wait for posted messages", depth);
        // The window thread's loop, as a host has it.
        begin = Clock::now();
        for (size_t i = 0; i < depth; ++i) {
          if (GetMessageA(&msg, nullptr, 0, 0) <= 0) Fail("queue: GetMessageA ended after %zu of %zu", i, depth);
          DispatchMessageA(&msg);
        }
        takeSeconds += SecondsSince(begin);
        if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) Fail("queue: a message beyond the %zu posted", depth);
        if (taken != static_cast<long>(depth) || misplaced)
          Fail("queue: depth %zu: %ld messages reached the window, %ld out of order or altered", depth, taken.load(),
               misplaced.load());
      }
      const double messages = static_cast<double>(rounds * depth);
      const double take = takeSeconds * 1e9 / messages;
      // Ten times is no burst of load: say so now rather than after the
      // passes (or the watchdog) of a queue whose takes cost its length.
      if (d > 0 && take > 10 * bestTake[0])
        Fail("queue: a take from %zu queued messages costs %.0f ns, %.0fx one from %zu", depth, take,
             take / bestTake[0], depths[0]);
      if (postSeconds * 1e9 / messages < bestPost[d]) bestPost[d] = postSeconds * 1e9 / messages;
      if (take < bestTake[d]) bestTake[d] = take;
    }
  }
  g_watchdog->Disarm();
  if (!DestroyWindow(window)) Fail("queue: the window could not be destroyed");
  ExpectCounters(start, "queue, at the end");
  bool flat = true;
  for (size_t d = 0; d < kDepthCount; ++d) {
    const double ratio = bestTake[d] / bestTake[0];
    Say("queue: %zu messages queued to one window, then taken: take %.0f ns per message (%.2fx that at %zu), "
        "post %.0f ns per message; best of %d passes",
        depths[d], bestTake[d], ratio, depths[0], bestPost[d], kPasses);
    if (ratio > 2.0) flat = false;
  }
  if (!flat) Fail("queue: a take from a deep queue costs more than twice one from a queue of %zu", depths[0]);
}

// ---- faults --------------------------------------------------------------------

void Faults(const Options& options);

// ---- main ------------------------------------------------------------------------

bool ParseList(const char* text, const std::function<bool(const std::string&)>& add) {
  std::string all = text;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    if (!add(all.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool ParseSize(const std::string& text, size_t* out) {
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str()) return false;
  size_t unit = 1;
  if (*end == 'K' || *end == 'k') unit = size_t(1) << 10, ++end;
  if (*end == 'M' || *end == 'm') unit = size_t(1) << 20, ++end;
  if (*end != '\0' || n == 0) return false;
  *out = static_cast<size_t>(n) * unit;
  return true;
}

void Usage() {
  std::printf(
      "usage: vorlix-stress [--module PATH] [--short] [options] [part...]\n"
      "parts (default: all): cycles threads large bookmarks stuck queue faults\n"
      "  stuck             rounds with a voice stuck in Speak: texts behind it, a stop, texts after;\n"
      "                    the voice let go, or Shutdown leaving the worker behind (150; --short 12)\n"
      "  queue             1000, 100000 and 400000 messages queued to one window, then taken:\n"
      "                    fails when a take costs more than twice that at 1000 (no driver;\n"
      "                    timed, so --short leaves it out unless it is named)\n"
      "  --short           a quick version of every part (seconds, not minutes): 300 cycles,\n"
      "                    2 s per thread count, a 1 MB text, 10000 bookmarks, faults on the 1st use\n"
      "  --cycles N        Initialize/Shutdown cycles (5000)\n"
      "  --threads LIST    host thread counts, e.g. 4,8 (4,8)\n"
      "  --seconds S       how long each thread count runs (60)\n"
      "  --sizes LIST      large text sizes, e.g. 1M,64M (1M,64M)\n"
      "  --marks N         bookmarks in one text (100000)\n"
      "  --fault-uses N    fail each fault point on its 1st..Nth use (3)\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.module = vxhost::DefaultModulePath(argv[0]);
  std::vector<std::string> parts;
  bool explicitSeconds = false, explicitSizes = false, explicitMarks = false, explicitCycles = false,
       explicitFaultUses = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vorlix-stress: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (arg == "--module") {
      options.module = value();
    } else if (arg == "--short") {
      options.shortRun = true;
    } else if (arg == "--cycles") {
      options.cycles = std::atoi(value());
      explicitCycles = true;
    } else if (arg == "--seconds") {
      options.seconds = std::atof(value());
      explicitSeconds = true;
    } else if (arg == "--marks") {
      options.marks = std::atoi(value());
      explicitMarks = true;
    } else if (arg == "--fault-uses") {
      options.faultUses = std::atoi(value());
      explicitFaultUses = true;
    } else if (arg == "--threads") {
      options.threadCounts.clear();
      if (!ParseList(value(), [&](const std::string& t) {
            const int n = std::atoi(t.c_str());
            options.threadCounts.push_back(n);
            return n > 0 && n <= 64;
          })) {
        std::fprintf(stderr, "vorlix-stress: bad --threads\n");
        return 2;
      }
    } else if (arg == "--sizes") {
      options.sizes.clear();
      if (!ParseList(value(), [&](const std::string& t) {
            size_t n = 0;
            if (!ParseSize(t, &n) || n < 64) return false;
            options.sizes.push_back(n);
            return true;
          })) {
        std::fprintf(stderr, "vorlix-stress: bad --sizes\n");
        return 2;
      }
      explicitSizes = true;
    } else if (arg == "cycles" || arg == "threads" || arg == "large" || arg == "bookmarks" || arg == "stuck" || arg == "queue" ||
               arg == "faults") {
      parts.push_back(arg);
    } else {
      std::fprintf(stderr, "vorlix-stress: unknown argument %s\n", arg.c_str());
      Usage();
      return 2;
    }
  }
  if (options.shortRun) {
    if (!explicitCycles) options.cycles = 300;
    if (!explicitSeconds) options.seconds = 2;
    if (!explicitSizes) options.sizes = {size_t(1) << 20};
    if (!explicitMarks) options.marks = 10000;
    if (!explicitFaultUses) options.faultUses = 1;
  }
  if (options.cycles <= 0 || options.seconds <= 0 || options.marks <= 1 || options.faultUses <= 0) {
    std::fprintf(stderr, "vorlix-stress: counts and times must be positive\n");
    return 2;
  }
  if (parts.empty()) {
    parts = {"cycles", "threads", "large", "bookmarks", "stuck"};
    // A figure of time: in the full run, or when named.
    if (!options.shortRun) parts.push_back("queue");
    parts.push_back("faults");
  }

  Watchdog watchdog;
  g_watchdog = &watchdog;
  const Clock::time_point begin = Clock::now();
  for (const std::string& part : parts) {
    if (part == "cycles") Cycles(options);
    if (part == "threads") Threads(options);
    if (part == "large") Large(options);
    if (part == "bookmarks") Bookmarks(options);
    if (part == "stuck") Stuck(options);
    if (part == "queue") QueueDepths(options);
    if (part == "faults") Faults(options);
  }
  Say("vorlix-stress: every invariant held (%.1f s)", SecondsSince(begin));
  g_watchdog = nullptr;
  return 0;
}

namespace {

// Every fault point a host session reaches, failed on its 1st, 2nd, ... use,
// one session each (the sessions, their watchdog and their counters are the
// fault-sweep test's own, run here at full length).
void Faults(const Options& options) {
  vxtest::Reset();
  vxsweep::SessionOptions base;
  base.modulePath = options.module;
  std::vector<int> nths;
  for (int n = 1; n <= options.faultUses; ++n) nths.push_back(n);
  g_watchdog->Arm("faults", 1800);
  const Clock::time_point begin = Clock::now();
  const vxsweep::SweepReport report = vxsweep::Sweep(base, nths);
  const double seconds = SecondsSince(begin);
  g_watchdog->Disarm();
  if (report.faults.empty()) Fail("faults: a session reached no fault point");
  if (!report.failures.empty()) {
    for (const vxsweep::SweepFailure& f : report.failures)
      std::fprintf(stderr, "faults: %s on use %d: %s\n", f.fault.c_str(), f.nth, f.problem.c_str());
    Fail("faults: %zu of %d sessions broke an invariant", report.failures.size(), report.sessions);
  }
  Say("faults: %zu fault points, each failed on uses 1..%d: %d sessions in %.1f s, every counter back after each",
      report.faults.size(), options.faultUses, report.sessions, seconds);
}

}  // namespace
