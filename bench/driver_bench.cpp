// Benchmarks of the host's hot calls through the loaded module, each beside
// the floor it cannot beat, measured in the same run:
//   mailbox: Speak("") through the table (a signal to the worker and one
//     back), beside a bare exchange of two events between two threads whose
//     far side waits with MsgWaitForMultipleObjects as the worker waits;
//   tags: MakeSpeedTag, MakePitchTag, MakeBookmarkTag, beside snprintf of the
//     same tag text into a 200-byte buffer;
//   scan: what Speak does to a long text before SAPI sees it (the UTF-16
//     copy, the bookmark scan, the tracking of its marks), beside converting
//     the same text alone;
//   relay: the bookmark sink's Notify, per bookmark posted (one notification
//     drains a queue of bookmark events, one PostMessageA each), beside a bare
//     PostMessageA to a window;
//   replay: the same for a voice that reports no bookmark, where the one
//     notification of the end of stream posts every mark of the text;
//   getters, which have no floor but a call;
//   audio: the driver's own audio path ("Output=Driver") on a voice whose
//     texts start with 100 ms of silence, in rounds (median and spread):
//     start: Speak to the first audible sample handed to waveOutWrite,
//     beside Speak to the voice's write of that sample into the driver's
//     stream (ceiling: that plus 5 ms); the same voice through SAPI's
//     default output beside it (modelled, no ceiling). Natively from the
//     stand-in's records; on Windows from the test SAPI's records and the
//     driver module's import of waveOutWrite pointed at a recorder here.
//     On Wine with a sound server of the run's own (sound-server.sh), at
//     the null sink's monitor: end to end, Speak to sound, beside a bare
//     waveOutWrite of a tone (ceiling: that plus the voice's write plus
//     10 ms); StopSpeaking to silence (ceiling 10 ms), beside a bare
//     waveOutReset; each bookmark message against its sample (ceiling: the
//     largest gap of a round, 20 ms). Never a timed test: the figures are
//     Wine's and this machine's.
// One source for the native build (stand-in platform) and the Windows builds
// (run under Wine against the test SAPI, whose controls give the sink).
// Timing: each body runs in batches grown until a batch lasts the minimum
// time; the figure is the median of several such batches. A few ratios have
// a ceiling (the audio figures: a median in ms): a full run that exceeds one
// says so and ends with status 1; a short run (the CTest smoke test) prints
// the verdicts but never fails on them, its batches being too short to be
// steady.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/bookmarks.h"
#include "module_loader.h"
#include "raw_table.h"
#ifdef _WIN32
#include "sound_harness.h"
#include "testsapi_control.h"
#else
#include <unistd.h>

#include "native/testctl.h"
#endif
#include <fstream>

