// The worker thread, its one-command mailbox, and the backlog that keeps
// the host's commands in order while a voice does not answer in time.
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/module_hold.h"
#include "engine/sapi_voice_driver.h"
#include "engine/worker_session.h"

namespace vorlix {

namespace {

using Phase = WorkerSession::Phase;

constexpr DWORD kWakeMask =
    QS_KEY | QS_MOUSEMOVE | QS_MOUSEBUTTON | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_SENDMESSAGE | QS_HOTKEY;
static_assert(kWakeMask == 0x00FF, "wake mask");

// Holds the mailbox for one host operation.
class MailboxGuard {
 public:
  explicit MailboxGuard(CRITICAL_SECTION* lock) : lock_(lock) { EnterCriticalSection(lock_); }
  ~MailboxGuard() { LeaveCriticalSection(lock_); }
  MailboxGuard(const MailboxGuard&) = delete;
  MailboxGuard& operator=(const MailboxGuard&) = delete;

 private:
  CRITICAL_SECTION* lock_;
};

unsigned __stdcall WorkerStart(void* argument) {
  const HMODULE held = HoldOwnModule();
  WorkerSession* session = static_cast<WorkerSession*>(argument);
  const uint32_t code = session->driver->WorkerLoop(session);
  // A worker that Shutdown left behind frees its session here.
  session->Release();
  return EndThreadReleasingModule(held, code);
}

// What a command answers when no worker can run it: as if there were no
// voice.
int32_t AnswerWithoutWorker(uint32_t code, const char* argument) {
  if (code == CMD_SPEAK && (argument == nullptr || argument[0] == '\0')) return kStatusOk;
  if (code == CMD_SPEAK || code == CMD_INITIALIZE) return kStatusNoVoice;
  return kStatusOk;
}

// Milliseconds left of `bound` since `start` (GetTickCount wraps; the
// difference does not).
DWORD Remaining(DWORD start, DWORD bound) {
  const DWORD spent = GetTickCount() - start;
  return spent >= bound ? 0 : bound - spent;
}

DWORD BoundFor(uint32_t code) {
  if (code == CMD_INITIALIZE) return kInitializeWait;
  if (code == CMD_SHUTDOWN) return kWorkerEndWait;
  return kAnswerWait;
}

}  // namespace

// ---- The session -------------------------------------------------------------

WorkerSession* WorkerSession::Create() {
  void* block = std::malloc(sizeof(WorkerSession));
  if (block == nullptr) return nullptr;
  WorkerSession* session = new (block) WorkerSession;
  InitializeCriticalSection(&session->lock);
  return session;
}

void WorkerSession::Release() {
  if (references_.fetch_sub(1) != 1) return;
  this->~WorkerSession();
  std::free(this);
}

WorkerSession::~WorkerSession() {
  ClearBacklog();
  DeleteCriticalSection(&lock);
}

QueuedCommand* WorkerSession::PopBacklog() {
  QueuedCommand* command = backlogHead;
  if (command == nullptr) return nullptr;
  backlogHead = command->next;
  if (backlogHead == nullptr) backlogTail = nullptr;
  --backlogCommands;
  backlogBytes -= command->text ? std::strlen(command->text.Get()) + 1 : 0;
  return command;
}

void WorkerSession::Append(QueuedCommand* command) {
  if (backlogTail) {
    backlogTail->next = command;
  } else {
    backlogHead = command;
  }
  backlogTail = command;
  ++backlogCommands;
  backlogBytes += command->text ? std::strlen(command->text.Get()) + 1 : 0;
}

void WorkerSession::ClearBacklog() {
  while (QueuedCommand* command = PopBacklog()) Free(command);
}

void WorkerSession::Free(QueuedCommand* command) {
  command->~QueuedCommand();
  std::free(command);
}

// ---- The host's side ------------------------------------------------------------

bool SapiVoiceDriver::StartWorker(WorkerSession* session) {
  session->driver = this;
  unsigned threadId = 0;
  const uintptr_t thread = _beginthreadex(nullptr, 0, &WorkerStart, session, 0, &threadId);
  if (thread == 0) return false;
  WorkerThread.Reset(reinterpret_cast<HANDLE>(thread));
  session->threadId = threadId;
  WorkerThreadId_ = threadId;
  SetThreadPriority(WorkerThread.Get(), THREAD_PRIORITY_HIGHEST);
  return true;
}

bool SapiVoiceDriver::OnWorkerThread() const {
  const DWORD worker = WorkerThreadId_.load();
  return worker != 0 && worker == GetCurrentThreadId();
}

SapiVoiceDriver::Outcome SapiVoiceDriver::AwaitWorker(WorkerSession* session, DWORD milliseconds) {
  // The thread handle is waited on too: a worker that has left can answer no
  // more, and its end must not leave the caller waiting. When both are
  // signalled the answer (the lower index) wins.
  HANDLE objects[2] = {session->DoneEvent.Get(), WorkerThread.Get()};
  const DWORD woke = WaitForMultipleObjects(2, objects, FALSE, milliseconds);
  if (woke == WAIT_OBJECT_0) return Outcome::Answered;
  if (woke == WAIT_OBJECT_0 + 1) {
    session->gone = true;
    return Outcome::WorkerEnded;
  }
  return woke == WAIT_TIMEOUT ? Outcome::TimedOut : Outcome::WaitFailed;
}

int32_t SapiVoiceDriver::SendCommand(uint32_t code, const char* argument) {
  bool delivered = false;
  return Exchange(code, argument, BoundFor(code), &delivered);
}

// Under the session's lock, while the worker is busy with work nobody
// waits for.
int32_t SapiVoiceDriver::Enqueue(WorkerSession* session, uint32_t code, HeapArray<char>& text, uint32_t stop) {
  const char* argument = text.Get();
  if (code == CMD_SHUTDOWN) {
    // Nothing sent before it is run: the worker leaves after what it is
    // doing, giving back its voice on its own thread.
    session->ClearBacklog();
    session->quit = true;
    return kStatusOk;
  }
  if (code == CMD_STOP) {
    // No text sent before the stop is handed to the voice any more; the
    // purge comes first when the worker is free.
    session->ClearBacklog();
  } else if (argument == nullptr || argument[0] == '\0') {
    return kStatusOk;  // an empty text asks nothing of the voice
  } else {
    const size_t bytes = std::strlen(argument) + 1;
    if (session->backlogCommands >= kBacklogCommands || bytes > kBacklogBytes - session->backlogBytes) {
      return kStatusNoVoice;
    }
  }
  void* block = std::malloc(sizeof(QueuedCommand));
  if (block == nullptr) return kStatusWaitFailed;
  QueuedCommand* command = new (block) QueuedCommand;
  command->code = code;
  command->stop = stop;
  command->text.Take(text);
  session->Append(command);
  return kStatusWaitFailed;
}

int32_t SapiVoiceDriver::Exchange(uint32_t code, const char* argument, DWORD bound, bool* delivered, uint32_t stop) {
  *delivered = false;
  WorkerSession* session = Session_;
  // No worker to answer: return at once rather than wait for nobody.
  if (session == nullptr || session->gone) return AnswerWithoutWorker(code, argument);
  const DWORD start = GetTickCount();

  // The worker reads its own copy of the text: the caller's buffer is the
  // caller's again as soon as this returns, whether or not the answer came.
  bool failed = false;
  HeapArray<char> copy = CopyText(argument, &failed);
  if (failed) return kStatusWaitFailed;
  auto post = [&] {
    session->CommandCode = code;
    session->CommandStop = stop;
    session->CommandText.Take(copy);
    session->CommandArgument = session->CommandText.Get();
    session->phase = Phase::Awaited;
    session->taken = false;
  };
  // The worker is still busy with a command whose caller stopped waiting:
  // wait, within the bound, until it is free; otherwise the command waits
  // behind it, in order. Once a wait has run out of time, later commands go
  // behind it at once: a stuck voice costs the host one bound, not one per
  // call.
  bool busy = false;
  {
    SessionLock lock(session);
    if (session->phase == Phase::Unawaited) {
      if (session->stuck) {
        *delivered = true;
        return Enqueue(session, code, copy, stop);
      }
      session->idleAwaited = true;
      busy = true;
    } else {
      post();
    }
  }
  if (busy) {
    for (;;) {
      const Outcome freed = AwaitWorker(session, Remaining(start, bound));
      SessionLock lock(session);
      if (freed == Outcome::WorkerEnded) {
        session->idleAwaited = false;
        return AnswerWithoutWorker(code, argument);
      }
      if (session->phase != Phase::Unawaited) {
        // Free now. The worker's signal stays set unless this wait took it.
        session->idleAwaited = false;
        if (freed != Outcome::Answered) ResetEvent(session->DoneEvent.Get());
        post();
        break;
      }
      // A signal left from before (its reset failed) is no sign of the
      // worker: wait on for what is left of the bound.
      if (freed == Outcome::Answered) continue;
      session->idleAwaited = false;
      session->stuck = session->stuck || freed == Outcome::TimedOut;
      *delivered = true;
      return Enqueue(session, code, copy, stop);
    }
  }
  if (!SetEvent(session->CommandEvent.Get())) {
    // Not signalled: unless a signal left from before woke the worker on
    // it, the worker never sees this command. One it has read is its own:
    // its text stays, and its answer is waited for.
    SessionLock lock(session);
    if (!session->taken) {
      session->phase = Phase::Idle;
      session->DropCommandText();
      return kStatusWaitFailed;
    }
  }
  *delivered = true;
  for (;;) {
    const Outcome outcome = AwaitWorker(session, Remaining(start, bound));
    SessionLock lock(session);
    if (outcome == Outcome::WorkerEnded) {
      // Gone without signalling an answer: it reads the text no more.
      session->phase = Phase::Idle;
      session->DropCommandText();
      return kStatusWaitFailed;
    }
    if (session->phase == Phase::Answered) {
      // The answer is there; its signal is taken here if the wait did not.
      if (outcome != Outcome::Answered) ResetEvent(session->DoneEvent.Get());
      session->phase = Phase::Idle;
      session->DropCommandText();
      return outcome == Outcome::WaitFailed ? kStatusWaitFailed : session->CommandResult;
    }
    // A signal with no answer behind it was left from before (its reset
    // failed): the worker may still be reading the text, so wait on.
    if (outcome == Outcome::Answered) continue;
    // Not answered in time: the worker keeps the command and its text, runs
    // it when the voice lets it, and then what is sent meanwhile.
    session->phase = Phase::Unawaited;
    session->stuck = outcome == Outcome::TimedOut;
    return kStatusWaitFailed;
  }
}

// ---- The worker's side ------------------------------------------------------------

void SapiVoiceDriver::LeaveWorker(WorkerSession* session) {
  session->gone = true;
  EndVoice(session);
}

bool SapiVoiceDriver::RunMailbox(WorkerSession* session) {
  uint32_t code = 0;
  uint32_t stop = 0;
  const char* argument = nullptr;
  {
    SessionLock lock(session);
    // A signal with no command behind it (one its caller took back).
    if (session->phase != Phase::Awaited && session->phase != Phase::Unawaited) return true;
    code = session->CommandCode;
    stop = session->CommandStop;
    argument = session->CommandArgument;
    session->taken = true;
  }
  const int32_t result = RunCommand(session, code, argument, stop);
  bool leave = code == CMD_SHUTDOWN;

  EnterCriticalSection(&session->lock);
  if (session->phase == Phase::Awaited) {
    session->CommandResult = result;
    session->phase = Phase::Answered;
    LeaveCriticalSection(&session->lock);
    // Signalled outside the lock, so that the woken caller does not wait for
    // it. A caller that has meanwhile taken the answer on its own leaves this
    // signal to the next one, which waits past a signal with no answer.
    if (!SetEvent(session->DoneEvent.Get())) {
      // The caller cannot be told: leave, so that it sees this thread end
      // instead of waiting for an answer that cannot come. The voice and
      // COM are given back here, on the thread that owns them.
      LeaveWorker(session);
      return false;
    }
    return !leave;
  }
  // Nobody waits for this answer: the text is the worker's to drop, and what
  // was sent meanwhile runs now, in the order sent.
  session->DropCommandText();
  while (!leave && !session->quit) {
    QueuedCommand* next = session->PopBacklog();
    if (next == nullptr) break;
    LeaveCriticalSection(&session->lock);
    RunCommand(session, next->code, next->text.Get(), next->stop);
    WorkerSession::Free(next);
    EnterCriticalSection(&session->lock);
  }
  session->phase = Phase::Idle;
  session->stuck = false;
  const bool quit = session->quit;
  const bool tell = session->idleAwaited;
  LeaveCriticalSection(&session->lock);
  if (tell) SetEvent(session->DoneEvent.Get());
  if (quit && !leave) {
    LeaveWorker(session);
    return false;
  }
  return !leave;
}

uint32_t SapiVoiceDriver::WorkerLoop(WorkerSession* session) {
  for (;;) {
    HANDLE command = session->CommandEvent.Get();
    const DWORD woke = MsgWaitForMultipleObjects(1, &command, FALSE, INFINITE, kWakeMask);
    if (woke == WAIT_OBJECT_0) {
      if (!RunMailbox(session)) break;
    } else if (woke == WAIT_OBJECT_0 + 1) {
      MSG msg;
      bool quit = false;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // Shutdown posts a quit when its command could not be signalled.
        if (msg.message == WM_QUIT && msg.hwnd == nullptr) {
          quit = true;
          continue;
        }
        DispatchMessageA(&msg);
      }
      if (quit) {
        LeaveWorker(session);
        break;
      }
    } else if (woke == WAIT_FAILED) {
      // The mailbox event is gone: no command can reach this thread again.
      // Leave instead of spinning.
      LeaveWorker(session);
      break;
    }
  }
  session->gone = true;
  return 0;
}

