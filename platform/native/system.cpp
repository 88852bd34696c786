// System information: the reported OS version and the user's default language.
#include <cstring>
#include <mutex>

#include "internal.h"
#include "kernel_internal.h"
#include "testctl.h"

namespace vxstandin {
namespace {

// Answers two system queries, the OS version and the user's default language, from one
// mutex-guarded record instead of the real machine. Tests change that record through the vxtest
// setters, and the next query sees the change. A reset puts back NT 6.1 and language 0x0409.
struct System {
  std::mutex lock;
  DWORD platformId = VER_PLATFORM_WIN32_NT;
  DWORD major = 6;
  DWORD minor = 1;
  LANGID userLanguage = 0x0409;
};

System& S() {
  // Created on first use, so the reset hook and callers in other static initialisers find it
  // ready; never deleted, so it also outlasts static destruction.
  static System* system = new System;
  return *system;
}

// A build number that fits the version, as the real systems report.
DWORD BuildNumber(DWORD platformId, DWORD major, DWORD minor) {
  struct Known {
    DWORD platformId, major, minor, build;
  };
  static const Known kKnown[] = {
      {VER_PLATFORM_WIN32_WINDOWS, 4, 0, 950},   {VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2222},
      {VER_PLATFORM_WIN32_WINDOWS, 4, 90, 3000}, {VER_PLATFORM_WIN32_NT, 4, 0, 1381},
      {VER_PLATFORM_WIN32_NT, 5, 0, 2195},       {VER_PLATFORM_WIN32_NT, 5, 1, 2600},
      {VER_PLATFORM_WIN32_NT, 6, 0, 6002},       {VER_PLATFORM_WIN32_NT, 6, 1, 7601},
      {VER_PLATFORM_WIN32_NT, 10, 0, 19045},
  };
  for (const Known& k : kKnown) {
    if (k.platformId == platformId && k.major == major && k.minor == minor) return k.build;
  }
  // A version outside the table, such as NT 6.2, is still reported, with build 0.
  return 0;
}

// The comma expression exists to register the hook during static initialisation. Its values repeat
// the member defaults above, so change both together.
const bool kRegistered = (OnReset([] {
                            std::lock_guard<std::mutex> guard(S().lock);
                            S().platformId = VER_PLATFORM_WIN32_NT;
                            S().major = 6;
                            S().minor = 1;
                            S().userLanguage = 0x0409;
                          }),
                          true);

}  // namespace
}  // namespace vxstandin

using vxstandin::Fail;

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  // Tested before the arguments, so a call with a null pointer also reaches the fault point. A
  // scripted result is not fetched: the error is the same for every fault.
  if (vxstandin::ShouldFail("GetVersionExA", nullptr)) return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  if (!info) return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  // OSVERSIONINFOA (148 bytes) or OSVERSIONINFOEXA (156 bytes).
  constexpr DWORD kBaseSize = sizeof(OSVERSIONINFOA);
  constexpr DWORD kExSize = 156;
  static_assert(kBaseSize == 148, "OSVERSIONINFOA layout");
  DWORD size = info->dwOSVersionInfoSize;
  // The caller's size says how much memory may be written, so any other value is refused before a
  // field is touched.
  if (size != kBaseSize && size != kExSize) return Fail<BOOL>(ERROR_INSUFFICIENT_BUFFER, FALSE);
  auto& s = vxstandin::S();
  // Held until return, so a concurrent SetVersion cannot mix two versions in one answer.
  std::lock_guard<std::mutex> guard(s.lock);
  info->dwMajorVersion = s.major;
  info->dwMinorVersion = s.minor;
  // For 4.10 of the Windows 95 family this gives 2222 (0x08AE), which the high-word step turns
  // into 0x040A08AE.
  info->dwBuildNumber = vxstandin::BuildNumber(s.platformId, s.major, s.minor);
  // The Windows 95 family carries the version in the build number's high word.
  if (s.platformId == VER_PLATFORM_WIN32_WINDOWS) info->dwBuildNumber |= (s.major << 24) | (s.minor << 16);
  info->dwPlatformId = s.platformId;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  if (size == kExSize) {
    // Service pack, suite and product type: a workstation without a service pack.
    unsigned char* extra = reinterpret_cast<unsigned char*>(info) + kBaseSize;
    std::memset(extra, 0, kExSize - kBaseSize);
    // Three 16-bit fields come first, so offset 6 is byte 154 of the structure.
    extra[6] = s.platformId == VER_PLATFORM_WIN32_NT ? 1 : 0;  // wProductType = VER_NT_WORKSTATION
  }
  return TRUE;
}

LANGID GetUserDefaultLangID(void) {
  // The result is dropped: a scripted fault does not change the answer.
  vxstandin::ShouldFail("GetUserDefaultLangID", nullptr);
  auto& s = vxstandin::S();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.userLanguage;
}

namespace vxtest {

void SetVersion(DWORD platformId, DWORD major, DWORD minor) {
  auto& s = vxstandin::S();
  std::lock_guard<std::mutex> guard(s.lock);
  s.platformId = platformId;
  s.major = major;
  s.minor = minor;
}

void SetUserDefaultLangID(LANGID language) {
  auto& s = vxstandin::S();
  std::lock_guard<std::mutex> guard(s.lock);
  s.userLanguage = language;
}

}  // namespace vxtest
