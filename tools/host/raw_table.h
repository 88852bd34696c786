// Calls the driver's operation table by position, as the host does: read the
// object's table pointer, take slot N, call it with the host's calling
// convention (__thiscall on x86). 16-bit results are read from AX only.
// Shared by the host stand-in program and the host-style tests.
#pragma once

#include <cstdint>

#include "platform.h"

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define VX_HOST_THISCALL __thiscall
#else
#define VX_HOST_THISCALL
#endif

namespace vxhost {

// Table positions, in the host's order.
enum Slot : int {
  kGetDefaultSpeed = 0,
  kGetDefaultVolume = 1,
  kGetDefaultPitch = 2,
  kGetDefaultPunctuation = 3,
  kGetUpperCasePitchIncrement = 4,
  kGetDefaultVoiceName = 5,
  kGetDefaultLanguage = 6,
  kGetMaxSpeed = 7,
  kGetMinSpeed = 8,
  kGetMaxPitch = 9,
  kGetMinPitch = 10,
  kGetMaxVolume = 11,
  kGetMinVolume = 12,
  kMakeBookmarkTag = 13,
  kMakeVoiceTag = 14,
  kMakeSpeedTag = 15,
  kMakePitchTag = 16,
  kMakeBlankTagA = 17,
  kMakeBlankTagB = 18,
  kMakeBlankTagC = 19,
  kGetSpeedIncrease = 20,
  kGetPitchIncrease = 21,
  kGetVolumeIncrease = 22,
  kGetMinWordsInClause = 23,
  kGetMaxWordsInClause = 24,
  kGetMaxIndexDiff = 25,
  kGetWordsForceSpeak = 26,
  kGetFixedWordsValue = 27,
  kGetWordsAverageLength = 28,
  kSpeak = 29,
  kStopSpeaking = 30,
  kNoOpA = 31,
  kNoOpB = 32,
  kSetCallback = 33,
  kNoOpC = 34,
  kEnumVoices = 35,
  kGetVoiceDefaultPitch = 36,
  kGetVoiceDefaultVolume = 37,
  kGetVoiceDefaultSpeed = 38,
  kGetSynthesizerName = 39,
  kInitialize = 40,
  kShutdown = 41,
  kQueryFlagA = 42,
  kRelayToCallback = 43,
  kEnumLanguages = 44,
  kQueryFixedCode = 45,
  kSetOptionA = 46,
  kQueryFlagB = 47,
  kSetOptionB = 48,
  kQueryFlagC = 49,
  kAcceptValueA = 50,
  kQueryDriverFlag = 51,
  kLoadSettings = 52,
  kAcceptValueB = 53,
  kResetRanges = 54,
  kBuildVoiceTable = 55,
  kDestructor = 56,
  kGetWordsCapacity = 57,
  kGetVersion = 58,
  kInvokeCallback = 59,
  kSlotCount = 60,
};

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
