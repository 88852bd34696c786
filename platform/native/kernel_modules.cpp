// Modules: "kernel32.dll" with its run-time export "GetUserDefaultUILanguage",
// references to real loaded shared objects (GetModuleHandleExA by address),
// FreeLibrary and FreeLibraryAndExitThread.
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <string>

#include "internal.h"
#include "kernel_internal.h"
#include "testctl.h"

namespace vxstandin {
namespace {

// kernel32's module handle: the address of this object, which no dlopen
// handle can equal.
char g_kernel32Image;
HMODULE Kernel32() { return reinterpret_cast<HMODULE>(&g_kernel32Image); }

struct Modules {
  std::mutex lock;
  int kernel32Refs = 0;
  std::map<void*, int> dlRefs;  // dlopen handle -> references we hold
  vxtest::UiLanguage uiMode = vxtest::UiLanguage::Present;
  LANGID uiLanguage = 0x0409;
};

Modules& M() {
  static Modules* modules = new Modules;
  return *modules;
}

LANGID WINAPI GetUserDefaultUILanguageExport() {
  ShouldFail("GetUserDefaultUILanguage", nullptr);
  std::lock_guard<std::mutex> guard(M().lock);
  return M().uiLanguage;
}

// Through void (*)(), the type GCC accepts as a generic function pointer.
template <typename F>
FARPROC AsFarProc(F* function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

std::string LowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const bool kRegistered = (OnReset([] {
                            std::lock_guard<std::mutex> guard(M().lock);
                            M().uiMode = vxtest::UiLanguage::Present;
                            M().uiLanguage = 0x0409;
                          }),
                          true);

}  // namespace

BOOL ReleaseModule(HMODULE module) {
  Modules& m = M();
  std::unique_lock<std::mutex> guard(m.lock);
  if (module && module == Kernel32()) {
    if (m.kernel32Refs == 0) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    --m.kernel32Refs;
    return TRUE;
  }
  auto it = m.dlRefs.find(module);
  if (it == m.dlRefs.end()) return Fail<BOOL>(kErrorModNotFound, FALSE);
  if (--it->second == 0) m.dlRefs.erase(it);
  guard.unlock();
  // The loader's own count decides whether the object goes away now.
  dlclose(module);
  return TRUE;
}

}  // namespace vxstandin

using vxstandin::Fail;

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (vxstandin::ShouldFail("LoadLibraryW", nullptr)) return Fail<HMODULE>(vxstandin::kErrorModNotFound, nullptr);
  if (!fileName) return Fail<HMODULE>(ERROR_INVALID_PARAMETER, nullptr);
  std::string name = vxstandin::LowerAscii(vxstandin::Utf8(fileName));
  size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.find('.') == std::string::npos) name += ".dll";
  auto& m = vxstandin::M();
  std::lock_guard<std::mutex> guard(m.lock);
  if (name != "kernel32.dll" || m.uiMode == vxtest::UiLanguage::NoKernel32) {
    return Fail<HMODULE>(vxstandin::kErrorModNotFound, nullptr);
  }
  ++m.kernel32Refs;
  return vxstandin::Kernel32();
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (vxstandin::ShouldFail("GetProcAddress", nullptr)) return Fail<FARPROC>(vxstandin::kErrorProcNotFound, nullptr);
  // Look-ups by ordinal are not modelled.
  if (!procName || reinterpret_cast<uintptr_t>(procName) < 0x10000) {
    return Fail<FARPROC>(vxstandin::kErrorProcNotFound, nullptr);
  }
  auto& m = vxstandin::M();
  std::unique_lock<std::mutex> guard(m.lock);
  if (module == vxstandin::Kernel32()) {
    std::string name = procName;
    if (name == "GetUserDefaultUILanguage" && m.uiMode == vxtest::UiLanguage::Present) {
      return vxstandin::AsFarProc(&vxstandin::GetUserDefaultUILanguageExport);
    }
    if (name == "GetUserDefaultLangID") return vxstandin::AsFarProc(&GetUserDefaultLangID);
    return Fail<FARPROC>(vxstandin::kErrorProcNotFound, nullptr);
  }
  if (!m.dlRefs.count(module)) return Fail<FARPROC>(vxstandin::kErrorModNotFound, nullptr);
  guard.unlock();
  void* symbol = dlsym(module, procName);
  if (!symbol) return Fail<FARPROC>(vxstandin::kErrorProcNotFound, nullptr);
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  if (vxstandin::ShouldFail("FreeLibrary", nullptr)) return Fail<BOOL>(vxstandin::kErrorModNotFound, FALSE);
  return vxstandin::ReleaseModule(module);
}

BOOL GetModuleHandleExA(DWORD flags, LPCSTR moduleNameOrAddress, HMODULE* module) {
  if (module) *module = nullptr;
  if (vxstandin::ShouldFail("GetModuleHandleExA", nullptr)) return Fail<BOOL>(vxstandin::kErrorModNotFound, FALSE);
  if (!module) return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  void* handle = nullptr;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    Dl_info info{};
    if (!dladdr(moduleNameOrAddress, &info) || !info.dli_fname) {
      return Fail<BOOL>(vxstandin::kErrorModNotFound, FALSE);
    }
    handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    // The main program is not always reachable by its file name.
    if (!handle) handle = dlopen(nullptr, RTLD_NOW);
  } else if (!moduleNameOrAddress) {
    handle = dlopen(nullptr, RTLD_NOW);
  } else {
    handle = dlopen(moduleNameOrAddress, RTLD_NOW | RTLD_NOLOAD);
  }
  if (!handle) return Fail<BOOL>(vxstandin::kErrorModNotFound, FALSE);
  if (flags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN)) {
    // No reference of ours: a pinned module stays because the loader's
    // reference we keep is never given back; an unchanged count gives it back now.
    if (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) dlclose(handle);
    *module = static_cast<HMODULE>(handle);
    return TRUE;
  }
  {
    auto& m = vxstandin::M();
    std::lock_guard<std::mutex> guard(m.lock);
    ++m.dlRefs[handle];
  }
  *module = static_cast<HMODULE>(handle);
  return TRUE;
}

void FreeLibraryAndExitThread(HMODULE module, DWORD exitCode) {
  vxstandin::ShouldFail("FreeLibraryAndExitThread", nullptr);
  if (vxstandin::IsStandinThread()) vxstandin::ExitCurrentThread(module, exitCode);
  // A thread we did not start has no way back into this library: release
  // the module and end the thread where it stands.
  vxstandin::ReleaseModule(module);
  pthread_exit(nullptr);
}

namespace vxtest {

void SetUiLanguage(UiLanguage mode, LANGID language) {
  auto& m = vxstandin::M();
  std::lock_guard<std::mutex> guard(m.lock);
  m.uiMode = mode;
  m.uiLanguage = language;
}

int LoadedLibraryCount() {
  auto& m = vxstandin::M();
  std::lock_guard<std::mutex> guard(m.lock);
  int count = m.kernel32Refs;
  for (auto& entry : m.dlRefs) count += entry.second;
  return count;
}

}  // namespace vxtest
