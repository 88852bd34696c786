#include "audio/audio_path.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/module_hold.h"

namespace vorlix {

AudioChoice AudioSettings;

// Why the path is tuned as it is:
// - Buffers of 20 ms: a bookmark is posted when the buffer before its own
//   is done, so it reaches the host at most a buffer before or after its
//   sample; small buffers keep that, and the start, short. Not 10 ms: Wine's
//   winmm (a 10 ms period) fed 10 ms buffers loses 20-25 ms at the start of
//   a stretch, and its buffer-done runs about 25 ms ahead of the sound
//   rather than about 8.
// - 100 ms queued (12 buffers at most): Wine stops its audio client
//   whenever the queue runs empty, and a loaded machine that feeds late then
//   drops audio; 100 ms held on this kind of machine.
// - 500 ms held of what the voice wrote ahead of playback: voices render
//   faster than real time; beyond this their writes wait, so memory stays
//   bounded whatever the length of the text, and a stop drops little.
// - Leading silence: samples at or below 64 (about -54 dBFS) count as
//   silence: above the dither and noise floor of synthetic voices, well
//   below the onset of soft consonants (f, s, h start near -40 dBFS). 5 ms
//   before the first louder sample are kept, so that the rise of a soft
//   onset, whose first samples lie under the threshold, is not clipped (a
//   whole period of its lowest tones); more would only be silence played
//   before the sound.
// - A device whose buffers stop coming back for 750 ms has fallen silent
//   (Wine's winmm when its sound server goes away): far more than the
//   100 ms queued plus a loaded machine's delays, short enough that the
//   host gets its bookmarks and its next text within a second.
// - StopSpeaking waits at most 250 ms for the device's reset (1-2 ms on
//   Wine, up to 10 under load): a device whose calls block (Wine's winmm
//   while its sound server hangs) is given up rather than freeze the host.
// - A bookmark whose audio never comes (the voice wrote none after it) is
//   posted once nothing has been played for 250 ms.
const DWORD AudioTuning::kBufferMs;
const DWORD AudioTuning::kBuffers;
const DWORD AudioTuning::kQueuedMs;
const DWORD AudioTuning::kHeldMs;
const int AudioTuning::kSilenceThreshold;
const DWORD AudioTuning::kTrimMarginMs;
const DWORD AudioTuning::kSilentDeviceMs;
const DWORD AudioTuning::kUnplayedMarkMs;
const DWORD AudioTuning::kCloseWaitMs;
const DWORD AudioTuning::kStopWaitMs;

struct AudioPath::Buffer {
  WAVEHDR header;
  uint64_t start;  // the stream's position of its first byte
  uint64_t end;
  bool prepared;
  bool padding;  // silence after the audio, at no position of the stream
};

namespace {

// How often the player looks at the device when nothing wakes it.
const DWORD kPlayerTickMs = 20;
// Silence queued after the end of a text's audio when nothing follows it:
// Wine's winmm stops its audio client as soon as its queue is empty, and
// the last 10-15 ms it was given then sound only at the next write, before
// that write's own audio. The silence is what is held back instead.
const DWORD kPaddingMs = 20;
const size_t kFirstMarks = 64;
// A buffer is cut short where a bookmark's sound starts unless it would be
// shorter than this: the mark is then that much early at most, and no
// buffer is so small that the device starves on it.
const DWORD kLeastBeforeMarkMs = 5;

DWORD Since(DWORD start) { return GetTickCount() - start; }

// The device `name` names, by the name the system gives it (cut to 31
// characters, as the system cuts it), in any letter case; the default
// device otherwise.
UINT FindDevice(const char* name) {
  if (name == nullptr || name[0] == '\0') return WAVE_MAPPER;
  char wanted[MAXPNAMELEN] = {};
  for (size_t k = 0; k + 1 < MAXPNAMELEN && name[k] != '\0'; ++k) wanted[k] = name[k];
  const UINT count = waveOutGetNumDevs();
  for (UINT id = 0; id < count; ++id) {
    WAVEOUTCAPSA caps;
    std::memset(&caps, 0, sizeof caps);
    if (waveOutGetDevCapsA(id, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
    caps.szPname[MAXPNAMELEN - 1] = '\0';
    if (lstrcmpiA(caps.szPname, wanted) == 0) return id;
  }
  return WAVE_MAPPER;
}

}  // namespace

AudioPath::AudioPath() {
  InitializeCriticalSection(&deviceLock_);
  InitializeCriticalSection(&lock_);
}

AudioPath::~AudioPath() {
  // A device that would not close may still read its buffers: they stay.
  if (device_ == nullptr) {
    std::free(bufferMemory_);
    std::free(buffers_);
  }
  std::free(ring_);
  std::free(marks_);
  DeleteCriticalSection(&lock_);
  DeleteCriticalSection(&deviceLock_);
}

AudioPath* AudioPath::Open(const AudioChoice& choice, DWORD samplesPerSec, WORD channels) {
  void* block = std::malloc(sizeof(AudioPath));
  if (block == nullptr) return nullptr;
  AudioPath* path = new (block) AudioPath;
  if (!path->Start(choice, samplesPerSec, channels)) {
    path->Close();
    path->Release();
    return nullptr;
  }
  return path;
}

DWORD AudioPath::BytesFor(DWORD ms) const {
  const uint64_t frames = static_cast<uint64_t>(format_.nSamplesPerSec) * ms / 1000;
  return static_cast<DWORD>((frames ? frames : 1) * format_.nBlockAlign);
}

bool AudioPath::Start(const AudioChoice& choice, DWORD samplesPerSec, WORD channels) {
  if (samplesPerSec < 8000 || samplesPerSec > 192000) samplesPerSec = 22050;
  if (channels != 2) channels = 1;
  format_.wFormatTag = WAVE_FORMAT_PCM;
  format_.nChannels = channels;
  format_.nSamplesPerSec = samplesPerSec;
  format_.wBitsPerSample = 16;
  format_.nBlockAlign = static_cast<WORD>(channels * 2);
  format_.nAvgBytesPerSec = samplesPerSec * format_.nBlockAlign;
  format_.cbSize = 0;
  trim_ = choice.trimLeadingSilence;

  bufferBytes_ = BytesFor(AudioTuning::kBufferMs);
  ringBytes_ = BytesFor(AudioTuning::kHeldMs);
  ring_ = static_cast<uint8_t*>(std::malloc(ringBytes_));
  buffers_ = static_cast<Buffer*>(std::calloc(AudioTuning::kBuffers, sizeof(Buffer)));
  bufferMemory_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(AudioTuning::kBuffers) * bufferBytes_));
  marks_ = static_cast<PendingMark*>(std::malloc(kFirstMarks * sizeof(PendingMark)));
  if (!ring_ || !buffers_ || !bufferMemory_ || !marks_) return false;
  markCapacity_ = kFirstMarks;
  for (DWORD i = 0; i < AudioTuning::kBuffers; ++i) {
    buffers_[i].header.lpData = reinterpret_cast<LPSTR>(bufferMemory_ + static_cast<size_t>(i) * bufferBytes_);
  }

