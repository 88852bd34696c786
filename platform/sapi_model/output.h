// Where a simulated voice's audio goes when its output is set to an object
// of the caller's (ISpVoice::SetOutput with a stream): the format it renders
// in, the stream as the voice writes into it, the synthetic voice that gives
// deterministic audio, and the per-text record of when audible sound was
// written. Standard C++ only: each COM layer adapts the IStream it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vxsapi {

// 16-bit little-endian PCM, interleaved when stereo.
struct PcmFormat {
  unsigned rate = 22050;
  unsigned channels = 1;

  unsigned BlockAlign() const { return 2 * channels; }
  // Frames in `ms` milliseconds, rounded down.
  uint64_t FramesFor(uint64_t ms) const { return ms * rate / 1000; }
};

// A WAVEFORMATEX's fields, as a stream's GetFormat reports them.
struct WaveFormat {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
};

constexpr uint16_t kWaveFormatPcm = 1;

// Whether the voice renders into a stream of this format: plain PCM
// (WAVE_FORMAT_PCM), 16 bits, 1 or 2 channels, 8000 to 48000 frames per
// second, its block size and byte rate consistent with that. SAPI converts
// into any format it has a converter for; the model refuses the rest
// (SetOutput answers E_INVALIDARG) rather than convert badly.
bool ToPcmFormat(const WaveFormat& wave, PcmFormat* pcm);
WaveFormat ToWaveFormat(const PcmFormat& pcm);

// The caller's stream object. The voice calls Write from its own thread
// only, outside every lock of its own, and may hold the object (and its
// reference) until the text it is writing is over.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Takes up to `size` bytes and says in `written` how many it took; it may
  // block for as long as it wants. False: the write failed (IStream::Write
  // answered an error).
  virtual bool Write(const void* data, size_t size, size_t* written) = 0;
};

// The synthetic voice: every UTF-16 unit of a spoken run (white space
// included), whatever the markup's rate, pitch and volume, is 10 ms
// (rate / 100 frames) of a 400 Hz cosine of amplitude 8000 starting at its
// peak, the same in every channel; its first sample is audible for any
// threshold below 8000. Appends to `samples`.
constexpr unsigned kSyntheticToneHz = 400;
constexpr int kSyntheticAmplitude = 8000;
constexpr unsigned kSyntheticMsPerUnit = 10;
uint64_t SyntheticFrames(size_t units, const PcmFormat& format);
void AppendSyntheticSpeech(size_t units, const PcmFormat& format, std::vector<int16_t>* samples);

// Mono samples at `fromRate` in `format` (linear interpolation, each channel
// the same).
std::vector<int16_t> ConvertMono(const std::vector<int16_t>& mono, unsigned fromRate, const PcmFormat& format);

// When a text's audio first became audible: per text, kept by the world.
struct AudioRecord {
  uint64_t serial = 0;       // unique per text, in the order texts were taken up
  uint32_t stream = 0;       // the text's stream number
  bool toStream = false;     // into a stream object (else the default output)
  // Steady-clock times (std::chrono::steady_clock, microseconds since its
  // epoch): when Speak queued the text, when the voice took it up (its start
  // event), and when its first sample above the threshold was handed to the
  // stream (the Write that carried it began) or, on the default output,
  // started to sound on the modelled device; -1: no such sample (yet).
  int64_t speakUs = 0;
  int64_t startUs = 0;
  int64_t firstAudibleUs = -1;
  // Byte offsets: into the stream object, counted over every text written
  // into it since the SetOutput that gave it; on the default output into the
  // text's own audio in the format the device plays (the voice's own, or
  // espeak-ng's when speech is rendered into a file or server).
  uint64_t startOffset = 0;
  uint64_t firstAudibleOffset = 0;
  uint64_t endOffset = 0;  // after the last byte so far
  bool ended = false;        // the text is over
  bool writeFailed = false;  // a Write failed and ended the text's audio
};

// The first sample (of any channel) whose magnitude is above `threshold`;
// returns its frame, or -1.
int64_t FirstAudibleFrame(const int16_t* samples, size_t frames, unsigned channels, int threshold);

}  // namespace vxsapi
