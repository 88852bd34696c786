// Wave output: winmm's waveOut functions on simulated devices, and the test
// controls of testctl.h's "Wave output" part. Each open handle has a thread
// of its own that keeps its clock: it returns each buffer once its last
// sample has played by that clock and delivers the notifications (WOM_OPEN,
// WOM_DONE, WOM_CLOSE) in order, outside every lock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "audio_device.h"
#include "internal.h"
#include "kernel_internal.h"
#include "testctl.h"
#include "wave_internal.h"

namespace vxstandin {
namespace {

using Micros = long long;
using vxtest::WaveDeviceState;

constexpr int kDefaultLatencyMs = 15;
constexpr char kDefaultDevice[] = "Stand-in Speakers";
constexpr char kMapperName[] = "Microsoft Sound Mapper";  // what Windows calls it
// Flags waveOutOpen knows: WAVE_FORMAT_QUERY, WAVE_ALLOWSYNC, WAVE_MAPPED,
// WAVE_FORMAT_DIRECT, WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE and the
// callback kind.
constexpr DWORD kOpenFlags = WAVE_FORMAT_QUERY | 0x2u | 0x4u | 0x8u | 0x10u | CALLBACK_TYPEMASK;
// Handle values of their own range, growing, never reused: a stale wave
// handle never names a newer device, nor a kernel object.
constexpr uintptr_t kFirstHandle = 0x40000000;

Micros Now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::chrono::steady_clock::time_point At(Micros us) {
  return std::chrono::steady_clock::time_point(std::chrono::microseconds(us));
}

struct Device {
  std::string name;
  WaveDeviceState state = WaveDeviceState::Working;
};

// A buffer written and not yet returned.
struct Queued {
  WAVEHDR* header = nullptr;
  uint64_t frames = 0;    // whole blocks it holds
  bool sounds = false;    // false on a silent handle: it never plays on
  long long run = 0;      // the stretch of sound it plays in
  Micros runStart = 0;    // when that stretch's first sample sounds
  uint64_t before = 0;    // frames of the stretch ahead of it
  uint64_t recorded = 0;  // frames already in the played record (cut short by silence)
};

struct Note {
  UINT message;
  WAVEHDR* header;
};

// One open wave handle and its simulated device. Guarded by the wave lock,
// except what is fixed at open.
struct Handle {
  // Fixed at open.
  uintptr_t value = 0;
  UINT device = 0;
  std::string deviceName;
  WAVEFORMATEX format = {};
  DWORD callbackType = CALLBACK_NULL;
  DWORD_PTR callback = 0;
  DWORD_PTR instance = 0;

  WaveDeviceState state = WaveDeviceState::Working;
  std::deque<Queued> queue;
  std::deque<Note> notes;
  uint64_t notesQueued = 0;
  uint64_t notesDelivered = 0;
  bool closing = false;
  // The stretch of sound scheduled last: a write before its end joins it.
  bool running = false;
  long long run = 0;
  Micros runStart = 0;
  uint64_t runFrames = 0;
  // Frames of the buffers returned since the open or the last reset.
  uint64_t playedFrames = 0;

  std::condition_variable wake;       // the device thread's
  std::condition_variable delivered;  // callers waiting for notes to be delivered
  std::thread thread;
  std::unique_ptr<WaveSoundStream> sound;