  deviceEvent_.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  wake_.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  space_.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  quit_.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  served_.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  if (!deviceEvent_ || !wake_ || !space_ || !quit_ || !served_) return false;

  HWAVEOUT device = nullptr;
  const MMRESULT opened =
      waveOutOpen(&device, FindDevice(choice.device), &format_, reinterpret_cast<DWORD_PTR>(&DeviceDone),
                  reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
  if (opened != MMSYSERR_NOERROR || device == nullptr) return false;
  device_ = device;

  // The player holds a reference of its own: it may outlive a Close that
  // could not wait for it.
  AddRef();
  unsigned threadId = 0;
  const uintptr_t thread = _beginthreadex(nullptr, 0, &PlayerStart, this, 0, &threadId);
  if (thread == 0) {
    Release();
    return false;
  }
  player_.Reset(reinterpret_cast<HANDLE>(thread));
  SetThreadPriority(player_.Get(), THREAD_PRIORITY_HIGHEST);
  lastProgress_ = idleSince_ = GetTickCount();
  return true;
}

// ---- COM ----------------------------------------------------------------------

HRESULT AudioPath::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream || iid == IID_ISpStreamFormat) {
    *object = static_cast<ISpStreamFormat*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG AudioPath::AddRef() { return static_cast<ULONG>(++references_); }

ULONG AudioPath::Release() {
  const long left = --references_;
  // A device that would not close may still call back into the path: it
  // stays, rather than be called after it was freed.
  if (left == 0 && device_ == nullptr) {
    this->~AudioPath();
    std::free(this);
  }
  return static_cast<ULONG>(left);
}

HRESULT AudioPath::Read(void*, ULONG, ULONG* read) {
  if (read) *read = 0;
  return E_NOTIMPL;
}

HRESULT AudioPath::Write(const void* data, ULONG size, ULONG* written) {
  if (written) *written = 0;
  if (data == nullptr && size != 0) return STG_E_INVALIDPOINTER;
  const uint8_t* from = static_cast<const uint8_t*>(data);
  size_t left = size;
  EnterCriticalSection(&lock_);
  while (left > 0) {
    // Nothing plays any more: the audio is taken and counted, so that the
    // voice finishes its text at once.
    if (closed_.load() || abandoned_ || faulted_.load()) {
      written_ += left;
      break;
    }
    if (written_ < dropUntil_) {
      const size_t skipped = static_cast<size_t>(dropUntil_ - written_ < left ? dropUntil_ - written_ : left);
      written_ += skipped;
      from += skipped;
      left -= skipped;
      continue;
    }
    size_t room = ringBytes_ - held_;
    if (room == 0) {
      if (muted_) {
        // Held audio of stopped texts: the oldest goes, the voice never
        // waits for it.
        DropLocked(left < ringBytes_ ? left : ringBytes_);
        continue;
      }
      // The bound is reached: the voice waits for the player (or a stop).
      ResetEvent(space_.Get());
      LeaveCriticalSection(&lock_);
      SetEvent(wake_.Get());
      WaitForSingleObject(space_.Get(), kPlayerTickMs);
      EnterCriticalSection(&lock_);
      continue;
    }
    const size_t n = left < room ? left : room;
    const size_t at = (ringHead_ + held_) % ringBytes_;
    const size_t first = ringBytes_ - at < n ? ringBytes_ - at : n;
    std::memcpy(ring_ + at, from, first);
    std::memcpy(ring_, from + first, n - first);
    held_ += n;
    written_ += n;
    from += n;
    left -= n;
  }
  LeaveCriticalSection(&lock_);
  SetEvent(wake_.Get());
  if (written) *written = size;
  return S_OK;
}

HRESULT AudioPath::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) {
  EnterCriticalSection(&lock_);
  const uint64_t here = written_;
  LeaveCriticalSection(&lock_);
  // The stream only grows: its position can be asked, never moved.
  const bool stays = (origin == STREAM_SEEK_CUR || origin == STREAM_SEEK_END)
                         ? move.QuadPart == 0
                         : origin == STREAM_SEEK_SET && move.QuadPart >= 0 &&
                               static_cast<uint64_t>(move.QuadPart) == here;
  if (!stays) return STG_E_INVALIDFUNCTION;
  if (position) position->QuadPart = here;
  return S_OK;
}

HRESULT AudioPath::SetSize(ULARGE_INTEGER) { return S_OK; }

HRESULT AudioPath::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER* read, ULARGE_INTEGER* written) {
  if (read) read->QuadPart = 0;
  if (written) written->QuadPart = 0;
  return E_NOTIMPL;
}

