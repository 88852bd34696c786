// Prosody, bookmark and blank tags handed to the host.
#include <cstdio>

#include "engine/sapi_voice_driver.h"

namespace vorlix {

const char* SapiVoiceDriver::MakeSpeedTag(uint32_t speed) {
  uint32_t value = speed > SpeedMax ? SpeedMax : speed;
  if (speed < SpeedMin) value = SpeedMin;
  std::snprintf(ResultBuffer, sizeof ResultBuffer, "<rate AbsSpeed=\"%d\"/>", static_cast<int32_t>(value - 10u));
  return ResultBuffer;
}

const char* SapiVoiceDriver::MakePitchTag(uint32_t argument) {
  const uint16_t pitch = static_cast<uint16_t>(argument);
  uint16_t value = pitch > PitchMax ? PitchMax : pitch;
  if (pitch < PitchMin) value = PitchMin;
  std::snprintf(ResultBuffer, sizeof ResultBuffer, "<pitch AbsMiddle=\"%d\"/>",
                static_cast<int32_t>(static_cast<uint32_t>(value) - 10u));
  return ResultBuffer;
}

const char* SapiVoiceDriver::MakeBookmarkTag(uint32_t number) {
  std::snprintf(ResultBuffer, sizeof ResultBuffer, "<bookmark mark=\"%d\"/>", static_cast<int>(number & 0xFFFFu));
  return ResultBuffer;
}

const char* SapiVoiceDriver::MakeBlankTagA(int32_t) { return EmptyText; }
const char* SapiVoiceDriver::MakeBlankTagB(int32_t) { return EmptyText; }

const char* SapiVoiceDriver::MakeBlankTagC() {
  ResultBuffer[0] = '\0';
  return ResultBuffer;
}

}  // namespace vorlix
