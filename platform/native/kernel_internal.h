// What the Win32 parts of the stand-in share among themselves: the one lock
// under which kernel objects and message queues change (so that
// MsgWaitForMultipleObjects can look at both at once), the waiters of each
// object and queue, object look-up, and per-thread bookkeeping. Not seen by
// the driver or the tests.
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

// Guards every kernel object and message queue, and their waiters.
std::mutex& KernelLock();

// A thread blocked in a wait. It is woken only by a change to something it
// waits for, as on the platform: an object or queue wakes its own waiters,
// never the process's other waiting threads.
struct Waiter {
  std::condition_variable wake;
};

// The threads waiting for one kernel object or message queue. Caller holds
// the lock.
class WaiterList {
 public:
  void Add(const std::shared_ptr<Waiter>& waiter) { waiters_.push_back(waiter); }
  void Remove(const Waiter* waiter);

 private:
  friend class Wakeups;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// The waiters that a change has to wake, woken when this goes out of scope.
// Declared before the lock's guard, it runs after the lock is given up, so a
// woken thread finds the lock free rather than blocking on it at once. It
// holds the waiters: one may leave its wait meanwhile (time-out) and end.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();
  // Every waiter of `list`. Each checks again under the lock, so an
  // auto-reset event still ends one wait only. Caller holds the lock.
  void AddLocked(const WaiterList& list);

 private:
  std::shared_ptr<Waiter> first_;  // most changes wake no one or one thread
  std::vector<std::shared_ptr<Waiter>> rest_;
};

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

// Every finite time-out asked of a wait, for vxtest::FiniteWaits. Caller
// holds the kernel lock.
void RecordFiniteWaitLocked(DWORD milliseconds);
// A finite wait has run out: while GetTickCount is held still, it moves on
// by the wait's nominal time-out, the time that passed for the waiter.
void NoteTimedOutLocked(DWORD milliseconds);

// What one wait waits for: `count` objects and, for the waits that take
// input, the caller's queue (null when its input cannot end the wait).
struct WaitSources {
  const std::shared_ptr<KernelObject>* objects = nullptr;
  size_t count = 0;
  WaiterList* queue = nullptr;
};
// Puts a new waiter of the calling thread on the lists of `sources`, and
// takes it off again. New for each wait, so that a wake-up meant for a wait
// that has ended never reaches the thread's next one. Caller holds the lock.
std::shared_ptr<Waiter> EnlistLocked(const WaitSources& sources);
void LeaveLocked(const WaitSources& sources, const Waiter* waiter);
// A waiter was woken and found nothing it waits for ready, for
// vxtest::FutileWakeUps. Caller holds the lock.
void NoteFutileWakeUpLocked();

// The waits' one loop: tries `ready(&result)` under `lock` and, while it
// gives false, sleeps until one of `sources` changes, then tries again,
// until it gives true (the wait answers `result`) or the time-out of
// `milliseconds` (INFINITE: none) has passed (WAIT_TIMEOUT). The thread joins
// the sources' waiters only once it has to sleep, so a wait answered at once
// costs no more than the look.
template <class Ready>
DWORD WaitLocked(std::unique_lock<std::mutex>& lock, DWORD milliseconds, const WaitSources& sources, Ready ready) {
  if (milliseconds != INFINITE) RecordFiniteWaitLocked(milliseconds);
  const auto deadline = DeadlineAfter(milliseconds == INFINITE ? 0 : milliseconds);
  std::shared_ptr<Waiter> waiter;
  DWORD result = 0;
  for (bool woken = false;; woken = true) {
    result = 0;
    if (ready(&result)) break;
    if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline) {
      NoteTimedOutLocked(milliseconds);
      result = WAIT_TIMEOUT;
      break;
    }
    if (woken) NoteFutileWakeUpLocked();
    if (!waiter) waiter = EnlistLocked(sources);
    if (milliseconds == INFINITE) {
      waiter->wake.wait(lock);
    } else {
      waiter->wake.wait_until(lock, deadline);
    }
  }
  if (waiter) LeaveLocked(sources, waiter.get());
  return result;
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

// Sets an event for another part of the platform (winmm's CALLBACK_EVENT),
// as the system does it internally: not a use of the SetEvent fault point.
// False when the handle names no event.
bool SignalEventInternally(HANDLE event);
// Whether the handle names an event that is still open.
bool IsEventHandle(HANDLE handle);

// Sets the thread's last error and returns `value`, for one-line failures.
template <typename T>
T Fail(DWORD error, T value) {
  SetLastError(error);
  return value;
}

}  // namespace vxstandin