HRESULT AudioPath::Commit(DWORD) { return S_OK; }
HRESULT AudioPath::Revert() { return E_NOTIMPL; }
HRESULT AudioPath::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
HRESULT AudioPath::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }

HRESULT AudioPath::Stat(STATSTG* stat, DWORD) {
  if (stat == nullptr) return STG_E_INVALIDPOINTER;
  std::memset(stat, 0, sizeof *stat);
  stat->type = STGTY_STREAM;
  EnterCriticalSection(&lock_);
  stat->cbSize.QuadPart = written_;
  LeaveCriticalSection(&lock_);
  return S_OK;
}

HRESULT AudioPath::Clone(IStream** copy) {
  if (copy) *copy = nullptr;
  return E_NOTIMPL;
}

HRESULT AudioPath::GetFormat(GUID* formatId, WAVEFORMATEX** format) {
  if (formatId == nullptr || format == nullptr) return E_POINTER;
  *format = nullptr;
  WAVEFORMATEX* copy = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  *copy = format_;
  *formatId = SPDFID_WaveFormatEx;
  *format = copy;
  return S_OK;
}

// ---- Bookmarks ------------------------------------------------------------------

bool AudioPath::PushMarkLocked(const PendingMark& mark) {
  if (markCount_ == markCapacity_) {
    // Grows only when more marks wait than ever before; the ring's order
    // is laid out again from the start.
    const size_t wanted = markCapacity_ * 2;
    if (wanted > static_cast<size_t>(-1) / sizeof(PendingMark)) return false;
    PendingMark* grown = static_cast<PendingMark*>(std::malloc(wanted * sizeof(PendingMark)));
    if (grown == nullptr) return false;
    for (size_t k = 0; k < markCount_; ++k) grown[k] = marks_[(markHead_ + k) % markCapacity_];
    std::free(marks_);
    marks_ = grown;
    markCapacity_ = wanted;
    markHead_ = 0;
  }
  marks_[(markHead_ + markCount_) % markCapacity_] = mark;
  ++markCount_;
  return true;
}

