// The worker thread's hold on its own module.
#pragma once

#include <cstdint>

#include "platform.h"

namespace vorlix {

// Takes a reference on the module that holds this code, so that a host that
// unloads the module without Shutdown cannot pull the code from under the
// worker. Null when no reference could be taken.
HMODULE HoldOwnModule();

// The way HoldOwnModule takes its reference where the system has no
// GetModuleHandleExA (before Windows XP): the module that contains `address`,
// found from the memory map, held by loading its file once more. Null when
// `address` is not in a loaded module or no reference could be taken.
HMODULE HoldModuleContaining(const void* address);

// Ends the calling thread with `code`; with a held module, drops that
// reference as it ends, without returning into the module.
uint32_t EndThreadReleasingModule(HMODULE held, uint32_t code);

}  // namespace vorlix
