// Benchmarks of the host's hot calls through the loaded module, each beside
// the floor it cannot beat, measured in the same run:
//   mailbox: Speak("") through the table (a signal to the worker and one
//     back), beside a bare exchange of two events between two threads whose
//     far side waits with MsgWaitForMultipleObjects as the worker waits;
//   tags: MakeSpeedTag, MakePitchTag, MakeBookmarkTag, beside snprintf of the
//     same tag text into a 200-byte buffer;
//   relay: the bookmark sink's Notify, per bookmark posted (one notification
//     drains a queue of bookmark events, one PostMessageA each), beside a bare
//     PostMessageA to a window;
//   getters, which have no floor but a call.
// One source for the native build (stand-in platform) and the Windows builds
// (run under Wine against the test SAPI, whose controls give the sink).
// Timing: each body runs in batches grown until a batch lasts the minimum
// time; the figure is the median of several such batches, in ns per call.
// Nothing here asserts a time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "module_loader.h"
#include "raw_table.h"
#ifndef _WIN32
#include "native/testctl.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using vxhost::RawTable;
using namespace vxslots;

constexpr UINT kMessage = WM_USER + 7;

struct Settings {
  double minSeconds = 0.2;  // a batch lasts at least this long
  int runs = 9;             // batches whose median is reported
};
Settings g_settings;

// Sink for results the compiler must not drop.
volatile uintptr_t g_sink = 0;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

typedef std::function<double(long)> Batch;

