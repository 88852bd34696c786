// The one concrete driver: speaks through a SAPI 5 voice owned by a private
// worker thread, relays bookmarks to the host window, and answers the table.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/bookmarks.h"
#include "engine/worker_session.h"
#include "interface/tts_interface.h"
#include "support/holders.h"

namespace vorlix {

// Mailbox command codes.
enum EngineCommand : uint32_t {
  CMD_INITIALIZE = 0x8000,
  CMD_SHUTDOWN = 0x8001,
  CMD_SPEAK = 0x8002,
  CMD_STOP = 0x8003,
  // The lookups' voice tags, sent by a host thread: spoken like a text, but
  // never scanned for bookmarks.
  CMD_SPEAK_TAG = 0x8004,
};

// Status codes of the speech operations.
constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusWaitFailed = 1;
constexpr int32_t kStatusNoVoice = 4;
constexpr int32_t kStatusNoWorker = 143;

// SAPI speak flags: asynchronous, SAPI XML, tag state kept across texts; a
// purge adds SPF_PURGEBEFORESPEAK.
constexpr DWORD kSpeakFlags = SPF_ASYNC | SPF_IS_XML | SPF_PERSIST_XML;
constexpr DWORD kPurgeFlags = kSpeakFlags | SPF_PURGEBEFORESPEAK;
static_assert(kSpeakFlags == 41 && kPurgeFlags == 43, "speak flags");

// How long a host call waits for the worker. A voice that answers takes a
// text or a purge in milliseconds, since both are asynchronous; half a
// second is ample on a loaded machine, and short enough that a key pressed
// to silence speech never leaves the host frozen.
constexpr DWORD kAnswerWait = 500;
// Initialize creates the voice (its engine loads) and reads every voice
// token: seconds on a slow machine. Longer than this the voice is stuck.
constexpr DWORD kInitializeWait = 15000;
// Shutdown waits this long in all for its answer and for the worker's end;
// then it beeps once and leaves the worker behind.
constexpr DWORD kWorkerEndWait = 10000;
// What may wait behind a stuck voice: a host that keeps talking to a dead
// voice must not grow memory without limit. A text beyond either bound is
// refused with kStatusNoVoice.
constexpr size_t kBacklogCommands = 1024;
constexpr size_t kBacklogBytes = size_t(128) << 20;

// The window and message Initialize was given last (each session keeps
// its own copy, which its sink uses).
extern std::atomic<HWND> HostWindow;
extern std::atomic<uint32_t> HostMessage;

// The ISpNotifySink side of the driver. It is a base of its own so that its
// four COM operations live in the sink's table only and the driver's first
// table stays exactly the host's 60 positions.
class BookmarkSink : public ISpNotifySink {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Notify() override;

 protected:
  ~BookmarkSink() = default;
};

class SapiVoiceDriver final : public TTSInterface, public BookmarkSink {
 public:
  SapiVoiceDriver();
  ~SapiVoiceDriver();
  SapiVoiceDriver(const SapiVoiceDriver&) = delete;
  SapiVoiceDriver& operator=(const SapiVoiceDriver&) = delete;

  // Table operations the driver supplies or replaces.
  int32_t GetMaxSpeed() override;
  int32_t GetMinSpeed() override;
  uint16_t GetMaxPitch() override;
  uint16_t GetMinPitch() override;
  int32_t GetMaxVolume() override;
  int32_t GetMinVolume() override;
  const char* MakeBookmarkTag(uint32_t number) override;
  const char* MakeVoiceTag(const char* name) override;
  const char* MakeSpeedTag(uint32_t speed) override;
  const char* MakePitchTag(uint32_t pitch) override;
  const char* MakeBlankTagA(int32_t value) override;
  const char* MakeBlankTagB(int32_t value) override;
  const char* MakeBlankTagC() override;
  int32_t Speak(const char* text) override;
  int32_t StopSpeaking() override;
  int32_t NoOpA() override;
  int32_t NoOpB() override;
  uint16_t GetVoiceDefaultPitch(const char* name) override;
  int32_t GetVoiceDefaultVolume(const char* name) override;
  int32_t GetVoiceDefaultSpeed(const char* name) override;
  int32_t Initialize(const char* synthesizerName, int32_t reserved, HWND hostWindow, uint32_t hostMessage) override;
  int32_t Shutdown() override;
  void RelayToCallback(int32_t first, int32_t second, int32_t third) override;
  int32_t QueryDriverFlag() override;
  int32_t ResetRanges() override;
  int32_t BuildVoiceTable() override;
  // The voice table's work, into the rows and the voice name given.
  int32_t BuildVoiceTableInto(VoiceEntry (&table)[kVoiceTableRows], char (&voiceName)[kTextField]);
  void* DestroyFromTable(unsigned int flags) override;

