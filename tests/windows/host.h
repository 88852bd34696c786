// What the Windows-build tests share: the module loaded the way the host
// loads it, its table called by position with the host's conventions, a host
// window of class "QKR" on a thread of its own, and the test SAPI's controls.
#pragma once

#include <windows.h>

#include "table_slots.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace wt {

// A looked-up export as the function type the caller knows it by.
template <typename F>
F As(FARPROC address) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(address));
}

// Records a fatal failure at file:line and ends the running case at once:
// for helpers below the test body (loading the module, the test SAPI's
// controls), from which ASSERT_* could only return to their caller.
// GoogleTest reports the exception as one more failure of the same case.
[[noreturn]] void Abort(const char* file, int line, const std::string& what);

// Paths given on the command line (Windows form, e.g. Z:\...\vorlix.tvz).
struct Paths {
  std::string module;
  std::string server;  // the test SAPI server DLL; empty when not used
  std::string output;  // folder for result files
};
Paths& Options();

// Table positions, in the host's order.
using namespace vxslots;

// Number of 32-bit argument words each position takes after `this`.
int SlotArguments(int slot);
const char* SlotName(int slot);

#if defined(__i386__)
// Calls `function` as MSVC calls a member function (__thiscall: this in ECX,
// arguments pushed right to left, callee pops) and reports how the callee
// left the stack and the callee-saved registers. `imbalance` is the number of
// argument bytes the callee did not pop (0 for a correct __thiscall).
struct RawCallResult {
  uint32_t eax;
  int32_t imbalance;
  bool preserved;  // EBX, ESI, EDI and EBP as before
};
RawCallResult RawThiscall(const void* function, void* self, const uint32_t* args, int count);
// The same for a plain function called as __cdecl (no this): a __cdecl
// callee pops nothing, so `imbalance` is 4 per argument.
RawCallResult RawCdecl(const void* function, const uint32_t* args, int count);
#endif

// The loaded module and its driver object.
class Module {
 public:
  // Loads the module (once per process unless Reload is called).
  static Module& Get();
  // Unloads and loads again: a fresh driver. Fails the case when the module
  // does not go away (someone still holds it).
  static Module& Reload();

  HMODULE Handle() const { return handle_; }
  void* Object() const { return object_; }
  const void* SlotAddress(int slot) const { return (*reinterpret_cast<void* const* const*>(object_))[slot]; }

  // Calls position `slot` with the host's convention; on x86 every call is
  // also checked for the stack and the callee-saved registers. Pointer
  // arguments are passed as uintptr_t.
  uintptr_t Call(int slot, std::initializer_list<uintptr_t> args = {}) const;
  int32_t Int(int slot, std::initializer_list<uintptr_t> args = {}) const {
    return static_cast<int32_t>(static_cast<uint32_t>(Call(slot, args)));
  }
  // 16-bit results: only AX counts.
  uint16_t Word(int slot, std::initializer_list<uintptr_t> args = {}) const {
    return static_cast<uint16_t>(Call(slot, args) & 0xFFFFu);
  }
  const char* Text(int slot, std::initializer_list<uintptr_t> args = {}) const {
    return reinterpret_cast<const char*>(Call(slot, args));
  }

  int32_t Initialize(const char* name, HWND window, uint32_t message) const {
    return Int(kInitialize, {reinterpret_cast<uintptr_t>(name), 0, reinterpret_cast<uintptr_t>(window), message});
  }
  int32_t Shutdown() const { return Int(kShutdown); }
  int32_t Speak(const char* text) const { return Int(kSpeak, {reinterpret_cast<uintptr_t>(text)}); }
  int32_t StopSpeaking() const { return Int(kStopSpeaking); }
  int32_t LoadSettings(const char* path) const { return Int(kLoadSettings, {reinterpret_cast<uintptr_t>(path)}); }
  // The display names EnumVoices hands out.
  std::vector<std::string> Voices() const;
  std::string TextOf(int slot, const char* argument) const;

 private:
  void Load();
  HMODULE handle_ = nullptr;
  void* object_ = nullptr;
};

// A host main window of class "QKR" owned by a thread with a message loop;
// it records the messages of one number in the order they arrive.
class HostWindow {
 public:
  static constexpr UINT kMessage = WM_APP + 17;
  HostWindow();
  ~HostWindow();
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  HWND Handle() const { return window_; }
  // Destroys the window (on its thread) and makes a new one of the class.
  void Recreate();
  void Destroy();

  struct Received {
    WPARAM wParam;
    LPARAM lParam;
    double at;  // when the window got it: QueryPerformanceCounter, in seconds
  };
  // Waits until at least `count` messages have arrived or `timeoutMs` passed.
  std::vector<Received> WaitFor(size_t count, int timeoutMs) const;
  std::vector<Received> Messages() const;

 private:
  static DWORD WINAPI Run(void* self);
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void Post(UINT what);
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  HANDLE ready_ = nullptr;
  HWND window_ = nullptr;
  mutable CRITICAL_SECTION lock_;
  std::vector<Received> received_;
};

// Writes a file with exactly these bytes.
void WriteFileBytes(const std::string& path, const std::string& bytes);
// A file in the prefix's temporary folder, named for this process: the
// cases of one prefix run in processes of their own, side by side.
std::string TempPath(const std::string& name);

}  // namespace wt