// `batch(n)` makes n calls and returns the seconds they took (it may do work
// it does not time). The number of calls that lasts the minimum time.
long Calibrate(const Batch& batch) {
  long n = 1;
  double taken = batch(n);
  while (taken < g_settings.minSeconds && n < (1L << 30)) {
    const double grow = taken <= 0 ? 10 : std::min(10.0, std::max(2.0, 1.2 * g_settings.minSeconds / taken));
    n = static_cast<long>(n * grow) + 1;
    taken = batch(n);
  }
  return n;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double NsPerCall(const Batch& batch) {
  const long n = Calibrate(batch);
  std::vector<double> ns;
  for (int r = 0; r < g_settings.runs; ++r) ns.push_back(batch(n) * 1e9 / n);
  return Median(ns);
}

// A path and its floor, their batches taken in turn so that both see the
// same machine (other load, clock speed); medians in ns per call.
void NsPerCallPair(const Batch& path, const Batch& floor, double* pathNs, double* floorNs) {
  const long n = Calibrate(path), m = Calibrate(floor);
  std::vector<double> a, b;
  for (int r = 0; r < g_settings.runs; ++r) {
    a.push_back(path(n) * 1e9 / n);
    b.push_back(floor(m) * 1e9 / m);
  }
  *pathNs = Median(a);
  *floorNs = Median(b);
}

template <typename F>
Batch Timed(F body) {
  return [body](long n) {
    const Clock::time_point start = Clock::now();
    for (long i = 0; i < n; ++i) body(i);
    return Seconds(start);
  };
}

void Report(const std::string& path, double pathNs, const std::string& floor = std::string(), double floorNs = -1) {
  if (floorNs > 0)
    std::printf("%-44s %10.1f ns   %-44s %10.1f ns   ratio %6.2f\n", path.c_str(), pathNs, floor.c_str(), floorNs,
                pathNs / floorNs);
  else
    std::printf("%-44s %10.1f ns\n", path.c_str(), pathNs);
  std::fflush(stdout);
}

void Compare(const std::string& path, const Batch& pathBatch, const std::string& floor, const Batch& floorBatch) {
  double pathNs = 0, floorNs = 0;
  NsPerCallPair(pathBatch, floorBatch, &pathNs, &floorNs);
  Report(path, pathNs, floor, floorNs);
}

// ---- Speech controls: the stand-in natively, the test SAPI on Windows ---------

struct SpeechControl {
  bool available = false;
  std::function<void(bool)> setAutoNotify;
  std::function<ISpNotifySink*()> currentSink;
  std::function<bool(int)> waitIdle;
  std::function<int()> queuedEvents;
};

#ifdef _WIN32
template <typename F>
F Export(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The test SAPI server, loaded from the same path COM loads it from, so that
// both see one server.
SpeechControl MakeControl(const std::string& server) {
  SpeechControl c;
  if (server.empty()) return c;
  HMODULE dll = LoadLibraryA(server.c_str());
  if (!dll) {
    std::printf("note: cannot load the test SAPI %s\n", server.c_str());
    return c;
  }
  auto reset = Export<void(__cdecl*)()>(dll, "TsReset");
  auto autoNotify = Export<void(__cdecl*)(int)>(dll, "TsSetAutoNotify");
  auto sink = Export<void*(__cdecl*)()>(dll, "TsCurrentSink");
  auto idle = Export<int(__cdecl*)(int)>(dll, "TsWaitIdle");
  auto queued = Export<int(__cdecl*)()>(dll, "TsQueuedEvents");
  if (!reset || !autoNotify || !sink || !idle || !queued) {
    std::printf("note: %s lacks the test SAPI's controls\n", server.c_str());
    return c;
  }
  reset();
  c.available = true;
  c.setAutoNotify = [autoNotify](bool on) { autoNotify(on ? 1 : 0); };
  c.currentSink = [sink] { return static_cast<ISpNotifySink*>(sink()); };
  c.waitIdle = [idle](int ms) { return idle(ms) != 0; };
  c.queuedEvents = [queued] { return queued(); };
  return c;
}
#else
SpeechControl MakeControl(const std::string&) {
  vxtest::Reset();
  SpeechControl c;
  c.available = true;
  c.setAutoNotify = [](bool on) { vxtest::SetAutoNotify(on); };
  c.currentSink = [] { return vxtest::CurrentSink(); };
  c.waitIdle = [](int ms) { return vxtest::WaitSpeechIdle(ms); };
  c.queuedEvents = [] { return vxtest::QueuedEventCount(); };
  return c;
}
#endif

// ---- Floors ----------------------------------------------------------------------

// The far side of the bare exchange: waits as the worker waits (one event and
// the message queue, the worker's wake mask), answers each signal with one.
struct Exchange {
  HANDLE command = nullptr;
  HANDLE done = nullptr;
  volatile LONG quit = 0;
};

unsigned __stdcall FarSide(void* argument) {
  Exchange* x = static_cast<Exchange*>(argument);
  for (;;) {
    HANDLE command = x->command;
    const DWORD woke = MsgWaitForMultipleObjects(1, &command, FALSE, INFINITE, 0x00FF);
    if (woke == WAIT_OBJECT_0) {
      const bool quit = x->quit != 0;
      SetEvent(x->done);
      if (quit) return 0;
    } else if (woke == WAIT_OBJECT_0 + 1) {
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    } else {
      return 1;
    }
  }
}

// The bare exchange's two threads, alive for as long as the object.
class EventExchange {
 public:
  EventExchange() {
    x_.command = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    x_.done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    thread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &FarSide, &x_, 0, nullptr));
    if (thread_) SetThreadPriority(thread_, THREAD_PRIORITY_HIGHEST);  // as the driver's worker runs
  }
  ~EventExchange() {
    if (thread_) {
      x_.quit = 1;
      SetEvent(x_.command);
      WaitForSingleObject(x_.done, INFINITE);
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
    }
    CloseHandle(x_.command);
    CloseHandle(x_.done);
  }
  EventExchange(const EventExchange&) = delete;
  EventExchange& operator=(const EventExchange&) = delete;
  bool Running() const { return thread_ != nullptr; }
  Batch Floor() {
    return Timed([this](long) {
      SetEvent(x_.command);
      WaitForSingleObject(x_.done, INFINITE);
    });
  }

 private:
  Exchange x_;
  HANDLE thread_ = nullptr;
};

