#include "host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>

#if defined(__i386__)
// The host's side of a call, written out so that nothing the compiler does
// hides what the callee did to the stack: ESI keeps the stack pointer from
// before the arguments were pushed, EBX and EDI carry marks across the call.
//   vxt_raw_call(function, self, args, count, out[2]) -> EAX
// out[0] = argument bytes left on the stack, out[1] = 1 when EBX and EDI
// (and so also ESI and EBP, or we would not get here) are as before.
extern "C" uint32_t vxt_raw_call(const void* function, void* self, const uint32_t* args, int count, int32_t* out);
__asm__(
    ".text\n"
    ".globl _vxt_raw_call\n"
    "_vxt_raw_call:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 16(%ebp), %edi\n"
    "  movl 20(%ebp), %ecx\n"
    "  movl %esp, %esi\n"
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%edi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl 12(%ebp), %ecx\n"
    "  movl $0x13572468, %ebx\n"
    "  movl $0x2468ACE0, %edi\n"
    "  call *8(%ebp)\n"
    "  movl %esi, %ecx\n"
    "  subl %esp, %ecx\n"
    "  movl %esi, %esp\n"
    "  xorl %edx, %edx\n"
    "  cmpl $0x13572468, %ebx\n"
    "  jne 3f\n"
    "  cmpl $0x2468ACE0, %edi\n"
    "  jne 3f\n"
    "  incl %edx\n"
    "3:\n"
    "  movl 24(%ebp), %edi\n"
    "  movl %ecx, (%edi)\n"
    "  movl %edx, 4(%edi)\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");
#endif

namespace wt {

namespace {

struct CaseEnded : std::exception {
  const char* what() const noexcept override { return "the case ends at the failure above"; }
};

}  // namespace

void Abort(const char* file, int line, const std::string& what) {
  // GTEST_FAIL_AT returns from the function it is in: here, the lambda.
  [&]() { GTEST_FAIL_AT(file, line) << what; }();
  throw CaseEnded();
}

Paths& Options() {
  static Paths paths;
  return paths;
}

namespace {

struct SlotInfo {
  const char* name;
  int arguments;
};

const SlotInfo kSlots[kSlotCount] = {
    {"GetDefaultSpeed", 0},
    {"GetDefaultVolume", 0},
    {"GetDefaultPitch", 0},
    {"GetDefaultPunctuation", 0},
    {"GetUpperCasePitchIncrement", 0},
    {"GetDefaultVoiceName", 0},
    {"GetDefaultLanguage", 0},
    {"GetMaxSpeed", 0},
    {"GetMinSpeed", 0},
    {"GetMaxPitch", 0},
    {"GetMinPitch", 0},
    {"GetMaxVolume", 0},
    {"GetMinVolume", 0},
    {"MakeBookmarkTag", 1},
    {"MakeVoiceTag", 1},
    {"MakeSpeedTag", 1},
    {"MakePitchTag", 1},
    {"MakeBlankTagA", 1},
    {"MakeBlankTagB", 1},
    {"MakeBlankTagC", 0},
    {"GetSpeedIncrease", 0},
    {"GetPitchIncrease", 0},
    {"GetVolumeIncrease", 0},
    {"GetMinWordsInClause", 0},
    {"GetMaxWordsInClause", 0},
    {"GetMaxIndexDiff", 0},
    {"GetWordsForceSpeak", 0},
    {"GetFixedWordsValue", 0},
    {"GetWordsAverageLength", 0},
    {"Speak", 1},
    {"StopSpeaking", 0},
    {"NoOpA", 0},
    {"NoOpB", 0},
    {"SetCallback", 2},
    {"NoOpC", 0},
    {"EnumVoices", 3},
    {"GetVoiceDefaultPitch", 1},
    {"GetVoiceDefaultVolume", 1},
    {"GetVoiceDefaultSpeed", 1},
    {"GetSynthesizerName", 0},
    {"Initialize", 4},
    {"Shutdown", 0},
    {"QueryFlagA", 0},
    {"RelayToCallback", 3},
    {"EnumLanguages", 3},
    {"QueryFixedCode", 1},
    {"SetOptionA", 1},
    {"QueryFlagB", 0},
    {"SetOptionB", 1},
    {"QueryFlagC", 0},
    {"AcceptValueA", 1},
    {"QueryDriverFlag", 0},
    {"LoadSettings", 1},
    {"AcceptValueB", 1},
    {"ResetRanges", 0},
    {"BuildVoiceTable", 0},
    {"destructor", 1},
    {"GetWordsCapacity", 0},
    {"GetVersion", 0},
    {"InvokeCallback", 1},
};

typedef int32_t(__cdecl* GetInterfaceFunction)(void** out);

Module* Loaded = nullptr;

}  // namespace

int SlotArguments(int slot) { return kSlots[slot].arguments; }
const char* SlotName(int slot) { return kSlots[slot].name; }

#if defined(__i386__)
RawCallResult RawThiscall(const void* function, void* self, const uint32_t* args, int count) {
  int32_t out[2] = {0, 0};
  RawCallResult r;
  r.eax = vxt_raw_call(function, self, args, count, out);
  r.imbalance = out[0];
  r.preserved = out[1] != 0;
  return r;
}

RawCallResult RawCdecl(const void* function, const uint32_t* args, int count) {
  return RawThiscall(function, nullptr, args, count);
}
#endif

Module& Module::Get() {
  if (!Loaded) {
    Loaded = new Module;
    Loaded->Load();
  }
  return *Loaded;
}

Module& Module::Reload() {
  Module& m = Get();
  FreeLibrary(m.handle_);
  HMODULE still = nullptr;
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, "vorlix.tvz", &still) && still) {
    Abort(__FILE__, __LINE__, "the module stays loaded after FreeLibrary: a reference was not given back");
  }
  m.Load();
  return m;
}

