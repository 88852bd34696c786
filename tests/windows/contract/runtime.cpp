// Uses the C++ run time, for a module linked against its DLL.
#include <cstdint>
#include <string>

extern "C" int32_t __cdecl FixtureRuntimeUse(const char* text) {
  return static_cast<int32_t>(std::string(text).size());
}
