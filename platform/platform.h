// The one place that decides where the platform comes from. On Windows it is
// the system's own headers; elsewhere our stand-in of the same calls. No other
// driver file includes a system header directly.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h first: the other system headers build on it.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
#include <mbstring.h>
#include <objbase.h>
#include <process.h>
#include <sapi.h>
#include <sperror.h>
// clang-format on
// Wide literals: UTF-16 is wchar_t on Windows.
#define VX_W(s) L##s
typedef wchar_t vx_wchar;
#else
#include "native/com.h"
#include "native/mmsystem.h"
#include "native/sapi.h"
#include "native/win32.h"
#define VX_W(s) u##s
typedef char16_t vx_wchar;
#endif

// The SAPI class and interface identifiers are declared by sapi.h (both
// builds) and defined once, in platform/sapi_ids.cpp: the import libraries do
// not carry them.
