// The worker thread and its one-command mailbox.
#include <cstring>

#include "engine/module_hold.h"
#include "engine/sapi_voice_driver.h"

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
  const uintptr_t thread = _beginthreadex(nullptr, 0, &WorkerStart, this, 0, nullptr);
  WorkerThread = reinterpret_cast<HANDLE>(thread);
  if (WorkerThread) SetThreadPriority(WorkerThread, THREAD_PRIORITY_HIGHEST);
  return WorkerThread != nullptr;
}

int32_t SapiVoiceDriver::SendCommand(uint32_t code, const char* argument) {
  // No worker to answer: return at once rather than wait for nobody.
  if (WorkerThread == nullptr || WorkerGone_) return AnswerWithoutWorker(code, argument);
  // An earlier command whose answer was never taken may still be running:
  // take that answer first, so this command neither overwrites the mailbox
  // under the worker nor returns the earlier command's result as its own.
  if (AnswerPending_) {
    if (WaitForSingleObject(DoneEvent, INFINITE) != WAIT_OBJECT_0) return kStatusWaitFailed;
    AnswerPending_ = false;
  }
  CommandCode = code;
  CommandArgument = argument;
  SetEvent(CommandEvent);
  if (WaitForSingleObject(DoneEvent, INFINITE) != WAIT_OBJECT_0) {
    AnswerPending_ = true;
    return kStatusWaitFailed;
  }
  return CommandResult;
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
      SetEvent(DoneEvent);
    } else if (woke == WAIT_OBJECT_0 + 1) {
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    } else if (woke == WAIT_FAILED) {
      // The mailbox event is gone: no command can reach this thread again.
      // Leave instead of spinning, and give the voice and COM back here, on
      // the thread that owns them.
      WorkerGone_ = true;
      EndVoice();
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
    SendCommand(CMD_SHUTDOWN, nullptr);
    if (WaitForSingleObject(WorkerThread, kWorkerEndWait) != WAIT_OBJECT_0) MessageBeep(1);
    CloseHandle(WorkerThread);
    WorkerThread = nullptr;
  }
  return kStatusOk;
}

}  // namespace vorlix
