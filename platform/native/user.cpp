// user32 of the stand-in: a message queue per thread, window classes and
// windows that belong to the thread that created them, posting, peeking,
// dispatching, MsgWaitForMultipleObjects and MessageBeep.
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "internal.h"
#include "kernel_internal.h"
#include "testctl.h"

namespace vxstandin {
namespace {

constexpr DWORD kPostedMessageMask = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
constexpr DWORD kMaximumWaitObjects = 64;

struct Queue {
  std::deque<MSG> messages;
  // A message was posted since the thread last looked at its queue: the new
  // input that wakes MsgWaitForMultipleObjects. A look (a peek or a take,
  // whatever its filter) counts the whole queue as seen, and only a look
  // removes messages, so every message posted since the last look is still
  // queued and unseen: one flag says what a mark on every message would,
  // and a take costs nothing for the messages queued behind it.
  bool unseenPosted = false;
  bool quitPending = false;
  bool quitSeen = false;
  int quitCode = 0;
  // The owner, when blocked in MsgWaitForMultipleObjects or GetMessageA.
  WaiterList waiters;
};

struct WindowClass {
  std::string name;
  WNDPROC proc;
  ATOM atom;
};

struct Window {
  std::string className;  // lower case
  std::string title;
  WNDPROC proc = nullptr;
  DWORD owner = 0;
  bool alive = true;
  bool destroying = false;
};

struct User {
  std::map<DWORD, Queue> queues;               // by thread id
  std::map<std::string, WindowClass> classes;  // by lower-case name
  ATOM nextAtom = 0xC000;
  // Handle values grow and are never reused; later windows have larger ones.
  uintptr_t nextWindow = 0x10010;
  std::map<uintptr_t, Window> windows;  // live ones only
  int beeps = 0;
  unsigned lastBeep = 0;
};

// Guarded by KernelLock(), shared with the kernel objects for the waits that
// cover both.
User& U() {
  static User* user = new User;
  return *user;
}

std::string Lower(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Drops the thread's queue and windows when a thread that used user32 ends.
struct ThreadUserGuard {
  DWORD threadId = 0;
  ~ThreadUserGuard() {
    if (threadId) EndThreadUserState(threadId);
  }
};
thread_local ThreadUserGuard t_userGuard;

Queue& QueueOfCallerLocked() {
  DWORD self = GetCurrentThreadId();
  t_userGuard.threadId = self;
  return U().queues[self];
}

Window* LiveWindowLocked(HWND window) {
  auto it = U().windows.find(reinterpret_cast<uintptr_t>(window));
  return it == U().windows.end() ? nullptr : &it->second;
}

WindowClass* ClassLocked(LPCSTR name) {
  auto& classes = U().classes;
  if (reinterpret_cast<uintptr_t>(name) < 0x10000) {  // an atom
    for (auto& entry : classes) {
      if (entry.second.atom == static_cast<ATOM>(reinterpret_cast<uintptr_t>(name))) return &entry.second;
    }
    return nullptr;
  }
  auto it = classes.find(Lower(name));
  return it == classes.end() ? nullptr : &it->second;
}

void PostLocked(Queue& queue, HWND window, UINT message, WPARAM wParam, LPARAM lParam, Wakeups& wakeups) {
  MSG msg{};
  msg.hwnd = window;
  msg.message = message;
  msg.wParam = wParam;
  msg.lParam = lParam;
  msg.time = static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  queue.messages.push_back(msg);
  queue.unseenPosted = true;
  wakeups.AddLocked(queue.waiters);
}

bool Matches(const MSG& msg, HWND window, UINT filterMin, UINT filterMax) {
  // (HWND)-1 asks for thread messages only.
  if (window == reinterpret_cast<HWND>(-1)) {
    if (msg.hwnd) return false;
  } else if (window && msg.hwnd != window) {
    return false;
  }
  if (filterMin == 0 && filterMax == 0) return true;
  return msg.message >= filterMin && msg.message <= filterMax;
}

// The first matching message, then WM_QUIT once the queue holds none. Every
// message in the queue counts as seen afterwards, whatever the filter. The
// cost is that of the messages the filter skips, none when it takes the
// first.
bool TakeLocked(Queue& queue, LPMSG out, HWND window, UINT filterMin, UINT filterMax, bool remove) {
  bool found = false;
  for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
    if (!Matches(*it, window, filterMin, filterMax)) continue;
    *out = *it;
    if (remove) queue.messages.erase(it);
    found = true;
    break;
  }
  if (!found && queue.quitPending &&
      ((filterMin == 0 && filterMax == 0) || (WM_QUIT >= filterMin && WM_QUIT <= filterMax))) {
    *out = MSG{};
    out->message = WM_QUIT;
    out->wParam = static_cast<WPARAM>(queue.quitCode);
    if (remove) queue.quitPending = false;
    found = true;
  }
  queue.unseenPosted = false;
  queue.quitSeen = true;
  return found;
}

bool HasUnseenLocked(const Queue& queue) { return queue.unseenPosted || (queue.quitPending && !queue.quitSeen); }

const bool kRegistered = (OnReset([] {
                            std::lock_guard<std::mutex> guard(KernelLock());
                            U().beeps = 0;
                            U().lastBeep = 0;
                          }),
                          true);

}  // namespace

void EndThreadUserState(DWORD threadId) {
  std::lock_guard<std::mutex> guard(KernelLock());
  User& u = U();
  u.queues.erase(threadId);
  for (auto it = u.windows.begin(); it != u.windows.end();) {
    it = it->second.owner == threadId ? u.windows.erase(it) : std::next(it);
  }
}

}  // namespace vxstandin