  HWAVEOUT Value() const { return reinterpret_cast<HWAVEOUT>(value); }
  // When the stretch's frame `frame` starts to sound.
  Micros FrameTime(Micros start, uint64_t frame) const {
    return start + static_cast<Micros>(frame * 1000000u / format.nSamplesPerSec);
  }
  Micros EndOf(const Queued& q) const { return FrameTime(q.runStart, q.before + q.frames); }
  // Frames of the buffer that have sounded by `now`.
  uint64_t Sounded(const Queued& q, Micros now) const {
    if (!q.sounds) return q.recorded;
    if (now <= q.runStart) return 0;
    const uint64_t elapsed = static_cast<uint64_t>(now - q.runStart) * format.nSamplesPerSec / 1000000u;
    if (elapsed <= q.before) return 0;
    return std::min<uint64_t>(elapsed - q.before, q.frames);
  }
};

struct Span {
  vxtest::WaveSpan span;
  long long run = 0;
};

struct Wave {
  std::mutex lock;
  std::vector<Device> devices = {Device{kDefaultDevice}};
  unsigned preferred = 0;  // the mapper's first choice
  int latencyMs = kDefaultLatencyMs;
  int audible = 0;
  std::string playback;
  std::string playbackProblem;
  uintptr_t nextHandle = kFirstHandle;
  long long nextRun = 1;
  std::map<uintptr_t, std::shared_ptr<Handle>> handles;
  std::vector<Span> played;
  std::vector<vxtest::WaveWrite> writes;
  std::vector<std::string> callsInCallback;
};

Wave& W() {
  static Wave* wave = new Wave;  // outlives handles left open at exit
  return *wave;
}

std::atomic<int> g_threads{0};
thread_local bool t_inCallback = false;

// The call's fault point, then a call made from inside a callback, which is
// refused: true (with the result) when the call must not go on.
bool Refused(const char* name, MMRESULT* result) {
  long scripted = 0;
  if (ShouldFail(name, &scripted)) {
    *result = scripted ? static_cast<MMRESULT>(scripted) : MMSYSERR_ERROR;
    return true;
  }
  if (!t_inCallback) return false;
  std::lock_guard<std::mutex> guard(W().lock);
  W().callsInCallback.push_back(name);
  *result = MMSYSERR_ERROR;
  return true;
}

std::shared_ptr<Handle> FindLocked(HWAVEOUT handle) {
  auto& handles = W().handles;
  auto it = handles.find(reinterpret_cast<uintptr_t>(handle));
  return it == handles.end() ? nullptr : it->second;
}

// The device an id names (WAVE_MAPPER: the preferred device, or the first
// that is not unplugged when it is).
MMRESULT ResolveLocked(UINT id, UINT* device) {
  const std::vector<Device>& devices = W().devices;
  if (id == WAVE_MAPPER) {
    const unsigned preferred = W().preferred;
    if (preferred < devices.size() && devices[preferred].state != WaveDeviceState::Unplugged) {
      *device = preferred;
      return MMSYSERR_NOERROR;
    }
    for (size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].state != WaveDeviceState::Unplugged) {
        *device = static_cast<UINT>(i);
        return MMSYSERR_NOERROR;
      }
    }
    return MMSYSERR_NODRIVER;
  }
  if (id >= devices.size()) return MMSYSERR_BADDEVICEID;
  if (devices[id].state == WaveDeviceState::Unplugged) return MMSYSERR_NODRIVER;
  *device = id;
  return MMSYSERR_NOERROR;
}

bool PcmFormat(const WAVEFORMATEX& f) {
  if (f.wFormatTag != WAVE_FORMAT_PCM) return false;
  if (f.nChannels != 1 && f.nChannels != 2) return false;
  if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return false;
  if (f.nSamplesPerSec < 8000 || f.nSamplesPerSec > 192000) return false;
  return f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8 && f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
}

bool Audible(const WAVEFORMATEX& format, const WAVEHDR& header, int amplitude) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(header.lpData);
  if (!data) return false;
  if (format.wBitsPerSample == 8) {
    for (DWORD i = 0; i < header.dwBufferLength; ++i) {
      if (std::abs((static_cast<int>(data[i]) - 128) * 256) > amplitude) return true;
    }
    return false;
  }
  for (DWORD i = 0; i + 1 < header.dwBufferLength; i += 2) {
    const int16_t sample = static_cast<int16_t>(data[i] | (data[i + 1] << 8));
    if (std::abs(static_cast<int>(sample)) > amplitude) return true;
  }
  return false;
}

// Frames `from` to `to` of a buffer join the played record, in the span of
// the buffer's stretch.
void RecordLocked(const Handle& h, const Queued& q, uint64_t from, uint64_t to) {
  if (to <= from) return;
  std::vector<Span>& played = W().played;
  Span* span = nullptr;
  for (auto it = played.rbegin(); it != played.rend(); ++it) {
    if (it->run == q.run) {
      span = &*it;
      break;
    }
  }
  if (!span) {
    played.emplace_back();
    span = &played.back();
    span->run = q.run;
    span->span.device = h.device;
    span->span.handle = h.Value();
    span->span.startUs = h.FrameTime(q.runStart, q.before + from);
    span->span.format = h.format;
  }
  const unsigned char* data = reinterpret_cast<const unsigned char*>(q.header->lpData);
  const size_t block = h.format.nBlockAlign;
  span->span.data.insert(span->span.data.end(), data + from * block, data + to * block);
  span->span.endUs = h.FrameTime(q.runStart, q.before + to);
}

void NotifyLocked(Handle& h, UINT message, WAVEHDR* header) {
  h.notes.push_back({message, header});
  ++h.notesQueued;
  h.wake.notify_one();
}