namespace {

using Clock = std::chrono::steady_clock;
using vxhost::RawTable;
using namespace vxslots;

constexpr UINT kMessage = WM_USER + 7;

struct Settings {
  double minSeconds = 0.2;  // a batch lasts at least this long
  int runs = 9;             // batches whose median is reported
  int rounds = 1;           // times each comparison is made, for its spread
  bool shortRun = false;
  std::set<std::string> only;  // parts to run; empty: all
};
Settings g_settings;

bool Wanted(const char* part) { return g_settings.only.empty() || g_settings.only.count(part) != 0; }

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

// `unit` names what one figure is per ("ns" per call, "ns/byte" per byte of
// text); `precision` its decimals.
void Report(const std::string& path, double pathNs, const std::string& floor = std::string(), double floorNs = -1,
            const char* unit = "ns", int precision = 1) {
  if (floorNs > 0)
    std::printf("%-44s %10.*f %-7s %-44s %10.*f %-7s ratio %6.2f\n", path.c_str(), precision, pathNs, unit,
                floor.c_str(), precision, floorNs, unit, pathNs / floorNs);
  else
    std::printf("%-44s %10.*f %s\n", path.c_str(), precision, pathNs, unit);
  std::fflush(stdout);
}

// A comparison made g_settings.rounds times, each printed; with more than
// one round, the spread of the ratio too. Returns the median ratio (of one
// round: its ratio), or -1 when no round measured a floor. `scale` turns ns
// per call into the unit printed (1 for ns per call).
double Compare(const std::string& path, const Batch& pathBatch, const std::string& floor, const Batch& floorBatch,
               double scale = 1, const char* unit = "ns", int precision = 1) {
  std::vector<double> ratios;
  for (int round = 0; round < g_settings.rounds; ++round) {
    double pathNs = 0, floorNs = 0;
    NsPerCallPair(pathBatch, floorBatch, &pathNs, &floorNs);
    Report(path, pathNs * scale, floor, floorNs * scale, unit, precision);
    if (floorNs > 0) ratios.push_back(pathNs / floorNs);
  }
  if (ratios.empty()) return -1;
  if (ratios.size() > 1) {
    std::vector<double> sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::printf("  %s: ratio over %zu rounds min %.2f, median %.2f, max %.2f\n", path.c_str(), sorted.size(),
                sorted.front(), Median(sorted), sorted.back());
    std::fflush(stdout);
  }
  return Median(ratios);
}

// Ceilings of a ratio: printed with their verdict; a full run fails on one
// exceeded.
bool g_ceilingExceeded = false;

void CheckCeiling(const char* what, double ratio, double ceiling) {
  if (ratio < 0) return;
  const bool within = ratio <= ceiling;
  std::printf("  ceiling: %s, ratio %.2f, at most %.2f: %s%s\n", what, ratio, ceiling, within ? "within" : "EXCEEDED",
              g_settings.shortRun ? " (short run: not enforced)" : "");
  std::fflush(stdout);
  if (!within && !g_settings.shortRun) g_ceilingExceeded = true;
}

// ---- Speech controls: the stand-in natively, the test SAPI on Windows ---------

// std::chrono::steady_clock in microseconds: the clock of the voices' audio
// records, natively and in the test SAPI.
long long SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// A text's audio as the voice saw it: when its first sample above the
// voice's threshold (1000) was handed to the stream object, or began to
// sound on the modelled default output; SteadyMicros, -1 when none.
struct TextAudio {
  bool toStream = false;
  long long speakUs = 0;
  long long firstAudibleUs = -1;
};

struct SpeechControl {
  bool available = false;
  std::function<void(bool)> setAutoNotify;
  std::function<ISpNotifySink*()> currentSink;
  std::function<bool(int)> waitIdle;
  std::function<int()> queuedEvents;
  // Makes the only voice, the default, one that raises no bookmark event
  // (it still raises the start and end of each text); for the next voice
  // the driver creates.
  std::function<bool()> useVoiceWithoutBookmarks;
  // Makes the only voice, the default, one whose audio starts with 100 ms of
  // silence, at 22050 Hz, whose default output starts 75 ms after its start
  // event (as the built-in voices of Windows), with the synthetic voice.
  std::function<bool()> useQuietStartVoice;
  std::function<std::vector<TextAudio>()> audioRecords;
  std::function<void()> clearAudioRecords;
};

#ifdef _WIN32
template <typename F>
F Export(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

const char kMuteMachine[] =
    "voice HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\Mute\n"
    "value (default) = Vorlix Mute\n"
    "value 409 = Vorlix Mute\n"
    "name Mute\n"
    "bookmark-events none\n"
    "default-voice HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\Mute\n";

const char kQuietStartMachine[] =
    "voice HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\Quiet\n"
    "value (default) = Vorlix Quiet Start\n"
    "value 409 = Vorlix Quiet Start\n"
    "name Quiet\n"
    "sample-rate 22050\n"
    "leading-silence 100\n"
    "default-output-delay 75\n"
    "default-voice HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\Quiet\n";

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
  auto machine = Export<int(__cdecl*)(const char*, char*, int)>(dll, "TsSetMachine");
  auto records = Export<int(__cdecl*)(TsAudioRecord*, int)>(dll, "TsAudioRecords");
  auto clearRecords = Export<void(__cdecl*)()>(dll, "TsClearAudioRecords");
  if (!reset || !autoNotify || !sink || !idle || !queued || !machine || !records || !clearRecords) {
    std::printf("note: %s lacks the test SAPI's controls\n", server.c_str());
    return c;
  }
  reset();
  c.available = true;
  c.setAutoNotify = [autoNotify](bool on) { autoNotify(on ? 1 : 0); };
  c.currentSink = [sink] { return static_cast<ISpNotifySink*>(sink()); };
  c.waitIdle = [idle](int ms) { return idle(ms) != 0; };
  c.queuedEvents = [queued] { return queued(); };
  c.useVoiceWithoutBookmarks = [machine] {
    char error[200] = "";
    if (machine(kMuteMachine, error, sizeof error)) return true;
    std::printf("note: the test SAPI refused the machine: %s\n", error);
    return false;
  };
  // Its stream voice is always the synthetic one.
  c.useQuietStartVoice = [machine] {
    char error[200] = "";
    if (machine(kQuietStartMachine, error, sizeof error)) return true;
    std::printf("note: the test SAPI refused the machine: %s\n", error);
    return false;
  };
  c.audioRecords = [records] {
    std::vector<TsAudioRecord> raw(static_cast<size_t>(std::max(0, records(nullptr, 0))) + 16);
    raw.resize(static_cast<size_t>(std::max(0, records(raw.data(), static_cast<int>(raw.size())))));
    std::vector<TextAudio> out;
    for (const TsAudioRecord& r : raw) out.push_back({r.toStream != 0, r.speakUs, r.firstAudibleUs});
    return out;
  };
  c.clearAudioRecords = [clearRecords] { clearRecords(); };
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
  c.useVoiceWithoutBookmarks = [] {
    vxtest::VoiceSpec mute;
    mute.id = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\Mute";
    mute.values[""] = "Vorlix Mute";
    mute.values["409"] = "Vorlix Mute";
    mute.name = "Mute";
    mute.bookmarkEvents = vxtest::BookmarkEvents::None;
    vxtest::SetVoices({mute});
    vxtest::SetDefaultVoice(mute.id);
    return true;
  };
  c.useQuietStartVoice = [] {
    vxtest::VoiceSpec quiet;
    quiet.id = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\Quiet";
    quiet.values[""] = "Vorlix Quiet Start";
    quiet.values["409"] = "Vorlix Quiet Start";
    quiet.name = "Quiet";
    quiet.sampleRate = 22050;
    quiet.leadingSilenceMs = 100;
    quiet.defaultOutputDelayMs = 75;
    vxtest::SetVoices({quiet});
    vxtest::SetDefaultVoice(quiet.id);
    vxtest::UseSyntheticSpeech(true);
    // A write counts as audible as the voice counts its samples.
    vxtest::SetWaveAudibleAmplitude(1000);
    return true;
  };
  c.audioRecords = [] {
    std::vector<TextAudio> out;
    for (const vxtest::AudioRecord& r : vxtest::AudioRecords()) out.push_back({r.toStream, r.speakUs, r.firstAudibleUs});
    return out;
  };
  c.clearAudioRecords = [] { vxtest::ClearAudioRecords(); };
  return c;
}
#endif

// ---- Floors ----------------------------------------------------------------------

// The far side of the bare exchange: waits as the worker waits (one event and
// the message queue, the worker's wake mask), answers each signal with one.
// With `lockedAnswer`, it answers as the worker does: it reads the command
// under a lock, then signals the answer while holding that lock again.
struct Exchange {
  HANDLE command = nullptr;
  HANDLE done = nullptr;
  volatile LONG quit = 0;
  bool lockedAnswer = false;
  CRITICAL_SECTION lock{};
};

unsigned __stdcall FarSide(void* argument) {
  Exchange* x = static_cast<Exchange*>(argument);
  for (;;) {
    HANDLE command = x->command;
    const DWORD woke = MsgWaitForMultipleObjects(1, &command, FALSE, INFINITE, 0x00FF);
    if (woke == WAIT_OBJECT_0) {
      const bool quit = x->quit != 0;
      if (x->lockedAnswer) {
        EnterCriticalSection(&x->lock);
        LeaveCriticalSection(&x->lock);
        EnterCriticalSection(&x->lock);
        SetEvent(x->done);
        LeaveCriticalSection(&x->lock);
      } else {
        SetEvent(x->done);
      }
      if (quit) return 0;
    } else if (woke == WAIT_OBJECT_0 + 1) {
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    } else {
      return 1;
    }
  }
}

// What the caller's side of an exchange does besides its two signals; each
// one of the steps the driver's mailbox takes (worker.cpp's Exchange), to
// find what each costs beside the bare exchange.
struct NearSteps {
  bool locks = false;      // the mailbox lock around the call, the session lock twice before and once after
  bool copy = false;       // the text's copy: one allocation and its release
  bool clock = false;      // GetTickCount at the start and for the wait's remaining time
  bool twoObjects = false; // the wait also on the far thread's handle, with a 500 ms bound
};

// The bare exchange's two threads, alive for as long as the object.
class EventExchange {
 public:
  explicit EventExchange(bool lockedAnswer = false) {
    x_.lockedAnswer = lockedAnswer;
    InitializeCriticalSection(&x_.lock);
    InitializeCriticalSection(&mailbox_);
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
    DeleteCriticalSection(&x_.lock);
    DeleteCriticalSection(&mailbox_);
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
  Batch WithSteps(NearSteps steps) {
    return Timed([this, steps](long) {
      if (steps.locks) EnterCriticalSection(&mailbox_);
      DWORD start = 0;
      if (steps.clock) start = GetTickCount();
      if (steps.locks) {
        EnterCriticalSection(&x_.lock);
        LeaveCriticalSection(&x_.lock);
      }
      void* copy = steps.copy ? std::malloc(1) : nullptr;
      if (copy) *static_cast<char*>(copy) = 0;
      if (steps.locks) {
        EnterCriticalSection(&x_.lock);
        LeaveCriticalSection(&x_.lock);
      }
      SetEvent(x_.command);
      DWORD bound = INFINITE;
      if (steps.clock) bound = 500 - std::min<DWORD>(500, GetTickCount() - start);
      if (steps.twoObjects) {
        HANDLE objects[2] = {x_.done, thread_};
        g_sink += WaitForMultipleObjects(2, objects, FALSE, steps.clock ? bound : 500);
      } else {
        g_sink += WaitForSingleObject(x_.done, steps.clock ? bound : INFINITE);
      }
      if (steps.locks) EnterCriticalSection(&x_.lock);
      std::free(copy);
      if (steps.locks) {
        LeaveCriticalSection(&x_.lock);
        LeaveCriticalSection(&mailbox_);
      }
    });
  }

 private:
  Exchange x_;
  CRITICAL_SECTION mailbox_{};
  HANDLE thread_ = nullptr;
};

// Each of the mailbox's own steps added to the bare exchange, beside the bare
// exchange: what each costs on this platform.
void MailboxParts() {
  EventExchange bare, locked(true);
  if (!bare.Running() || !locked.Running()) {
    std::printf("note: cannot start a thread: no mailbox parts\n");
    return;
  }
  struct Part {
    const char* name;
    bool lockedAnswer;
    NearSteps steps;
  };
  const Part parts[] = {
      {"exchange + caller's locks", false, {true, false, false, false}},
      {"exchange + answer under the lock", true, {false, false, false, false}},
      {"exchange + both sides' locks", true, {true, false, false, false}},
      {"exchange + text copy", false, {false, true, false, false}},
      {"exchange + GetTickCount", false, {false, false, true, false}},
      {"exchange + two-object bounded wait", false, {false, false, false, true}},
      {"exchange + every step", true, {true, true, true, true}},
  };
  for (const Part& part : parts) {
    EventExchange& variant = part.lockedAnswer ? locked : bare;
    Compare(part.name, variant.WithSteps(part.steps), "two-event exchange, far side MsgWait", bare.Floor());
  }
}

// A window on this thread that takes the posted messages; they are drained
// outside the timed part.
struct MarkArrival {
  LPARAM mark;
  long long us;  // SteadyMicros when the window took it
};
// Where the window notes the bookmarks it takes, when set.
std::vector<MarkArrival>* g_markArrivals = nullptr;

LRESULT CALLBACK BenchWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kMessage) {
    if (g_markArrivals) g_markArrivals->push_back({lParam, SteadyMicros()});
    return 0;
  }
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

std::string BookmarkText(const RawTable& table, long count) {
  std::string text;
  for (long i = 0; i < count; ++i) text += std::string("w") + table.Text(kMakeBookmarkTag, static_cast<uint32_t>(i));
  return text;
}

// One notification that drains a queue of events, per bookmark posted. The
// texts are spoken (and the messages taken from the queue) outside the timed
// part; `queuedPerText(chunk)` is what the voice queues for a text of `chunk`
// bookmarks. `*ok` turns false when the queue or the posts are not as
// expected: one message per bookmark.
Batch RelayPath(const RawTable& table, const SpeechControl& control, long (*queuedPerText)(long), bool* ok) {
  const std::string text = BookmarkText(table, kChunk);
  return [&table, &control, queuedPerText, ok, text](long n) {
    double taken = 0;
    for (long done = 0; done < n;) {
      const long chunk = std::min(kChunk, n - done);
      const std::string part = chunk == kChunk ? text : BookmarkText(table, chunk);
      table.Speak(part.c_str());
      control.waitIdle(30000);
      ISpNotifySink* sink = control.currentSink();
      if (!sink || control.queuedEvents() != queuedPerText(chunk)) {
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

// Every bookmark raised, between the text's start and end of stream.
long EveryBookmarkQueued(long chunk) { return chunk + 2; }
// None raised: only the start and the end; the end posts them all.
long OnlyStreamEventsQueued(long) { return 2; }

// A relay path beside PostMessageA, with the voice's own notifications off;
// no figure when a trial chunk does not post what it should.
void RelayFigure(const RawTable& table, const SpeechControl& control, HWND window, long (*queuedPerText)(long),
                 const char* name, const char* failure) {
  // What the session spoke so far (the lookups' voice tags at Initialize)
  // is notified and its messages taken first: a voice counts as idle once
  // its last end of stream has been notified.
  control.waitIdle(30000);
  Drain();
  control.setAutoNotify(false);
  bool ok = true;
  const Batch relay = RelayPath(table, control, queuedPerText, &ok);
  relay(kChunk);
  if (ok) Compare(name, relay, "PostMessageA to a window", PostFloor(window));
  if (!ok) std::printf("note: %s: no figure\n", failure);
  control.setAutoNotify(true);
}

// ---- What Speak does to a text before SAPI sees it ---------------------------

// Words, and the MakeBookmarkTag form every `bytes / marks` bytes.
std::string LargeText(const RawTable& table, size_t bytes, size_t marks) {
  static const char* const kWords[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet, ", "consectetur ",
                                       "adipiscing ", "elit. ", "sed ", "do ", "eiusmod ", "tempor "};
  const size_t gap = bytes / marks;
  std::string text;
  text.reserve(bytes + 64);
  size_t word = 0;
  for (size_t i = 0; i < marks; ++i) {
    const std::string tag = table.Text(kMakeBookmarkTag, static_cast<uint32_t>(i % 65536));
    while (text.size() + tag.size() < (i + 1) * gap) text += kWords[word++ % (sizeof kWords / sizeof kWords[0])];
    text += tag;
  }
  return text;
}

// The same steps, in the same order, as the driver's Speak on its worker
// before it calls ISpVoice::Speak: a UTF-16 buffer of one unit per byte, the
// conversion from the ANSI code page, the scan, and the text's record with
// its marks. The record is dropped outside the timed part (the relay drops
// it when the text ends). `*found` is the marks of the last scan.
Batch SpeakPreparation(const std::string& text, vorlix::BookmarkTracker* tracker, size_t* found) {
  return [&text, tracker, found](long n) {
    double taken = 0;
    for (long k = 0; k < n; ++k) {
      const Clock::time_point start = Clock::now();
      const size_t bytes = text.size();
      vx_wchar* wide = static_cast<vx_wchar*>(std::malloc((bytes + 1) * sizeof(vx_wchar)));
      if (wide == nullptr) return -1.0;
      const int converted = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, reinterpret_cast<LPWSTR>(wide),
                                                static_cast<int>(bytes + 1));
      const size_t units = converted > 0 ? static_cast<size_t>(converted - 1) : 0;
      vorlix::MarkList marks;
      vorlix::ScanBookmarks(wide, units, &marks);
      *found = marks.Count();
      const uint32_t record = tracker->Add(&marks, 0);
      tracker->SetStream(record, 1);
      std::free(wide);
      taken += Seconds(start);
      tracker->Forget(record);
    }
    return taken;
  };
}

// The floor: the same buffer and conversion, nothing else.
Batch ConversionOnly(const std::string& text) {
  return [&text](long n) {
    double taken = 0;
    for (long k = 0; k < n; ++k) {
      const Clock::time_point start = Clock::now();
      const size_t bytes = text.size();
      vx_wchar* wide = static_cast<vx_wchar*>(std::malloc((bytes + 1) * sizeof(vx_wchar)));
      if (wide == nullptr) return -1.0;
      g_sink += static_cast<uintptr_t>(MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1,
                                                           reinterpret_cast<LPWSTR>(wide), static_cast<int>(bytes + 1)));
      std::free(wide);
      taken += Seconds(start);
    }
    return taken;
  };
}

// The scan and the tracking alone, over a text converted beforehand.
Batch ScanOnly(const std::vector<vx_wchar>& wide, vorlix::BookmarkTracker* tracker) {
  return [&wide, tracker](long n) {
    double taken = 0;
    for (long k = 0; k < n; ++k) {
      const Clock::time_point start = Clock::now();
      vorlix::MarkList marks;
      vorlix::ScanBookmarks(wide.data(), wide.size(), &marks);
      const uint32_t record = tracker->Add(&marks, 0);
      tracker->SetStream(record, 1);
      taken += Seconds(start);
      tracker->Forget(record);
    }
    return taken;
  };
}

// ---- The driver's own audio path, beside its floors ---------------------------

// Times in ms, one a round, and their median and spread.
struct Spread {
  bool any = false;
  double min = 0, median = 0, max = 0;
};

Spread SpreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.any = true;
  s.min = values.front();
  s.median = Median(values);
  s.max = values.back();
  return s;
}

// `of` names what each value is of ("rounds", "bookmarks").
void ReportSpread(const std::string& what, const std::vector<double>& ms, const char* of = "rounds") {
  const Spread s = SpreadOf(ms);
  if (!s.any) return;
  std::printf("  %-78s median %7.2f ms (min %.2f, max %.2f, %zu %s)\n", what.c_str(), s.median, s.min, s.max,
              ms.size(), of);
  std::fflush(stdout);
}

// A ceiling in ms, as CheckCeiling's.
void CheckMsCeiling(const char* what, const std::vector<double>& ms, double ceiling) {
  const Spread s = SpreadOf(ms);
  if (!s.any) return;
  const bool within = s.median <= ceiling;
  std::printf("  ceiling: %s, median %.1f ms, at most %.1f ms: %s%s\n", what, s.median, ceiling,
              within ? "within" : "EXCEEDED", g_settings.shortRun ? " (short run: not enforced)" : "");
  std::fflush(stdout);
  if (!within && !g_settings.shortRun) g_ceilingExceeded = true;
}

int AudioRounds() { return g_settings.rounds > 1 ? g_settings.rounds : g_settings.shortRun ? 3 : 9; }

// Takes the window's messages for `ms`, or until `done` says so.
void PumpFor(int ms, const std::function<bool()>& done = std::function<bool()>()) {
  const long long until = SteadyMicros() + ms * 1000LL;
  for (;;) {
    Drain();
    if (done && done()) return;
    const long long left = until - SteadyMicros();
    if (left <= 0) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left / 1000 + 1, 5)), 0x00FF);
  }
}

