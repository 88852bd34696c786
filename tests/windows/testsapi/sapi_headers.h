// The system headers in the order they need: sapi.h relies on windows.h.
#pragma once

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <sapi.h>
// clang-format on
