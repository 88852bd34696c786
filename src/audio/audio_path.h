// The driver's own audio path: the voice speaks into a stream object of
// ours, and we play what it writes with winmm's wave output, with each
// text's leading silence trimmed and its bookmarks posted when playback
// reaches them. SAPI's default output serialises output across voices and
// processes and adds tens of milliseconds before the first sound; this path
// does not.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/bookmarks.h"
#include "platform.h"
#include "support/holders.h"

namespace vorlix {

// The host's choice of audio path, from the settings file's "Audio" section.
struct AudioChoice {
  bool driverOutput = false;  // "Output": "SAPI" (false) or "Driver"
  char device[128] = {};      // "Device": a device name; "" for the default
  bool trimLeadingSilence = true;
};

// Read by LoadSettings on the host's thread, taken by each Initialize.
extern AudioChoice AudioSettings;

// What the path is made of, with the reasons in audio_path.cpp.
struct AudioTuning {
  static const DWORD kBufferMs = 20;
  static const DWORD kBuffers = 12;
  static const DWORD kQueuedMs = 100;
  static const DWORD kHeldMs = 500;
  static const int kSilenceThreshold = 64;
  static const DWORD kTrimMarginMs = 5;
  static const DWORD kSilentDeviceMs = 750;
  static const DWORD kUnplayedMarkMs = 250;
  static const DWORD kCloseWaitMs = 2000;
  static const DWORD kStopWaitMs = 250;
};

class AudioPath final : public ISpStreamFormat, public MarkOutlet {
 public:
  // Opens the output device `choice` names (the default device when it names
  // none) for 16-bit PCM at `samplesPerSec` with `channels` (1 or 2), and
  // starts the player. Null when the device cannot be opened or memory or a
  // thread is lacking: the voice then keeps SAPI's default output. One
  // reference for the caller.
  static AudioPath* Open(const AudioChoice& choice, DWORD samplesPerSec, WORD channels);

