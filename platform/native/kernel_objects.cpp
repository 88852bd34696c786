// Kernel objects of the stand-in: a handle table of events and threads,
// waits, _beginthreadex threads, critical sections, the last error and
// thread ids.
#include <atomic>
#include <csetjmp>
#include <map>
#include <thread>
#include <vector>

#include "internal.h"
#include "kernel_internal.h"
#include "testctl.h"

namespace vxstandin {

struct KernelObject {
  enum class Kind { Event, Thread } kind;
  // Events.
  bool manualReset = false;
  bool signalled = false;
  // Threads: signalled once the routine has returned and the exit is not held.
  DWORD threadId = 0;
  DWORD exitCode = 0;
  int priority = THREAD_PRIORITY_NORMAL;
  // Threads blocked in a wait that includes this object.
  WaiterList waiters;
  explicit KernelObject(Kind k) : kind(k) {}
};

namespace {

constexpr DWORD kStillActive = 259;
constexpr DWORD kCreateSuspended = 0x4;

struct Kernel {
  // Handle values grow and are never reused, so a stale handle never names a
  // newer object.
  uintptr_t nextHandle = 0x1000;
  std::map<uintptr_t, std::shared_ptr<KernelObject>> handles;
  // Threads whose routine has returned while exits are held.
  std::vector<std::shared_ptr<KernelObject>> heldExits;
  bool holdExits = false;
  int runningThreads = 0;
  int lastPriority = 0;
  bool recordWaits = false;
  std::vector<DWORD> finiteWaits;
  std::vector<vxtest::EventCreation> eventsCreated;
  int threadsInWaits = 0;
  int futileWakeUps = 0;
};

Kernel& K() {
  static Kernel* kernel = new Kernel;  // outlives threads still running at exit
  return *kernel;
}

std::atomic<double> g_timeoutScale{1.0};
// GetTickCount's answer while the test holds the clock still; it takes no
// lock, so that freezing costs the driver's hot path nothing.
std::atomic<bool> g_tickFrozen{false};
std::atomic<DWORD> g_frozenTick{0};
std::atomic<DWORD> g_nextThreadId{1000};

thread_local DWORD t_lastError = 0;
thread_local DWORD t_threadId = 0;

// Set on threads made by _beginthreadex: where FreeLibraryAndExitThread
// jumps back to, inside this library.
struct ThreadExit {
  std::jmp_buf jump;
  HMODULE module = nullptr;
  DWORD code = 0;
};
thread_local ThreadExit* t_exit = nullptr;

HANDLE AddHandleLocked(std::shared_ptr<KernelObject> object) {
  Kernel& k = K();
  uintptr_t value = k.nextHandle;
  k.nextHandle += 4;
  k.handles.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

void SignalThreadLocked(KernelObject& thread, Wakeups& wakeups) {
  thread.signalled = true;
  wakeups.AddLocked(thread.waiters);
}

struct StartInfo {
  _beginthreadex_proc_type start;
  void* argument;
  std::shared_ptr<KernelObject> object;
  DWORD threadId;
};

void RoutineReturned(const std::shared_ptr<KernelObject>& object, DWORD code) {
  EndThreadUserState(object->threadId);
  Wakeups wakeups;
  std::lock_guard<std::mutex> guard(KernelLock());
  Kernel& k = K();
  object->exitCode = code;
  --k.runningThreads;
  if (k.holdExits) {
    k.heldExits.push_back(object);
  } else {
    SignalThreadLocked(*object, wakeups);
  }
}

// Runs the routine; FreeLibraryAndExitThread comes back here by longjmp, so
// that the module it releases is no longer on this thread's stack.
void Trampoline(StartInfo* info) {
  t_threadId = info->threadId;
  ThreadExit exit;
  t_exit = &exit;
  DWORD code = 0;
  if (setjmp(exit.jump) == 0) {
    code = info->start(info->argument);
  } else {
    code = exit.code;
    if (exit.module) ReleaseModule(exit.module);
  }
  t_exit = nullptr;
  std::shared_ptr<KernelObject> object = std::move(info->object);
  delete info;
  RoutineReturned(object, code);
}

}  // namespace

std::mutex& KernelLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

void WaiterList::Remove(const Waiter* waiter) {
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->get() == waiter) {
      waiters_.erase(it);
      return;
    }
  }
}

