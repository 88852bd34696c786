// The host's settings file: read key by key into the reported values.
#include <cstring>

#include "audio/audio_path.h"
#include "interface/tts_interface.h"
#include "support/text.h"

namespace vorlix {

namespace {

const char kDefaultValues[] = "DefaultValues";
const char kGeneral[] = "General";
const char kAudio[] = "Audio";

// Each key defaults to its field's current value, so a missing file, section
// or key leaves the field as it was.
void ReadInt32(const char* section, const char* key, int32_t& field, const char* path) {
  field = static_cast<int32_t>(GetPrivateProfileIntA(section, key, field, path));
}

void ReadUInt16(const char* section, const char* key, uint16_t& field, const char* path) {
  field = static_cast<uint16_t>(GetPrivateProfileIntA(section, key, static_cast<INT>(field), path));
}

void ReadText(const char* section, const char* key, char (&field)[kTextField], const char* path) {
  // The field's value is the default. The value is read into a zeroed buffer
  // rather than into the field: a reader that cuts a long multibyte value may
  // leave the byte after the last whole character unwritten (Wine does), and
  // in the field that byte would be left over from the old value. The bounded
  // store then takes off a partial character, whatever the reader did.
  char fallback[kTextField];
  std::memcpy(fallback, field, kTextField);
  fallback[kTextField - 1] = '\0';
  char value[kTextField] = {};
  GetPrivateProfileStringA(section, key, fallback, value, kTextField, path);
  value[kTextField - 1] = '\0';
  StoreBoundedAnsi(field, value);
}

// The "Audio" section: which path the voice's audio takes. Like every key,
// a missing one leaves its choice as it was; an "Output" that is neither
// "Driver" nor "SAPI" means SAPI's, the path every host has.
void ReadAudioChoice(AudioChoice& choice, const char* path) {
  char output[kTextField] = {};
  GetPrivateProfileStringA(kAudio, "Output", choice.driverOutput ? "Driver" : "SAPI", output, kTextField, path);
  output[kTextField - 1] = '\0';
  choice.driverOutput = lstrcmpiA(output, "Driver") == 0;
  char fallback[kTextField];
  std::memcpy(fallback, choice.device, kTextField);
  fallback[kTextField - 1] = '\0';
  char device[kTextField] = {};
  GetPrivateProfileStringA(kAudio, "Device", fallback, device, kTextField, path);
  device[kTextField - 1] = '\0';
  StoreBoundedAnsi(choice.device, device);
  choice.trimLeadingSilence =
      GetPrivateProfileIntA(kAudio, "TrimLeadingSilence", choice.trimLeadingSilence ? 1 : 0, path) != 0;
}

}  // namespace

int32_t TTSInterface::LoadSettings(const char* path) {
  ReadInt32(kDefaultValues, "Volume", Volume, path);
  ReadInt32(kDefaultValues, "Speed", Speed, path);
  ReadInt32(kDefaultValues, "Pitch", Pitch, path);
  ReadUInt16(kDefaultValues, "Punctuation", Punctuation, path);
  ReadUInt16(kDefaultValues, "UpperCasePitchIncrement", UpperCasePitchIncrement, path);
  ReadText(kDefaultValues, "VoiceName", VoiceName, path);
  ReadText(kDefaultValues, "Language", Language, path);
  ReadUInt16(kGeneral, "VolumeIncrease", VolumeIncrease, path);
  ReadUInt16(kGeneral, "PitchIncrease", PitchIncrease, path);
  ReadUInt16(kGeneral, "SpeedIncrease", SpeedIncrease, path);
  ReadInt32(kGeneral, "MinWordsInClause", MinWordsInClause, path);
  ReadInt32(kGeneral, "MaxWordsInClause", MaxWordsInClause, path);
  ReadInt32(kGeneral, "MaxIndexDiff", MaxIndexDiff, path);
  ReadUInt16(kGeneral, "WordsCapacity", WordsCapacity, path);
  ReadUInt16(kGeneral, "WordsForceSpeak", WordsForceSpeak, path);
  ReadUInt16(kGeneral, "WordsAverageLength", WordsAverageLength, path);
  ReadAudioChoice(AudioSettings, path);
  return 0;
}

}  // namespace vorlix
