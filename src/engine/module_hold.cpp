#include "engine/module_hold.h"

namespace vorlix {

HMODULE HoldOwnModule() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&HoldOwnModule), &self))
    return nullptr;
  return self;
}

uint32_t EndThreadReleasingModule(HMODULE held, uint32_t code) {
  if (held) FreeLibraryAndExitThread(held, code);
  return code;
}

}  // namespace vorlix
