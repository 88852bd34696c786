// Exports declared __stdcall and exported without a definition file: on x86
// their names come out decorated ("GetTTSInterface@4").
#include <cstdint>

extern "C" __declspec(dllexport) int32_t __stdcall GetTTSInterface(void** out) {
  *out = nullptr;
  return 0;
}

extern "C" __declspec(dllexport) int32_t __stdcall GetTTSInterfaceVersion() { return 0x03200000; }
