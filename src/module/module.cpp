// The module's entry points and the driver singleton.
#include <cstdlib>

#include "engine/sapi_voice_driver.h"

#ifdef _WIN32
#define VORLIX_EXPORT extern "C"
#else
#define VORLIX_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace vorlix {
namespace {

// Constructed while the module loads, before the host can call anything;
// destroyed as it unloads.
SapiVoiceDriver Driver;

}  // namespace
}  // namespace vorlix

VORLIX_EXPORT int32_t __cdecl GetTTSInterface(vorlix::TTSInterface** out) {
  *out = vorlix::DriverInstance;
  return 0;
}

VORLIX_EXPORT int32_t __cdecl GetTTSInterfaceVersion() { return vorlix::DriverInstance->GetVersion(); }

#ifdef _WIN32
// The abstract table's own slots, reached only through an object half built
// or half destroyed: a clean stop rather than a jump to address 0. The C++
// run time that would define it is not linked into the module.
extern "C" void __cxa_pure_virtual() { std::abort(); }

// Does nothing of its own: the run time constructs and destroys the singleton
// around it.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