  // Worker and mailbox.
  bool StartWorker(WorkerSession* session);
  int32_t SendCommand(uint32_t code, const char* argument);
  uint32_t WorkerLoop(WorkerSession* session);
  // Voice.
  bool StartVoice(WorkerSession* session);
  // Gives the voice the driver's own stream and player, when the session
  // asks for them and the device opens.
  void StartAudioPath(WorkerSession* session, ISpVoice* voice);
  int32_t EndVoice(WorkerSession* session);
  // The driver's own sink's Notify: the current session's relay.
  HRESULT RelayBookmarks();

  // Fields, in declaration order after the two bases.
  std::atomic<int32_t> SinkReferenceCount{1};
  // The current worker's thread; null when there is none.
  KernelHandle WorkerThread;
  // The events the next worker's mailbox uses: made at load, lent to each
  // session and given back when its worker has ended. A worker left behind
  // keeps its own, and the next session gets new ones.
  KernelHandle CommandEvent;
  KernelHandle DoneEvent;
  // The voice of the last tag MakeVoiceTag handed out (std::malloc).
  HeapArray<char> LastTaggedVoice{0, nullptr};

 private:
  // How a wait for the worker's answer ended.
  enum class Outcome { Answered, WorkerEnded, TimedOut, WaitFailed };
  // Hands one command to the session's worker and waits for its answer
  // within `bound` ms.
  int32_t Exchange(WorkerSession* session, uint32_t code, const char* argument, DWORD bound);
  Outcome AwaitAnswer(WorkerSession* session, uint64_t sequence, DWORD bound, int32_t* answer);
  // The worker: what the session holds, in order, until there is nothing.
  bool RunSession(WorkerSession* session);
  int32_t RunCommand(WorkerSession* session, const QueuedCommand& command);
  // Tells a call waiting for `sequence` its answer; false when it cannot be
  // told (the worker then leaves, so that the call sees it end).
  bool Answer(WorkerSession* session, uint64_t sequence, int32_t result);
  int32_t SpeakOn(WorkerSession* session, const char* text, bool scan, uint32_t stopsWhenSent);
  void PurgeOn(WorkerSession* session);
  int32_t InitializeWork(WorkerSession* session, const char* synthesizerName);
  void ApplyFindings(const InitializeFindings& found, const char* synthesizerName);
  int32_t ShutdownLocked(DWORD bound);
  // Ends the driver's hold on its session; a worker still running keeps it
  // and runs it out alone.
  void GiveUp(WorkerSession* session, bool ended);
  SessionSink* TakeSink();
  void ReleaseResources();
  int32_t SpeakVoiceTag(const char* name);
  // The tag on a worker's own voice: Initialize's work speaks it this way.
  int32_t SpeakVoiceTagOn(WorkerSession* session, const char* name);
  static int32_t DefaultVolumeIn(const VoiceEntry (&table)[kVoiceTableRows], const char* name);
  static int32_t DefaultSpeedIn(const VoiceEntry (&table)[kVoiceTableRows], const char* name);
  static uint16_t DefaultPitchIn(const VoiceEntry (&table)[kVoiceTableRows], const char* name);
  int32_t SpeakTagThroughMailbox(const char* tag);
  // The current session when the calling thread is its worker.
  WorkerSession* OwnSession() const;

  // Serialises the speech operations made from several host threads.
  CRITICAL_SECTION MailboxLock_{};
  // The current session; null when there is no worker. Written by host
  // calls under MailboxLock_; read by the lookups on the worker's thread
  // and by the driver's own sink.
  std::atomic<WorkerSession*> Session_{nullptr};
  // Calls of the driver's own sink's Notify inside RelayBookmarks: a
  // session is released only when none is.
  std::atomic<int32_t> NotifiersInside_{0};
  // The last worker was left behind with its events; the next gets new ones.
  bool EventsLeftBehind_ = false;
  // Every sink a session has used, free ones taken again (module lifetime).
  SessionSink* Sinks_ = nullptr;
};

}  // namespace vorlix
