// Speech audio of the simulated voices, when a stand-in renders it: a speech
// engine that turns a plain-text run into samples, and the one place every
// voice appends them to (a WAV file, or a sound server's stream the stand-in
// opens). Standard C++ only; the engine and any sound server come from the
// stand-in that has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vxsapi {

// The markup state a run is spoken with.
struct RunSound {
  std::string engineVoice;  // the engine's name for the voice; "" for its default
  long rate = 0;            // -10..10
  long pitch = 0;           // -10..10
  long volume = 100;        // 0..100
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual unsigned SampleRate() const = 0;
  // Appends the mono 16-bit samples of `utf8` spoken with `sound`; false
  // when nothing could be synthesised.
  virtual bool Synthesize(const std::string& utf8, const RunSound& sound, std::vector<int16_t>* samples) = 0;
};

// Where rendered samples go. Voices call Append from their own threads, as
// the audio plays (in real time in the Immediate pace), so a sink may block
// for as long as a sound device would. Free-threaded.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  // Mono 16-bit samples at the engine's rate; false when they were not taken.
  virtual bool Append(const int16_t* samples, size_t count) = 0;
};

// A mono 16-bit PCM WAV file that grows as samples are appended. The sizes in
// its header are rewritten after every append, so the file is valid whenever
// someone reads it.
class WavFile : public SampleSink {
 public:
  WavFile() = default;
  ~WavFile() override;
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  // Creates (or empties) the file with a header for no samples.
  bool Create(const std::string& path, unsigned sampleRate);
  bool Append(const int16_t* samples, size_t count) override;
  uint64_t Samples() const;

 private:
  bool WriteHeaderLocked();

  mutable std::mutex lock_;
  std::FILE* file_ = nullptr;
  unsigned rate_ = 0;
  uint64_t samples_ = 0;
};

// What a voice plays its runs through: the engine, and the sink its samples
// go to (a WavFile, or a stream to a sound server).
struct AudioOutput {
  std::shared_ptr<SpeechEngine> engine;
  std::shared_ptr<SampleSink> file;

  unsigned SampleRate() const { return engine->SampleRate(); }
  // Samples in `ms` milliseconds at the engine's rate.
  uint64_t SamplesFor(uint64_t ms) const { return ms * SampleRate() / 1000; }
};

// SAPI's markup state in the engine's terms: words per minute (175 at rate 0,
// three times faster at 10 and slower at -10, within 80..450), pitch 0..100
// (50 at 0), amplitude 0..100 (the engine's normal loudness at 100).
int EngineWordsPerMinute(long rate);
int EnginePitch(long pitch);
int EngineAmplitude(long volume);

}  // namespace vxsapi