void Module::Load() {
  handle_ = LoadLibraryA(Options().module.c_str());
  if (!handle_) {
    Abort(__FILE__, __LINE__, "LoadLibraryA(" + Options().module + ") failed, error " + std::to_string(GetLastError()));
  }
  auto get = As<GetInterfaceFunction>(GetProcAddress(handle_, "GetTTSInterface"));
  if (!get) Abort(__FILE__, __LINE__, "no export GetTTSInterface");
  object_ = nullptr;
  get(&object_);
  if (!object_) Abort(__FILE__, __LINE__, "GetTTSInterface handed out no object");
}

uintptr_t Module::Call(int slot, std::initializer_list<uintptr_t> args) const {
  const int count = static_cast<int>(args.size());
  if (count != kSlots[slot].arguments) {
    Abort(__FILE__, __LINE__,
          std::string("test calls ") + kSlots[slot].name + " with " + std::to_string(count) + " arguments");
  }
  const void* function = SlotAddress(slot);
#if defined(__i386__)
  uint32_t words[4] = {0, 0, 0, 0};
  int i = 0;
  for (uintptr_t a : args) words[i++] = static_cast<uint32_t>(a);
  RawCallResult r = RawThiscall(function, object_, words, count);
  EXPECT_EQ(r.imbalance, 0) << kSlots[slot].name << " left bytes of its arguments on the stack";
  EXPECT_TRUE(r.preserved) << kSlots[slot].name << " did not preserve EBX/EDI";
  return r.eax;
#else
  // x64 has one convention: this in RCX, then RDX, R8, R9.
  uintptr_t a[4] = {0, 0, 0, 0};
  int i = 0;
  for (uintptr_t v : args) a[i++] = v;
  switch (count) {
    case 0:
      return reinterpret_cast<uintptr_t (*)(void*)>(function)(object_);
    case 1:
      return reinterpret_cast<uintptr_t (*)(void*, uintptr_t)>(function)(object_, a[0]);
    case 2:
      return reinterpret_cast<uintptr_t (*)(void*, uintptr_t, uintptr_t)>(function)(object_, a[0], a[1]);
    case 3:
      return reinterpret_cast<uintptr_t (*)(void*, uintptr_t, uintptr_t, uintptr_t)>(function)(object_, a[0], a[1],
                                                                                               a[2]);
    default:
      return reinterpret_cast<uintptr_t (*)(void*, uintptr_t, uintptr_t, uintptr_t, uintptr_t)>(function)(
          object_, a[0], a[1], a[2], a[3]);
  }
#endif
}

