/*
 * Reads the voice's log for the tests and runs a host window on a thread of its own. The
 * constructor starts that thread and waits for its window; the thread then pumps messages until
 * the destructor posts WM_QUIT. Messages from WM_USER up are recorded under a lock, where the
 * test's thread counts or copies them. Requests to replace or destroy the window go to the same
 * thread as thread messages and are waited for.
 */
#include "host_fixture.h"

#include <chrono>

namespace vxhosttest {

namespace {

constexpr UINT kRecreate = WM_USER + 0x300;
constexpr UINT kDestroy = WM_USER + 0x301;
// The window procedure is static and finds its object here, so only one HostWindow can record at a
// time.
HostWindow* g_current = nullptr;

// The class outlives each window, so later HostWindows in the process reuse it; a failed
// registration is tried again.
bool g_registered = false;

void RegisterHostClass(WNDPROC procedure) {
  if (g_registered) return;
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = procedure;
  windowClass.lpszClassName = "QKR";
  g_registered = RegisterClassA(&windowClass) != 0;
}

}  // namespace

std::vector<std::string> HostTest::Handed() {
  std::vector<std::string> texts;
  for (const std::string& line : vxtest::SapiLog()) {
    if (line.rfind("ISpVoice::Speak ", 0) != 0) continue;
    if (line.find("flags=43") != std::string::npos) {
      texts.push_back("(purge)");
    } else {
      texts.push_back(line.substr(line.find("text=") + 5));
    }
  }
  return texts;
}

// Polls for about 5 seconds (1000 times 5 ms), then allows speech 5 more to fall idle. Purges
// count too.
bool HostTest::WaitHanded(size_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (Handed().size() >= count) return vxtest::WaitSpeechIdle(5000);
    Sleep(5);
  }
  return false;
}

HostWindow::HostWindow() {
  g_current = this;
  // Auto-reset: each wait uses up one signal, so the same event serves the start and every later
  // request.
  ready_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  thread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &HostWindow::ThreadMain, this, 0, nullptr));
  WaitForSingleObject(ready_, INFINITE);
}

HostWindow::~HostWindow() {
  PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  CloseHandle(ready_);
  g_current = nullptr;
}

unsigned __stdcall HostWindow::ThreadMain(void* argument) {
  HostWindow* self = static_cast<HostWindow*>(argument);
  self->threadId_ = GetCurrentThreadId();
  RegisterHostClass(&HostWindow::Procedure);
  self->window_ = CreateWindowExA(0, "QKR", "host", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  // Signalled even if creation failed; Handle() is then null.
  SetEvent(self->ready_);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    // Thread messages carry no window, which tells these requests from window messages with the
    // same numbers.
    if (msg.hwnd == nullptr && (msg.message == kRecreate || msg.message == kDestroy)) {
      // Windows lets only the creating thread destroy a window.
      if (self->window_) DestroyWindow(self->window_);
      self->window_ = nullptr;
      if (msg.message == kRecreate)
        self->window_ = CreateWindowExA(0, "QKR", "host", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
      SetEvent(self->ready_);
      continue;
    }
    DispatchMessageA(&msg);
  }
  if (self->window_) DestroyWindow(self->window_);
  self->window_ = nullptr;
  return 0;
}

LRESULT CALLBACK HostWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (g_current && message >= WM_USER) {
    std::lock_guard<std::mutex> guard(g_current->lock_);
    g_current->received_.push_back({window, message, wParam, lParam,
                                     std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count()});
    g_current->arrived_.notify_all();
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

void HostWindow::RunOnWindowThread(UINT request) {
  PostThreadMessageA(threadId_, request, 0, 0);
  WaitForSingleObject(ready_, INFINITE);
}

void HostWindow::Recreate() { RunOnWindowThread(kRecreate); }
void HostWindow::Destroy() { RunOnWindowThread(kDestroy); }

// Counts from construction, not from this call: messages that came earlier, or to a window since
// replaced, count as well.
bool HostWindow::WaitFor(UINT message, size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  return arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    size_t n = 0;
    for (const ReceivedMessage& m : received_)
      if (m.message == message) ++n;
    return n >= count;
  });
}

std::vector<ReceivedMessage> HostWindow::Received(UINT message) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<ReceivedMessage> out;
  for (const ReceivedMessage& m : received_)
    if (m.message == message) out.push_back(m);
  return out;
}

}  // namespace vxhosttest
