// What the Win32 parts of the stand-in share among themselves: the one lock
// and wake-up under which kernel objects and message queues change (so that
// MsgWaitForMultipleObjects can wait for both at once), object look-up, and
// per-thread bookkeeping. Not seen by the driver or the tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "win32.h"

namespace vxstandin {

// Last-error codes beyond those the driver's header names.
constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorModNotFound = 126;
constexpr DWORD kErrorProcNotFound = 127;
constexpr DWORD kErrorInvalidThreadId = 1444;
constexpr DWORD kErrorInvalidWindowHandle = 1400;
constexpr DWORD kErrorCannotFindWndClass = 1407;
constexpr DWORD kErrorClassAlreadyExists = 1410;
constexpr DWORD kErrorClassDoesNotExist = 1411;
constexpr DWORD kErrorClassHasWindows = 1412;

// Guards every kernel object and message queue. Any change that can end a
// wait is followed by Changed().notify_all().
std::mutex& KernelLock();
std::condition_variable& Changed();

struct KernelObject;

// The object a handle names, or null for an unknown or closed handle. The
// returned reference keeps the object alive after the handle is closed.
// Caller holds KernelLock().
std::shared_ptr<KernelObject> FindObjectLocked(HANDLE handle);
// Whether the object is signalled; an auto-reset event is reset by a
// successful check (the wait that saw it consumes it). Caller holds the lock.
bool TryAcquireLocked(KernelObject& object);

// When a finite wait of `milliseconds` (scaled by SetTimeoutScale) ends.
std::chrono::steady_clock::time_point DeadlineAfter(DWORD milliseconds);

// The objects `count` handles name, in their order; false when one names
// none. Caller holds the lock.
bool FindObjectsLocked(DWORD count, const HANDLE* handles, std::vector<std::shared_ptr<KernelObject>>* objects);

// The waits' one loop: tries `ready(&result)` under `lock`, and again after
// every change, until it gives true (the wait answers `result`) or the
// time-out of `milliseconds` (INFINITE: none) has passed (WAIT_TIMEOUT).
// Every finite time-out asked of a wait, for vxtest::FiniteWaits. Caller
// holds the kernel lock.
void RecordFiniteWaitLocked(DWORD milliseconds);
// A finite wait has run out: while GetTickCount is held still, it moves on
// by the wait's nominal time-out, the time that passed for the waiter.
void NoteTimedOutLocked(DWORD milliseconds);

template <class Ready>
DWORD WaitLocked(std::unique_lock<std::mutex>& lock, DWORD milliseconds, Ready ready) {
  if (milliseconds != INFINITE) RecordFiniteWaitLocked(milliseconds);
  const auto deadline = DeadlineAfter(milliseconds == INFINITE ? 0 : milliseconds);
  for (;;) {
    DWORD result = 0;
    if (ready(&result)) return result;
    if (milliseconds == INFINITE) {
      Changed().wait(lock);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      NoteTimedOutLocked(milliseconds);
      return WAIT_TIMEOUT;
    } else {
      Changed().wait_until(lock, deadline);
    }
  }
}

// Message-queue side of a thread that ends: its windows are destroyed (no
// messages are sent) and its queue is dropped. Idempotent.
void EndThreadUserState(DWORD threadId);

// A thread made by _beginthreadex ends here, never returning to its caller;
// `module` (may be null) is released after the thread has left its frames.
[[noreturn]] void ExitCurrentThread(HMODULE module, DWORD exitCode);
// Whether the calling thread was made by _beginthreadex.
bool IsStandinThread();

// Releases one reference taken by GetModuleHandleExA or LoadLibraryW.
BOOL ReleaseModule(HMODULE module);

// Sets the thread's last error and returns `value`, for one-line failures.
template <typename T>
T Fail(DWORD error, T value) {
  SetLastError(error);
  return value;
}

}  // namespace vxstandin
