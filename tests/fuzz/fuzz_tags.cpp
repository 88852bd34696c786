// The tag operations with fuzzed numbers and MakeVoiceTag with fuzzed names,
// in the code pages 1252, 932 and 65001, against a machine whose voices have
// names full of markup characters, long names and double-byte bytes.
//
// Checks: each prosody or bookmark tag is exactly one tag of its kind with
// the number in its range ([-10, 10] rate, [-10, 190] pitch, 0..65535
// bookmark) and the value the clamping gives; the blank tags are empty and
// leave the shared result text alone; a voice tag (also one that falls back
// to a configured voice name of any bytes) is either the constant
// empty text or one well-formed tag that fits the result buffer, and asking
// again for the same name right after gives the empty text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_driver.h"

namespace {

using namespace vxhost;
using vxfuzz::Show;

constexpr size_t kResultBuffer = 200;

std::string NumberTag(const char* format, long number) {
  char tag[64];
  std::snprintf(tag, sizeof tag, format, number);
  return tag;
}

// Parses "<prefix><integer>\"/>" and returns the integer, or false.
bool ParseTag(const std::string& tag, const char* prefix, long* number) {
  const size_t n = std::strlen(prefix);
  if (tag.compare(0, n, prefix) != 0 || tag.size() < n + 4 || tag.compare(tag.size() - 3, 3, "\"/>") != 0) {
    return false;
  }
  const std::string digits = tag.substr(n, tag.size() - n - 3);
  size_t i = digits.size() > 1 && digits[0] == '-' ? 1 : 0;
  if (i == digits.size()) return false;
  for (size_t j = i; j < digits.size(); ++j) {
    if (digits[j] < '0' || digits[j] > '9') return false;
  }
  if (digits.size() > i + 1 && digits[i] == '0') return false;  // no leading zeros
  *number = std::strtol(digits.c_str(), nullptr, 10);
  return true;
}

void CheckNumberTag(const char* result, const char* prefix, const char* format, long low, long high, long expected,
                    const char* operation, uint32_t argument) {
  const std::string detail = std::string(operation) + "(" + std::to_string(argument) + ") gave " + Show(result);
  VXF_CHECK(vxfuzz::TerminatedWithin(result, kResultBuffer), detail);
  long number = 0;
  VXF_CHECK(ParseTag(result, prefix, &number), "not exactly one tag: " + detail);
  VXF_CHECK(number >= low && number <= high, "number out of its range: " + detail);
  VXF_CHECK(number == expected, "expected " + NumberTag(format, expected) + ": " + detail);
}

uint32_t Clamp(uint32_t value, uint32_t low, uint32_t high) { return value > high ? high : value < low ? low : value; }

std::vector<vxtest::VoiceSpec> Machine() {
  const char* const kTokens = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\";
  struct Named {
    const char* display;
    std::string name;
  };
  const Named voices[] = {
      {"Plain Voice", "Plain"},
      {"Quoted \"Voice\"", "Say \"hi\""},
      {"Markup <b>&amp; Co", "A&B <c>"},
      {"Apostrophe's", "O'Neil"},
      {"Long", std::string(127, '&')},
      {"Longer", std::string(200, '"')},
      {"Umlaut \xC3\x84\xC3\xB6", "\xC3\x84rger \xC3\x9F"},
      {"Japanese \xE5\xA3\xB0", "\xE5\xA3\xB0\"\xE9\x9F\xB3"},
      {"Ends in lead", "\xE3\x81\x82\xE3\x81\x82<"},
  };
  std::vector<vxtest::VoiceSpec> specs;
  int index = 0;
  for (const Named& v : voices) {
    vxtest::VoiceSpec spec;
    spec.id = kTokens + std::string("Fuzz") + std::to_string(index++);
    spec.values[""] = v.display;
    spec.values["409"] = v.display;
    spec.name = v.name;
    specs.push_back(spec);
  }
  return specs;
}

unsigned g_builtFor = 0;
const char* g_emptyText = nullptr;

void BuildFor(unsigned codePage) {
  if (g_builtFor == codePage) return;
  // The table's texts are in the code page of the moment it is built.
  VXF_CHECK(vxfuzz::Driver().BuildVoiceTable() == 0, "BuildVoiceTable failed");
  g_builtFor = codePage;
}

void CheckVoiceTag(const RawTable& t, const std::string& name) {
  const char* first = t.Text(kMakeVoiceTag, name.c_str());
  const std::string detail = "MakeVoiceTag(" + Show(name) + ") gave " + Show(first);
  VXF_CHECK(first != nullptr, detail);
  if (first != g_emptyText) {
    VXF_CHECK(vxfuzz::TerminatedWithin(first, kResultBuffer), "tag runs past the result buffer: " + detail);
    std::string problem;
    VXF_CHECK(vxfuzz::IsWellFormedVoiceTag(first, &problem), problem + " from MakeVoiceTag(" + Show(name) + ")");
  } else {
    VXF_CHECK(first[0] == '\0', "the constant empty text is not empty: " + detail);
  }
  // The voice is now the last one tagged: the same name again needs no tag.
  const char* again = t.Text(kMakeVoiceTag, name.c_str());
  VXF_CHECK(again == g_emptyText, "second MakeVoiceTag of the same name gave " + Show(again) + " after " + detail);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxtest::Reset();
  vxtest::SetVoices(Machine());
  vxtest::SetDefaultVoice("");
  // The host's thread has COM, as the voice table's SAPI calls need.
  CoInitialize(nullptr);
  const RawTable& t = vxfuzz::Driver();
  t.ResetRanges();
  g_emptyText = t.Text(kMakeBlankTagA, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const RawTable& t = vxfuzz::Driver();
  const vxfuzz::Holdings before = vxfuzz::CurrentHoldings();
  BuildFor(vxfuzz::SelectCodePage(input.ConsumeIntegral<uint8_t>()));
  vxtest::ClearSapiLog();

  while (input.remaining_bytes() > 0) {
    const uint32_t number = input.ConsumeIntegral<uint32_t>();
    switch (input.ConsumeIntegralInRange(0, 7)) {
      case 0:
        CheckNumberTag(t.Text(kMakeSpeedTag, number), "<rate AbsSpeed=\"", "<rate AbsSpeed=\"%ld\"/>", -10, 10,
                       static_cast<long>(Clamp(number, 0, 20)) - 10, "MakeSpeedTag", number);
        break;
      case 1:
        CheckNumberTag(t.Text(kMakePitchTag, number), "<pitch AbsMiddle=\"", "<pitch AbsMiddle=\"%ld\"/>", -10, 190,
                       static_cast<long>(Clamp(number & 0xFFFFu, 0, 200)) - 10, "MakePitchTag", number);
        break;
      case 2:
        CheckNumberTag(t.Text(kMakeBookmarkTag, number), "<bookmark mark=\"", "<bookmark mark=\"%ld\"/>", 0, 65535,
                       static_cast<long>(number & 0xFFFFu), "MakeBookmarkTag", number);
        break;
      case 3: {
        // The blank tags: A and B leave the shared result text as it was.
        const char* shared = t.Text(kMakeBookmarkTag, number);
        const std::string kept = shared;
        const char* a = t.Text(kMakeBlankTagA, static_cast<int32_t>(number));
        const char* b = t.Text(kMakeBlankTagB, static_cast<int32_t>(number));
        VXF_CHECK(a && b && a[0] == '\0' && b[0] == '\0', "MakeBlankTagA/B not empty");
        VXF_CHECK(a != shared && b != shared, "MakeBlankTagA/B answered with the result buffer");
        VXF_CHECK(kept == shared, "MakeBlankTagA/B changed the result text to " + Show(shared));
        const char* c = t.Text(kMakeBlankTagC);
        VXF_CHECK(c == shared && c[0] == '\0', "MakeBlankTagC did not empty the result buffer");
        break;
      }
      case 4: {
        // A listed name, as the host takes it from EnumVoices.
        const char* names[50] = {};
        uint16_t count = 0;
        t.EnumVoices(names, &count);
        VXF_CHECK(count > 0 && count <= 50, "EnumVoices listed " + std::to_string(count));
        CheckVoiceTag(t, names[number % count]);
        break;
      }
      case 5:
        // Any bytes; and the default voice's name, the fallback of unknown names.
        CheckVoiceTag(t, input.ConsumeRandomLengthString(400));
        break;
      case 6:
        CheckVoiceTag(t, t.Text(kGetDefaultVoiceName));
        break;
      case 7: {
        // A configured voice name of any bytes: the fallback of unknown names.
        std::string name = input.ConsumeRandomLengthString(200);
        for (char& c : name) {
          if (c == '\r' || c == '\n' || c == '\0') c = '"';
        }
        const std::string file = "[DefaultValues]\r\nVoiceName=" + name + "\r\n";
        const std::string path =
            vxfuzz::WriteTempFile("voice.ini", reinterpret_cast<const uint8_t*>(file.data()), file.size());
        VXF_CHECK(t.LoadSettings(path.c_str()) == 0, "LoadSettings did not answer 0");
        VXF_CHECK(vxfuzz::TerminatedWithin(t.Text(kGetDefaultVoiceName), 128), "VoiceName unterminated");
        break;
      }
    }
  }
  const vxfuzz::Holdings after = vxfuzz::CurrentHoldings();
  VXF_CHECK(vxfuzz::HoldingsDifferences(before, after).empty(),
            "held, changed: " + vxfuzz::HoldingsDifferences(before, after));
  return 0;
}
