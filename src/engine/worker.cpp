// The worker thread, its session's mailbox, and the four operations that
// reach it. docs/engine-states.md lists the session's states and
// transitions; the code below follows it.
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/module_hold.h"
#include "engine/sapi_voice_driver.h"
#include "engine/worker_session.h"

namespace vorlix {

namespace {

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

// Waits until no notification is inside `sink`.
void WaitForNotifications(const SessionSink* sink) {
  while (sink->inside.load() != 0) Sleep(1);
}

unsigned __stdcall WorkerStart(void* argument) {
  const HMODULE held = HoldOwnModule();
  WorkerSession* session = static_cast<WorkerSession*>(argument);
  const uint32_t code = session->driver->WorkerLoop(session);
  // The sink is free for another session once no notification can reach
  // this one through it.
  WorkerSession* expected = session;
  session->sink->session.compare_exchange_strong(expected, nullptr);
  WaitForNotifications(session->sink);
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

bool CarriesText(uint32_t code) { return code == CMD_INITIALIZE || code == CMD_SPEAK || code == CMD_SPEAK_TAG; }

// Milliseconds left of `bound` since `start` (GetTickCount wraps; the
// difference does not).
DWORD Remaining(DWORD start, DWORD bound) {
  const DWORD spent = GetTickCount() - start;
  return spent >= bound ? 0 : bound - spent;
}

// Tells the worker there is work. Its message queue is the way in when the
// event cannot be set: the worker looks at its session after every wake.
void Wake(WorkerSession* session) {
  if (!SetEvent(session->CommandEvent.Get())) PostThreadMessageA(session->threadId, WM_NULL, 0, 0);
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
  ClearQueue();
  if (AudioPath* audio = path.exchange(nullptr)) audio->Release();
  DeleteCriticalSection(&lock);
}

QueuedCommand* WorkerSession::Pop() {
  QueuedCommand* command = head;
  if (command == nullptr) return nullptr;
  head = command->next;
  if (head == nullptr) tail = nullptr;
  --queuedCommands;
  queuedBytes -= command->text ? std::strlen(command->text.Get()) + 1 : 0;
  return command;
}

void WorkerSession::Push(QueuedCommand* command) {
  if (tail) {
    tail->next = command;
  } else {
    head = command;
  }
  tail = command;
  ++queuedCommands;
  queuedBytes += command->text ? std::strlen(command->text.Get()) + 1 : 0;
}

void WorkerSession::ClearQueue() {
  while (QueuedCommand* command = Pop()) Free(command);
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
  SetThreadPriority(WorkerThread.Get(), THREAD_PRIORITY_HIGHEST);
  return true;
}

WorkerSession* SapiVoiceDriver::OwnSession() const {
  WorkerSession* session = Session_.load();
  return session != nullptr && session->threadId == GetCurrentThreadId() ? session : nullptr;
}

int32_t SapiVoiceDriver::SendCommand(uint32_t code, const char* argument) {
  return Exchange(Session_.load(), code, argument, kAnswerWait);
}

SapiVoiceDriver::Outcome SapiVoiceDriver::AwaitAnswer(WorkerSession* session, uint64_t sequence, DWORD bound,
                                                      int32_t* answer) {
  const DWORD start = GetTickCount();
  // The thread handle is waited on too: a worker that has left can answer no
  // more, and its end must not leave the caller waiting. When both are
  // signalled the answer (the lower index) wins.
  HANDLE objects[2] = {session->DoneEvent.Get(), WorkerThread.Get()};
  for (;;) {
    const DWORD woke = WaitForMultipleObjects(2, objects, FALSE, Remaining(start, bound));
    SessionLock lock(session);
    // A wait that failed says nothing of the worker: the call reports it,
    // whether or not the answer happens to be there.
    const bool failed = woke != WAIT_OBJECT_0 && woke != WAIT_OBJECT_0 + 1 && woke != WAIT_TIMEOUT;
    if (!failed && session->answered && session->awaited == sequence) {
      session->awaited = 0;
      session->answered = false;
      *answer = session->answer;
      return Outcome::Answered;
    }
    // A signal left by an answer nobody waited for any more: wait on.
    if (woke == WAIT_OBJECT_0) continue;
    session->awaited = 0;
    if (woke == WAIT_OBJECT_0 + 1) {
      session->gone = true;
      return Outcome::WorkerEnded;
    }
    if (failed) return Outcome::WaitFailed;
    session->stuck = true;
    return Outcome::TimedOut;
  }
}

int32_t SapiVoiceDriver::Exchange(WorkerSession* session, uint32_t code, const char* argument, DWORD bound) {
  // No worker to answer: return at once rather than wait for nobody.
  if (session == nullptr || session->gone) return AnswerWithoutWorker(code, argument);

  // The worker reads its own copy of the text: the caller's buffer is the
  // caller's again as soon as this returns, whatever happened.
  QueuedCommand* command = nullptr;
  if (CarriesText(code)) {
    void* block = std::malloc(sizeof(QueuedCommand));
    if (block == nullptr) return kStatusWaitFailed;
    command = new (block) QueuedCommand;
    bool failed = false;
    HeapArray<char> copy = CopyText(argument, &failed);
    command->text.Take(copy);
    if (failed) {
      WorkerSession::Free(command);
      return kStatusWaitFailed;
    }
    command->code = code;
  }
  const bool empty = argument == nullptr || argument[0] == '\0';

  uint64_t sequence = 0;
  bool stuck = false;
  {
    SessionLock lock(session);
    stuck = session->stuck;
    if (command != nullptr) {
      // An empty text asks nothing of the voice: behind a stuck one it is
      // done at once.
      if (stuck && empty && code != CMD_INITIALIZE) {
        WorkerSession::Free(command);
        return kStatusOk;
      }
      // What waits behind a stuck voice is bounded.
      const size_t bytes = command->text ? std::strlen(command->text.Get()) + 1 : 0;
      if (session->queuedCommands >= kBacklogCommands || bytes > kBacklogBytes - session->queuedBytes) {
        WorkerSession::Free(command);
        return kStatusNoVoice;
      }
    }
    sequence = ++session->nextSequence;
    if (code == CMD_STOP) {
      // No text sent before the stop is handed to the voice any more; the
      // purge comes first.
      session->ClearQueue();
      session->purgeWanted = true;
      session->purgeSequence = sequence;
    } else if (code == CMD_SHUTDOWN) {
      // Nothing sent before it is run: the worker leaves after what it is
      // doing, giving back its voice on its own thread.
      session->ClearQueue();
      session->quit = true;
      session->quitSequence = sequence;
    } else {
      command->sequence = sequence;
      command->stopsWhenSent = session->bookmarks.Stops();
      session->Push(command);
    }
    // Behind a stuck voice the command waits its turn without the caller.
    if (!stuck) {
      session->awaited = sequence;
      session->answered = false;
    }
  }
  Wake(session);
  if (stuck) return kStatusWaitFailed;
  int32_t answer = 0;
  return AwaitAnswer(session, sequence, bound, &answer) == Outcome::Answered ? answer : kStatusWaitFailed;
}

// ---- The worker's side ------------------------------------------------------------

bool SapiVoiceDriver::Answer(WorkerSession* session, uint64_t sequence, int32_t result) {
  {
    SessionLock lock(session);
    if (session->awaited != sequence) return true;  // nobody waits for it
    session->answered = true;
    session->answer = result;
  }
  // Signalled outside the lock, so that the woken caller does not wait for it.
  return SetEvent(session->DoneEvent.Get()) != FALSE;
}

bool SapiVoiceDriver::RunSession(WorkerSession* session) {
  for (;;) {
    QueuedCommand own;
    QueuedCommand* queued = nullptr;
    {
      SessionLock lock(session);
      if (session->quit) {
        own.code = CMD_SHUTDOWN;
        own.sequence = session->quitSequence;
        session->purgeWanted = false;
      } else if (session->purgeWanted) {
        own.code = CMD_STOP;
        own.sequence = session->purgeSequence;
        session->purgeWanted = false;
      } else {
        queued = session->Pop();
        if (queued == nullptr) {
          // Caught up: a later call waits for its answer again.
          session->stuck = false;
          return true;
        }
      }
    }
    const QueuedCommand& command = queued ? *queued : own;
    const int32_t result = RunCommand(session, command);
    const uint64_t sequence = command.sequence;
    const bool leave = command.code == CMD_SHUTDOWN;
    if (queued) WorkerSession::Free(queued);
    if (!Answer(session, sequence, result)) {
      // The caller cannot be told: leave, so that it sees this thread end
      // instead of waiting for an answer that cannot come. The voice and COM
      // are given back here, on the thread that owns them; host calls from
      // now on answer as without a worker.
      session->gone = true;
      EndVoice(session);
      return false;
    }
    if (leave) return false;
  }
}

uint32_t SapiVoiceDriver::WorkerLoop(WorkerSession* session) {
  // The thread's message queue first: a host whose signal fails posts to
  // it. Then what is already there: a command put in the session before the
  // queue existed, whose signal failed, is run all the same.
  MSG first;
  PeekMessageA(&first, nullptr, 0, 0, PM_NOREMOVE);
  if (!RunSession(session)) {
    session->gone = true;
    return 0;
  }
  for (;;) {
    HANDLE command = session->CommandEvent.Get();
    const DWORD woke = MsgWaitForMultipleObjects(1, &command, FALSE, INFINITE, kWakeMask);
    if (woke == WAIT_OBJECT_0 + 1) {
      // Messages first: they were posted before the work now waiting.
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    } else if (woke != WAIT_OBJECT_0) {
      // The mailbox event is gone: no command can reach this thread that
      // way again. Leave instead of spinning.
      session->gone = true;
      EndVoice(session);
      break;
    }
    if (!RunSession(session)) break;
  }
  session->gone = true;
  return 0;
}

int32_t SapiVoiceDriver::RunCommand(WorkerSession* session, const QueuedCommand& command) {
  const char* text = command.text.Get();
  switch (command.code) {
    case CMD_INITIALIZE:
      return InitializeWork(session, text);
    case CMD_SHUTDOWN:
      return EndVoice(session);
    case CMD_SPEAK:
    case CMD_SPEAK_TAG:
      if (text == nullptr || text[0] == '\0') return kStatusOk;
      return SpeakOn(session, text, command.code == CMD_SPEAK, command.stopsWhenSent);
    case CMD_STOP:
      PurgeOn(session);
      return kStatusOk;
    default:
      return kStatusOk;
  }
}

// ---- The four operations ------------------------------------------------------------

SessionSink* SapiVoiceDriver::TakeSink() {
  for (SessionSink* sink = Sinks_; sink; sink = sink->nextInPool) {
    if (sink->Free()) return sink;
  }
  void* block = std::malloc(sizeof(SessionSink));
  if (block == nullptr) return nullptr;
  SessionSink* sink = new (block) SessionSink;
  sink->nextInPool = Sinks_;
  Sinks_ = sink;
  return sink;
}

int32_t SapiVoiceDriver::Initialize(const char* synthesizerName, int32_t, HWND hostWindow, uint32_t hostMessage) {
  MailboxGuard guard(&MailboxLock_);
  // One bound for the whole call: ending a worker that still runs takes at
  // most its own bound of it, and the new worker has what is left.
  const DWORD start = GetTickCount();
  if (Session_.load()) ShutdownLocked(kWorkerEndWait);
  // A worker left behind kept its events: this one gets new ones.
  if (EventsLeftBehind_) {
    if (!CommandEvent) CommandEvent.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!DoneEvent) DoneEvent.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    EventsLeftBehind_ = !CommandEvent || !DoneEvent;
  }
  // Without both events the mailbox cannot work: no thread is started.
  if (!CommandEvent || !DoneEvent) return kStatusNoWorker;
  SessionSink* sink = TakeSink();
  if (sink == nullptr) return kStatusNoWorker;
  WorkerSession* session = WorkerSession::Create();
  if (session == nullptr) return kStatusNoWorker;
  sink->session = session;
  session->sink = sink;
  session->HostWindow = hostWindow;
  session->HostMessage = hostMessage;
  // What the worker's Initialize starts from; it reads nothing of the
  // driver's own state.
  std::memcpy(session->found.table, VoiceTable, sizeof VoiceTable);
  std::memcpy(session->found.voiceName, VoiceName, sizeof VoiceName);
  // The audio path is the session's: a change in the settings file takes
  // effect with the next Initialize.
  session->audio = AudioSettings;
  // A signal left by an earlier worker must not reach the new one.
  ResetEvent(CommandEvent.Get());
  ResetEvent(DoneEvent.Get());
  session->CommandEvent.Take(CommandEvent);
  session->DoneEvent.Take(DoneEvent);
  if (!StartWorker(session)) {
    CommandEvent.Take(session->CommandEvent);
    DoneEvent.Take(session->DoneEvent);
    sink->session = nullptr;
    session->Release();
    session->Release();
    return kStatusNoWorker;
  }
  Session_ = session;
  HostMessage = hostMessage;
  HostWindow = hostWindow;
  const int32_t result = Exchange(session, CMD_INITIALIZE, synthesizerName, Remaining(start, kInitializeWait));
  if (result == kStatusWaitFailed) {
    // No answer: the worker is given up as Shutdown gives one up, within
    // what is left of the bound, and nothing it finds when its voice comes
    // back is kept.
    ShutdownLocked(Remaining(start, kInitializeWait));
    return kStatusWaitFailed;
  }
  ApplyFindings(session->found, synthesizerName);
  return result;
}

int32_t SapiVoiceDriver::Speak(const char* text) {
  MailboxGuard guard(&MailboxLock_);
  return SendCommand(CMD_SPEAK, text);
}

int32_t SapiVoiceDriver::StopSpeaking() {
  MailboxGuard guard(&MailboxLock_);
  WorkerSession* session = Session_.load();
  // From here on no bookmark of a text sent before is posted, whenever the
  // purge runs and whatever this returns.
  if (session) {
    session->bookmarks.Stop();
    // The driver's own device goes silent now, from this call, even while
    // the worker is stuck in its voice.
    if (AudioPath* audio = session->path.load()) audio->Stop();
  }
  return Exchange(session, CMD_STOP, nullptr, kAnswerWait);
}

int32_t SapiVoiceDriver::SpeakTagThroughMailbox(const char* tag) {
  MailboxGuard guard(&MailboxLock_);
  return SendCommand(CMD_SPEAK_TAG, tag);
}

int32_t SapiVoiceDriver::Shutdown() {
  MailboxGuard guard(&MailboxLock_);
  return ShutdownLocked(kWorkerEndWait);
}

int32_t SapiVoiceDriver::ShutdownLocked(DWORD bound) {
  WorkerSession* session = Session_.load();
  if (session == nullptr) return kStatusOk;
  const DWORD start = GetTickCount();
  // However the command fares, the worker leaves after what it is doing.
  Exchange(session, CMD_SHUTDOWN, nullptr, bound);
  const bool ended = WaitForSingleObject(WorkerThread.Get(), Remaining(start, bound)) == WAIT_OBJECT_0;
  if (!ended) MessageBeep(1);
  GiveUp(session, ended);
  return kStatusOk;
}

void SapiVoiceDriver::GiveUp(WorkerSession* session, bool ended) {
  // A worker still running keeps its voice, its events and its session, and
  // gives them back on its own thread when the voice lets it go; nothing of
  // it reaches the host from now on.
  if (!ended) {
    session->bookmarks.Close();
    if (AudioPath* audio = session->path.load()) audio->Abandon();
    // What waits for it is the host's to give back now; the worker leaves
    // after what it is doing.
    SessionLock lock(session);
    session->ClearQueue();
    session->quit = true;
  }
  Session_ = nullptr;
  // The driver's own sink may be inside this session's relay.
  while (NotifiersInside_.load() != 0) Sleep(1);
  if (ended) {
    // The worker is gone: its events serve the next one.
    CommandEvent.Take(session->CommandEvent);
    DoneEvent.Take(session->DoneEvent);
  } else {
    EventsLeftBehind_ = true;
  }
  WorkerThread.Reset();
  session->Release();
}

}  // namespace vorlix