// A window on this thread that takes the posted messages; they are drained
// outside the timed part.
LRESULT CALLBACK BenchWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kMessage) return 0;
  return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakeWindow() {
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = &BenchWindowProcedure;
  windowClass.lpszClassName = "QKR";
  RegisterClassA(&windowClass);
  return CreateWindowExA(0, "QKR", "bench", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

long Drain() {
  MSG msg;
  long n = 0;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == kMessage) ++n;
    DispatchMessageA(&msg);
  }
  return n;
}

// The platform's queue holds a bounded number of posted messages (10000 by
// default on Windows): post and relay in chunks well below that.
constexpr long kChunk = 1000;

Batch PostFloor(HWND window) {
  return [window](long n) {
    double taken = 0;
    for (long done = 0; done < n;) {
      const long chunk = std::min(kChunk, n - done);
      const Clock::time_point start = Clock::now();
      for (long i = 0; i < chunk; ++i) PostMessageA(window, kMessage, 0, static_cast<LPARAM>(done + i));
      taken += Seconds(start);
      Drain();
      done += chunk;
    }
    return taken;
  };
}

// One notification that drains a queue of bookmark events, posting one
// message each; per bookmark. The texts are spoken (and the messages taken
// from the queue) outside the timed part. `*ok` turns false when a
// notification does not post exactly one message per queued bookmark.
Batch RelayPath(const RawTable& table, const SpeechControl& control, bool* ok) {
  std::string text;
  for (long i = 0; i < kChunk; ++i) text += std::string("w") + table.Text(kMakeBookmarkTag, static_cast<uint32_t>(i));
  return [&table, &control, ok, text](long n) {
    double taken = 0;
    for (long done = 0; done < n;) {
      const long chunk = std::min(kChunk, n - done);
      std::string part;
      if (chunk == kChunk) {
        part = text;
      } else {
        for (long i = 0; i < chunk; ++i)
          part += std::string("w") + table.Text(kMakeBookmarkTag, static_cast<uint32_t>(i));
      }
      table.Speak(part.c_str());
      control.waitIdle(30000);
      ISpNotifySink* sink = control.currentSink();
      // The chunk's bookmarks, between its start and end of stream.
      if (!sink || control.queuedEvents() != chunk + 2) {
        *ok = false;
        return 1.0;
      }
      const Clock::time_point start = Clock::now();
      sink->Notify();
      taken += Seconds(start);
      if (Drain() != chunk) *ok = false;
      done += chunk;
    }
    return taken;
  };
}

void Usage() {
  std::printf(
      "usage: vorlix-bench [--module PATH] [--server PATH] [--short] [--min-ms N] [--runs N]\n"
      "  --module PATH   the driver module (default: the one built beside this program)\n"
      "  --server PATH   Windows: the test SAPI server DLL, for the relay path\n"
      "  --short         a quick run (figures less steady)\n");
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VORLIX_MODULE_PATH
  std::string modulePath = VORLIX_MODULE_PATH;
#else
  std::string modulePath = vxhost::DefaultModulePath(argv[0]);
#endif
  std::string server;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* prefix) { return arg.substr(std::strlen(prefix)); };
    if (arg == "--short") {
      g_settings.minSeconds = 0.005;
      g_settings.runs = 3;
    } else if (arg.rfind("--module=", 0) == 0) {
      modulePath = value("--module=");
    } else if (arg == "--module" && i + 1 < argc) {
      modulePath = argv[++i];
    } else if (arg.rfind("--server=", 0) == 0) {
      server = value("--server=");
    } else if (arg == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (arg.rfind("--min-ms=", 0) == 0) {
      g_settings.minSeconds = std::atof(value("--min-ms=").c_str()) / 1000.0;
    } else if (arg.rfind("--runs=", 0) == 0) {
      g_settings.runs = std::max(1, std::atoi(value("--runs=").c_str()));
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "vorlix-bench: unknown argument %s\n", arg.c_str());
      Usage();
      return 2;
    }
  }
#if defined(_WIN32) && defined(__i386__)
  const char* build = "Windows x86";
#elif defined(_WIN32)
  const char* build = "Windows x64";