void AudioPath::Post(HWND window, UINT message, WPARAM mark, uint64_t position) {
  EnterCriticalSection(&lock_);
  if (abandoned_ || closed_.load()) {
    LeaveCriticalSection(&lock_);
    return;
  }
  // Without a device, or with its audio already played, the mark goes now;
  // one that cannot wait (no memory) goes now too rather than never.
  const bool now = faulted_.load() || (markCount_ == 0 && position < dueBefore_) ||
                   !PushMarkLocked(PendingMark{position, window, message, mark});
  if (now) PostMessageA(window, message, 0, static_cast<LPARAM>(mark));
  LeaveCriticalSection(&lock_);
}

void AudioPath::PostDueLocked(uint64_t limit) {
  if (limit > dueBefore_) dueBefore_ = limit;
  while (markCount_ > 0 && marks_[markHead_].position < dueBefore_) {
    const PendingMark& m = marks_[markHead_];
    PostMessageA(m.window, m.message, 0, static_cast<LPARAM>(m.mark));
    markHead_ = (markHead_ + 1) % markCapacity_;
    --markCount_;
  }
}

void AudioPath::PostAllLocked() {
  while (markCount_ > 0) {
    const PendingMark& m = marks_[markHead_];
    if (!abandoned_) PostMessageA(m.window, m.message, 0, static_cast<LPARAM>(m.mark));
    markHead_ = (markHead_ + 1) % markCapacity_;
    --markCount_;
  }
}

void AudioPath::TextStarted(uint64_t position, bool stopped) {
  EnterCriticalSection(&lock_);
  textOpen_ = true;
  if (muted_ && !stopped) {
    // The first text sent after the stop: what was held before it is the
    // stopped texts', and so is anything still to come before its start.
    muted_ = false;
    const uint64_t first = written_ - held_;
    if (position > first) DropLocked(static_cast<size_t>(position - first < held_ ? position - first : held_));
    if (position > written_) dropUntil_ = position;
  }
  if (!muted_ && trim_) {
    if (startCount_ == kStarts) {
      startHead_ = (startHead_ + 1) % kStarts;
      --startCount_;
    }
    starts_[(startHead_ + startCount_) % kStarts] = position;
    ++startCount_;
  }
  LeaveCriticalSection(&lock_);
  SetEvent(wake_.Get());
}

void AudioPath::TextEnded(uint64_t position) {
  EnterCriticalSection(&lock_);
  if (position >= textEnd_) textEnd_ = position;
  textOpen_ = false;
  LeaveCriticalSection(&lock_);
  SetEvent(wake_.Get());
}

// ---- Taking audio for the device ------------------------------------------------

void AudioPath::DropLocked(size_t bytes) {
  if (bytes > held_) bytes = held_;
  ringHead_ = (ringHead_ + bytes) % ringBytes_;
  held_ -= bytes;
  SetEvent(space_.Get());
}

// Drops the silence at the held audio's start, up to the margin before the
// first sound. False while no sound has come yet.
bool AudioPath::TrimLocked() {
  const size_t frame = format_.nBlockAlign;
  const uint64_t first = written_ - held_;
  size_t limit = held_ - held_ % frame;
  bool nextText = false;
  if (startCount_ > 0 && starts_[startHead_] - first < limit) {
    limit = static_cast<size_t>(starts_[startHead_] - first);
    nextText = true;
  }
  size_t at = 0;
  for (; at + frame <= limit; at += frame) {
    bool loud = false;
    for (size_t c = 0; c + 1 < frame; c += 2) {
      const size_t index = (ringHead_ + at + c) % ringBytes_;
      const size_t next = (index + 1) % ringBytes_;
      const int16_t sample = static_cast<int16_t>(static_cast<uint16_t>(ring_[index] | (ring_[next] << 8)));
      if (sample > AudioTuning::kSilenceThreshold || sample < -AudioTuning::kSilenceThreshold) loud = true;
    }
    if (loud) break;
  }
  const size_t margin = BytesFor(AudioTuning::kTrimMarginMs);
  if (at + frame <= limit) {
    DropLocked(at > margin ? at - margin : 0);
    trimming_ = false;
    return true;
  }
  if (nextText) {
    // A text all silence: none of it is played.
    DropLocked(limit);
    return false;
  }
  // No sound yet: keep the margin's worth in case it comes next.
  if (at > margin) DropLocked(at - margin);
  return false;
}

