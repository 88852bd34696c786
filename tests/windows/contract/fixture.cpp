// Stand-ins for the two exports, built into modules that each break the
// contract one way, so that the contract check is seen to catch it.
#include <cstdint>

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
#else
  return 0x03200000;
#endif
}

extern "C" int32_t __cdecl FixtureExtra() { return 1; }