using vxstandin::Fail;
using vxstandin::KernelLock;
using vxstandin::U;

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, DWORD wakeMask) {
  long scripted = 0;
  if (vxstandin::ShouldFail("MsgWaitForMultipleObjects", &scripted)) {
    return scripted ? static_cast<DWORD>(scripted) : Fail<DWORD>(ERROR_INVALID_HANDLE, WAIT_FAILED);
  }
  // Waiting for all objects together with input is not modelled.
  if (waitAll || count > vxstandin::kMaximumWaitObjects || (count && !handles)) {
    return Fail<DWORD>(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  }
  std::unique_lock<std::mutex> lock(KernelLock());
  std::vector<std::shared_ptr<vxstandin::KernelObject>> objects;
  if (!vxstandin::FindObjectsLocked(count, handles, &objects)) return Fail<DWORD>(ERROR_INVALID_HANDLE, WAIT_FAILED);
  vxstandin::Queue& queue = vxstandin::QueueOfCallerLocked();
  bool wantsPosted = (wakeMask & vxstandin::kPostedMessageMask) != 0;
  // A post wakes the wait only when the mask lets it end the wait.
  const vxstandin::WaitSources sources{objects.data(), objects.size(), wantsPosted ? &queue.waiters : nullptr};
  return vxstandin::WaitLocked(lock, milliseconds, sources, [&](DWORD* result) {
    // The lowest signalled index wins; the queue comes after every handle.
    for (DWORD i = 0; i < count; ++i) {
      if (vxstandin::TryAcquireLocked(*objects[i])) {
        *result = WAIT_OBJECT_0 + i;
        return true;
      }
    }
    *result = WAIT_OBJECT_0 + count;
    return wantsPosted && vxstandin::HasUnseenLocked(queue);
  });
}

BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (vxstandin::ShouldFail("PeekMessageA", nullptr)) return FALSE;
  if (!msg) return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard<std::mutex> guard(KernelLock());
  vxstandin::Queue& queue = vxstandin::QueueOfCallerLocked();
  return vxstandin::TakeLocked(queue, msg, window, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0);
}

BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
  if (vxstandin::ShouldFail("GetMessageA", nullptr)) return Fail<BOOL>(ERROR_INVALID_PARAMETER, -1);
  if (!msg) return Fail<BOOL>(ERROR_INVALID_PARAMETER, -1);
  std::unique_lock<std::mutex> lock(KernelLock());
  if (window && window != reinterpret_cast<HWND>(-1) && !vxstandin::LiveWindowLocked(window)) {
    return Fail<BOOL>(vxstandin::kErrorInvalidWindowHandle, -1);
  }
  vxstandin::Queue& queue = vxstandin::QueueOfCallerLocked();
  vxstandin::WaitLocked(lock, INFINITE, {nullptr, 0, &queue.waiters}, [&](DWORD*) {
    return vxstandin::TakeLocked(queue, msg, window, filterMin, filterMax, true);
  });
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