size_t AudioPath::TakeLocked(uint8_t* out, size_t room, uint64_t* start) {
  const size_t frame = format_.nBlockAlign;
  for (;;) {
    if (muted_ || held_ == 0) return 0;
    const uint64_t first = written_ - held_;
    // A text that starts where the held audio starts is trimmed from
    // there; one whose start was played already (its start reported late)
    // is not.
    while (startCount_ > 0 && starts_[startHead_] <= first) {
      if (starts_[startHead_] == first) trimming_ = true;
      startHead_ = (startHead_ + 1) % kStarts;
      --startCount_;
    }
    if (trimming_ && !TrimLocked()) {
      if (startCount_ > 0 && starts_[startHead_] == written_ - held_ && held_ > 0) continue;
      return 0;
    }
    size_t n = held_ < room ? held_ : room;
    // A buffer ends where the next text starts, so that its start can be
    // trimmed.
    const uint64_t now = written_ - held_;
    if (startCount_ > 0 && starts_[startHead_] - now < n) n = static_cast<size_t>(starts_[startHead_] - now);
    // And where a bookmark's sound starts, unless that is within a few ms
    // of its own start: a mark is posted as the buffer before its own comes
    // back, so its own buffer then begins with it.
    const uint64_t least = BytesFor(kLeastBeforeMarkMs);
    for (size_t k = 0; k < markCount_; ++k) {
      const uint64_t at = marks_[(markHead_ + k) % markCapacity_].position;
      if (at <= now) continue;
      if (at - now >= least && at - now < n) n = static_cast<size_t>(at - now);
      break;
    }
    n -= n % frame;
    if (n == 0) return 0;
    const size_t firstPart = ringBytes_ - ringHead_ < n ? ringBytes_ - ringHead_ : n;
    std::memcpy(out, ring_ + ringHead_, firstPart);
    std::memcpy(out + firstPart, ring_, n - firstPart);
    *start = now;
    DropLocked(n);
    return n;
  }
}

// ---- The player ---------------------------------------------------------------

void CALLBACK AudioPath::DeviceDone(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
  if (message != WOM_DONE) return;
  AudioPath* self = reinterpret_cast<AudioPath*>(instance);
  self->done_.fetch_add(1);
  SetEvent(self->deviceEvent_.Get());
}

unsigned __stdcall AudioPath::PlayerStart(void* argument) {
  const HMODULE held = HoldOwnModule();
  AudioPath* self = static_cast<AudioPath*>(argument);
  self->PlayerLoop();
  // Close gave up waiting for us: the device is ours to close.
  if (self->handoff_.exchange(true)) {
    EnterCriticalSection(&self->deviceLock_);
    self->CloseDevice();
    LeaveCriticalSection(&self->deviceLock_);
  }
  self->Release();
  return EndThreadReleasingModule(held, 0);
}

void AudioPath::PlayerLoop() {
  const HANDLE objects[3] = {quit_.Get(), deviceEvent_.Get(), wake_.Get()};
  for (;;) {
    const DWORD woke = WaitForMultipleObjects(3, objects, FALSE, kPlayerTickMs);
    if (woke == WAIT_OBJECT_0 || closed_.load()) return;
    if (woke == WAIT_FAILED) Sleep(kPlayerTickMs);
    EnterCriticalSection(&deviceLock_);
    const uint32_t asked = resetsAsked_.load();
    if (asked != resetsServed_.load()) {
      if (!faulted_.load() && !closed_.load()) ResetDevice();
      resetsServed_ = asked;
      SetEvent(served_.Get());
    }
    Service();
    LeaveCriticalSection(&deviceLock_);
  }
}