void Wakeups::AddLocked(const WaiterList& list) {
  for (const auto& waiter : list.waiters_) {
    if (!first_) {
      first_ = waiter;
    } else {
      rest_.push_back(waiter);
    }
  }
}

Wakeups::~Wakeups() {
  if (first_) first_->wake.notify_one();
  for (const auto& waiter : rest_) waiter->wake.notify_one();
}

std::shared_ptr<Waiter> EnlistLocked(const WaitSources& sources) {
  auto waiter = std::make_shared<Waiter>();
  for (size_t i = 0; i < sources.count; ++i) sources.objects[i]->waiters.Add(waiter);
  if (sources.queue) sources.queue->Add(waiter);
  ++K().threadsInWaits;
  return waiter;
}

void LeaveLocked(const WaitSources& sources, const Waiter* waiter) {
  for (size_t i = 0; i < sources.count; ++i) sources.objects[i]->waiters.Remove(waiter);
  if (sources.queue) sources.queue->Remove(waiter);
  --K().threadsInWaits;
}

void NoteFutileWakeUpLocked() { ++K().futileWakeUps; }

std::shared_ptr<KernelObject> FindObjectLocked(HANDLE handle) {
  auto& handles = K().handles;
  auto it = handles.find(reinterpret_cast<uintptr_t>(handle));
  return it == handles.end() ? nullptr : it->second;
}

bool FindObjectsLocked(DWORD count, const HANDLE* handles, std::vector<std::shared_ptr<KernelObject>>* objects) {
  objects->clear();
  for (DWORD i = 0; i < count; ++i) {
    auto object = FindObjectLocked(handles[i]);
    if (!object) return false;
    objects->push_back(std::move(object));
  }
  return true;
}

bool TryAcquireLocked(KernelObject& object) {
  if (!object.signalled) return false;
  if (object.kind == KernelObject::Kind::Event && !object.manualReset) object.signalled = false;
  return true;
}

std::chrono::steady_clock::time_point DeadlineAfter(DWORD milliseconds) {
  double scaled = static_cast<double>(milliseconds) * g_timeoutScale.load();
  return std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<long long>(scaled * 1000.0));
}

bool IsStandinThread() { return t_exit != nullptr; }

void RecordFiniteWaitLocked(DWORD milliseconds) {
  if (K().recordWaits) K().finiteWaits.push_back(milliseconds);
}

void NoteTimedOutLocked(DWORD milliseconds) {
  if (g_tickFrozen.load()) g_frozenTick.fetch_add(milliseconds);
}

bool SignalEventInternally(HANDLE event) {
  Wakeups wakeups;
  std::lock_guard<std::mutex> guard(KernelLock());
  auto object = FindObjectLocked(event);
  if (!object || object->kind != KernelObject::Kind::Event) return false;
  object->signalled = true;
  wakeups.AddLocked(object->waiters);
  return true;
}

bool IsEventHandle(HANDLE handle) {
  std::lock_guard<std::mutex> guard(KernelLock());
  auto object = FindObjectLocked(handle);
  return object && object->kind == KernelObject::Kind::Event;
}

[[noreturn]] void ExitCurrentThread(HMODULE module, DWORD exitCode) {
  ThreadExit* exit = t_exit;
  exit->module = module;
  exit->code = exitCode;
  std::longjmp(exit->jump, 1);
}