// A settings file that chooses the audio path ("SAPI" or "Driver"), in the
// temporary folder; "" when none could be written. The caller removes it.
std::string WriteAudioSettings(const char* output) {
#ifdef _WIN32
  char folder[MAX_PATH];
  char path[MAX_PATH];
  if (GetTempPathA(MAX_PATH, folder) == 0 || GetTempFileNameA(folder, "vxb", 0, path) == 0) return "";
  const std::string made = path;
#else
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorlix-bench-XXXXXX";
  const int fd = mkstemp(&pattern[0]);
  if (fd < 0) return "";
  close(fd);
  const std::string made = pattern;
#endif
  std::ofstream out(made, std::ios::binary | std::ios::trunc);
  out << "[Audio]\r\nOutput=" << output << "\r\nTrimLeadingSilence=1\r\n";
  out.close();
  return out ? made : "";
}

// A new session on the audio path `output` names; false with a note.
bool StartSession(const RawTable& table, HWND window, const char* output) {
  table.Shutdown();
  const std::string settings = WriteAudioSettings(output);
  if (settings.empty()) {
    std::printf("note: cannot write a settings file: no audio figures\n");
    return false;
  }
  table.LoadSettings(settings.c_str());
  std::remove(settings.c_str());
  const int32_t status = table.Initialize(nullptr, window, kMessage);
  if (status != 0) std::printf("note: Initialize on the %s path returned %d\n", output, status);
  return status == 0;
}

