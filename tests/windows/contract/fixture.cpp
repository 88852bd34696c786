// Stand-ins for the two exports, built into modules that each break the
// contract one way, so that the contract check is seen to catch it.
#include <cstdint>

#ifdef FIXTURE_IMPORTS_NEWER
#include <windows.h>
#endif

#ifdef FIXTURE_IMPORTS_HELPER
extern "C" __declspec(dllimport) int32_t __cdecl FixtureHelper();
#endif

extern "C" int32_t __cdecl GetTTSInterface(void** out) {
  *out = nullptr;
  return 0;
}

extern "C" int32_t __cdecl GetTTSInterfaceVersion() {
#ifdef FIXTURE_IMPORTS_HELPER
  return FixtureHelper();
#elif defined(FIXTURE_IMPORTS_NEWER)
  // Only the import matters.
  (void)GetTickCount64();
  return 0x03200000;
#else
  return 0x03200000;
#endif
}

extern "C" int32_t __cdecl FixtureExtra() { return 1; }
