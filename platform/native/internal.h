// Shared plumbing of the native stand-in: fault points, call counts, the SAPI
// call log and reset hooks. Not seen by the driver.
#pragma once

#include <functional>
#include <string>

#include "../platform.h"

namespace vxstandin {

// Counts one use of `name` and says whether this use must fail. On failure,
// `*result` holds the scripted result (0 when the test gave none, meaning the
// call's natural failure value).
bool ShouldFail(const char* name, long* result);

// Convenience for COM calls: returns the HRESULT a failing call must give
// (scripted or E_FAIL), or S_OK when the call goes ahead.
HRESULT ComFault(const char* name);

// What ComFault gives for a use scripted by vxtest::SucceedEmpty: not a
// failure, so calls that do not hand anything out go ahead; those that do
// return S_OK at once with their out-pointer null.
constexpr HRESULT kSucceedEmpty = 0x0EE70000;

// Appends one line to the SAPI call log.
void LogSapi(const std::string& line);

// Registers a function that vxtest::Reset() runs. Each part of the stand-in
// registers its own, from a static initialiser.
void OnReset(std::function<void()> hook);

// UTF-16 <-> UTF-8 for logs and machine descriptions.
std::string Utf8(const vx_wchar* text);
std::u16string Utf16(const std::string& utf8);

}  // namespace vxstandin