// The first record of a text spoken at or after `t0`.
bool RecordOf(const SpeechControl& control, long long t0, TextAudio* found) {
  for (const TextAudio& r : control.audioRecords()) {
    if (r.speakUs < t0) continue;
    *found = r;
    return true;
  }
  return false;
}

// The buffers the driver hands to waveOutWrite: natively the stand-in's
// record; on Windows its import of waveOutWrite, pointed at a function here
// that notes the time and whether a sample is above the voice's threshold
// (the driver's module only: winmm itself is untouched).
struct SeenWrite {
  long long us;  // SteadyMicros when the call was made
  long long returnedUs;
  bool audible;
};

#ifdef _WIN32
typedef MMRESULT(WINAPI* WaveOutWriteFunction)(HWAVEOUT, LPWAVEHDR, UINT);
WaveOutWriteFunction g_realWaveOutWrite = nullptr;
ULONG_PTR* g_watchedImport = nullptr;
// Written on the driver's player thread: a fixed array, never grown.
constexpr LONG kSeenWrites = 16384;
SeenWrite g_seenWrites[kSeenWrites];
volatile LONG g_seenCount = 0;

MMRESULT WINAPI SeenWaveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT size) {
  const long long us = SteadyMicros();
  bool audible = false;
  if (header && header->lpData) {
    const int16_t* samples = reinterpret_cast<const int16_t*>(header->lpData);
    for (DWORD i = 0; !audible && i < header->dwBufferLength / 2; ++i) audible = samples[i] > 1000 || samples[i] < -1000;
  }
  const MMRESULT result = g_realWaveOutWrite(device, header, size);
  const LONG at = InterlockedIncrement(&g_seenCount) - 1;
  if (at < kSeenWrites) g_seenWrites[at] = {us, SteadyMicros(), audible};
  return result;
}

