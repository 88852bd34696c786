// The smallest driver class, for unit tests of the base class: it supplies
// the abstract operations and nothing else, so the base class's own
// behaviour shows.
#pragma once

#include <cstring>

#include "interface/tts_interface.h"

namespace vorlix {

class BareDriver final : public TTSInterface {
 public:
  const char* MakeBookmarkTag(uint32_t) override { return EmptyText; }
  const char* MakeVoiceTag(const char*) override { return EmptyText; }
  const char* MakeSpeedTag(uint32_t) override { return EmptyText; }
  const char* MakePitchTag(uint32_t) override { return EmptyText; }
  const char* MakeBlankTagA(int32_t) override { return EmptyText; }
  const char* MakeBlankTagC() override { return EmptyText; }
  int32_t Speak(const char*) override { return 0; }
  int32_t StopSpeaking() override { return 0; }
  int32_t NoOpA() override { return 0; }
  int32_t NoOpB() override { return 0; }
  int32_t Initialize(const char*, int32_t, HWND, uint32_t) override { return 0; }
  int32_t ResetRanges() override { return 0; }
  int32_t BuildVoiceTable() override { return 0; }

  void SetRow(int index, const char* display, int32_t speed, int32_t volume, uint16_t pitch, bool present = true) {
    VoiceEntry& row = VoiceTable[index];
    std::strcpy(row.DisplayName, display);
    row.DefaultSpeed = speed;
    row.DefaultVolume = volume;
    row.DefaultPitch = pitch;
    row.Present = present ? 1 : 0;
  }
};

}  // namespace vorlix
