// The host-facing driver interface: 60 virtual operations that the host calls
// by position, and the state their defaults keep.
//
// The order of the virtual functions IS the binary contract: never move, drop
// or insert one. The host was built with the Microsoft C++ ABI, where a
// virtual destructor takes one slot; g++ would give it two. So the C++
// destructor is not virtual, and position 56 is an ordinary virtual function
// with the signature of the Microsoft scalar deleting destructor.
#pragma once

#include <cstdint>

#include "platform.h"

namespace vorlix {

// A host function registered with SetCallback: user data first, then the
// argument of InvokeCallback. Its calling convention is not fixed by the
// host; CallHostFunction copes with both __cdecl and __stdcall on x86.
typedef int32_t (*HostFunction)(uint32_t userData, uint32_t argument);

constexpr int kVoiceTableRows = 50;
constexpr int kTextField = 128;
constexpr int kResultBufferSize = 200;
constexpr int32_t kInterfaceVersion = 0x03200000;

// One row of VoiceTable.
struct VoiceEntry {
  int32_t Present;
  char DisplayName[kTextField];
  int32_t DefaultSpeed;
  int32_t DefaultVolume;
  uint16_t DefaultPitch;
  char TokenName[kTextField];
};

class TTSInterface {
 public:
  TTSInterface();

  // 0-12: defaults and ranges.
  virtual int32_t GetDefaultSpeed();
  virtual int32_t GetDefaultVolume();
  virtual uint16_t GetDefaultPitch();
  virtual uint16_t GetDefaultPunctuation();
  virtual uint16_t GetUpperCasePitchIncrement();
  virtual const char* GetDefaultVoiceName();
  virtual const char* GetDefaultLanguage();
  virtual int32_t GetMaxSpeed();
  virtual int32_t GetMinSpeed();
  virtual uint16_t GetMaxPitch();
  virtual uint16_t GetMinPitch();
  virtual int32_t GetMaxVolume();
  virtual int32_t GetMinVolume();
  // 13-19: markup. 16-bit arguments arrive as 32-bit values; only their low
  // 16 bits count, so they are taken whole and cut inside.
  virtual const char* MakeBookmarkTag(uint32_t number) = 0;
  virtual const char* MakeVoiceTag(const char* name) = 0;
  virtual const char* MakeSpeedTag(uint32_t speed) = 0;
  virtual const char* MakePitchTag(uint32_t pitch) = 0;
  virtual const char* MakeBlankTagA(int32_t value) = 0;
  virtual const char* MakeBlankTagB(int32_t value);
  virtual const char* MakeBlankTagC() = 0;
  // 20-28: steps and clause tuning.
  virtual int32_t GetSpeedIncrease();
  virtual uint16_t GetPitchIncrease();
  virtual int32_t GetVolumeIncrease();
  virtual int32_t GetMinWordsInClause();
  virtual int32_t GetMaxWordsInClause();
  virtual int32_t GetMaxIndexDiff();
  virtual uint16_t GetWordsForceSpeak();
  virtual uint16_t GetFixedWordsValue();
  virtual uint16_t GetWordsAverageLength();
  // 29-34: speech and callback.
  virtual int32_t Speak(const char* text) = 0;
  virtual int32_t StopSpeaking() = 0;
  virtual int32_t NoOpA() = 0;
  virtual int32_t NoOpB() = 0;
  virtual int32_t SetCallback(HostFunction function, uint32_t userData);
  virtual int32_t NoOpC();
  // 35-39: voices.
  virtual int32_t EnumVoices(const char** names, int32_t reserved, uint16_t* count);
  virtual uint16_t GetVoiceDefaultPitch(const char* name);
  virtual int32_t GetVoiceDefaultVolume(const char* name);
  virtual int32_t GetVoiceDefaultSpeed(const char* name);
  virtual const char* GetSynthesizerName();
  // 40-45: life cycle.
  virtual int32_t Initialize(const char* synthesizerName, int32_t reserved, HWND hostWindow, uint32_t hostMessage) = 0;
  virtual int32_t Shutdown();
  virtual int32_t QueryFlagA();
  virtual void RelayToCallback(int32_t first, int32_t second, int32_t third);
  virtual int32_t EnumLanguages(const char** names, int32_t reserved, uint16_t* count);
  virtual int32_t QueryFixedCode(int32_t value);
  // 46-55: options, settings, ranges, voice table.
  virtual void SetOptionA(int32_t value);
  virtual int32_t QueryFlagB();
  virtual void SetOptionB(int32_t value);
  virtual int32_t QueryFlagC();
  virtual int32_t AcceptValueA(int32_t value);
  virtual int32_t QueryDriverFlag();
  virtual int32_t LoadSettings(const char* path);
  virtual int32_t AcceptValueB(int32_t value);
  virtual int32_t ResetRanges() = 0;
  virtual int32_t BuildVoiceTable() = 0;
  // 56: the destructor's one slot (the host never calls it).
  virtual void* DestroyFromTable(unsigned int flags);
  // 57-59.
  virtual uint16_t GetWordsCapacity();
  virtual int32_t GetVersion();
  virtual int32_t InvokeCallback(uint32_t argument);

 protected:
  ~TTSInterface() = default;

 public:
  // State, in declaration order. Zero until an operation sets it.
  int32_t VolumeMax = 0;
  uint32_t SpeedMax = 0;
  uint16_t PitchMax = 0;
  int32_t VolumeMin = 0;
  uint32_t SpeedMin = 0;
  uint16_t PitchMin = 0;
  uint16_t SpeedIncrease = 0;
  uint16_t VolumeIncrease = 0;
  uint16_t PitchIncrease = 0;
  int32_t Volume = 0;
  int32_t Speed = 0;
  int32_t Pitch = 0;
  uint16_t Punctuation = 0;
  uint16_t UpperCasePitchIncrement = 0;
  char VoiceName[kTextField] = {};
  char Language[kTextField] = {};
  VoiceEntry VoiceTable[kVoiceTableRows] = {};
  char SynthesizerName[kTextField] = {};
  int32_t MinWordsInClause = 0;
  int32_t MaxWordsInClause = 0;
  int32_t MaxIndexDiff = 0;
  uint16_t WordsCapacity = 0;
  uint16_t WordsForceSpeak = 0;
  uint16_t WordsAverageLength = 0;
  HostFunction CallbackFunction = nullptr;
  uint32_t CallbackUserData = 0;
};

// Module-wide values.
extern TTSInterface* DriverInstance;
extern char ResultBuffer[kResultBufferSize];
// Module-wide constant empty text handed out where there is no markup.
extern const char EmptyText[1];

// Calls a host function so that both __cdecl and __stdcall functions work.
int32_t CallHostFunction(HostFunction function, uint32_t userData, uint32_t argument);

}  // namespace vorlix