LRESULT DispatchMessageA(const MSG* msg) {
  if (vxstandin::ShouldFail("DispatchMessageA", nullptr)) return 0;
  if (!msg || !msg->hwnd) return 0;
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    vxstandin::Window* window = vxstandin::LiveWindowLocked(msg->hwnd);
    if (!window) return Fail<LRESULT>(vxstandin::kErrorInvalidWindowHandle, 0);
    proc = window->proc;
  }
  // The procedure runs without our lock: it may post, create or destroy.
  return proc ? proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

BOOL TranslateMessage(const MSG*) {
  vxstandin::ShouldFail("TranslateMessage", nullptr);
  return TRUE;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (vxstandin::ShouldFail("PostMessageA", nullptr)) return Fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  vxstandin::Wakeups wakeups;
  std::lock_guard<std::mutex> guard(KernelLock());
  if (!window) {
    vxstandin::PostLocked(vxstandin::QueueOfCallerLocked(), nullptr, message, wParam, lParam, wakeups);
    return TRUE;
  }
  vxstandin::Window* target = vxstandin::LiveWindowLocked(window);
  if (!target) return Fail<BOOL>(vxstandin::kErrorInvalidWindowHandle, FALSE);
  auto queue = U().queues.find(target->owner);
  if (queue == U().queues.end()) return Fail<BOOL>(vxstandin::kErrorInvalidWindowHandle, FALSE);
  vxstandin::PostLocked(queue->second, window, message, wParam, lParam, wakeups);
  return TRUE;
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  if (vxstandin::ShouldFail("PostThreadMessageA", nullptr)) return Fail<BOOL>(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  vxstandin::Wakeups wakeups;
  std::lock_guard<std::mutex> guard(KernelLock());
  // As on the platform, a thread has a queue only once it has used one.
  auto queue = U().queues.find(threadId);
  if (queue == U().queues.end()) return Fail<BOOL>(vxstandin::kErrorInvalidThreadId, FALSE);
  vxstandin::PostLocked(queue->second, nullptr, message, wParam, lParam, wakeups);
  return TRUE;
}

void PostQuitMessage(int exitCode) {
  vxstandin::ShouldFail("PostQuitMessage", nullptr);
  vxstandin::Wakeups wakeups;
  std::lock_guard<std::mutex> guard(KernelLock());
  vxstandin::Queue& queue = vxstandin::QueueOfCallerLocked();
  queue.quitPending = true;
  queue.quitSeen = false;
  queue.quitCode = exitCode;
  wakeups.AddLocked(queue.waiters);
}

ATOM RegisterClassA(const WNDCLASSA* windowClass) {
  if (vxstandin::ShouldFail("RegisterClassA", nullptr)) return Fail<ATOM>(ERROR_NOT_ENOUGH_MEMORY, 0);
  if (!windowClass || !windowClass->lpszClassName || !*windowClass->lpszClassName ||
      reinterpret_cast<uintptr_t>(windowClass->lpszClassName) < 0x10000) {
    return Fail<ATOM>(ERROR_INVALID_PARAMETER, 0);
  }
  std::lock_guard<std::mutex> guard(KernelLock());
  std::string key = vxstandin::Lower(windowClass->lpszClassName);
  if (U().classes.count(key)) return Fail<ATOM>(vxstandin::kErrorClassAlreadyExists, 0);
  ATOM atom = U().nextAtom++;
  U().classes[key] = vxstandin::WindowClass{windowClass->lpszClassName, windowClass->lpfnWndProc, atom};
  return atom;
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE) {
  if (vxstandin::ShouldFail("UnregisterClassA", nullptr)) return Fail<BOOL>(vxstandin::kErrorClassDoesNotExist, FALSE);
  if (!className) return Fail<BOOL>(vxstandin::kErrorClassDoesNotExist, FALSE);
  std::lock_guard<std::mutex> guard(KernelLock());
  vxstandin::WindowClass* found = vxstandin::ClassLocked(className);
  if (!found) return Fail<BOOL>(vxstandin::kErrorClassDoesNotExist, FALSE);
  std::string key = vxstandin::Lower(found->name.c_str());
  for (auto& entry : U().windows) {
    if (entry.second.className == key) return Fail<BOOL>(vxstandin::kErrorClassHasWindows, FALSE);
  }
  U().classes.erase(key);
  return TRUE;
}

HWND CreateWindowExA(DWORD, LPCSTR className, LPCSTR windowName, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                     LPVOID) {
  if (vxstandin::ShouldFail("CreateWindowExA", nullptr)) return Fail<HWND>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  if (!className) return Fail<HWND>(vxstandin::kErrorCannotFindWndClass, nullptr);
  std::lock_guard<std::mutex> guard(KernelLock());
  vxstandin::WindowClass* windowClass = vxstandin::ClassLocked(className);
  if (!windowClass) return Fail<HWND>(vxstandin::kErrorCannotFindWndClass, nullptr);
  vxstandin::Window window;
  window.className = vxstandin::Lower(windowClass->name.c_str());
  window.title = windowName ? windowName : "";
  window.proc = windowClass->proc;
  window.owner = GetCurrentThreadId();
  vxstandin::QueueOfCallerLocked();  // the owner needs a queue for posts to arrive
  uintptr_t value = U().nextWindow;
  U().nextWindow += 2;
  U().windows.emplace(value, std::move(window));
  return reinterpret_cast<HWND>(value);
}

BOOL DestroyWindow(HWND window) {
  if (vxstandin::ShouldFail("DestroyWindow", nullptr)) return Fail<BOOL>(vxstandin::kErrorAccessDenied, FALSE);
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    vxstandin::Window* target = vxstandin::LiveWindowLocked(window);
    if (!target || target->destroying) return Fail<BOOL>(vxstandin::kErrorInvalidWindowHandle, FALSE);
    if (target->owner != GetCurrentThreadId()) return Fail<BOOL>(vxstandin::kErrorAccessDenied, FALSE);
    target->destroying = true;
    proc = target->proc;
  }
  // The window is still a window while its procedure handles WM_DESTROY.
  if (proc) proc(window, WM_DESTROY, 0, 0);
  std::lock_guard<std::mutex> guard(KernelLock());
  U().windows.erase(reinterpret_cast<uintptr_t>(window));
  return TRUE;
}

LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) {
  vxstandin::ShouldFail("DefWindowProcA", nullptr);
  return 0;
}

BOOL IsWindow(HWND window) {
  if (vxstandin::ShouldFail("IsWindow", nullptr)) return FALSE;
  std::lock_guard<std::mutex> guard(KernelLock());
  return vxstandin::LiveWindowLocked(window) ? TRUE : FALSE;
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
  if (vxstandin::ShouldFail("FindWindowA", nullptr)) return nullptr;
  std::lock_guard<std::mutex> guard(KernelLock());
  std::string wantedClass;
  if (className) {
    if (reinterpret_cast<uintptr_t>(className) < 0x10000) {
      vxstandin::WindowClass* byAtom = vxstandin::ClassLocked(className);
      if (!byAtom) return nullptr;
      wantedClass = vxstandin::Lower(byAtom->name.c_str());
    } else {
      wantedClass = vxstandin::Lower(className);
    }
  }
  std::string wantedTitle = vxstandin::Lower(windowName);
  // Newest first: handle values only grow.
  for (auto it = U().windows.rbegin(); it != U().windows.rend(); ++it) {
    const vxstandin::Window& w = it->second;
    if (className && w.className != wantedClass) continue;
    if (windowName && vxstandin::Lower(w.title.c_str()) != wantedTitle) continue;
    return reinterpret_cast<HWND>(it->first);
  }
  return nullptr;
}

BOOL MessageBeep(UINT type) {
  if (vxstandin::ShouldFail("MessageBeep", nullptr)) return FALSE;
  std::lock_guard<std::mutex> guard(KernelLock());
  ++U().beeps;
  U().lastBeep = type;
  return TRUE;
}

namespace vxtest {

int BeepCount() {
  std::lock_guard<std::mutex> guard(KernelLock());
  return U().beeps;
}

unsigned LastBeepType() {
  std::lock_guard<std::mutex> guard(KernelLock());
  return U().lastBeep;
}

int LiveWindowCount() {
  std::lock_guard<std::mutex> guard(KernelLock());
  return static_cast<int>(U().windows.size());
}

}  // namespace vxtest
