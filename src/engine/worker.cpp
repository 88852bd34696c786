// The worker thread and its one-command mailbox.
#include <cstdlib>
#include <cstring>

#include "engine/module_hold.h"
#include "engine/sapi_voice_driver.h"
#include "support/holders.h"

namespace vorlix {

namespace {

constexpr DWORD kWorkerEndWait = 10000;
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
  const uint32_t code = static_cast<SapiVoiceDriver*>(argument)->WorkerLoop();
  return EndThreadReleasingModule(held, code);
}

// What a command answers when no worker can run it: as if there were no
// voice.
int32_t AnswerWithoutWorker(uint32_t code, const char* argument) {
  if (code == CMD_SPEAK && (argument == nullptr || argument[0] == '\0')) return kStatusOk;
  if (code == CMD_SPEAK || code == CMD_INITIALIZE) return kStatusNoVoice;
  return kStatusOk;
}

}  // namespace

bool SapiVoiceDriver::StartWorker() {
  unsigned threadId = 0;
  const uintptr_t thread = _beginthreadex(nullptr, 0, &WorkerStart, this, 0, &threadId);
  WorkerThread = reinterpret_cast<HANDLE>(thread);
  WorkerThreadId_ = WorkerThread ? threadId : 0;
  if (WorkerThread) SetThreadPriority(WorkerThread, THREAD_PRIORITY_HIGHEST);
  return WorkerThread != nullptr;
}

SapiVoiceDriver::Outcome SapiVoiceDriver::AwaitAnswer() {
  // The thread handle is waited on too: a worker that has left can answer no
  // more, and its end must not leave the caller waiting. When both are
  // signalled the answer (the lower index) wins.
  HANDLE objects[2] = {DoneEvent, WorkerThread};
  const DWORD woke = WaitForMultipleObjects(2, objects, FALSE, INFINITE);
  if (woke == WAIT_OBJECT_0) return Outcome::Answered;
  if (woke == WAIT_OBJECT_0 + 1) {
    WorkerGone_ = true;
    return Outcome::WorkerEnded;
  }
  return Outcome::WaitFailed;
}

void SapiVoiceDriver::DropCommandText() {
  CommandArgument = nullptr;
  std::free(CommandText_);
  CommandText_ = nullptr;
}

int32_t SapiVoiceDriver::SendCommand(uint32_t code, const char* argument) {
  bool delivered = false;
  return Exchange(code, argument, &delivered);
}

int32_t SapiVoiceDriver::Exchange(uint32_t code, const char* argument, bool* delivered) {
  *delivered = false;
  // No worker to answer: return at once rather than wait for nobody. A
  // worker that has left reads the mailbox no more, so its text can go.
  if (WorkerThread == nullptr || WorkerGone_) {
    AnswerPending_ = false;
    DropCommandText();
    return AnswerWithoutWorker(code, argument);
  }
  // An earlier command whose answer was never taken may still be running:
  // take that answer first, so this command neither overwrites the mailbox
  // under the worker nor returns the earlier command's result as its own.
  if (AnswerPending_) {
    const Outcome earlier = AwaitAnswer();
    if (earlier == Outcome::WaitFailed) return kStatusWaitFailed;
    AnswerPending_ = false;
    DropCommandText();
    if (earlier == Outcome::WorkerEnded) return AnswerWithoutWorker(code, argument);
  }
  // The worker reads its own copy of the text: the caller's buffer is the
  // caller's again as soon as this returns, whether or not the answer came.
  if (argument) {
    const size_t bytes = std::strlen(argument) + 1;
    HeapArray<char> copy(bytes);
    if (!copy) return kStatusWaitFailed;
    std::memcpy(copy.Get(), argument, bytes);
    CommandText_ = copy.Detach();
  }
  CommandCode = code;
  CommandArgument = CommandText_;
  if (!SetEvent(CommandEvent)) {
    // Not signalled: the worker never sees this command.
    DropCommandText();
    return kStatusWaitFailed;
  }
  *delivered = true;
  switch (AwaitAnswer()) {
    case Outcome::Answered:
      DropCommandText();
      return CommandResult;
    case Outcome::WorkerEnded:
      DropCommandText();
      return kStatusWaitFailed;
    case Outcome::WaitFailed:
    default:
      // The worker may still be reading the text: it stays until the answer
      // is taken or the worker is seen gone.
      AnswerPending_ = true;
      return kStatusWaitFailed;
  }
}

