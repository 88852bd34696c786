#include "engine/module_hold.h"

namespace vorlix {
namespace {

using GetModuleHandleExAFunction = BOOL(WINAPI*)(DWORD, LPCSTR, HMODULE*);

// Looked up, not imported: a module whose import table names a function the
// system lacks does not load at all, and Windows 2000, NT 4 and the
// Windows 95 family have no GetModuleHandleExA.
GetModuleHandleExAFunction FindGetModuleHandleEx() {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  if (!kernel) return nullptr;
  return reinterpret_cast<GetModuleHandleExAFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "GetModuleHandleExA")));
}

}  // namespace

HMODULE HoldModuleContaining(const void* address) {
  // A module's handle is the base of its image: the allocation that holds
  // every page of it.
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(address, &region, sizeof region) != sizeof region) return nullptr;
  if (region.Type != MEM_IMAGE || !region.AllocationBase) return nullptr;
  const HMODULE base = static_cast<HMODULE>(region.AllocationBase);
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(base, path, MAX_PATH);
  // 0 is failure; a full buffer may be a cut path (and, before Vista, one
  // without a terminator).
  if (length == 0 || length >= MAX_PATH) return nullptr;
  // Loading a module that is already loaded only counts a reference.
  HMODULE held = LoadLibraryA(path);
  if (held != base) {
    // Another file of the same name, or none: not our module.
    if (held) FreeLibrary(held);
    return nullptr;
  }
  return held;
}

HMODULE HoldOwnModule() {
  const void* self = reinterpret_cast<const void*>(&HoldOwnModule);
  if (GetModuleHandleExAFunction getModuleHandleEx = FindGetModuleHandleEx()) {
    HMODULE held = nullptr;
    if (getModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCSTR>(self), &held) && held) {
      return held;
    }
  }
  return HoldModuleContaining(self);
}

uint32_t EndThreadReleasingModule(HMODULE held, uint32_t code) {
  if (held) FreeLibraryAndExitThread(held, code);
  return code;
}

}  // namespace vorlix
