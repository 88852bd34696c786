// One worker thread's session: everything the worker touches. Each
// Initialize makes a new one; a worker that the driver gives up on (its
// voice stuck) keeps its session and runs it out alone, and the next
// session shares nothing with it. The states and their transitions are
// listed in docs/engine-states.md.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/audio_path.h"
#include "engine/bookmarks.h"
#include "interface/tts_interface.h"
#include "support/holders.h"

namespace vorlix {

class SapiVoiceDriver;
struct WorkerSession;

// The ISpNotifySink a session's voice notifies. Kept in the driver's pool
// for the module's life: SAPI, or a caller holding its pointer, may still
// call it after its session is gone, and it then answers E_FAIL.
class SessionSink final : public ISpNotifySink {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Notify() override;

  // The session whose voice notifies; null while the sink is free.
  std::atomic<WorkerSession*> session{nullptr};
  // Notifications inside Notify; the voice is released only when none is.
  std::atomic<int32_t> inside{0};
  // The count is only reported: the pool owns the sink.
  std::atomic<long> references{1};
  SessionSink* nextInPool = nullptr;

  // Free for a new session: no session, and no voice holds it.
  bool Free() const { return session.load() == nullptr && inside.load() == 0 && references.load() == 1; }
};

// A text (or a voice tag) waiting for the worker, with its own copy.
struct QueuedCommand {
  QueuedCommand* next = nullptr;
  uint32_t code = 0;
  uint64_t sequence = 0;
  uint32_t stopsWhenSent = 0;  // the tracker's stops when the host sent it
  HeapArray<char> text{0, nullptr};
};

// What CMD_INITIALIZE found, written by the worker into its session and
// copied into the driver's state by the host thread that waited for it.
struct InitializeFindings {
  enum class Reached { Nothing, Table, Everything };
  Reached reached = Reached::Nothing;
  VoiceEntry table[kVoiceTableRows];
  char voiceName[kTextField];
  int32_t volume = 0;
  int32_t speed = 0;
  int32_t pitch = 0;
};

struct WorkerSession {
  // Made on the C heap (the module uses no operator new) with one
  // reference for the driver and one for the worker; the last one frees it.
  static WorkerSession* Create();
  void Release();

  // ---- Fixed before the worker starts ----
  KernelHandle CommandEvent;  // set by the host: there is work
  KernelHandle DoneEvent;     // set by the worker: an answer is there
  SapiVoiceDriver* driver = nullptr;
  // The worker's thread id, read by the lookups on the worker's thread.
  std::atomic<DWORD> threadId{0};
  SessionSink* sink = nullptr;
  // Where this session posts its bookmarks; the sink replaces the window
  // with the host's window of class "QKR" when it stops being one.
  std::atomic<HWND> HostWindow{nullptr};
  UINT HostMessage = 0;
  // The worker's Initialize reads the synthesizer name, the table and the
  // voice name from here and leaves what it found.
  InitializeFindings found;
  // The audio path the host chose when this session began.
  AudioChoice audio;

  // ---- The mailbox, under `lock` ----
  CRITICAL_SECTION lock{};
  // Texts waiting, oldest first, with their sizes (bounded).
  QueuedCommand* head = nullptr;
  QueuedCommand* tail = nullptr;
  size_t queuedCommands = 0;
  size_t queuedBytes = 0;
  // A stop waits: it runs before every text still queued (a stop empties
  // the queue of what was sent before it).
  bool purgeWanted = false;
  uint64_t purgeSequence = 0;
  // Shutdown (or a given-up Initialize) asked the worker to leave; it runs
  // before anything else.
  bool quit = false;
  uint64_t quitSequence = 0;
  uint64_t nextSequence = 0;
  // The one command a host call waits for (0: none), and its answer.
  uint64_t awaited = 0;
  bool answered = false;
  int32_t answer = 0;
  // A host call's wait ran out: until the worker has caught up, later calls
  // leave their commands without waiting.
  bool stuck = false;

  // ---- Not under the lock ----
  // The worker has left its loop; no answer can come.
  std::atomic<bool> gone{false};
  // The worker's voice: written by the worker only; the sink reads it.
  std::atomic<ISpVoice*> voice{nullptr};
  BookmarkTracker bookmarks;
  // Notifications asking for a drain while one runs; 0 when none runs.
  std::atomic<int32_t> drainRequests{0};
  // The driver's own audio path, when the session plays its voice itself:
  // set by the worker as it starts its voice, stopped by host threads, and
  // held until the session is freed.
  std::atomic<AudioPath*> path{nullptr};
  // The worker has put the voice back on SAPI's default output after the
  // path's device failed (the worker's alone).
  bool backOnDefaultOutput = false;

  // Under the lock: the oldest waiting text, or null; freed with Free.
  QueuedCommand* Pop();
  void Push(QueuedCommand* command);
  void ClearQueue();
  static void Free(QueuedCommand* command);

 private:
  WorkerSession() = default;
  ~WorkerSession();
  std::atomic<int> references_{2};
};

// Holds a session's lock for a scope.
class SessionLock {
 public:
  explicit SessionLock(WorkerSession* session) : lock_(&session->lock) { EnterCriticalSection(lock_); }
  ~SessionLock() { LeaveCriticalSection(lock_); }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

}  // namespace vorlix
