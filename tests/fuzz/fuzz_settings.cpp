// The settings file's bytes, read through LoadSettings by position, in the
// code pages 1252, 932 and 65001. The first byte picks the code page, the
// rest is the file.
//
// Each run first loads a file that gives every key a known value, then the
// fuzzed file, and checks each field against what the platform's profile
// reader itself answers for that key: the value in the field's width, or the
// known value when the key is missing; texts cut to 127 bytes, terminated
// inside their 128-byte field, never ending inside a double-byte character;
// a second load changes nothing; nothing is left held.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_driver.h"

namespace {

using namespace vxhost;
using vxfuzz::Show;

enum class Width { Int32, UInt16 };

struct IntegerKey {
  const char* section;
  const char* key;
  Width field;
  int slot;
  bool wordResult;  // the getter answers in 16 bits
  uint32_t known;   // the value the reset file gives
};

// Every integer key with its getter; Pitch is a 32-bit field reported in 16 bits.
const IntegerKey kIntegerKeys[] = {
    {"DefaultValues", "Volume", Width::Int32, kGetDefaultVolume, false, 1001},
    {"DefaultValues", "Speed", Width::Int32, kGetDefaultSpeed, false, 1002},
    {"DefaultValues", "Pitch", Width::Int32, kGetDefaultPitch, true, 70003},
    {"DefaultValues", "Punctuation", Width::UInt16, kGetDefaultPunctuation, true, 1004},
    {"DefaultValues", "UpperCasePitchIncrement", Width::UInt16, kGetUpperCasePitchIncrement, true, 1005},
    {"General", "VolumeIncrease", Width::UInt16, kGetVolumeIncrease, false, 1006},
    {"General", "PitchIncrease", Width::UInt16, kGetPitchIncrease, true, 1007},
    {"General", "SpeedIncrease", Width::UInt16, kGetSpeedIncrease, false, 1008},
    {"General", "MinWordsInClause", Width::Int32, kGetMinWordsInClause, false, 1009},
    {"General", "MaxWordsInClause", Width::Int32, kGetMaxWordsInClause, false, 1010},
    {"General", "MaxIndexDiff", Width::Int32, kGetMaxIndexDiff, false, 1011},
    {"General", "WordsCapacity", Width::UInt16, kGetWordsCapacity, true, 1012},
    {"General", "WordsForceSpeak", Width::UInt16, kGetWordsForceSpeak, true, 1013},
    {"General", "WordsAverageLength", Width::UInt16, kGetWordsAverageLength, true, 1014},
};

struct TextKey {
  const char* key;
  int slot;
  const char* known;
};

const TextKey kTextKeys[] = {
    {"VoiceName", kGetDefaultVoiceName, "Known Voice"},
    {"Language", kGetDefaultLanguage, "Known Language"},
};

constexpr size_t kTextField = 128;

std::string g_resetPath;

std::string ResetFile() {
  std::string file = "[DefaultValues]\r\n";
  for (const TextKey& t : kTextKeys) file += std::string(t.key) + "=" + t.known + "\r\n";
  std::string general = "[General]\r\n";
  for (const IntegerKey& k : kIntegerKeys) {
    std::string& section = std::strcmp(k.section, "General") == 0 ? general : file;
    section += std::string(k.key) + "=" + std::to_string(k.known) + "\r\n";
  }
  return file + general;
}

uint32_t Reported(const RawTable& t, const IntegerKey& k) {
  return k.wordResult ? t.Word(k.slot) : static_cast<uint32_t>(t.Int(k.slot));
}

// What the getter must report for the key, from the platform's own reading.
uint32_t Expected(const IntegerKey& k, const char* path) {
  uint32_t value = GetPrivateProfileIntA(k.section, k.key, static_cast<INT>(k.known), path);
  if (k.field == Width::UInt16) value &= 0xFFFFu;
  if (k.wordResult) value &= 0xFFFFu;
  return value;
}

// The key's whole value as the platform reads it, or false when missing.
bool FullText(const char* key, const char* path, std::string* value) {
  static std::vector<char> buffer(1 << 20);
  // Two different defaults: a value that equals one of them is still seen.
  GetPrivateProfileStringA("DefaultValues", key, "\x01", buffer.data(), static_cast<DWORD>(buffer.size()), path);
  const std::string first = buffer.data();
  GetPrivateProfileStringA("DefaultValues", key, "\x02", buffer.data(), static_cast<DWORD>(buffer.size()), path);
  const std::string second = buffer.data();
  if (first == "\x01" && second == "\x02") return false;
  *value = first;
  return true;
}

void CheckText(const RawTable& t, const TextKey& k, const char* path, unsigned codePage) {
  const char* reported = t.Text(k.slot);
  VXF_CHECK(vxfuzz::TerminatedWithin(reported, kTextField), std::string(k.key) + ": no terminator within 128 bytes");
  const std::string field = reported;
  std::string full;
  if (!FullText(k.key, path, &full)) {
    VXF_CHECK(field == k.known, std::string(k.key) + " missing, yet the field changed to " + Show(field));
    return;
  }
  const std::string detail = std::string(k.key) + " in code page " + std::to_string(codePage) + ": file value " +
                             Show(full) + ", field " + Show(field);
  if (full.size() <= kTextField - 1) {
    VXF_CHECK(field == full, detail);
    return;
  }
  VXF_CHECK(full.compare(0, field.size(), field) == 0, "field is not the start of the value: " + detail);
  if (codePage == 932) {
    VXF_CHECK(field.size() >= kTextField - 2, "cut shorter than a character needs: " + detail);
    VXF_CHECK(vxfuzz::IsCharacterBoundary932(full, field.size()), "cut inside a double-byte character: " + detail);
  } else if (codePage == 65001) {
    VXF_CHECK(field.size() >= kTextField - 4, "cut shorter than a character needs: " + detail);
    VXF_CHECK(vxfuzz::IsCharacterBoundaryUtf8(full, field.size()), "cut inside a UTF-8 character: " + detail);
  } else {
    VXF_CHECK(field.size() == kTextField - 1, "not cut to 127 bytes: " + detail);
  }
}

struct Snapshot {
  std::vector<uint32_t> integers;
  std::vector<std::string> texts;
  bool operator==(const Snapshot& other) const { return integers == other.integers && texts == other.texts; }
};

Snapshot Take(const RawTable& t) {
  Snapshot s;
  for (const IntegerKey& k : kIntegerKeys) s.integers.push_back(Reported(t, k));
  for (const TextKey& k : kTextKeys) s.texts.push_back(t.Text(k.slot));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxtest::Reset();
  const std::string reset = ResetFile();
  g_resetPath = vxfuzz::WriteTempFile("reset.ini", reinterpret_cast<const uint8_t*>(reset.data()), reset.size());
  vxfuzz::Driver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const RawTable& t = vxfuzz::Driver();
  const unsigned codePage = vxfuzz::SelectCodePage(data[0]);
  const std::string path = vxfuzz::WriteTempFile("settings.ini", data + 1, size - 1);
  const vxfuzz::Holdings before = vxfuzz::CurrentHoldings();

  VXF_CHECK(t.LoadSettings(g_resetPath.c_str()) == 0, "LoadSettings of the reset file");
  VXF_CHECK(t.LoadSettings(path.c_str()) == 0, "LoadSettings did not answer 0");
  for (const IntegerKey& k : kIntegerKeys) {
    const uint32_t reported = Reported(t, k), expected = Expected(k, path.c_str());
    VXF_CHECK(reported == expected, std::string(k.key) + ": reported " + std::to_string(reported) + ", file gives " +
                                        std::to_string(expected));
  }
  // The 32-bit increases are 16-bit fields widened without sign.
  VXF_CHECK(static_cast<uint32_t>(t.Int(kGetSpeedIncrease)) <= 0xFFFFu, "SpeedIncrease wider than 16 bits");
  VXF_CHECK(static_cast<uint32_t>(t.Int(kGetVolumeIncrease)) <= 0xFFFFu, "VolumeIncrease wider than 16 bits");
  for (const TextKey& k : kTextKeys) CheckText(t, k, path.c_str(), codePage);
  VXF_CHECK(vxfuzz::TerminatedWithin(t.Text(kGetSynthesizerName), kTextField), "SynthesizerName unterminated");

  const Snapshot first = Take(t);
  VXF_CHECK(t.LoadSettings(path.c_str()) == 0, "second LoadSettings did not answer 0");
  VXF_CHECK(Take(t) == first, "reading the same file again changed a field");

  const vxfuzz::Holdings after = vxfuzz::CurrentHoldings();
  VXF_CHECK(vxfuzz::HoldingsDifferences(before, after).empty(),
            "held, changed: " + vxfuzz::HoldingsDifferences(before, after));
  return 0;
}
