// Voice lookups by display name and the voice-selection tag.
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "engine/sapi_voice_driver.h"

namespace vorlix {

namespace {

const unsigned char* U(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

// Exact lookup of the driver: the first row, present or absent, whose display
// name equals the name under the user's locale, letter case ignored.
const VoiceEntry* FindExact(const VoiceEntry (&table)[kVoiceTableRows], const char* name) {
  for (const VoiceEntry& row : table) {
    if (lstrcmpiA(row.DisplayName, name) == 0) return &row;
  }
  return nullptr;
}

// The tag holds 25 characters besides the name.
constexpr size_t kVoiceTagBuffer = 256;
constexpr size_t kLongestTaggedName = kVoiceTagBuffer - 26;

}  // namespace

int32_t SapiVoiceDriver::SpeakVoiceTag(const char* name) {
  // A name too long for the tag buffer names no voice the table can hold;
  // such a tag is not spoken rather than cut into broken markup.
  if (std::strlen(name) > kLongestTaggedName) return kStatusOk;
  char tag[kVoiceTagBuffer];
  std::snprintf(tag, sizeof tag, "<voice required=\"Name=%s\"/>", name);
  return SpeakNow(tag);
}

const char* SapiVoiceDriver::MakeVoiceTag(const char* name) {
  if (name == nullptr || name[0] == '\0') return EmptyText;
  const char* chosen = VoiceName;
  for (const VoiceEntry& row : VoiceTable) {
    if (row.Present != 0 && _mbsicmp(U(row.DisplayName), U(name)) == 0) {
      chosen = row.TokenName;
      break;
    }
  }
  std::snprintf(ResultBuffer, sizeof ResultBuffer, "<voice required=\"Name=%s\"/>", chosen);
  // SAPI keeps a voice tag in force, so the host needs one only when the
  // voice changes.
  if (LastTaggedVoice != nullptr && _mbsicmp(U(LastTaggedVoice), U(chosen)) == 0) return EmptyText;
  const size_t length = std::strlen(chosen);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return EmptyText;
  std::memcpy(copy, chosen, length + 1);
  std::free(LastTaggedVoice);
  LastTaggedVoice = copy;
  return ResultBuffer;
}

uint16_t SapiVoiceDriver::GetVoiceDefaultPitch(const char* name) {
  const VoiceEntry* row = FindExact(VoiceTable, name);
  return row ? row->DefaultPitch : static_cast<uint16_t>(10);
}

int32_t SapiVoiceDriver::GetVoiceDefaultVolume(const char* name) {
  SpeakVoiceTag(name);
  const VoiceEntry* row = FindExact(VoiceTable, name);
  return row ? row->DefaultVolume : 50;
}

int32_t SapiVoiceDriver::GetVoiceDefaultSpeed(const char* name) {
  SpeakVoiceTag(name);
  const VoiceEntry* row = FindExact(VoiceTable, name);
  return row ? row->DefaultSpeed : 10;
}

}  // namespace vorlix