void ReturnLocked(Handle& h, const Queued& q) {
  q.header->dwFlags = (q.header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  NotifyLocked(h, WOM_DONE, q.header);
}

// Returns every queued buffer done at `now`, in order, with what sounded of
// each in the record; the sound stops.
void CutAllLocked(Handle& h, Micros now) {
  for (Queued& q : h.queue) {
    const uint64_t sounded = h.Sounded(q, now);
    RecordLocked(h, q, q.recorded, sounded);
    h.playedFrames += sounded;
    ReturnLocked(h, q);
  }
  h.queue.clear();
  h.running = false;
  if (h.sound) h.sound->Stop();
}

// On a silent handle it stands still: its buffers sound no further.
uint64_t PositionLocked(const Handle& h, Micros now) {
  uint64_t frames = h.playedFrames;
  for (const Queued& q : h.queue) frames += h.Sounded(q, now);
  return frames;
}

// The device goes quiet without a word: what sounded stays in the record,
// the rest stays queued and never plays.
void SilenceLocked(Handle& h, Micros now) {
  for (Queued& q : h.queue) {
    const uint64_t sounded = h.Sounded(q, now);
    RecordLocked(h, q, q.recorded, sounded);
    q.recorded = sounded;
    q.sounds = false;
  }
  h.running = false;
  h.state = WaveDeviceState::Silent;
  if (h.sound) h.sound->Stop();
}

// Waits until every note queued so far has been delivered.
void AwaitNotesLocked(std::unique_lock<std::mutex>& lock, Handle& h) {
  const uint64_t target = h.notesQueued;
  h.delivered.wait(lock, [&h, target] { return h.notesDelivered >= target; });
}

void Deliver(const Handle& h, const Note& note) {
  if (h.callbackType == CALLBACK_EVENT) {
    SignalEventInternally(reinterpret_cast<HANDLE>(h.callback));
  } else if (h.callbackType == CALLBACK_FUNCTION) {
    LPWAVECALLBACK function = reinterpret_cast<LPWAVECALLBACK>(h.callback);
    t_inCallback = true;
    function(h.Value(), note.message, h.instance, reinterpret_cast<DWORD_PTR>(note.header), 0);
    t_inCallback = false;
  }
}

void DeviceThread(std::shared_ptr<Handle> h) {
  std::unique_lock<std::mutex> lock(W().lock);
  for (;;) {
    if (!h->notes.empty()) {
      const Note note = h->notes.front();
      h->notes.pop_front();
      lock.unlock();
      Deliver(*h, note);
      lock.lock();
      ++h->notesDelivered;
      h->delivered.notify_all();
      continue;
    }
    if (h->closing) break;  // WOM_CLOSE, the last note, has been delivered
    if (!h->queue.empty() && h->queue.front().sounds) {
      const Queued& front = h->queue.front();
      const Micros end = h->EndOf(front);
      if (Now() < end) {
        h->wake.wait_until(lock, At(end));
        continue;
      }
      RecordLocked(*h, front, front.recorded, front.frames);
      h->playedFrames += front.frames;
      ReturnLocked(*h, front);
      h->queue.pop_front();
      continue;
    }
    h->wake.wait(lock);
  }
  lock.unlock();
  CountWaveThread(-1);
}

const bool kRegistered = (OnReset([] {
                            Wave& w = W();
                            std::lock_guard<std::mutex> guard(w.lock);
                            w.devices = {Device{kDefaultDevice}};
                            w.preferred = 0;
                            w.latencyMs = kDefaultLatencyMs;
                            w.audible = 0;
                            w.playback.clear();
                            w.playbackProblem.clear();
                            w.played.clear();
                            w.writes.clear();
                            w.callsInCallback.clear();
                          }),
                          true);

}  // namespace

void CountWaveThread(int change) { g_threads.fetch_add(change); }

}  // namespace vxstandin

using vxstandin::FindLocked;
using vxstandin::Handle;
using vxstandin::Refused;
using vxstandin::W;
using vxtest::WaveDeviceState;

UINT waveOutGetNumDevs(void) {
  long scripted = 0;
  if (vxstandin::ShouldFail("waveOutGetNumDevs", &scripted)) return static_cast<UINT>(scripted);
  std::lock_guard<std::mutex> guard(W().lock);
  if (vxstandin::t_inCallback) {
    W().callsInCallback.push_back("waveOutGetNumDevs");
    return 0;
  }
  return static_cast<UINT>(W().devices.size());
}