int32_t SapiVoiceDriver::RunCommand(WorkerSession* session, uint32_t code, const char* argument, uint32_t stop) {
  switch (code) {
    case CMD_INITIALIZE:
      return InitializeWork(session, argument);
    case CMD_SHUTDOWN:
      return EndVoice(session);
    case CMD_SPEAK:
    case CMD_SPEAK_TAG:
      if (argument == nullptr || argument[0] == '\0') return kStatusOk;
      return SpeakOn(session->voice, argument, code == CMD_SPEAK);
    case CMD_STOP:
      PurgeOn(session->voice);
      // The stop's texts are gone from the voice: bookmarks taken from now
      // on are those of later texts (unless a newer stop waits, or this is a
      // worker left behind finishing an old one: the tracker knows).
      Bookmarks.Resume(stop);
      return kStatusOk;
    default:
      return kStatusOk;
  }
}

// ---- The four operations ------------------------------------------------------------

int32_t SapiVoiceDriver::Initialize(const char* synthesizerName, int32_t, HWND hostWindow, uint32_t hostMessage) {
  MailboxGuard guard(&MailboxLock_);
  // One worker at a time: a second Initialize first ends the running worker
  // and its voice, so no thread or voice is left behind.
  if (Session_) ShutdownLocked();
  // The last worker was left behind with its events: this one gets new ones.
  if (EventsLeftBehind_) {
    if (!CommandEvent) CommandEvent.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!DoneEvent) DoneEvent.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    EventsLeftBehind_ = !CommandEvent || !DoneEvent;
  }
  // Without both events the mailbox cannot work: no thread is started.
  if (!CommandEvent || !DoneEvent) return kStatusNoWorker;
  WorkerSession* session = WorkerSession::Create();
  if (session == nullptr) return kStatusNoWorker;
  // A signal left by an earlier worker that was not taken must not reach
  // the new one.
  ResetEvent(CommandEvent.Get());
  ResetEvent(DoneEvent.Get());
  session->CommandEvent.Take(CommandEvent);
  session->DoneEvent.Take(DoneEvent);
  if (!StartWorker(session)) {
    CommandEvent.Take(session->CommandEvent);
    DoneEvent.Take(session->DoneEvent);
    session->Release();
    session->Release();
    return kStatusNoWorker;
  }
  Session_ = session;
  HostMessage = hostMessage;
  HostWindow = hostWindow;
  return SendCommand(CMD_INITIALIZE, synthesizerName);
}