bool PatchImport(ULONG_PTR* slot, ULONG_PTR value) {
  DWORD old = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return false;
  *slot = value;
  VirtualProtect(slot, sizeof *slot, old, &old);
  return true;
}

bool WatchDriverWrites(const void* inDriver) {
  HMODULE module = nullptr, winmm = GetModuleHandleA("winmm.dll");
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(inDriver), &module) ||
      !winmm)
    return false;
  const ULONG_PTR real = reinterpret_cast<ULONG_PTR>(GetProcAddress(winmm, "waveOutWrite"));
  BYTE* base = reinterpret_cast<BYTE*>(module);
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (real == 0 || dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
  const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return false;
  for (const IMAGE_IMPORT_DESCRIPTOR* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       d->Name != 0; ++d) {
    if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), "winmm.dll") != 0) continue;
    for (IMAGE_THUNK_DATA* t = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk); t->u1.Function != 0; ++t) {
      if (t->u1.Function != real) continue;
      g_realWaveOutWrite = reinterpret_cast<WaveOutWriteFunction>(real);
      ULONG_PTR* slot = reinterpret_cast<ULONG_PTR*>(&t->u1.Function);
      if (!PatchImport(slot, reinterpret_cast<ULONG_PTR>(&SeenWaveOutWrite))) return false;
      g_watchedImport = slot;
      return true;
    }
  }
  return false;
}

// Once the driver's player has ended.
void StopWatchingDriverWrites() {
  if (g_watchedImport) PatchImport(g_watchedImport, reinterpret_cast<ULONG_PTR>(g_realWaveOutWrite));
  g_watchedImport = nullptr;
}

std::vector<SeenWrite> DriverWrites() {
  const LONG seen = g_seenCount;
  const LONG n = std::min(seen, kSeenWrites);
  return std::vector<SeenWrite>(g_seenWrites, g_seenWrites + n);
}
void ClearDriverWrites() { InterlockedExchange(&g_seenCount, 0); }

// The recorder's clock (QueryPerformanceCounter, seconds) against
// SteadyMicros: the offset read between two readings of the other clock.
long long g_qpcToSteadyUs = 0;
void LearnClocks() {
  long long best = -1;
  for (int k = 0; k < 20; ++k) {
    const long long before = SteadyMicros();
    const double qpc = vxsound::Now();
    const long long after = SteadyMicros();
    if (best < 0 || after - before < best) {
      best = after - before;
      g_qpcToSteadyUs = (before + after) / 2 - static_cast<long long>(qpc * 1e6);
    }
  }
}
long long SteadyOf(double qpcSeconds) { return static_cast<long long>(qpcSeconds * 1e6) + g_qpcToSteadyUs; }
double QpcOf(long long steadyUs) { return (steadyUs - g_qpcToSteadyUs) / 1e6; }
#else
bool WatchDriverWrites(const void*) { return true; }
void StopWatchingDriverWrites() {}
std::vector<SeenWrite> DriverWrites() {
  std::vector<SeenWrite> out;
  for (const vxtest::WaveWrite& w : vxtest::WaveWrites()) out.push_back({w.timeUs, w.timeUs, w.audible});
  return out;
}
void ClearDriverWrites() { vxtest::ClearWaveRecords(); }
#endif

// Until the driver's device has played what it was given: natively its
// queue runs dry; on Windows `ms` pass.
void PlayedOut(int ms) {
#ifdef _WIN32
  PumpFor(ms);
#else
  (void)ms;
  for (int quiet = 0, k = 0; quiet < 5 && k < 500; ++k) {
    quiet = vxtest::QueuedWaveBuffers() == 0 ? quiet + 1 : 0;
    PumpFor(2);
  }
#endif
}

