// Calls the driver's operation table by position, as the host does: read the
// object's table pointer, take slot N, call it with the host's calling
// convention (__thiscall on x86). 16-bit results are read from AX only.
// Shared by the host stand-in program and the host-style tests.
#pragma once

#include <cstdint>

#include "platform.h"
#include "table_slots.h"

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define VX_HOST_THISCALL __thiscall
#else
#define VX_HOST_THISCALL
#endif

namespace vxhost {

using namespace vxslots;

typedef int32_t (*HostFunction)(uint32_t userData, uint32_t argument);

class RawTable {
 public:
  explicit RawTable(void* object) : object_(object) {}

  void* Object() const { return object_; }
  void* SlotAddress(int slot) const { return (*reinterpret_cast<void***>(object_))[slot]; }

  template <typename R, typename... Args>
  R Call(int slot, Args... args) const {
    typedef R(VX_HOST_THISCALL * Fn)(void*, Args...);
    return reinterpret_cast<Fn>(SlotAddress(slot))(object_, args...);
  }

  int32_t Int(int slot) const { return Call<int32_t>(slot); }
  // The host reads only AX of a 16-bit result.
  uint16_t Word(int slot) const { return static_cast<uint16_t>(Call<uint32_t>(slot) & 0xFFFFu); }
  template <typename Arg>
  uint16_t Word(int slot, Arg arg) const {
    return static_cast<uint16_t>(Call<uint32_t>(slot, arg) & 0xFFFFu);
  }
  const char* Text(int slot) const { return Call<const char*>(slot); }
  template <typename Arg>
  const char* Text(int slot, Arg arg) const {
    return Call<const char*>(slot, arg);
  }

  int32_t Initialize(const char* name, HWND window, uint32_t message, int32_t reserved = 0) const {
    return Call<int32_t>(kInitialize, name, reserved, window, message);
  }
  int32_t Shutdown() const { return Int(kShutdown); }
  int32_t Speak(const char* text) const { return Call<int32_t>(kSpeak, text); }
  int32_t StopSpeaking() const { return Int(kStopSpeaking); }
  int32_t LoadSettings(const char* path) const { return Call<int32_t>(kLoadSettings, path); }
  int32_t ResetRanges() const { return Int(kResetRanges); }
  int32_t BuildVoiceTable() const { return Int(kBuildVoiceTable); }
  int32_t EnumVoices(const char** names, uint16_t* count, int32_t reserved = 0) const {
    return Call<int32_t>(kEnumVoices, names, reserved, count);
  }
  int32_t EnumLanguages(const char** names, uint16_t* count, int32_t reserved = 0) const {
    return Call<int32_t>(kEnumLanguages, names, reserved, count);
  }
  int32_t SetCallback(HostFunction function, uint32_t userData) const {
    return Call<int32_t>(kSetCallback, function, userData);
  }
  int32_t InvokeCallback(uint32_t argument) const { return Call<int32_t>(kInvokeCallback, argument); }
  void RelayToCallback(int32_t a, int32_t b, int32_t c) const { Call<void>(kRelayToCallback, a, b, c); }

 private:
  void* object_;
};

}  // namespace vxhost
