// Modules: "kernel32.dll" with its run-time exports "GetUserDefaultUILanguage"
// and "GetModuleHandleExA", references to real loaded shared objects
// (GetModuleHandleExA by address, LoadLibraryA by path), the memory map's view
// of them (VirtualQuery), their file names, FreeLibrary and
// FreeLibraryAndExitThread. As on the platform, a module's handle is the base
// address of its image.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "internal.h"
#include "kernel_internal.h"
#include "testctl.h"

namespace vxstandin {
namespace {

constexpr DWORD kErrorBadLength = 24;
constexpr char kKernel32Path[] = "C:\\Windows\\system32\\kernel32.dll";

// kernel32's module handle: the address of this object, which no image base
// can equal.
char g_kernel32Image;
HMODULE Kernel32() { return reinterpret_cast<HMODULE>(&g_kernel32Image); }

struct Image {
  void* dl = nullptr;  // the loader's handle; one dlopen per reference we hold
  int refs = 0;
};

struct Modules {
  std::mutex lock;
  int kernel32Refs = 0;
  std::map<HMODULE, Image> images;  // image base -> references we hold
  vxtest::UiLanguage uiMode = vxtest::UiLanguage::Present;
  LANGID uiLanguage = 0x0409;
  bool moduleHandleExExported = true;
  // DLL redirection: LoadLibraryA of any other file loads this one instead.
  std::string redirect;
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

// "C:\Windows\System32\KERNEL32" -> "kernel32.dll".
std::string ModuleBaseName(std::string name) {
  name = LowerAscii(std::move(name));
  size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.find('.') == std::string::npos) name += ".dll";
  return name;
}

// The base address of the image a loader handle stands for.
HMODULE BaseOfHandle(void* dl) {
  link_map* map = nullptr;
  if (!dl || dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return nullptr;
  Dl_info info{};
  if (!dladdr(map->l_ld, &info)) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

HMODULE MainProgramBase() {
  void* self = dlopen(nullptr, RTLD_NOW);
  HMODULE base = BaseOfHandle(self);
  if (self) dlclose(self);
  return base;
}

std::string MainProgramPath() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  return std::string(path, static_cast<size_t>(length));
}

// A loader handle on the image at `base` whose file is `file`; null if none.
void* OpenImage(HMODULE base, const char* file) {
  void* dl = file && *file ? dlopen(file, RTLD_NOW | RTLD_NOLOAD) : nullptr;
  // The main program is not always reachable by its file name.
  if (!dl || BaseOfHandle(dl) != base) {
    if (dl) dlclose(dl);
    dl = dlopen(nullptr, RTLD_NOW);
    if (BaseOfHandle(dl) != base) {
      if (dl) dlclose(dl);
      return nullptr;
    }
  }
  return dl;
}

// One reference of ours on the image `dl` stands for.
HMODULE CountReference(void* dl) {
  HMODULE base = BaseOfHandle(dl);
  if (!base) {
    dlclose(dl);
    return nullptr;
  }
  auto& m = M();
  std::lock_guard<std::mutex> guard(m.lock);
  Image& image = m.images[base];
  image.dl = dl;
  ++image.refs;
  return base;
}

HMODULE LoadKernel32(bool honourMode) {
  auto& m = M();
  std::lock_guard<std::mutex> guard(m.lock);
  if (honourMode && m.uiMode == vxtest::UiLanguage::NoKernel32) return Fail<HMODULE>(kErrorModNotFound, nullptr);
  ++m.kernel32Refs;
  return Kernel32();
}

const bool kRegistered = (OnReset([] {
                            std::lock_guard<std::mutex> guard(M().lock);
                            M().uiMode = vxtest::UiLanguage::Present;
                            M().uiLanguage = 0x0409;
                            M().moduleHandleExExported = true;
                            M().redirect.clear();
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
  auto it = m.images.find(module);
  if (it == m.images.end()) return Fail<BOOL>(kErrorModNotFound, FALSE);
  void* dl = it->second.dl;
  if (--it->second.refs == 0) m.images.erase(it);
  guard.unlock();
  // The loader's own count decides whether the object goes away now.
  dlclose(dl);
  return TRUE;
}

}  // namespace vxstandin

using vxstandin::Fail;

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (vxstandin::ShouldFail("LoadLibraryW", nullptr)) return Fail<HMODULE>(vxstandin::kErrorModNotFound, nullptr);
  if (!fileName) return Fail<HMODULE>(ERROR_INVALID_PARAMETER, nullptr);
  // Only kernel32 is modelled by name; real libraries come by path, below.
  if (vxstandin::ModuleBaseName(vxstandin::Utf8(fileName)) != "kernel32.dll") {
    return Fail<HMODULE>(vxstandin::kErrorModNotFound, nullptr);
  }
  return vxstandin::LoadKernel32(true);
}

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (vxstandin::ShouldFail("LoadLibraryA", nullptr)) return Fail<HMODULE>(vxstandin::kErrorModNotFound, nullptr);
  if (!fileName) return Fail<HMODULE>(ERROR_INVALID_PARAMETER, nullptr);
  if (vxstandin::ModuleBaseName(fileName) == "kernel32.dll") return vxstandin::LoadKernel32(false);
  std::string redirect;
  {
    std::lock_guard<std::mutex> guard(vxstandin::M().lock);
    redirect = vxstandin::M().redirect;
  }
  if (!redirect.empty()) fileName = redirect.c_str();
  // A real shared object by its path. The main program cannot be opened by
  // name, only reached as the program itself.
  char resolved[PATH_MAX];
  std::string self = vxstandin::MainProgramPath();
  void* dl = nullptr;
  if (!self.empty() && realpath(fileName, resolved) && self == resolved) {
    dl = dlopen(nullptr, RTLD_NOW);
  } else {
    dl = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  }
  if (!dl) return Fail<HMODULE>(vxstandin::kErrorModNotFound, nullptr);
  HMODULE base = vxstandin::CountReference(dl);
  if (!base) return Fail<HMODULE>(vxstandin::kErrorModNotFound, nullptr);
  return base;
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
  if (vxstandin::ShouldFail("GetModuleHandleA", nullptr)) return Fail<HMODULE>(vxstandin::kErrorModNotFound, nullptr);
  if (!moduleName) return vxstandin::MainProgramBase();
  // Every process has kernel32 loaded.
  if (vxstandin::ModuleBaseName(moduleName) == "kernel32.dll") return vxstandin::Kernel32();
  void* dl = dlopen(moduleName, RTLD_NOW | RTLD_NOLOAD);
  if (!dl) return Fail<HMODULE>(vxstandin::kErrorModNotFound, nullptr);
  HMODULE base = vxstandin::BaseOfHandle(dl);
  dlclose(dl);  // no reference of ours, as on the platform
  return base ? base : Fail<HMODULE>(vxstandin::kErrorModNotFound, nullptr);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  if (vxstandin::ShouldFail("GetModuleFileNameA", nullptr)) return Fail<DWORD>(vxstandin::kErrorModNotFound, 0);
  std::string path;
  if (!module) {
    path = vxstandin::MainProgramPath();
  } else if (module == vxstandin::Kernel32()) {
    path = vxstandin::kKernel32Path;
  } else {
    Dl_info info{};
    if (!dladdr(module, &info) || info.dli_fbase != static_cast<void*>(module)) {
      return Fail<DWORD>(vxstandin::kErrorModNotFound, 0);
    }
    path = module == vxstandin::MainProgramBase() || !info.dli_fname ? vxstandin::MainProgramPath() : info.dli_fname;
  }
  if (path.empty()) return Fail<DWORD>(vxstandin::kErrorModNotFound, 0);
  if (!fileName || size == 0) return Fail<DWORD>(ERROR_INSUFFICIENT_BUFFER, 0);
  // Too long: cut to size - 1 with a terminator, size returned (Vista and
  // later; XP left the terminator out).
  if (path.size() >= size) {
    std::memcpy(fileName, path.data(), size - 1);
    fileName[size - 1] = '\0';
    return Fail<DWORD>(ERROR_INSUFFICIENT_BUFFER, size);
  }
  std::memcpy(fileName, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

SIZE_T VirtualQuery(const void* address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length) {
  if (vxstandin::ShouldFail("VirtualQuery", nullptr)) return Fail<SIZE_T>(ERROR_INVALID_PARAMETER, 0);
  if (!buffer || length < sizeof(MEMORY_BASIC_INFORMATION)) return Fail<SIZE_T>(vxstandin::kErrorBadLength, 0);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t at = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
  MEMORY_BASIC_INFORMATION info{};
  info.BaseAddress = reinterpret_cast<void*>(at);
  info.RegionSize = page;
  Dl_info image{};
  if (at < 0x10000) {
    // The lowest 64 KB are never mapped.
    info.State = MEM_FREE;
  } else if (dladdr(address, &image) && image.dli_fbase) {
    info.AllocationBase = image.dli_fbase;
    info.AllocationProtect = PAGE_EXECUTE_READ;
    info.State = MEM_COMMIT;
    info.Protect = PAGE_EXECUTE_READ;
    info.Type = MEM_IMAGE;
  } else {
    // Memory outside any image; its allocations are not modelled.
    info.AllocationBase = info.BaseAddress;
    info.AllocationProtect = PAGE_READWRITE;
    info.State = MEM_COMMIT;
    info.Protect = PAGE_READWRITE;
    info.Type = MEM_PRIVATE;
  }
  *buffer = info;
  return sizeof info;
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
    if (name == "GetModuleHandleExA" && m.moduleHandleExExported) return vxstandin::AsFarProc(&GetModuleHandleExA);
    if (name == "GetUserDefaultLangID") return vxstandin::AsFarProc(&GetUserDefaultLangID);
    return Fail<FARPROC>(vxstandin::kErrorProcNotFound, nullptr);
  }
  auto it = m.images.find(module);
  if (it == m.images.end()) return Fail<FARPROC>(vxstandin::kErrorModNotFound, nullptr);
  void* dl = it->second.dl;
  guard.unlock();
  void* symbol = dlsym(dl, procName);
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
  void* dl = nullptr;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    Dl_info info{};
    if (!dladdr(moduleNameOrAddress, &info) || !info.dli_fbase) {
      return Fail<BOOL>(vxstandin::kErrorModNotFound, FALSE);
    }
    dl = vxstandin::OpenImage(static_cast<HMODULE>(info.dli_fbase), info.dli_fname);
  } else if (!moduleNameOrAddress) {
    dl = dlopen(nullptr, RTLD_NOW);
  } else {
    dl = dlopen(moduleNameOrAddress, RTLD_NOW | RTLD_NOLOAD);
  }
  if (!dl) return Fail<BOOL>(vxstandin::kErrorModNotFound, FALSE);
  if (flags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN)) {
    // No reference of ours: a pinned module stays because the loader's
    // reference we keep is never given back; an unchanged count gives it back now.
    HMODULE base = vxstandin::BaseOfHandle(dl);
    if (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) dlclose(dl);
    if (!base) return Fail<BOOL>(vxstandin::kErrorModNotFound, FALSE);
    *module = base;
    return TRUE;
  }
  HMODULE base = vxstandin::CountReference(dl);
  if (!base) return Fail<BOOL>(vxstandin::kErrorModNotFound, FALSE);
  *module = base;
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
  for (auto& entry : m.images) count += entry.second.refs;
  return count;
}

void RedirectLibraries(const std::string& path) {
  auto& m = vxstandin::M();
  std::lock_guard<std::mutex> guard(m.lock);
  m.redirect = path;
}

void SetModuleHandleExExported(bool exported) {
  auto& m = vxstandin::M();
  std::lock_guard<std::mutex> guard(m.lock);
  m.moduleHandleExExported = exported;
}

}  // namespace vxtest