// The audio figures: the start on the driver's path beside the voice's own
// write, and the same voice on SAPI's default output; on Windows with a
// sound server, what reaches the server's monitor: the start beside a bare
// waveOutWrite, StopSpeaking to silence, bookmarks against their sound.
void AudioFigures(const RawTable& table, const SpeechControl& control, HWND window, const void* inDriver) {
  if (!control.useQuietStartVoice || !control.useQuietStartVoice()) {
    std::printf("note: no voice with a quiet start: no audio figures\n");
    return;
  }
  const int rounds = AudioRounds();
  // 110 ms of the synthetic voice after its 100 ms of silence.
  const char* const kStartText = "hello world";
  const bool watching = WatchDriverWrites(inDriver);
  if (!watching) std::printf("note: cannot watch the driver's waveOutWrite: no start figure at the write\n");
#ifdef _WIN32
  const bool sound = vxsound::Server::Available();
  vxsound::Recorder recorder;
  vxsound::Player player;
  std::string why;
  bool listening = false;
  if (!sound) {
    vxsound::Server::Available(&why);
    std::printf("note: %s: no figures at the monitor\n", why.c_str());
  } else if (!recorder.Start(&why)) {
    std::printf("note: the recorder did not start (%s): no figures at the monitor\n", why.c_str());
  } else if (player.Open(22050) != MMSYSERR_NOERROR) {
    std::printf("note: the bare player cannot open the device: no figures at the monitor\n");
  } else {
    listening = true;
  }
  LearnClocks();
  constexpr int kLoud = 500;  // the voices and the tone have amplitude 8000; the idle monitor gives zeros
#endif

  std::printf("audio: a voice whose texts start with 100 ms of silence (22050 Hz, synthetic), %d rounds\n", rounds);
  std::vector<double> writeMs, voiceMs, writeOverVoice, heardMs, deviceMs, heardOverFloors, smallMs, heardOverWrite;
  bool driverPath = false;
  if (StartSession(table, window, "Driver")) {
    PlayedOut(300);  // what Initialize spoke (the lookups' voice tags)
    for (int round = 0; round < rounds; ++round) {
      double device = -1, small10 = -1;
#ifdef _WIN32
      if (listening) {
        // The device floor: a bare write of 60 ms of tone to the idle device.
        PumpFor(150);
        double written = 0;
        player.Write(vxsound::Tone(22050, 60), &written);
        const std::optional<double> onset = recorder.WaitForSound(written - 0.05, kLoud, 2000);
        player.WaitDone(2000);
        if (onset) device = (*onset - written) * 1000;
        // Small buffers written bare, for comparison: 10 ms of silence before
        // the sound, then the sound in 10 ms buffers (Wine's own period).
        PumpFor(150);
        player.Write(vxsound::Silence(22050, 10));
        double toneAt = 0;
        for (int k = 0; k < 10; ++k) player.Write(vxsound::Tone(22050, 10), k == 0 ? &toneAt : nullptr);
        const std::optional<double> small = recorder.WaitForSound(toneAt - 0.05, kLoud, 2000);
        player.WaitDone(2000);
        if (small) small10 = (*small - toneAt) * 1000;
        if (small) smallMs.push_back(small10);
      }
#endif
      PumpFor(150);
      control.clearAudioRecords();
      ClearDriverWrites();
      const long long t0 = SteadyMicros();
      table.Speak(kStartText);
      control.waitIdle(5000);
      double heard = -1;
#ifdef _WIN32
      if (listening) {
        const std::optional<double> onset = recorder.WaitForSound(QpcOf(t0) - 0.05, kLoud, 3000);
        if (onset) heard = (SteadyOf(*onset) - t0) / 1000.0;
      }
#endif
      PlayedOut(400);
      TextAudio r;
      if (!RecordOf(control, t0, &r) || r.firstAudibleUs < 0) {
        std::printf("note: round %d: the voice wrote no audible sample\n", round);
        continue;
      }
      if (!r.toStream) {
        std::printf("note: the driver's device did not open (the voice spoke to SAPI's default output): "
                    "no figures of the driver's path\n");
        break;
      }
      driverPath = true;
      const double voice = (r.firstAudibleUs - t0) / 1000.0;
      double write = -1, firstWrite = -1, firstTook = 0;
      for (const SeenWrite& w : DriverWrites()) {
        if (w.us < t0) continue;
        if (firstWrite < 0) {
          firstWrite = (w.us - t0) / 1000.0;
          firstTook = (w.returnedUs - w.us) / 1000.0;
        }
        if (w.audible) {
          write = (w.us - t0) / 1000.0;
          break;
        }
      }
      std::printf("  round %d: Speak -> the voice writes its first audible sample %.2f ms", round, voice);
      if (write >= 0) {
        std::printf(", the driver hands it to waveOutWrite %.2f ms (its first write %.2f ms", write, firstWrite);
#ifdef _WIN32
        std::printf(", which took %.2f ms", firstTook);
#else
        (void)firstTook;
#endif
        std::printf(")");
        writeMs.push_back(write);
        voiceMs.push_back(voice);
        writeOverVoice.push_back(write - voice);
      }
      if (heard >= 0 && device >= 0) {
        std::printf(", heard at the monitor %.1f ms; bare waveOutWrite -> monitor %.1f ms (in 10 ms buffers %.1f ms)",
                    heard, device, small10);
        heardMs.push_back(heard);
        deviceMs.push_back(device);
        heardOverFloors.push_back(heard - device - voice);
        if (write >= 0) heardOverWrite.push_back(heard - write);
      }
      std::printf("\n");
    }
  }
  if (driverPath) {
    ReportSpread("start, Driver: Speak -> first audible sample handed to waveOutWrite", writeMs);
    ReportSpread("floor: Speak -> the voice writes that sample into the stream", voiceMs);
    ReportSpread("difference (the driver's own time to the device)", writeOverVoice);
    CheckMsCeiling("first audible waveOutWrite - the voice's write", writeOverVoice, 5.0);
    if (!heardMs.empty()) {
      ReportSpread("end to end, Driver: Speak -> sound at the monitor", heardMs);
      ReportSpread("device floor: bare waveOutWrite of a tone -> sound at the monitor", deviceMs);
      ReportSpread("beside it: bare 10 ms of silence, then 10 ms tone buffers: tone's write -> monitor", smallMs);
      ReportSpread("end to end - the driver's first audible waveOutWrite", heardOverWrite);
      ReportSpread("end to end - device floor - voice floor", heardOverFloors);
      CheckMsCeiling("Speak -> monitor - device floor - voice floor", heardOverFloors, 10.0);
    }
  }

#ifdef _WIN32
  if (driverPath && listening) {
    // StopSpeaking in the middle of a 3 s text, beside a bare waveOutReset
    // of a device playing a tone, both to silence at the monitor.
    const std::string longText(300, 'a');
    std::vector<double> stopMs, resetMs;
    for (int round = 0; round < rounds; ++round) {
      PumpFor(150);
      const long long t0 = SteadyMicros();
      table.Speak(longText.c_str());
      const std::optional<double> heard = recorder.WaitForSound(QpcOf(t0) - 0.05, kLoud, 3000);
      PumpFor(150 + 10 * round);
      const double called = vxsound::Now();
      table.StopSpeaking();
      const double returned = vxsound::Now();
      PumpFor(300);
      control.waitIdle(5000);
      const std::optional<double> end = recorder.SoundEnd(called - 0.02, kLoud, 0.1);
      // The floor.
      double floor = -1;
      for (int k = 0; k < 20; ++k) player.Write(vxsound::Tone(22050, 100));
      const std::optional<double> tone = recorder.WaitForSound(returned + 0.25, kLoud, 3000);
      Sleep(150 + 10 * round);
      const double resetCalled = vxsound::Now();
      player.Reset();
      Sleep(300);
      const std::optional<double> toneEnd = recorder.SoundEnd(resetCalled - 0.02, kLoud, 0.1);
      if (tone && toneEnd) floor = (*toneEnd - resetCalled) * 1000;
      if (!heard || !end) {
        std::printf("note: stop round %d: the text was not heard, or did not fall silent\n", round);
        continue;
      }
      const double stop = (*end - called) * 1000;
      std::printf("  round %d: StopSpeaking (%.2f ms) -> silence at the monitor %.1f ms; bare waveOutReset -> %.1f ms\n",
                  round, (returned - called) * 1000, stop, floor);
      stopMs.push_back(stop);
      if (floor > -1) resetMs.push_back(floor);
    }
    ReportSpread("stop, Driver: StopSpeaking -> silence at the monitor", stopMs);
    ReportSpread("beside it: a bare waveOutReset -> silence at the monitor", resetMs);
    CheckMsCeiling("StopSpeaking -> silence at the monitor", stopMs, 10.0);

    // Bookmarks after pauses: each one's sound is the onset after its pause.
    const int kMarks = 5;
    std::string text = "aaaa";
    for (int k = 1; k <= kMarks; ++k) {
      text += "<silence msec=\"80\"/>";
      text += table.Text(kMakeBookmarkTag, static_cast<uint32_t>(k));
      text += "aaaa";
    }
    std::vector<double> roundWorst, every;
    std::vector<MarkArrival> arrivals;
    for (int round = 0; round < rounds; ++round) {
      PumpFor(150);
      arrivals.clear();
      g_markArrivals = &arrivals;
      const long long t0 = SteadyMicros();
      table.Speak(text.c_str());
      PumpFor(3000, [&] { return arrivals.size() >= static_cast<size_t>(kMarks); });
      PumpFor(300);
      g_markArrivals = nullptr;
      control.waitIdle(5000);
      const std::vector<double> onsets = recorder.Onsets(QpcOf(t0) - 0.01, recorder.End(), kLoud, 0.03);
      if (onsets.size() != static_cast<size_t>(kMarks + 1) || arrivals.size() != static_cast<size_t>(kMarks)) {
        std::printf("note: bookmark round %d: %zu sounds and %zu bookmarks, not %d and %d\n", round, onsets.size(),
                    arrivals.size(), kMarks + 1, kMarks);
        continue;
      }
      double worst = 0;
      std::printf("  round %d: bookmark - its sound at the monitor:", round);
      for (int k = 0; k < kMarks; ++k) {
        const double late = (arrivals[k].us - SteadyOf(onsets[k + 1])) / 1000.0;
        std::printf(" %+.1f", late);
        if (arrivals[k].mark != k + 1) std::printf(" (mark %ld, not %d)", static_cast<long>(arrivals[k].mark), k + 1);
        every.push_back(late);
        worst = std::max(worst, std::fabs(late));
      }
      std::printf(" ms\n");
      roundWorst.push_back(worst);
    }
    // Beside it, the device's own notice: 10 ms buffers of the same pattern
    // written bare, each pause's last WOM_DONE against the next sound.
    std::vector<double> bareEvery;
    for (int round = 0; round < rounds; ++round) {
      PumpFor(150);
      std::vector<int> before;  // index of the buffer whose end a sound follows
      player.WaitDone(2000);
      const int base = player.Written();
      const size_t doneBase = player.Completions().size();
      double first = 0;
      for (int k = 0; k < 4; ++k) player.Write(vxsound::Tone(22050, 10), k == 0 ? &first : nullptr);
      for (int mark = 0; mark < kMarks; ++mark) {
        for (int k = 0; k < 8; ++k) player.Write(vxsound::Silence(22050, 10));
        before.push_back(player.Written() - 1 - base);
        for (int k = 0; k < 4; ++k) player.Write(vxsound::Tone(22050, 10));
      }
      player.WaitDone(3000);
      PumpFor(200);
      const std::vector<double> done = player.Completions();
      const std::vector<double> onsets = recorder.Onsets(first - 0.01, recorder.End(), kLoud, 0.03);
      if (onsets.size() != static_cast<size_t>(kMarks + 1) || done.size() < doneBase + before.back() + 1) continue;
      for (int k = 0; k < kMarks; ++k) bareEvery.push_back((done[doneBase + before[k]] - onsets[k + 1]) * 1000);
    }
    ReportSpread("bookmarks, Driver: message - its sample at the monitor, each", every, "bookmarks");
    ReportSpread("beside it: bare 10 ms buffers, WOM_DONE before a sound - the sound at the monitor", bareEvery,
                 "sounds");
    ReportSpread("bookmarks: the largest |message - sound| of a round", roundWorst);
    CheckMsCeiling("the largest |bookmark - its sound| of a round", roundWorst, 20.0);
  } else if (driverPath) {
    std::printf("note: no sound server: no end-to-end, stop or bookmark figures\n");
  }
#else
  std::printf("note: natively there is no monitor: the end-to-end, stop and bookmark figures are Wine's\n");
#endif

  // The same voice on SAPI's default output, for comparison.
  std::vector<double> sapiMs;
  if (StartSession(table, window, "SAPI")) {
    PlayedOut(300);
    for (int round = 0; round < rounds; ++round) {
      PumpFor(100);
      control.clearAudioRecords();
      const long long t0 = SteadyMicros();
      table.Speak(kStartText);
      control.waitIdle(5000);
      TextAudio r;
      if (RecordOf(control, t0, &r) && !r.toStream && r.firstAudibleUs >= 0) {
        sapiMs.push_back((r.firstAudibleUs - t0) / 1000.0);
        std::printf("  round %d: SAPI: Speak -> first audible sample at the default output %.1f ms\n", round,
                    sapiMs.back());
      }
    }
  }
  ReportSpread("start, SAPI: Speak -> first audible sample at the default output (modelled)", sapiMs);
  table.Shutdown();
  StopWatchingDriverWrites();
#ifdef _WIN32
  if (listening) player.Close();
  recorder.Stop();
#endif
  // Later sessions (none now) would be SAPI's again.
  const std::string settings = WriteAudioSettings("SAPI");
  if (!settings.empty()) {
    table.LoadSettings(settings.c_str());
    std::remove(settings.c_str());
  }
}

