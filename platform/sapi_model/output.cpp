#include "output.h"

#include <cmath>
#include <cstdlib>

#include "machine.h"

namespace vxsapi {

bool ToPcmFormat(const WaveFormat& wave, PcmFormat* pcm) {
  if (wave.formatTag != kWaveFormatPcm || wave.bitsPerSample != 16) return false;
  if (wave.channels != 1 && wave.channels != 2) return false;
  if (wave.samplesPerSec < kLowestSampleRate || wave.samplesPerSec > kHighestSampleRate) return false;
  if (wave.blockAlign != 2 * wave.channels || wave.avgBytesPerSec != wave.samplesPerSec * wave.blockAlign) {
    return false;
  }
  pcm->rate = wave.samplesPerSec;
  pcm->channels = wave.channels;
  return true;
}

WaveFormat ToWaveFormat(const PcmFormat& pcm) {
  WaveFormat w;
  w.formatTag = kWaveFormatPcm;
  w.channels = static_cast<uint16_t>(pcm.channels);
  w.samplesPerSec = pcm.rate;
  w.blockAlign = static_cast<uint16_t>(pcm.BlockAlign());
  w.avgBytesPerSec = pcm.rate * pcm.BlockAlign();
  w.bitsPerSample = 16;
  return w;
}

uint64_t SyntheticFrames(size_t units, const PcmFormat& format) {
  return static_cast<uint64_t>(units) * (format.rate * kSyntheticMsPerUnit / 1000);
}

void AppendSyntheticSpeech(size_t units, const PcmFormat& format, std::vector<int16_t>* samples) {
  const size_t perUnit = static_cast<size_t>(format.rate * kSyntheticMsPerUnit / 1000);
  std::vector<int16_t> slice;
  slice.reserve(perUnit * format.channels);
  const double step = 2.0 * 3.14159265358979323846 * kSyntheticToneHz / format.rate;
  for (size_t i = 0; i < perUnit; ++i) {
    const int16_t s = static_cast<int16_t>(std::lround(kSyntheticAmplitude * std::cos(step * static_cast<double>(i))));
    for (unsigned c = 0; c < format.channels; ++c) slice.push_back(s);
  }
  samples->reserve(samples->size() + units * slice.size());
  for (size_t u = 0; u < units; ++u) samples->insert(samples->end(), slice.begin(), slice.end());
}

std::vector<int16_t> ConvertMono(const std::vector<int16_t>& mono, unsigned fromRate, const PcmFormat& format) {
  std::vector<int16_t> out;
  if (mono.empty() || fromRate == 0) return out;
  const uint64_t frames = static_cast<uint64_t>(mono.size()) * format.rate / fromRate;
  out.reserve(static_cast<size_t>(frames) * format.channels);
  for (uint64_t f = 0; f < frames; ++f) {
    // Position in the source, in its frames, as a whole part and a fraction.
    const uint64_t scaled = f * fromRate;
    const size_t at = static_cast<size_t>(scaled / format.rate);
    const double fraction = static_cast<double>(scaled % format.rate) / format.rate;
    const double a = mono[at];
    const double b = at + 1 < mono.size() ? mono[at + 1] : a;
    const int16_t s = static_cast<int16_t>(std::lround(a + (b - a) * fraction));
    for (unsigned c = 0; c < format.channels; ++c) out.push_back(s);
  }
  return out;
}

int64_t FirstAudibleFrame(const int16_t* samples, size_t frames, unsigned channels, int threshold) {
  for (size_t f = 0; f < frames; ++f) {
    for (unsigned c = 0; c < channels; ++c) {
      if (std::abs(static_cast<int>(samples[f * channels + c])) > threshold) return static_cast<int64_t>(f);
    }
  }
  return -1;
}

}  // namespace vxsapi
