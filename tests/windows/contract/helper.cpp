// A DLL that is not part of the system, for a module that imports from it.
#include <cstdint>

extern "C" __declspec(dllexport) int32_t __cdecl FixtureHelper() { return 0x03200000; }