namespace {
const bool kRegistered = (OnReset([] {
                            g_timeoutScale = 1.0;
                            Wakeups wakeups;
                            std::lock_guard<std::mutex> guard(KernelLock());
                            Kernel& k = K();
                            k.lastPriority = 0;
                            vxstandin::g_tickFrozen = false;
                            k.recordWaits = false;
                            k.finiteWaits.clear();
                            k.eventsCreated.clear();
                            k.futileWakeUps = 0;
                            k.holdExits = false;
                            for (auto& object : k.heldExits) SignalThreadLocked(*object, wakeups);
                            k.heldExits.clear();
                          }),
                          true);
}  // namespace

}  // namespace vxstandin

using vxstandin::Fail;
using vxstandin::K;
using vxstandin::KernelLock;
using vxstandin::KernelObject;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (vxstandin::ShouldFail("CreateEventA", nullptr)) return Fail<HANDLE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  auto event = std::make_shared<KernelObject>(KernelObject::Kind::Event);
  event->manualReset = manualReset != FALSE;
  event->signalled = initialState != FALSE;
  std::lock_guard<std::mutex> guard(KernelLock());
  K().eventsCreated.push_back({manualReset != FALSE, initialState != FALSE, name != nullptr});
  return vxstandin::AddHandleLocked(std::move(event));
}

static BOOL SetEventState(const char* name, HANDLE handle, bool state) {
  if (vxstandin::ShouldFail(name, nullptr)) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  vxstandin::Wakeups wakeups;
  std::lock_guard<std::mutex> guard(KernelLock());
  auto object = vxstandin::FindObjectLocked(handle);
  if (!object || object->kind != KernelObject::Kind::Event) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  object->signalled = state;
  // A reset ends no wait.
  if (state) wakeups.AddLocked(object->waiters);
  return TRUE;
}

