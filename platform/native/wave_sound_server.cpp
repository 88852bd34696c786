// The wave output heard on a PulseAudio server (vxtest::SetWavePlayback): one
// playback stream per open wave handle, fed by a thread of its own, so that a
// server that takes its time never holds up the simulated device.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "wave_internal.h"

#if VORLIX_HAVE_PULSE
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#endif

namespace vxstandin {

#if VORLIX_HAVE_PULSE

namespace {

// The address of the server that answers at `server` (null: the default
// one), connecting without autospawn: a server libpulse started for us would
// play into no device anyone hears.
bool FindServer(const char* server, std::string* address, std::string* problem) {
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) {
    *problem = "libpulse could not start";
    return false;
  }
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "vorlix stand-in wave output");
  bool ready = false;
  if (context && pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      if (pa_mainloop_prepare(loop, 20000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) break;
    }
  }
  if (ready) {
    const char* at = pa_context_get_server(context);
    *address = at ? at : "";
  } else {
    *problem = std::string("no sound server answered (") +
               (context ? pa_strerror(pa_context_errno(context)) : "no context") + ")";
  }
  if (context) {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  pa_mainloop_free(loop);
  return ready;
}

class PulseWaveStream : public WaveSoundStream {
 public:
  PulseWaveStream(pa_simple* stream, size_t chunk) : stream_(stream), chunk_(chunk) {
    CountWaveThread(1);
    feeder_ = std::thread([this] { Feed(); });
  }

  ~PulseWaveStream() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ending_ = true;
    }
    wake_.notify_one();
    feeder_.join();
    pa_simple_free(stream_);
  }

  void Play(const unsigned char* data, size_t bytes) override {
    if (bytes == 0) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      queue_.emplace_back(data, data + bytes);
    }
    wake_.notify_one();
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      queue_.clear();
      flush_ = true;
    }
    wake_.notify_one();
  }

 private:
  // Writes in short pieces, so that a Stop is heard within one of them.
  void Feed() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      wake_.wait(lock, [this] { return flush_ || ending_ || !queue_.empty(); });
      int failure = 0;
      if (flush_) {
        flush_ = false;
        lock.unlock();
        pa_simple_flush(stream_, &failure);
        lock.lock();
        continue;
      }
      if (queue_.empty()) break;  // ending, everything written
      std::vector<unsigned char>& front = queue_.front();
      const size_t take = std::min(chunk_, front.size() - offset_);
      std::vector<unsigned char> piece(front.begin() + offset_, front.begin() + offset_ + take);
      offset_ += take;
      if (offset_ == front.size()) {
        queue_.pop_front();
        offset_ = 0;
      }
      lock.unlock();
      pa_simple_write(stream_, piece.data(), piece.size(), &failure);
      lock.lock();
    }
    lock.unlock();
    int failure = 0;
    pa_simple_drain(stream_, &failure);
    CountWaveThread(-1);
  }

  pa_simple* const stream_;
  const size_t chunk_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::vector<unsigned char>> queue_;
  size_t offset_ = 0;  // bytes of the queue's front already written
  bool flush_ = false;
  bool ending_ = false;
  std::thread feeder_;
};

}  // namespace

std::unique_ptr<WaveSoundStream> OpenWaveSoundStream(const std::string& address, const WAVEFORMATEX& format,
                                                     std::string* problem) {
  std::string server;
  if (!FindServer(address.empty() ? nullptr : address.c_str(), &server, problem)) return nullptr;
  pa_sample_spec spec = {};
  spec.format = format.wBitsPerSample == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
  spec.rate = format.nSamplesPerSec;
  spec.channels = static_cast<uint8_t>(format.nChannels);
  const uint32_t perMs = format.nAvgBytesPerSec / 1000 ? format.nAvgBytesPerSec / 1000 : 1;
  // A short buffer, starting to play early: what the device plays is heard
  // about when it plays, and a reset is heard within about 100 ms.
  pa_buffer_attr buffer;
  buffer.maxlength = static_cast<uint32_t>(-1);
  buffer.tlength = 100 * perMs;
  buffer.prebuf = 20 * perMs;
  buffer.minreq = 20 * perMs;
  buffer.fragsize = static_cast<uint32_t>(-1);
  int failure = 0;
  pa_simple* stream = pa_simple_new(server.c_str(), "vorlix stand-in", PA_STREAM_PLAYBACK, nullptr, "wave output",
                                    &spec, nullptr, &buffer, &failure);
  if (!stream) {
    *problem = "the sound server at " + server + " refused a stream (" + pa_strerror(failure) + ")";
    return nullptr;
  }
  const size_t chunk = static_cast<size_t>(20) * perMs / format.nBlockAlign * format.nBlockAlign;
  return std::unique_ptr<WaveSoundStream>(new PulseWaveStream(stream, chunk ? chunk : format.nBlockAlign));
}

#else

std::unique_ptr<WaveSoundStream> OpenWaveSoundStream(const std::string&, const WAVEFORMATEX&, std::string* problem) {
  *problem = "built without libpulse (VORLIX_PULSE=OFF): wave output cannot be heard";
  return nullptr;
}

#endif

}  // namespace vxstandin