std::vector<std::string> Module::Voices() const {
  const char* names[50] = {};
  uint16_t count = 0xBEEF;
  Int(kEnumVoices, {reinterpret_cast<uintptr_t>(names), 0, reinterpret_cast<uintptr_t>(&count)});
  std::vector<std::string> out;
  for (int i = 0; i < count && i < 50; ++i) out.push_back(names[i] ? names[i] : "(null)");
  return out;
}

std::string Module::TextOf(int slot, const char* argument) const {
  const char* t = Text(slot, {reinterpret_cast<uintptr_t>(argument)});
  return t ? t : "(null)";
}

// ---- Host window ------------------------------------------------------------

namespace {
const UINT kCreate = WM_APP + 1;
const UINT kDestroy = WM_APP + 2;
const UINT kQuit = WM_APP + 3;
}  // namespace

HostWindow::HostWindow() {
  InitializeCriticalSection(&lock_);
  ready_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  thread_ = CreateThread(nullptr, 0, &HostWindow::Run, this, 0, &threadId_);
  WaitForSingleObject(ready_, 10000);  // the message queue exists
  Post(kCreate);
  EXPECT_NE(window_, nullptr) << "the host window of class QKR could not be created";
}

HostWindow::~HostWindow() {
  Post(kQuit);
  WaitForSingleObject(thread_, 10000);
  CloseHandle(thread_);
  CloseHandle(ready_);
  DeleteCriticalSection(&lock_);
}

void HostWindow::Post(UINT what) {
  PostThreadMessageA(threadId_, what, 0, 0);
  WaitForSingleObject(ready_, 10000);
}

void HostWindow::Recreate() {
  Post(kDestroy);
  Post(kCreate);
}

void HostWindow::Destroy() { Post(kDestroy); }

DWORD WINAPI HostWindow::Run(void* argument) {
  auto* self = static_cast<HostWindow*>(argument);
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
  static ATOM atom = 0;
  if (!atom) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = &HostWindow::Procedure;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "QKR";
    atom = RegisterClassA(&wc);
  }
  SetEvent(self->ready_);
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == kCreate) {
      self->window_ = CreateWindowExA(0, "QKR", "Vorlix test host", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                      nullptr, GetModuleHandleA(nullptr), self);
      SetEvent(self->ready_);
    } else if (msg.hwnd == nullptr && msg.message == kDestroy) {
      if (self->window_) DestroyWindow(self->window_);
      self->window_ = nullptr;
      SetEvent(self->ready_);
    } else if (msg.hwnd == nullptr && msg.message == kQuit) {
      if (self->window_) DestroyWindow(self->window_);
      self->window_ = nullptr;
      SetEvent(self->ready_);
      break;
    } else {
      DispatchMessageA(&msg);
    }
  }
  return 0;
}

LRESULT CALLBACK HostWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<HostWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (self && message == kMessage) {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    const double at = static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
    EnterCriticalSection(&self->lock_);
    self->received_.push_back(Received{wParam, lParam, at});
    LeaveCriticalSection(&self->lock_);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

std::vector<HostWindow::Received> HostWindow::Messages() const {
  EnterCriticalSection(&lock_);
  std::vector<Received> copy = received_;
  LeaveCriticalSection(&lock_);
  return copy;
}

std::vector<HostWindow::Received> HostWindow::WaitFor(size_t count, int timeoutMs) const {
  const DWORD start = GetTickCount();
  for (;;) {
    std::vector<Received> now = Messages();
    if (now.size() >= count || GetTickCount() - start > static_cast<DWORD>(timeoutMs)) return now;
    Sleep(5);
  }
}

// ---- Files --------------------------------------------------------------------

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) Abort(__FILE__, __LINE__, "cannot write " + path);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string TempPath(const std::string& name) {
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  return std::string(dir) + "vorlix-wine-" + std::to_string(GetCurrentProcessId()) + "-" + name;
}

}  // namespace wt