void Usage() {
  std::printf(
      "usage: vorlix-bench [--module PATH] [--server PATH] [--short] [--min-ms=N] [--runs=N] [--rounds=N]\n"
      "                    [--only=PART,...]\n"
      "  --module PATH   the driver module (default: the one built beside this program)\n"
      "  --server PATH   Windows: the test SAPI server DLL, for the relay paths\n"
      "  --short         a quick run (figures less steady, ceilings not enforced)\n"
      "  --min-ms=N      a batch lasts at least N ms (200)\n"
      "  --runs=N        batches per figure, their median reported (9)\n"
      "  --rounds=N      each comparison made N times, with the spread of its ratio (1; the audio\n"
      "                  figures: 9, --short 3)\n"
      "  --only=PARTS    some of: tags, getters, mailbox, scan, relay, replay, audio; mailbox-parts\n"
      "                  (each step of the mailbox beside the bare exchange) runs only when named\n"
      "Exit status 1 when a full run exceeds a ceiling.\n");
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
      g_settings.shortRun = true;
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
    } else if (arg.rfind("--rounds=", 0) == 0) {
      g_settings.rounds = std::max(1, std::atoi(value("--rounds=").c_str()));
    } else if (arg.rfind("--only=", 0) == 0) {
      const std::string list = value("--only=");
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) g_settings.only.insert(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "vorlix-bench: unknown argument %s\n", arg.c_str());
      Usage();
      return 2;
    }
  }
  for (const std::string& part : g_settings.only) {
    static const std::set<std::string> kParts = {"tags",   "getters", "mailbox",       "scan",
                                                 "relay",  "replay",  "mailbox-parts", "audio"};
    if (kParts.count(part) == 0) {
      std::fprintf(stderr, "vorlix-bench: no part named %s\n", part.c_str());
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
  std::printf("vorlix-bench (%s): median of %d batches of at least %.0f ms each", build, g_settings.runs,
              g_settings.minSeconds * 1000);
  if (g_settings.rounds > 1) std::printf(", %d rounds", g_settings.rounds);
  std::printf("\n");

  const SpeechControl control = MakeControl(server);
  vxhost::DriverModule module;
  std::string error;
  if (!module.Load(modulePath, &error)) {
    std::fprintf(stderr, "vorlix-bench: %s\n", error.c_str());
    return 1;
  }
  const RawTable table = module.Table();
  table.ResetRanges();

  if (Wanted("tags")) {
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
  }
  if (Wanted("getters")) {
    Report("GetDefaultPitch", NsPerCall(Timed([&](long) { g_sink += table.Word(kGetDefaultPitch); })));
    Report("GetDefaultVoiceName",
           NsPerCall(Timed([&](long) { g_sink += reinterpret_cast<uintptr_t>(table.Text(kGetDefaultVoiceName)); })));
  }

  if (Wanted("scan")) {
    // A 64 MB text with 100,000 bookmarks (the short run: the same density
    // in 256 KB, which the sanitizer builds convert in seconds). The
    // driver's own code, linked here from its library, in the same steps as
    // its Speak; no voice is involved.
    const size_t bytes = g_settings.shortRun ? (size_t(256) << 10) : (size_t(64) << 20);
    const size_t marks = g_settings.shortRun ? 390 : 100000;
    const std::string text = LargeText(table, bytes, marks);
    vorlix::BookmarkTracker tracker;
    size_t found = 0;
    const Batch preparation = SpeakPreparation(text, &tracker, &found);
    if (preparation(1) < 0 || found != marks) {
      std::printf("note: the scan found %zu of the %zu marks (or memory ran out): no scan figure\n", found, marks);
    } else {
      char name[80];
      if (bytes >= (size_t(1) << 20))
        std::snprintf(name, sizeof name, "Speak's own work, %zu MB, %zu marks", bytes >> 20, marks);
      else
        std::snprintf(name, sizeof name, "Speak's own work, %zu KB, %zu marks", bytes >> 10, marks);
      const double perByte = 1.0 / static_cast<double>(text.size());
      const double ratio = Compare(name, preparation, "MultiByteToWideChar of the text", ConversionOnly(text),
                                   perByte, "ns/byte", 2);
      std::vector<vx_wchar> wide(text.size() + 1);
      const int converted = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, reinterpret_cast<LPWSTR>(wide.data()),
                                                static_cast<int>(wide.size()));
      wide.resize(converted > 0 ? static_cast<size_t>(converted - 1) : 0);
      const double scanRatio = Compare("of which the scan and the tracking", ScanOnly(wide, &tracker),
                                       "MultiByteToWideChar of the text", ConversionOnly(text), perByte, "ns/byte", 2);
      // The scan reads each unit once, as the conversion reads each byte,
      // and keeps one number per mark: measured at 0.10 to 0.14 of the
      // conversion natively (whose stand-in conversion is slow) and 0.27 to
      // 0.34 on Wine. Half a conversion leaves room for a loaded machine,
      // while a scan that read the text again per tag, or grew its list one
      // mark at a time, costs many conversions.
      CheckCeiling("the scan and the tracking / conversion", scanRatio, 0.5);
      CheckCeiling("Speak's own work / conversion", ratio, 1.5);
    }
  }

  const bool speech = Wanted("mailbox") || Wanted("relay") || Wanted("replay") || Wanted("audio") ||
                      g_settings.only.count("mailbox-parts") != 0;
  HWND window = speech ? MakeWindow() : nullptr;
  if (speech && !window) {
    std::fprintf(stderr, "vorlix-bench: cannot create a window\n");
    return 1;
  }
  const int32_t initialized = speech ? table.Initialize(nullptr, window, kMessage) : -1;
  if (speech && initialized != 0) {
    std::printf("note: Initialize returned %d: no mailbox or relay figures\n", initialized);
  } else if (speech) {
    if (Wanted("mailbox")) {
      // Both pairs of threads live through both measures, so that each side
      // sees the other's threads idle in their waits.
      EventExchange exchange;
      if (!exchange.Running()) {
        std::fprintf(stderr, "vorlix-bench: cannot start a thread\n");
        return 1;
      }
      const double ratio = Compare("mailbox exchange (Speak of an empty text)",
                                   Timed([&](long) { g_sink += static_cast<uintptr_t>(table.Speak("")); }),
                                   "two-event exchange, far side MsgWait", exchange.Floor());
      // The mailbox adds a lock, a copy of the text and a clock reading to
      // the two signals, which cost tens of microseconds on the stand-in and
      // on Wine.
      CheckCeiling("mailbox / event exchange", ratio, 1.10);
    }
    // Only when named: the mailbox's steps one by one beside the bare exchange.
    if (g_settings.only.count("mailbox-parts")) MailboxParts();
    if (control.available && Wanted("relay")) {
      RelayFigure(table, control, window, &EveryBookmarkQueued, "relay: Notify, per bookmark posted",
                  "the relay did not post one message per queued bookmark");
    } else if (Wanted("relay")) {
      std::printf("note: no speech controls (Windows: give --server): no relay figure\n");
    }
    if (control.available && Wanted("replay")) {
      // A new session whose voice raises no bookmark event: the end of each
      // text's stream is the one event that posts all its marks.
      table.Shutdown();
      const int32_t again =
          control.useVoiceWithoutBookmarks() ? table.Initialize(nullptr, window, kMessage) : -1;
      if (again != 0) {
        std::printf("note: no session with a voice that raises no bookmark (%d): no replay figure\n", again);
      } else {
        RelayFigure(table, control, window, &OnlyStreamEventsQueued, "replay: end of stream, per bookmark posted",
                    "the end of stream did not post every bookmark of its text");
      }
    } else if (Wanted("replay")) {
      std::printf("note: no speech controls (Windows: give --server): no replay figure\n");
    }
    table.Shutdown();
    // Last: it changes the machine's voices and the session's audio path.
    if (control.available && Wanted("audio")) {
      AudioFigures(table, control, window, reinterpret_cast<const void*>(module.GetTTSInterface()));
    } else if (Wanted("audio")) {
      std::printf("note: no speech controls (Windows: give --server): no audio figures\n");
    }
  }
  if (window) DestroyWindow(window);
  Drain();
  if (g_ceilingExceeded) std::printf("vorlix-bench: a ceiling was exceeded\n");
  return g_ceilingExceeded ? 1 : 0;
}