BOOL SetEvent(HANDLE event) { return SetEventState("SetEvent", event, true); }
BOOL ResetEvent(HANDLE event) { return SetEventState("ResetEvent", event, false); }

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  long scripted = 0;
  if (vxstandin::ShouldFail("WaitForSingleObject", &scripted)) {
    return scripted ? static_cast<DWORD>(scripted) : Fail<DWORD>(ERROR_INVALID_HANDLE, WAIT_FAILED);
  }
  std::unique_lock<std::mutex> lock(KernelLock());
  // Holding the object, not the handle: closing the handle does not end the wait.
  auto object = vxstandin::FindObjectLocked(handle);
  if (!object) return Fail<DWORD>(ERROR_INVALID_HANDLE, WAIT_FAILED);
  return vxstandin::WaitLocked(lock, milliseconds, {&object, 1, nullptr}, [&](DWORD* result) {
    *result = WAIT_OBJECT_0;
    return vxstandin::TryAcquireLocked(*object);
  });
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  constexpr DWORD kMostObjects = 64;  // MAXIMUM_WAIT_OBJECTS
  long scripted = 0;
  if (vxstandin::ShouldFail("WaitForMultipleObjects", &scripted)) {
    return scripted ? static_cast<DWORD>(scripted) : Fail<DWORD>(ERROR_INVALID_HANDLE, WAIT_FAILED);
  }
  if (count == 0 || count > kMostObjects || !handles) return Fail<DWORD>(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  // The array may not hold the same handle twice.
  for (DWORD i = 0; i < count; ++i) {
    for (DWORD j = i + 1; j < count; ++j) {
      if (handles[i] == handles[j]) return Fail<DWORD>(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    }
  }
  std::unique_lock<std::mutex> lock(KernelLock());
  std::vector<std::shared_ptr<KernelObject>> objects;
  if (!vxstandin::FindObjectsLocked(count, handles, &objects)) return Fail<DWORD>(ERROR_INVALID_HANDLE, WAIT_FAILED);
  // One try under the lock: either every object is taken together (all) or
  // the signalled one with the lowest index, and only that one is taken.
  return vxstandin::WaitLocked(lock, milliseconds, {objects.data(), objects.size(), nullptr}, [&](DWORD* result) {
    if (waitAll) {
      for (auto& object : objects) {
        if (!object->signalled) return false;
      }
      for (auto& object : objects) vxstandin::TryAcquireLocked(*object);
      *result = WAIT_OBJECT_0;
      return true;
    }
    for (DWORD i = 0; i < count; ++i) {
      if (vxstandin::TryAcquireLocked(*objects[i])) {
        *result = WAIT_OBJECT_0 + i;
        return true;
      }
    }
    return false;
  });
}

BOOL CloseHandle(HANDLE handle) {
  if (vxstandin::ShouldFail("CloseHandle", nullptr)) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  std::shared_ptr<KernelObject> last;  // destroyed outside the lock
  std::lock_guard<std::mutex> guard(KernelLock());
  auto& handles = K().handles;
  auto it = handles.find(reinterpret_cast<uintptr_t>(handle));
  if (it == handles.end()) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  last = std::move(it->second);
  handles.erase(it);
  return TRUE;
}

void Sleep(DWORD milliseconds) {
  vxstandin::ShouldFail("Sleep", nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetCurrentThreadId(void) {
  if (vxstandin::t_threadId == 0) vxstandin::t_threadId = vxstandin::g_nextThreadId.fetch_add(1);
  return vxstandin::t_threadId;
}

DWORD GetTickCount(void) {
  static const auto start = std::chrono::steady_clock::now();
  const DWORD now = static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return vxstandin::g_tickFrozen.load() ? vxstandin::g_frozenTick.load() : now;
}

// Not fault points: they cannot fail, and counting them would make every
// error path a "use".
DWORD GetLastError(void) { return vxstandin::t_lastError; }
void SetLastError(DWORD error) { vxstandin::t_lastError = error; }

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (vxstandin::ShouldFail("SetThreadPriority", nullptr)) return Fail<BOOL>(vxstandin::kErrorAccessDenied, FALSE);
  std::lock_guard<std::mutex> guard(KernelLock());
  auto object = vxstandin::FindObjectLocked(thread);
  if (!object || object->kind != KernelObject::Kind::Thread) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  if (priority < -15 || priority > 15) return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  object->priority = priority;
  K().lastPriority = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  constexpr int kErrorReturn = 0x7FFFFFFF;
  if (vxstandin::ShouldFail("GetThreadPriority", nullptr)) return Fail<int>(ERROR_INVALID_HANDLE, kErrorReturn);
  std::lock_guard<std::mutex> guard(KernelLock());
  auto object = vxstandin::FindObjectLocked(thread);
  if (!object || object->kind != KernelObject::Kind::Thread) return Fail<int>(ERROR_INVALID_HANDLE, kErrorReturn);
  return object->priority;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  if (vxstandin::ShouldFail("GetExitCodeThread", nullptr)) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  if (!exitCode) return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard<std::mutex> guard(KernelLock());
  auto object = vxstandin::FindObjectLocked(thread);
  if (!object || object->kind != KernelObject::Kind::Thread) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  *exitCode = object->signalled ? object->exitCode : vxstandin::kStillActive;
  return TRUE;
}

uintptr_t _beginthreadex(void*, unsigned, _beginthreadex_proc_type start, void* argument, unsigned initFlag,
                         unsigned* threadId) {
  if (vxstandin::ShouldFail("_beginthreadex", nullptr)) return Fail<uintptr_t>(ERROR_NOT_ENOUGH_MEMORY, 0);
  // No ResumeThread here: a suspended start cannot be honoured.
  if (!start || (initFlag & vxstandin::kCreateSuspended)) return Fail<uintptr_t>(ERROR_INVALID_PARAMETER, 0);
  auto object = std::make_shared<KernelObject>(KernelObject::Kind::Thread);
  object->threadId = vxstandin::g_nextThreadId.fetch_add(1);
  HANDLE handle;
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    handle = vxstandin::AddHandleLocked(object);
    ++K().runningThreads;
  }
  if (threadId) *threadId = object->threadId;
  auto* info = new vxstandin::StartInfo{start, argument, object, object->threadId};
  try {
    std::thread(vxstandin::Trampoline, info).detach();
  } catch (...) {
    delete info;
    std::lock_guard<std::mutex> guard(KernelLock());
    K().handles.erase(reinterpret_cast<uintptr_t>(handle));
    --K().runningThreads;
    return Fail<uintptr_t>(ERROR_NOT_ENOUGH_MEMORY, 0);
  }
  return reinterpret_cast<uintptr_t>(handle);
}

namespace {
std::atomic<int> g_liveCriticalSections{0};
}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  vxstandin::ShouldFail("InitializeCriticalSection", nullptr);
  section->Implementation = new std::recursive_mutex;
  ++g_liveCriticalSections;
}
// Enter and Leave are no fault points: taking the control lock on every
// lock operation would order the callers' threads for ThreadSanitizer.
void EnterCriticalSection(LPCRITICAL_SECTION section) {
  static_cast<std::recursive_mutex*>(section->Implementation)->lock();
}
void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  static_cast<std::recursive_mutex*>(section->Implementation)->unlock();
}
void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  vxstandin::ShouldFail("DeleteCriticalSection", nullptr);
  if (section->Implementation) --g_liveCriticalSections;
  delete static_cast<std::recursive_mutex*>(section->Implementation);
  section->Implementation = nullptr;
}