void SapiVoiceDriver::LeaveWorker() {
  WorkerGone_ = true;
  EndVoice();
}

uint32_t SapiVoiceDriver::WorkerLoop() {
  bool finished = false;
  while (!finished) {
    HANDLE command = CommandEvent;
    const DWORD woke = MsgWaitForMultipleObjects(1, &command, FALSE, INFINITE, kWakeMask);
    if (woke == WAIT_OBJECT_0) {
      const uint32_t code = CommandCode;
      CommandResult = RunCommand(code, CommandArgument);
      if (code == CMD_SHUTDOWN) finished = true;
      if (!SetEvent(DoneEvent)) {
        // The caller cannot be told: leave, so that it sees this thread end
        // instead of waiting for an answer that cannot come. The voice and
        // COM are given back here, on the thread that owns them.
        LeaveWorker();
        finished = true;
      }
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
        LeaveWorker();
        finished = true;
      }
    } else if (woke == WAIT_FAILED) {
      // The mailbox event is gone: no command can reach this thread again.
      // Leave instead of spinning.
      LeaveWorker();
      finished = true;
    }
  }
  return 0;
}

int32_t SapiVoiceDriver::RunCommand(uint32_t code, const char* argument) {
  switch (code) {
    case CMD_INITIALIZE:
      return InitializeWork(argument);
    case CMD_SHUTDOWN:
      return EndVoice();
    case CMD_SPEAK:
      if (argument == nullptr || argument[0] == '\0') return kStatusOk;
      return SpeakNow(argument);
    case CMD_STOP:
      SpeakNow(nullptr);
      return kStatusOk;
    default:
      return kStatusOk;
  }
}

int32_t SapiVoiceDriver::Initialize(const char* synthesizerName, int32_t, HWND hostWindow, uint32_t hostMessage) {
  MailboxGuard guard(&MailboxLock_);
  // One worker at a time: a second Initialize first ends the running worker
  // and its voice, so no thread or voice is left behind.
  if (WorkerThread) ShutdownLocked();
  // Without both events the mailbox cannot work: no thread is started.
  if (CommandEvent == nullptr || DoneEvent == nullptr) return kStatusNoWorker;
  WorkerGone_ = false;
  AnswerPending_ = false;
  // A signal left by an earlier worker that was not taken (it left before
  // running its command, or its answer was abandoned) must not reach the
  // new one.
  CommandCode = 0;
  CommandArgument = nullptr;
  ResetEvent(CommandEvent);
  ResetEvent(DoneEvent);
  if (!StartWorker()) return kStatusNoWorker;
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
  return SendCommand(CMD_STOP, nullptr);
}

int32_t SapiVoiceDriver::Shutdown() {
  MailboxGuard guard(&MailboxLock_);
  return ShutdownLocked();
}

int32_t SapiVoiceDriver::ShutdownLocked() {
  if (WorkerThread) {
    bool delivered = false;
    Exchange(CMD_SHUTDOWN, nullptr, &delivered);
    // The command could not be signalled (or an earlier answer not taken):
    // the worker is told through its message queue instead, so that it is
    // not left behind with the voice.
    if (!delivered && !WorkerGone_) PostThreadMessageA(WorkerThreadId_, WM_QUIT, 0, 0);
    if (WaitForSingleObject(WorkerThread, kWorkerEndWait) == WAIT_OBJECT_0) {
      DropCommandText();
    } else {
      MessageBeep(1);
      // A worker that did not end may still read its text: it is left to
      // that worker, like the thread itself.
      CommandText_ = nullptr;
    }
    AnswerPending_ = false;
    CloseHandle(WorkerThread);
    WorkerThread = nullptr;
    WorkerThreadId_ = 0;
  }
  return kStatusOk;
}

}  // namespace vorlix
