// Defaults of the host-facing interface: getters, fixed answers, the host
// callback and the voice lookups by name prefix.
#include "interface/tts_interface.h"

#include <cstring>

namespace vorlix {

TTSInterface* DriverInstance = nullptr;
char ResultBuffer[kResultBufferSize] = {};
const char EmptyText[1] = {'\0'};

namespace {

// Copies a 128-character field (terminator always inside) into ResultBuffer.
const char* ReturnField(const char* field) {
  std::memcpy(ResultBuffer, field, strnlen(field, kTextField - 1));
  ResultBuffer[strnlen(field, kTextField - 1)] = '\0';
  return ResultBuffer;
}

}  // namespace

TTSInterface::TTSInterface() {
  CallbackFunction = nullptr;
  CallbackUserData = 0;
  DriverInstance = this;
}

int32_t TTSInterface::GetDefaultSpeed() { return Speed; }
int32_t TTSInterface::GetDefaultVolume() { return Volume; }
uint16_t TTSInterface::GetDefaultPitch() { return static_cast<uint16_t>(Pitch); }
uint16_t TTSInterface::GetDefaultPunctuation() { return Punctuation; }
uint16_t TTSInterface::GetUpperCasePitchIncrement() { return UpperCasePitchIncrement; }
const char* TTSInterface::GetDefaultVoiceName() { return ReturnField(VoiceName); }
const char* TTSInterface::GetDefaultLanguage() { return ReturnField(Language); }
int32_t TTSInterface::GetMaxSpeed() { return static_cast<int32_t>(SpeedMax); }
int32_t TTSInterface::GetMinSpeed() { return static_cast<int32_t>(SpeedMin); }
uint16_t TTSInterface::GetMaxPitch() { return PitchMax; }
uint16_t TTSInterface::GetMinPitch() { return PitchMin; }
int32_t TTSInterface::GetMaxVolume() { return VolumeMax; }
int32_t TTSInterface::GetMinVolume() { return VolumeMin; }

const char* TTSInterface::MakeBlankTagB(int32_t) { return nullptr; }

int32_t TTSInterface::GetSpeedIncrease() { return SpeedIncrease; }
uint16_t TTSInterface::GetPitchIncrease() { return PitchIncrease; }
int32_t TTSInterface::GetVolumeIncrease() { return VolumeIncrease; }
int32_t TTSInterface::GetMinWordsInClause() { return MinWordsInClause; }
int32_t TTSInterface::GetMaxWordsInClause() { return MaxWordsInClause; }
int32_t TTSInterface::GetMaxIndexDiff() { return MaxIndexDiff; }
uint16_t TTSInterface::GetWordsForceSpeak() { return WordsForceSpeak; }
uint16_t TTSInterface::GetFixedWordsValue() { return 0; }
uint16_t TTSInterface::GetWordsAverageLength() { return WordsAverageLength; }

int32_t TTSInterface::SetCallback(HostFunction function, uint32_t userData) {
  CallbackFunction = function;
  CallbackUserData = userData;
  return 0;
}

int32_t TTSInterface::NoOpC() { return 0; }

int32_t TTSInterface::EnumVoices(const char** names, int32_t, uint16_t* count) {
  *count = 0;
  for (const VoiceEntry& row : VoiceTable) {
    if (row.Present != 0) {
      names[*count] = row.DisplayName;
      ++*count;
    }
  }
  return 0;
}

namespace {

// Prefix lookup of the base class: the first present row whose display name
// begins with the whole name, letter case ignored.
const VoiceEntry* FindByPrefix(const VoiceEntry (&table)[kVoiceTableRows], const char* name) {
  const size_t length = std::strlen(name);
  for (const VoiceEntry& row : table) {
    if (row.Present != 0 && _mbsnbicmp(reinterpret_cast<const unsigned char*>(name),
                                       reinterpret_cast<const unsigned char*>(row.DisplayName), length) == 0) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

uint16_t TTSInterface::GetVoiceDefaultPitch(const char* name) {
  const VoiceEntry* row = FindByPrefix(VoiceTable, name);
  return row ? row->DefaultPitch : static_cast<uint16_t>(0xFFFF);
}

int32_t TTSInterface::GetVoiceDefaultVolume(const char* name) {
  const VoiceEntry* row = FindByPrefix(VoiceTable, name);
  return row ? row->DefaultVolume : -1;
}

int32_t TTSInterface::GetVoiceDefaultSpeed(const char* name) {
  const VoiceEntry* row = FindByPrefix(VoiceTable, name);
  return row ? row->DefaultSpeed : -1;
}

const char* TTSInterface::GetSynthesizerName() { return ReturnField(SynthesizerName); }

int32_t TTSInterface::Shutdown() { return 0; }
int32_t TTSInterface::QueryFlagA() { return 1; }
void TTSInterface::RelayToCallback(int32_t, int32_t, int32_t) {}

int32_t TTSInterface::EnumLanguages(const char**, int32_t, uint16_t* count) {
  *count = 0;
  return 0;
}

int32_t TTSInterface::QueryFixedCode(int32_t) { return 0x77; }
void TTSInterface::SetOptionA(int32_t) {}
int32_t TTSInterface::QueryFlagB() { return 1; }
void TTSInterface::SetOptionB(int32_t) {}
int32_t TTSInterface::QueryFlagC() { return 1; }
int32_t TTSInterface::AcceptValueA(int32_t) { return 0; }
int32_t TTSInterface::QueryDriverFlag() { return 0; }
int32_t TTSInterface::AcceptValueB(int32_t) { return 0; }

// Storage belongs to the module and is never freed; the interface part has
// nothing of its own to release.
void* TTSInterface::DestroyFromTable(unsigned int) { return this; }

uint16_t TTSInterface::GetWordsCapacity() { return WordsCapacity; }
int32_t TTSInterface::GetVersion() { return kInterfaceVersion; }

int32_t TTSInterface::InvokeCallback(uint32_t argument) {
  HostFunction function = CallbackFunction;
  if (function == nullptr) return 0;
  return CallHostFunction(function, CallbackUserData, argument);
}

#if defined(__i386__) || defined(_M_IX86)
// The host may have compiled its function as __cdecl (caller pops) or
// __stdcall (callee pops). Keeping the stack pointer in a callee-saved
// register and restoring it after the call makes both correct.
int32_t CallHostFunction(HostFunction function, uint32_t userData, uint32_t argument) {
  int32_t result;
  uint32_t ecx, edx;
  __asm__ __volatile__(
      "movl %%esp, %%esi\n\t"
      "pushl %%edx\n\t"
      "pushl %%ecx\n\t"
      "call *%%eax\n\t"
      "movl %%esi, %%esp\n\t"
      : "=a"(result), "=c"(ecx), "=d"(edx)
      : "a"(function), "c"(userData), "d"(argument)
      : "esi", "memory", "cc"
#ifdef __SSE__
        ,
        "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"
#endif
  );
  (void)ecx;
  (void)edx;
  return result;
}
#else
// One calling convention on x64 and on the native build.
int32_t CallHostFunction(HostFunction function, uint32_t userData, uint32_t argument) {
  return function(userData, argument);
}
#endif

}  // namespace vorlix
