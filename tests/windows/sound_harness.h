// Real sound under Wine for the Windows-build tests and the benchmark: the
// test's own PulseAudio server (started by sound-server.sh around the
// process, a null sink whose monitor is the default recording source), a
// recorder of that monitor on the clock of this process, a bare player, and
// actions on the server (take it away, hang it) run on the host.
//
// One clock for everything: QueryPerformanceCounter, in seconds (Now()).
// The recorder runs on the host (monitor-recorder.py: parec, each piece's
// arrival noted on CLOCK_MONOTONIC_RAW, which Wine's QueryPerformanceCounter
// counts; Start checks that). Sample i of a recording was due to play on the
// null sink at TimeOf(i): the sink hands its monitor a block when the
// block's first sample is due, so the earliest arrival against the samples
// before it fixes the mapping. It is late by the recorder's shortest delay,
// a constant of the machine (under 1 ms here: the shortest write-to-monitor
// time measured, which holds it, was 0.8 ms); differences
// between two times of one recording, and between sounds measured alike,
// carry none of it.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vxsound {

// The QueryPerformanceCounter clock, in seconds.
double Now();

// 16-bit PCM.
WAVEFORMATEX Pcm16(DWORD rate, WORD channels = 1);
// A sine tone, mono 16-bit, and silence.
std::vector<int16_t> Tone(int rate, int ms, double hz = 440, int amplitude = 8000);
std::vector<int16_t> Silence(int rate, int ms);

// The sound server this process was started with (sound-server.sh run).
class Server {
 public:
  // True when there is one; otherwise false with the reason in `why`.
  static bool Available(std::string* why = nullptr);
  // Its folder (a path of the host, not a Windows path).
  static std::string Folder();
  // Runs `action` of sound-server.sh control on the server and waits for it
  // to finish (at most timeoutMs): kill, unload-sink, freeze, thaw,
  // sink-inputs. `output` gets what the action wrote (sink-inputs: the
  // server's streams, one a line). False with the reason in `error`.
  static bool Control(const char* action, std::string* output = nullptr, std::string* error = nullptr,
                      int timeoutMs = 10000);
  static bool Control(const char* action, const std::vector<std::string>& arguments, std::string* output = nullptr,
                      std::string* error = nullptr, int timeoutMs = 10000);
  // The streams playing on the server right now (an open wave handle of
  // Wine's winmm is one), or -1 with the reason in `error`.
  static int SinkInputs(std::string* error = nullptr);
};

// Records a source of the server (by default its default one: the null
// sink's monitor) from Start to Stop, mono 16-bit. Queries may be made while
// it records; they see what has arrived so far.
class Recorder {
 public:
  struct Options {
    int rate = 44100;
    std::string source;  // a PulseAudio source's name; empty: the default source
  };
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Opens the device and starts capturing; returns once the first buffer
  // has arrived (so what plays after it is recorded).
  bool Start(std::string* error = nullptr) { return Start(Options(), error); }
  bool Start(const Options& options, std::string* error = nullptr);
  // Ends the capture and closes the device; the recording stays.
  void Stop();
  bool Recording() const;

  int Rate() const { return rate_; }
  size_t Count() const;
  std::vector<int16_t> Samples() const;
  // When sample i was at the monitor, and the first sample at or after a time.
  double TimeOf(size_t i) const;
  size_t SampleAt(double time) const;
  // Seconds: the time of the first sample and the end of the last.
  double Begin() const;
  double End() const;

  // The first sample at or after `after` whose magnitude reaches
  // `threshold`: its time.
  std::optional<double> FirstSound(double after, int threshold = 500) const;
  // Where sound stops: from `after`, the end of the last loud sample before
  // the first stretch of at least `quietSeconds` without one (`after`
  // itself when it starts quiet). None when the recording ends before such
  // a stretch has passed.
  std::optional<double> SoundEnd(double after, int threshold = 500, double quietSeconds = 0.1) const;
  // The start of each burst between `from` and `to`: a loud sample after at
  // least `gapSeconds` without one (the first loud sample after `from` counts).
  std::vector<double> Onsets(double from, double to, int threshold = 500, double gapSeconds = 0.02) const;
  // The largest magnitude between two times.
  int Peak(double from, double to) const;
  // Seconds of loud samples (at least `threshold`) between two times.
  double LoudSeconds(double from, double to, int threshold = 500) const;
  // Waits, while recording, until a loud sample at or after `after` has
  // arrived; its time, or none after timeoutMs.
  std::optional<double> WaitForSound(double after, int threshold, int timeoutMs) const;

  // How steady the mapping is: the spread (seconds) of buffer arrivals
  // above the earliest, as the median and the largest, past the start.
  double ArrivalSpreadMedian() const;
  double ArrivalSpreadMax() const;
  // Recorded samples against the time the capture ran: 1 when nothing was
  // lost or made up.
  double RateRatio() const;

 private:
  struct Impl;
  Impl* impl_;
  int rate_ = 0;
};

// A bare wave-out device: buffers written as they are, the times of their
// completions taken in its callback.
class Player {
 public:
  Player();
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  MMRESULT Open(int rate, UINT device = WAVE_MAPPER);
  // Queues the samples as one buffer; `writtenAt` is the time just before
  // waveOutWrite.
  MMRESULT Write(const std::vector<int16_t>& samples, double* writtenAt = nullptr);
  // waveOutReset; `returnedAt` is the time it returned.
  MMRESULT Reset(double* returnedAt = nullptr);
  // Resets, unprepares and closes; the close's result.
  MMRESULT Close();
  HWAVEOUT Handle() const { return handle_; }
  int Rate() const { return rate_; }

  // Buffers written, and their WOM_DONE times so far, in order.
  int Written() const;
  std::vector<double> Completions() const;
  // Buffers written and not yet done.
  int Pending() const;
  // Waits until every buffer written is done; false after timeoutMs.
  bool WaitDone(int timeoutMs) const;

 private:
  static void CALLBACK Callback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR);
  struct Buffer;
  HWAVEOUT handle_ = nullptr;
  int rate_ = 0;
  std::vector<Buffer*> buffers_;
  // Written by the callback: a fixed array, so that it never allocates.
  static constexpr int kMaxCompletions = 4096;
  double* completions_ = nullptr;
  volatile LONG completed_ = 0;
};

}  // namespace vxsound