int32_t SapiVoiceDriver::Speak(const char* text) {
  MailboxGuard guard(&MailboxLock_);
  return SendCommand(CMD_SPEAK, text);
}

int32_t SapiVoiceDriver::StopSpeaking() {
  MailboxGuard guard(&MailboxLock_);
  // From here on no bookmark of a text sent before is posted, whether the
  // purge runs now or once the voice is free.
  const uint32_t stop = Bookmarks.Stop();
  bool delivered = false;
  const int32_t result = Exchange(CMD_STOP, nullptr, kAnswerWait, &delivered, stop);
  // No purge will come: the texts go on, and so do their bookmarks.
  if (!delivered) Bookmarks.Resume(stop);
  return result;
}

int32_t SapiVoiceDriver::SpeakTagThroughMailbox(const char* tag) {
  MailboxGuard guard(&MailboxLock_);
  return SendCommand(CMD_SPEAK_TAG, tag);
}

int32_t SapiVoiceDriver::Shutdown() {
  MailboxGuard guard(&MailboxLock_);
  return ShutdownLocked();
}

int32_t SapiVoiceDriver::ShutdownLocked() {
  WorkerSession* session = Session_;
  if (session == nullptr) return kStatusOk;
  const DWORD start = GetTickCount();
  bool delivered = false;
  Exchange(CMD_SHUTDOWN, nullptr, kWorkerEndWait, &delivered);
  {
    // However the command fared, the worker leaves after what it is doing.
    SessionLock lock(session);
    session->quit = true;
    session->ClearBacklog();
  }
  // The command could not be signalled: the worker is told through its
  // message queue instead, so that it is not left behind with the voice. If
  // even that fails, nothing can reach it: the wait below runs out.
  if (!delivered && !session->gone) PostThreadMessageA(session->threadId, WM_QUIT, 0, 0);
  const bool ended = WaitForSingleObject(WorkerThread.Get(), Remaining(start, kWorkerEndWait)) == WAIT_OBJECT_0;
  if (!ended) MessageBeep(1);
  {
    SessionLock lock(session);
    session->abandoned = !ended;
  }
  if (ended) {
    // The worker is gone: its events serve the next one.
    CommandEvent.Take(session->CommandEvent);
    DoneEvent.Take(session->DoneEvent);
  } else {
    // The worker keeps its voice, its events and its session, and gives
    // them back on its own thread when the voice lets it go.
    EventsLeftBehind_ = true;
    Voice = nullptr;
  }
  Session_ = nullptr;
  WorkerThreadId_ = 0;
  WorkerThread.Reset();
  session->Release();
  return kStatusOk;
}

}  // namespace vorlix