void AudioPath::Service() {
  if (device_ == nullptr || faulted_.load()) return;
  Reap();
  if (!faulted_.load()) Fill();
  if (faulted_.load()) return;
  if (queued_ > 0 && Since(lastProgress_) > AudioTuning::kSilentDeviceMs) {
    Fault();
    return;
  }
  EnterCriticalSection(&lock_);
  if (queued_ == 0 && held_ == 0 && markCount_ > 0 && Since(idleSince_) > AudioTuning::kUnplayedMarkMs) {
    PostAllLocked();
  }
  LeaveCriticalSection(&lock_);
}

void AudioPath::Reap() {
  while (queued_ > 0 && reaped_ != done_.load()) {
    Buffer& done = buffers_[oldest_];
    ++reaped_;
    waveOutUnprepareHeader(device_, &done.header, sizeof(WAVEHDR));
    done.prepared = false;
    oldest_ = (oldest_ + 1) % AudioTuning::kBuffers;
    --queued_;
    lastProgress_ = GetTickCount();
    EnterCriticalSection(&lock_);
    // The next buffer sounds now: its bookmarks are due. The last one's
    // own, up to its very end, when nothing follows it.
    PostDueLocked(queued_ > 0 ? buffers_[oldest_].end : done.end + 1);
    if (queued_ == 0) idleSince_ = lastProgress_;
    LeaveCriticalSection(&lock_);
  }
}