MMRESULT waveOutGetDevCapsA(UINT_PTR deviceId, LPWAVEOUTCAPSA caps, UINT size) {
  MMRESULT result;
  if (Refused("waveOutGetDevCapsA", &result)) return result;
  if (size == 0) return MMSYSERR_NOERROR;  // nothing is copied
  if (!caps) return MMSYSERR_INVALPARAM;
  std::string name;
  {
    std::lock_guard<std::mutex> guard(W().lock);
    auto open = W().handles.find(deviceId);
    if (deviceId == WAVE_MAPPER || deviceId == static_cast<UINT_PTR>(-1)) {
      UINT device;
      if (vxstandin::ResolveLocked(WAVE_MAPPER, &device) != MMSYSERR_NOERROR) return MMSYSERR_NODRIVER;
      name = vxstandin::kMapperName;
    } else if (open != W().handles.end()) {
      name = open->second->deviceName;
    } else {
      if (deviceId >= W().devices.size()) return MMSYSERR_BADDEVICEID;
      UINT device;
      result = vxstandin::ResolveLocked(static_cast<UINT>(deviceId), &device);
      if (result != MMSYSERR_NOERROR) return result;
      name = W().devices[device].name;
    }
  }
  WAVEOUTCAPSA full = {};
  full.wMid = 1;  // MM_MICROSOFT
  full.wPid = 2;  // MM_WAVE_MAPPER
  full.vDriverVersion = 0x0100;
  std::strncpy(full.szPname, name.c_str(), MAXPNAMELEN - 1);
  full.dwFormats = 0x000FFFFF;  // every WAVE_FORMAT_ bit, 11 kHz to 96 kHz, 8 and 16 bits, mono and stereo
  full.wChannels = 2;
  full.dwSupport = 0x0004 | 0x0008 | 0x0020;  // WAVECAPS_VOLUME, _LRVOLUME, _SAMPLEACCURATE
  std::memcpy(caps, &full, std::min<size_t>(size, sizeof full));
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutOpen(LPHWAVEOUT device, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback, DWORD_PTR instance,
                     DWORD flags) {
  MMRESULT result;
  if (Refused("waveOutOpen", &result)) return result;
  if (!format) return MMSYSERR_INVALPARAM;
  if (flags & ~vxstandin::kOpenFlags) return MMSYSERR_INVALFLAG;
  const DWORD kind = flags & CALLBACK_TYPEMASK;
  const bool query = (flags & WAVE_FORMAT_QUERY) != 0;
  if (kind == CALLBACK_WINDOW || kind == CALLBACK_THREAD) return MMSYSERR_NOTSUPPORTED;  // not modelled
  if (kind != CALLBACK_NULL && kind != CALLBACK_EVENT && kind != CALLBACK_FUNCTION) return MMSYSERR_INVALFLAG;
  if (!query) {
    if (!device) return MMSYSERR_INVALPARAM;
    if (kind == CALLBACK_FUNCTION && !callback) return MMSYSERR_INVALPARAM;
    if (kind == CALLBACK_EVENT && !vxstandin::IsEventHandle(reinterpret_cast<HANDLE>(callback))) {
      return MMSYSERR_INVALPARAM;
    }
  }
  auto h = std::make_shared<Handle>();
  std::string playback;
  {
    std::lock_guard<std::mutex> guard(W().lock);
    result = vxstandin::ResolveLocked(deviceId, &h->device);
    if (result != MMSYSERR_NOERROR) return result;
    h->deviceName = W().devices[h->device].name;
    h->state = W().devices[h->device].state;
    playback = W().playback;
  }
  if (!vxstandin::PcmFormat(*format)) return WAVERR_BADFORMAT;
  if (query) return MMSYSERR_NOERROR;
  h->format = *format;
  h->format.cbSize = 0;
  h->callbackType = kind;
  h->callback = callback;
  h->instance = instance;
  std::string problem;
  if (!playback.empty()) {
    const std::string address = playback.substr(std::char_traits<char>::length(vxtest::kPlayOnSoundServer));
    h->sound = vxstandin::OpenWaveSoundStream(address, h->format, &problem);
  }
  std::lock_guard<std::mutex> guard(W().lock);
  if (!playback.empty()) W().playbackProblem = problem;
  vxstandin::CountWaveThread(1);
  try {
    h->thread = std::thread(vxstandin::DeviceThread, h);
  } catch (const std::system_error&) {
    vxstandin::CountWaveThread(-1);
    return MMSYSERR_NOMEM;
  }
  h->value = W().nextHandle;
  W().nextHandle += 4;
  W().handles.emplace(h->value, h);
  vxstandin::NotifyLocked(*h, WOM_OPEN, nullptr);
  *device = h->Value();
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT size) {
  MMRESULT result;
  if (Refused("waveOutPrepareHeader", &result)) return result;
  std::lock_guard<std::mutex> guard(W().lock);
  if (!FindLocked(device)) return MMSYSERR_INVALHANDLE;
  if (!header || size < sizeof(WAVEHDR) || (!header->lpData && header->dwBufferLength)) return MMSYSERR_INVALPARAM;
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->dwFlags |= WHDR_PREPARED;  // a second prepare changes nothing
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT device, LPWAVEHDR header, UINT size) {
  MMRESULT result;
  if (Refused("waveOutUnprepareHeader", &result)) return result;
  std::lock_guard<std::mutex> guard(W().lock);
  if (!FindLocked(device)) return MMSYSERR_INVALHANDLE;
  if (!header || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->dwFlags &= ~WHDR_PREPARED;  // one never prepared: no effect
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutWrite(HWAVEOUT device, LPWAVEHDR header, UINT size) {
  MMRESULT result;
  if (Refused("waveOutWrite", &result)) return result;
  vxstandin::Wave& w = W();
  std::lock_guard<std::mutex> guard(w.lock);
  std::shared_ptr<Handle> h = FindLocked(device);
  if (!h) return MMSYSERR_INVALHANDLE;
  if (!header || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  if (h->state == WaveDeviceState::Unplugged) return MMSYSERR_NODRIVER;
  if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  const vxstandin::Micros now = vxstandin::Now();
  header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  vxstandin::Queued q;
  q.header = header;
  q.frames = header->dwBufferLength / h->format.nBlockAlign;
  if (h->state == WaveDeviceState::Working) {
    q.sounds = true;
    // An idle device (nothing scheduled, or all of it played by now) starts
    // sounding after its latency; otherwise the buffer follows on.
    if (!h->running || now >= h->FrameTime(h->runStart, h->runFrames)) {
      h->running = true;
      h->run = w.nextRun++;
      h->runStart = now + static_cast<vxstandin::Micros>(w.latencyMs) * 1000;
      h->runFrames = 0;
    }
    q.run = h->run;
    q.runStart = h->runStart;
    q.before = h->runFrames;
    h->runFrames += q.frames;
  }
  h->queue.push_back(q);
  w.writes.push_back(
      {h->device, h->Value(), now, header->dwBufferLength, vxstandin::Audible(h->format, *header, w.audible)});
  if (h->sound && q.sounds) {
    h->sound->Play(reinterpret_cast<const unsigned char*>(header->lpData), q.frames * h->format.nBlockAlign);
  }
  h->wake.notify_one();
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutReset(HWAVEOUT device) {
  MMRESULT result;
  if (Refused("waveOutReset", &result)) return result;
  std::unique_lock<std::mutex> lock(W().lock);
  std::shared_ptr<Handle> h = FindLocked(device);
  if (!h) return MMSYSERR_INVALHANDLE;
  if (h->state == WaveDeviceState::Unplugged) return MMSYSERR_NODRIVER;
  vxstandin::CutAllLocked(*h, vxstandin::Now());
  h->playedFrames = 0;
  // The buffers come back notified before the call returns.
  vxstandin::AwaitNotesLocked(lock, *h);
  // A silent device could not be stopped; its buffers are returned all the same.
  return h->state == WaveDeviceState::Silent ? MMSYSERR_ERROR : MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT device) {
  MMRESULT result;
  if (Refused("waveOutClose", &result)) return result;
  std::shared_ptr<Handle> h;
  {
    std::lock_guard<std::mutex> guard(W().lock);
    h = FindLocked(device);
    if (!h) return MMSYSERR_INVALHANDLE;
    if (!h->queue.empty()) return WAVERR_STILLPLAYING;
    W().handles.erase(h->value);
    h->closing = true;
    vxstandin::NotifyLocked(*h, WOM_CLOSE, nullptr);
  }
  // WOM_CLOSE is delivered and the device's thread has ended before the
  // call returns; no caller can reach the handle any more.
  h->thread.join();
  h->sound.reset();
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetPosition(HWAVEOUT device, LPMMTIME time, UINT size) {
  MMRESULT result;
  if (Refused("waveOutGetPosition", &result)) return result;
  std::lock_guard<std::mutex> guard(W().lock);
  std::shared_ptr<Handle> h = FindLocked(device);
  if (!h) return MMSYSERR_INVALHANDLE;
  if (!time || size < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
  if (h->state == WaveDeviceState::Unplugged) return MMSYSERR_NODRIVER;
  const uint64_t frames = vxstandin::PositionLocked(*h, vxstandin::Now());
  switch (time->wType) {
    case TIME_SAMPLES:
      time->u.sample = static_cast<DWORD>(frames);
      break;
    case TIME_MS:
      time->u.ms = static_cast<DWORD>(frames * 1000u / h->format.nSamplesPerSec);
      break;
    default:  // bytes stand in for a format not supported, as the documentation allows
      time->wType = TIME_BYTES;
      time->u.cb = static_cast<DWORD>(frames * h->format.nBlockAlign);
      break;
  }
  return MMSYSERR_NOERROR;
}

namespace vxtest {

void SetWaveDevices(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> guard(W().lock);
  W().devices.clear();
  for (const std::string& name : names) W().devices.push_back(vxstandin::Device{name});
}

void SetWavePreferredDevice(unsigned device) {
  std::lock_guard<std::mutex> guard(W().lock);
  W().preferred = device;
}

bool SetWaveDeviceState(unsigned device, WaveDeviceState state) {
  std::unique_lock<std::mutex> lock(W().lock);
  if (device >= W().devices.size()) return false;
  W().devices[device].state = state;
  const vxstandin::Micros now = vxstandin::Now();
  std::vector<std::shared_ptr<Handle>> changed;
  for (auto& entry : W().handles) {
    Handle& h = *entry.second;
    if (h.device != device || h.state == WaveDeviceState::Unplugged) continue;
    if (state == WaveDeviceState::Unplugged) {
      vxstandin::CutAllLocked(h, now);
      h.state = WaveDeviceState::Unplugged;
    } else if (state == WaveDeviceState::Silent && h.state == WaveDeviceState::Working) {
      vxstandin::SilenceLocked(h, now);
    } else {
      continue;
    }
    changed.push_back(entry.second);
  }
  // From inside a callback the device's thread cannot deliver while it waits.
  if (!vxstandin::t_inCallback) {
    for (auto& h : changed) vxstandin::AwaitNotesLocked(lock, *h);
  }
  return true;
}

void SetWaveLatency(int milliseconds) {
  std::lock_guard<std::mutex> guard(W().lock);
  W().latencyMs = milliseconds > 0 ? milliseconds : 0;
}

long long WaveClockMicros() { return vxstandin::Now(); }

std::vector<WaveSpan> WavePlayed() {
  std::lock_guard<std::mutex> guard(W().lock);
  std::vector<WaveSpan> spans;
  spans.reserve(W().played.size());
  for (const vxstandin::Span& span : W().played) spans.push_back(span.span);
  return spans;
}

std::vector<WaveWrite> WaveWrites() {
  std::lock_guard<std::mutex> guard(W().lock);
  return W().writes;
}

void SetWaveAudibleAmplitude(int amplitude) {
  std::lock_guard<std::mutex> guard(W().lock);
  W().audible = amplitude;
}

void ClearWaveRecords() {
  std::lock_guard<std::mutex> guard(W().lock);
  W().played.clear();
  W().writes.clear();
  W().callsInCallback.clear();
}

int OpenWaveHandleCount() {
  std::lock_guard<std::mutex> guard(W().lock);
  return static_cast<int>(W().handles.size());
}

int QueuedWaveBuffers() {
  std::lock_guard<std::mutex> guard(W().lock);
  size_t queued = 0;
  for (auto& entry : W().handles) queued += entry.second->queue.size();
  return static_cast<int>(queued);
}

std::vector<std::string> WaveCallsInCallback() {
  std::lock_guard<std::mutex> guard(W().lock);
  return W().callsInCallback;
}

int WaveThreads() { return vxstandin::g_threads.load(); }

void SetWavePlayback(const std::string& target) {
  std::lock_guard<std::mutex> guard(W().lock);
  const size_t prefix = std::char_traits<char>::length(kPlayOnSoundServer);
  W().playbackProblem.clear();
  if (!target.empty() && target.compare(0, prefix, kPlayOnSoundServer) != 0) {
    W().playback.clear();
    W().playbackProblem = "not a sound server: " + target;
    return;
  }
  W().playback = target;
}

std::string WavePlaybackProblem() {
  std::lock_guard<std::mutex> guard(W().lock);
  return W().playbackProblem;
}

}  // namespace vxtest