  // IUnknown.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // ISequentialStream and IStream: what SAPI writes its audio through. Only
  // Write, Seek (to learn the position), Stat, SetSize and Commit do
  // anything; the stream can be neither read nor copied.
  HRESULT STDMETHODCALLTYPE Read(void* data, ULONG size, ULONG* read) override;
  HRESULT STDMETHODCALLTYPE Write(const void* data, ULONG size, ULONG* written) override;
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override;
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override;
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read,
                                   ULARGE_INTEGER* written) override;
  HRESULT STDMETHODCALLTYPE Commit(DWORD flags) override;
  HRESULT STDMETHODCALLTYPE Revert() override;
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD type) override;
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER size, DWORD type) override;
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flags) override;
  HRESULT STDMETHODCALLTYPE Clone(IStream** copy) override;
  // ISpStreamFormat: the format the voice is to render in.
  HRESULT STDMETHODCALLTYPE GetFormat(GUID* formatId, WAVEFORMATEX** format) override;

  // MarkOutlet: called by the session's bookmark tracker.
  void Post(HWND window, UINT message, WPARAM mark, uint64_t position) override;
  void TextStarted(uint64_t position, bool stopped) override;
  void TextEnded(uint64_t position) override;

  // StopSpeaking, on the host's thread: the device is silenced now, and
  // nothing the voice still writes is played until a text sent after the
  // stop starts. The player resets the device; a device that does not
  // answer within kStopWaitMs is given up (the session goes back to SAPI's
  // default output), so the host never waits longer.
  void Stop();
  // The session is given up: silent from now on, and the player ends.
  void Abandon();
  // The session ends (its voice released): the player ends and the device
  // is closed, within a bound.
  void Close();
  // The device failed or fell silent: the session goes back to SAPI's
  // default output, and bookmarks are posted as the voice raises them.
  bool Faulted() const { return faulted_.load(); }

  const WAVEFORMATEX& Format() const { return format_; }

 private:
  struct Buffer;
  struct PendingMark {
    uint64_t position;
    HWND window;
    UINT message;
    WPARAM mark;
  };

  AudioPath();
  ~AudioPath();
  bool Start(const AudioChoice& choice, DWORD samplesPerSec, WORD channels);
  static unsigned __stdcall PlayerStart(void* argument);
  // The device's notification, on a thread of the system's: it may only
  // count and signal (a wave call there deadlocks).
  static void CALLBACK DeviceDone(HWAVEOUT device, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR);
  void PlayerLoop();
  // The player's round: buffers done, marks due, the queue topped up, the
  // device watched. Under deviceLock_.
  void Service();
  void Reap();
  void Fill();
  // Under lock_: up to `room` bytes of playable audio into `out`.
  size_t TakeLocked(uint8_t* out, size_t room, uint64_t* start);
  bool TrimLocked();
  void DropLocked(size_t bytes);
  void PostDueLocked(uint64_t limit);
  void PostAllLocked();
  bool PushMarkLocked(const PendingMark& mark);
  void FaultLocked();
  void Fault();
  void ResetDevice();
  // Waits, within its bound, for the player thread to end.
  bool PlayerEnded();
  // Resets, unprepares and closes the device, a few times if need be. Under
  // deviceLock_, with the player gone.
  void CloseDevice();
  DWORD BytesFor(DWORD ms) const;

  std::atomic<long> references_{1};
  WAVEFORMATEX format_ = {};
  bool trim_ = true;

  // The device and the buffers it plays: the player's and StopSpeaking's,
  // under deviceLock_ (taken before lock_).
  CRITICAL_SECTION deviceLock_{};
  HWAVEOUT device_ = nullptr;
  Buffer* buffers_ = nullptr;
  uint8_t* bufferMemory_ = nullptr;
  DWORD bufferBytes_ = 0;
  DWORD queued_ = 0;     // buffers with the device, oldest at `oldest_`
  DWORD oldest_ = 0;
  DWORD lastProgress_ = 0;
  // Buffers the device has said are done, and those the player has taken
  // back: the device's own flags are never polled, since the device writes
  // them on its thread.
  std::atomic<uint32_t> done_{0};
  uint32_t reaped_ = 0;
  KernelHandle deviceEvent_;  // set by the device when a buffer is done
  KernelHandle wake_;         // audio or a mark came, or a stop
  KernelHandle space_;        // room in the held audio, or nothing to wait for
  KernelHandle quit_;
  KernelHandle player_;
  // Stops asked of the player and those it has served (the device reset);
  // `served_` is set once a stop's reset is over.
  std::atomic<uint32_t> resetsAsked_{0};
  std::atomic<uint32_t> resetsServed_{0};
  KernelHandle served_;
  // Set by Close when the player would not end in time and by the player
  // as it ends: whichever comes second closes the device.
  std::atomic<bool> handoff_{false};

  // What the voice wrote and has not been played, under lock_.
  CRITICAL_SECTION lock_{};
  uint8_t* ring_ = nullptr;
  size_t ringBytes_ = 0;
  size_t ringHead_ = 0;   // index of the oldest byte held
  size_t held_ = 0;       // bytes held
  uint64_t written_ = 0;  // the stream's position: every byte written
  // After a stop, until a text sent after it starts: audio is held, not
  // played, and what precedes that text's start is dropped.
  bool muted_ = false;
  // Bytes before this position are dropped as they come.
  uint64_t dropUntil_ = 0;
  // Texts whose start has not been played yet, oldest first (their leading
  // silence is trimmed there).
  static const size_t kStarts = 64;
  uint64_t starts_[kStarts] = {};
  size_t startHead_ = 0;
  size_t startCount_ = 0;
  bool trimming_ = false;
  // Where the last text that ended stops, and whether a text has started
  // since: the player follows a text's audio with silence when nothing
  // comes after it.
  uint64_t textEnd_ = 0;
  bool textOpen_ = false;
  // Bookmarks waiting for playback, in order.
  PendingMark* marks_ = nullptr;
  size_t markCapacity_ = 0;
  size_t markHead_ = 0;
  size_t markCount_ = 0;
  // Marks before this position are due at once: playback is past it.
  uint64_t dueBefore_ = 0;
  DWORD idleSince_ = 0;
  bool idle_ = true;
  bool abandoned_ = false;
  std::atomic<bool> faulted_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace vorlix