void AudioPath::Fill() {
  DWORD queuedBytes = 0;
  for (DWORD k = 0; k < queued_; ++k) {
    queuedBytes += buffers_[(oldest_ + k) % AudioTuning::kBuffers].header.dwBufferLength;
  }
  const DWORD enough = BytesFor(AudioTuning::kQueuedMs);
  DWORD padded = 0;
  while (queued_ < AudioTuning::kBuffers && queuedBytes < enough) {
    Buffer& next = buffers_[(oldest_ + queued_) % AudioTuning::kBuffers];
    uint64_t start = 0;
    EnterCriticalSection(&lock_);
    size_t taken = TakeLocked(reinterpret_cast<uint8_t*>(next.header.lpData), bufferBytes_, &start);
    LeaveCriticalSection(&lock_);
    bool padding = false;
    if (taken == 0) {
      // Nothing to play or held, and what is queued ends where a text
      // ended: it is followed by silence, once.
      if (queued_ == 0 || padded * AudioTuning::kBufferMs >= kPaddingMs) return;
      const Buffer& last = buffers_[(oldest_ + queued_ - 1) % AudioTuning::kBuffers];
      EnterCriticalSection(&lock_);
      const bool textOver = held_ == 0 && !muted_ && !textOpen_ && last.end >= textEnd_;
      LeaveCriticalSection(&lock_);
      if (padded == 0 && (last.padding || !textOver)) return;
      std::memset(next.header.lpData, 0, bufferBytes_);
      taken = bufferBytes_;
      start = last.end;
      padding = true;
    }
    next.header.dwBufferLength = static_cast<DWORD>(taken);
    next.header.dwBytesRecorded = 0;
    next.header.dwFlags = 0;
    next.header.dwLoops = 0;
    next.start = start;
    next.end = padding ? start : start + taken;
    next.padding = padding;
    if (padding) ++padded;
    if (waveOutPrepareHeader(device_, &next.header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) {
      Fault();
      return;
    }
    next.prepared = true;
    if (waveOutWrite(device_, &next.header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) {
      waveOutUnprepareHeader(device_, &next.header, sizeof(WAVEHDR));
      next.prepared = false;
      Fault();
      return;
    }
    // The watch on the device starts with the first buffer it is given.
    if (queued_ == 0) lastProgress_ = GetTickCount();
    ++queued_;
    queuedBytes += static_cast<DWORD>(taken);
  }
}

// Under deviceLock_: the device is given up for the session. Its bookmarks
// go now, its audio is dropped, and the voice's writes are taken at once.
void AudioPath::Fault() {
  faulted_ = true;
  EnterCriticalSection(&lock_);
  PostAllLocked();
  DropLocked(held_);
  LeaveCriticalSection(&lock_);
  SetEvent(space_.Get());
  waveOutReset(device_);
}

// Under deviceLock_: silence now; every buffer comes back done.
void AudioPath::ResetDevice() {
  if (device_ == nullptr) return;
  const MMRESULT reset = waveOutReset(device_);
  // Every buffer is returned done by the reset; its notification may come
  // a moment after the call.
  const DWORD start = GetTickCount();
  while (queued_ > 0 && done_.load() - reaped_ < queued_ && Since(start) < kPlayerTickMs) Sleep(1);
  bool allBack = true;
  while (queued_ > 0) {
    Buffer& b = buffers_[oldest_];
    if (reaped_ == done_.load()) {
      allBack = false;
      break;
    }
    ++reaped_;
    waveOutUnprepareHeader(device_, &b.header, sizeof(WAVEHDR));
    b.prepared = false;
    oldest_ = (oldest_ + 1) % AudioTuning::kBuffers;
    --queued_;
  }
  lastProgress_ = idleSince_ = GetTickCount();
  if (reset != MMSYSERR_NOERROR || !allBack) Fault();
}

void AudioPath::Stop() {
  EnterCriticalSection(&lock_);
  // Everything held and waiting is of texts sent before the stop.
  muted_ = true;
  dropUntil_ = 0;
  DropLocked(held_);
  startCount_ = 0;
  trimming_ = false;
  markCount_ = 0;
  LeaveCriticalSection(&lock_);
  SetEvent(space_.Get());
  if (faulted_.load() || closed_.load()) return;
  // The player resets the device (it holds it between its calls); this
  // thread only waits, within a bound.
  const uint32_t mine = resetsAsked_.fetch_add(1) + 1;
  SetEvent(wake_.Get());
  const DWORD start = GetTickCount();
  while (static_cast<int32_t>(resetsServed_.load() - mine) < 0) {
    const DWORD waited = Since(start);
    if (waited >= AudioTuning::kStopWaitMs) {
      // The device does not answer: given up for the session. Nothing more
      // is given to it, and the voice's writes are taken at once.
      faulted_ = true;
      SetEvent(space_.Get());
      return;
    }
    if (WaitForSingleObject(served_.Get(), AudioTuning::kStopWaitMs - waited) == WAIT_FAILED) Sleep(1);
  }
}

void AudioPath::Abandon() {
  Stop();
  EnterCriticalSection(&lock_);
  abandoned_ = true;
  LeaveCriticalSection(&lock_);
  SetEvent(quit_.Get());
  SetEvent(space_.Get());
}

void AudioPath::Close() {
  if (closed_.exchange(true)) return;
  if (quit_) SetEvent(quit_.Get());
  if (space_) SetEvent(space_.Get());
  // A player that does not end in time (inside a device call that does not
  // return) keeps the device and closes it when it ends; the path stays
  // alive for it.
  if (player_ && !PlayerEnded()) {
    if (!handoff_.exchange(true)) return;
    // It ended just now, after our wait: the device is ours again.
    WaitForSingleObject(player_.Get(), AudioTuning::kCloseWaitMs);
  }
  EnterCriticalSection(&deviceLock_);
  CloseDevice();
  LeaveCriticalSection(&deviceLock_);
}

void AudioPath::CloseDevice() {
  // A call that fails once (the system out of some resource) is tried
  // again: a device left open would hold its buffers for good.
  for (int attempt = 0; attempt < 3 && device_ != nullptr; ++attempt) {
    waveOutReset(device_);
    for (DWORD i = 0; i < AudioTuning::kBuffers && buffers_; ++i) {
      if (buffers_[i].prepared && waveOutUnprepareHeader(device_, &buffers_[i].header, sizeof(WAVEHDR)) ==
                                      MMSYSERR_NOERROR) {
        buffers_[i].prepared = false;
      }
    }
    if (waveOutClose(device_) == MMSYSERR_NOERROR) device_ = nullptr;
  }
  queued_ = 0;
}

bool AudioPath::PlayerEnded() {
  const DWORD start = GetTickCount();
  for (;;) {
    const DWORD left = AudioTuning::kCloseWaitMs - (GetTickCount() - start);
    const DWORD waited = WaitForSingleObject(player_.Get(), Since(start) < AudioTuning::kCloseWaitMs ? left : 0);
    if (waited == WAIT_OBJECT_0) return true;
    if (waited == WAIT_TIMEOUT) return false;
    // The wait itself failed: the thread's exit code tells.
    DWORD code = 0;
    if (GetExitCodeThread(player_.Get(), &code) && code != STILL_ACTIVE) return true;
    if (Since(start) >= AudioTuning::kCloseWaitMs) return false;
    Sleep(kPlayerTickMs);
  }
}

}  // namespace vorlix
