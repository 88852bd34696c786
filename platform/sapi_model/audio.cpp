#include "audio.h"

#include <algorithm>
#include <cmath>

namespace vxsapi {

namespace {

void PutLe(unsigned char* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

// Sizes beyond what the 32-bit fields hold stay at their maximum.
uint32_t Field(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFFu)); }

}  // namespace

WavFile::~WavFile() {
  if (file_) std::fclose(file_);
}

bool WavFile::Create(const std::string& path, unsigned sampleRate) {
  std::lock_guard<std::mutex> guard(lock_);
  if (file_) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "w+b");
  rate_ = sampleRate;
  samples_ = 0;
  return file_ && WriteHeaderLocked();
}

bool WavFile::Append(const int16_t* samples, size_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!file_) return false;
  std::vector<unsigned char> bytes(count * 2);
  for (size_t i = 0; i < count; ++i) PutLe(&bytes[2 * i], static_cast<uint16_t>(samples[i]), 2);
  if (std::fseek(file_, 0, SEEK_END) != 0 || std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    return false;
  }
  samples_ += count;
  return WriteHeaderLocked();
}

uint64_t WavFile::Samples() const {
  std::lock_guard<std::mutex> guard(lock_);
  return samples_;
}

bool WavFile::WriteHeaderLocked() {
  const uint64_t data = samples_ * 2;
  unsigned char h[44] = {};
  std::copy_n("RIFF", 4, h);
  PutLe(h + 4, Field(36 + data), 4);
  std::copy_n("WAVEfmt ", 8, h + 8);
  PutLe(h + 16, 16, 4);  // format chunk size
  PutLe(h + 20, 1, 2);   // PCM
  PutLe(h + 22, 1, 2);   // mono
  PutLe(h + 24, rate_, 4);
  PutLe(h + 28, rate_ * 2, 4);  // bytes per second
  PutLe(h + 32, 2, 2);          // bytes per frame
  PutLe(h + 34, 16, 2);         // bits per sample
  std::copy_n("data", 4, h + 36);
  PutLe(h + 40, Field(data), 4);
  return std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(h, 1, sizeof h, file_) == sizeof h &&
         std::fflush(file_) == 0;
}

int EngineWordsPerMinute(long rate) {
  const double wpm = 175.0 * std::pow(3.0, std::min(10L, std::max(-10L, rate)) / 10.0);
  return static_cast<int>(std::min(450.0, std::max(80.0, std::round(wpm))));
}

int EnginePitch(long pitch) { return static_cast<int>(50 + 5 * std::min(10L, std::max(-10L, pitch))); }

int EngineAmplitude(long volume) { return static_cast<int>(std::min(100L, std::max(0L, volume))); }

}  // namespace vxsapi