namespace vxtest {

int LiveCriticalSectionCount() { return g_liveCriticalSections.load(); }

void FreezeTickCount(bool frozen) {
  if (frozen && !vxstandin::g_tickFrozen.load()) vxstandin::g_frozenTick = GetTickCount();
  vxstandin::g_tickFrozen = frozen;
}

void AdvanceTickCount(DWORD milliseconds) {
  if (vxstandin::g_tickFrozen.load()) vxstandin::g_frozenTick.fetch_add(milliseconds);
}

void RecordFiniteWaits() {
  std::lock_guard<std::mutex> guard(KernelLock());
  K().recordWaits = true;
  K().finiteWaits.clear();
}

std::vector<EventCreation> EventsCreated() {
  std::lock_guard<std::mutex> guard(KernelLock());
  return K().eventsCreated;
}

std::vector<DWORD> FiniteWaits() {
  std::lock_guard<std::mutex> guard(KernelLock());
  return K().finiteWaits;
}

int OpenHandleCount() {
  std::lock_guard<std::mutex> guard(KernelLock());
  return static_cast<int>(K().handles.size());
}

int OpenEventCount() {
  std::lock_guard<std::mutex> guard(KernelLock());
  int count = 0;
  for (auto& entry : K().handles) count += entry.second->kind == KernelObject::Kind::Event;
  return count;
}

int LastThreadPriority() {
  std::lock_guard<std::mutex> guard(KernelLock());
  return K().lastPriority;
}

void SetTimeoutScale(double scale) { vxstandin::g_timeoutScale = scale > 0 ? scale : 1.0; }

void HoldThreadExits(bool hold) {
  std::lock_guard<std::mutex> guard(KernelLock());
  K().holdExits = hold;
}

void ReleaseThreadExits() {
  vxstandin::Wakeups wakeups;
  std::lock_guard<std::mutex> guard(KernelLock());
  for (auto& object : K().heldExits) vxstandin::SignalThreadLocked(*object, wakeups);
  K().heldExits.clear();
}

int RunningThreads() {
  std::lock_guard<std::mutex> guard(KernelLock());
  return K().runningThreads;
}

int ThreadsInWaits() {
  std::lock_guard<std::mutex> guard(KernelLock());
  return K().threadsInWaits;
}

int FutileWakeUps() {
  std::lock_guard<std::mutex> guard(KernelLock());
  return K().futileWakeUps;
}

}  // namespace vxtest