#else
  const char* build = "native";
#endif
  std::printf("vorlix-bench (%s): median of %d batches of at least %.0f ms each\n", build, g_settings.runs,
              g_settings.minSeconds * 1000);

  const SpeechControl control = MakeControl(server);
  vxhost::DriverModule module;
  std::string error;
  if (!module.Load(modulePath, &error)) {
    std::fprintf(stderr, "vorlix-bench: %s\n", error.c_str());
    return 1;
  }
  const RawTable table = module.Table();
  table.ResetRanges();

  // Tags, beside snprintf of the same text.
  char buffer[200];
  auto tag = [&](int slot, uint32_t (*argument)(long)) {
    return Timed(
        [&table, slot, argument](long i) { g_sink += reinterpret_cast<uintptr_t>(table.Text(slot, argument(i))); });
  };
  auto format = [&buffer](const char* text, int (*value)(long)) {
    return Timed([&buffer, text, value](long i) {
      g_sink += static_cast<uintptr_t>(std::snprintf(buffer, sizeof buffer, text, value(i)));
    });
  };
  // Speeds 0..24 give rates -10..10 after ResetRanges (the 0..20 span, clamped).
  Compare("MakeSpeedTag", tag(kMakeSpeedTag, [](long i) { return static_cast<uint32_t>(i % 25); }),
          "snprintf of the rate tag",
          format("<rate AbsSpeed=\"%d\"/>", [](long i) { return static_cast<int>(i % 21) - 10; }));
  Compare("MakePitchTag", tag(kMakePitchTag, [](long i) { return static_cast<uint32_t>(i % 100); }),
          "snprintf of the pitch tag",
          format("<pitch AbsMiddle=\"%d\"/>", [](long i) { return static_cast<int>(i % 21) - 10; }));
  Compare("MakeBookmarkTag", tag(kMakeBookmarkTag, [](long i) { return static_cast<uint32_t>(i); }),
          "snprintf of the bookmark tag",
          format("<bookmark mark=\"%d\"/>", [](long i) { return static_cast<int>(i & 0xFFFF); }));
  Report("GetDefaultPitch", NsPerCall(Timed([&](long) { g_sink += table.Word(kGetDefaultPitch); })));
  Report("GetDefaultVoiceName",
         NsPerCall(Timed([&](long) { g_sink += reinterpret_cast<uintptr_t>(table.Text(kGetDefaultVoiceName)); })));

  HWND window = MakeWindow();
  if (!window) {
    std::fprintf(stderr, "vorlix-bench: cannot create a window\n");
    return 1;
  }
  const int32_t initialized = table.Initialize(nullptr, window, kMessage);
  if (initialized != 0) {
    std::printf("note: Initialize returned %d: no mailbox or relay figures\n", initialized);
  } else {
    {
      // Both pairs of threads live through both measures: the stand-in wakes
      // every waiting thread on each signal, so each side sees the other idle.
      EventExchange exchange;
      if (!exchange.Running()) {
        std::fprintf(stderr, "vorlix-bench: cannot start a thread\n");
        return 1;
      }
      Compare("mailbox exchange (Speak of an empty text)",
              Timed([&](long) { g_sink += static_cast<uintptr_t>(table.Speak("")); }),
              "two-event exchange, far side MsgWait", exchange.Floor());
    }
    if (control.available) {
      control.setAutoNotify(false);
      bool ok = true;
      const Batch relay = RelayPath(table, control, &ok);
      double relayNs = 0, postNs = 0;
      NsPerCallPair(relay, PostFloor(window), &relayNs, &postNs);
      control.setAutoNotify(true);
      if (ok)
        Report("relay: Notify, per bookmark posted", relayNs, "PostMessageA to a window", postNs);
      else
        std::printf("note: the relay did not post one message per queued bookmark: no relay figure\n");
    } else {
      std::printf("note: no speech controls (Windows: give --server): no relay figure\n");
    }
    table.Shutdown();
  }
  DestroyWindow(window);
  Drain();
  return 0;
}
