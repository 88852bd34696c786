// A stream object of the test's, as a voice's output (ISpVoice::SetOutput),
// for the native platform tests and the Wine tests alike: it reports a
// format, counts the references the voice holds, keeps what the voice writes
// with the moment and the thread of each Write, and can hold writes at a
// gate, take only part of each, or fail one. With the synthetic voice's
// samples to compare what was written against, and the draining of a
// voice's events.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform.h"
#include "sapi_com/write_only_stream.h"

namespace streamtest {

typedef std::chrono::steady_clock Clock;

inline long long NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

inline WAVEFORMATEX Pcm(unsigned rate, unsigned channels) {
  WAVEFORMATEX w{};
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = static_cast<WORD>(channels);
  w.nSamplesPerSec = rate;
  w.wBitsPerSample = 16;
  w.nBlockAlign = static_cast<WORD>(2 * channels);
  w.nAvgBytesPerSec = rate * w.nBlockAlign;
  return w;
}

class RecordingStream : public vxsapicom::WriteOnlyStream<ISpStreamFormat> {
 public:
  struct Call {
    size_t size = 0;       // bytes offered
    long long atUs = 0;    // when the Write began
    int queuedEvents = 0;  // what `queuedEvents` said when it began (0 without it)
    std::thread::id thread;
  };

  // `patience`: how long WaitBlocked and WaitReturned wait, in real time.
  // `queuedEvents`, if given, is asked at each Write for the events the
  // voices held then.
  RecordingStream(WAVEFORMATEX format, std::chrono::milliseconds patience, std::function<int()> queuedEvents = nullptr)
      : format_(format), patience_(patience), queuedEvents_(std::move(queuedEvents)) {}
  ~RecordingStream() { Open(); }
  RecordingStream(const RecordingStream&) = delete;
  RecordingStream& operator=(const RecordingStream&) = delete;

  // ---- IUnknown, counted so that a test sees the references the voice holds.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_ISequentialStream && iid != IID_IStream && iid != IID_ISpStreamFormat) {
      return E_NOINTERFACE;
    }
    *object = static_cast<ISpStreamFormat*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }

  // ---- ISpStreamFormat
  HRESULT STDMETHODCALLTYPE GetFormat(GUID* id, WAVEFORMATEX** format) override {
    ++formatCalls;
    if (FAILED(formatResult)) return formatResult;
    *id = formatId;
    auto* copy = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
    *copy = format_;
    *format = copy;
    return S_OK;
  }

  // ---- IStream: only Write is used by a voice; the rest answer E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE Write(const void* data, ULONG size, ULONG* written) override {
    if (written) *written = 0;
    size_t index;
    {
      std::unique_lock<std::mutex> guard(lock_);
      Call c;
      c.size = size;
      c.atUs = NowUs();
      if (queuedEvents_) c.queuedEvents = queuedEvents_();
      c.thread = std::this_thread::get_id();
      index = calls_.size();
      calls_.push_back(c);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(guard, [&] { return !gated_ || permits_ > 0; });
      if (gated_) --permits_;
      --waiting_;
      changed_.notify_all();
    }
    if (static_cast<int>(index) + 1 == failCall) return failResult;
    if (static_cast<int>(index) + 1 == emptyCall) return S_OK;  // took nothing, said it succeeded
    const size_t take = takeAtMost > 0 && static_cast<size_t>(takeAtMost) < size ? takeAtMost : size;
    {
      std::lock_guard<std::mutex> guard(lock_);
      const unsigned char* bytes = static_cast<const unsigned char*>(data);
      bytes_.insert(bytes_.end(), bytes, bytes + take);
      ++returned_;
      changed_.notify_all();
    }
    if (written) *written = static_cast<ULONG>(take);
    return S_OK;
  }

  // ---- The gate: while closed, each Write waits for a permit.
  void Close() {
    std::lock_guard<std::mutex> guard(lock_);
    gated_ = true;
  }
  void Permit(int count) {
    std::lock_guard<std::mutex> guard(lock_);
    permits_ += count;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    gated_ = false;
    changed_.notify_all();
  }
  // Until `count` Writes have begun and one waits at the gate, or until
  // `count` Writes have returned; false when patience ran out first.
  bool WaitBlocked(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, patience_, [&] { return calls_.size() >= count && waiting_ > 0; });
  }
  bool WaitReturned(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, patience_, [&] { return returned_ >= count; });
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  std::vector<size_t> Sizes() {
    std::vector<size_t> sizes;
    for (const Call& c : Calls()) sizes.push_back(c.size);
    return sizes;
  }
  std::vector<unsigned char> Bytes() {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_;
  }
  std::vector<int16_t> Samples() {
    std::vector<unsigned char> b = Bytes();
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return s;
  }
  size_t ByteCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_.size();
  }

  std::atomic<long> refs{0};  // references others hold
  std::atomic<int> formatCalls{0};
  GUID formatId = SPDFID_WaveFormatEx;
  HRESULT formatResult = S_OK;
  int failCall = 0;  // this Write (1: the first) fails
  HRESULT failResult = E_FAIL;
  int emptyCall = 0;   // this Write takes nothing and answers S_OK
  int takeAtMost = 0;  // above 0: each Write takes at most this many bytes

 private:
  const WAVEFORMATEX format_;
  const std::chrono::milliseconds patience_;
  const std::function<int()> queuedEvents_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::vector<unsigned char> bytes_;
  size_t returned_ = 0;
  int waiting_ = 0;
  bool gated_ = false;
  int permits_ = 0;
};

// The synthetic voice's samples for `units` UTF-16 units, as documented:
// rate / 100 frames each of 8000 * cos(2 pi 400 t), every channel alike.
inline std::vector<int16_t> Tone(size_t units, unsigned rate, unsigned channels) {
  std::vector<int16_t> out;
  for (size_t u = 0; u < units; ++u) {
    for (unsigned i = 0; i < rate / 100; ++i) {
      const int16_t s = static_cast<int16_t>(std::lround(8000 * std::cos(2 * 3.14159265358979323846 * 400 * i / rate)));
      for (unsigned c = 0; c < channels; ++c) out.push_back(s);
    }
  }
  return out;
}

inline std::vector<int16_t> Zeros(size_t frames, unsigned channels) {
  return std::vector<int16_t>(frames * channels, 0);
}

inline std::vector<int16_t> Join(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The voice's queued events, each as `describe` tells it, until none is left.
template <class Describe>
std::vector<std::string> DrainEvents(ISpVoice* voice, Describe describe) {
  std::vector<std::string> out;
  SPEVENT e{};
  while (voice->GetEvents(1, &e, nullptr) == S_OK) {
    out.push_back(describe(e));
    e = SPEVENT{};
  }
  return out;
}

}  // namespace streamtest
