// One worker thread's mailbox and what only it and its callers share. Each
// worker has its own: a worker that Shutdown leaves behind (stuck in its
// voice) keeps its session, and the next Initialize shares nothing with it.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/holders.h"

namespace vorlix {

class SapiVoiceDriver;

// A command waiting behind the one the worker is busy with.
struct QueuedCommand {
  QueuedCommand* next = nullptr;
  uint32_t code = 0;
  uint32_t stop = 0;  // CMD_STOP: the tracker's number of the stop
  HeapArray<char> text{0, nullptr};
};

struct WorkerSession {
  // Where the mailbox's command is. Idle: nothing in it. Awaited: a caller
  // waits for its answer. Answered: the worker has signalled the answer.
  // Unawaited: the caller stopped waiting; the worker owns the command and
  // runs the backlog after it.
  enum class Phase { Idle, Awaited, Answered, Unawaited };

  // Made on the C heap (the module uses no operator new) with one
  // reference for the driver and one for the worker; the last one frees it.
  static WorkerSession* Create();
  void Release();

  SapiVoiceDriver* driver = nullptr;
  // Guards every field below but the events and `gone`.
  CRITICAL_SECTION lock{};
  KernelHandle CommandEvent;
  KernelHandle DoneEvent;
  DWORD threadId = 0;

  // The mailbox: the command, its own copy of the text, the answer.
  uint32_t CommandCode = 0;
  const char* CommandArgument = nullptr;
  HeapArray<char> CommandText{0, nullptr};
  int32_t CommandResult = 0;
  // CMD_STOP: the tracker's number of the stop it purges for.
  uint32_t CommandStop = 0;
  Phase phase = Phase::Idle;
  // The worker has read the command now in the mailbox. A signal left from
  // an earlier session can wake it on a command whose own signal then
  // fails: that command is the worker's, and its caller waits for it.
  bool taken = false;
  // A caller waits for the worker to finish its unawaited work: the worker
  // signals DoneEvent when it does.
  bool idleAwaited = false;
  // A wait for this worker has run out of time: until it is free again, later
  // commands go straight behind it instead of waiting in turn.
  bool stuck = false;

  // Commands sent while the worker was busy, oldest first.
  QueuedCommand* backlogHead = nullptr;
  QueuedCommand* backlogTail = nullptr;
  size_t backlogCommands = 0;
  size_t backlogBytes = 0;

  // Shutdown has asked the worker to leave after what it is doing.
  bool quit = false;
  // Shutdown gave up waiting: this session is no longer the driver's, and
  // its worker touches nothing of the driver's when it comes back.
  bool abandoned = false;
  // The worker has left its loop; no answer can come.
  std::atomic<bool> gone{false};
  // The worker's own voice; only the worker reads or writes it.
  ISpVoice* voice = nullptr;

  void DropCommandText() {
    CommandArgument = nullptr;
    CommandText.Reset();
  }
  // The oldest waiting command, or null; the caller frees it with Free.
  QueuedCommand* PopBacklog();
  void Append(QueuedCommand* command);
  void ClearBacklog();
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
