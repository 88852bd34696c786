// The voice lookups (GetVoiceDefaultPitch, GetVoiceDefaultVolume,
// GetVoiceDefaultSpeed) with fuzzed names, against a machine whose voices
// the input makes up too: display names and "Name" attributes from the
// input, rates, voices whose object cannot be created; the voice table is
// built anew each run, its descriptions read in a display language that
// comes from fuzzed registry locale values (Windows 95 and NT 4) or the UI
// language. The driver is
// initialised, so the volume and speed lookups also speak a voice tag with
// the name through the stand-in voice and its SAPI XML reader.
//
// Checks: the three answers agree (a name matches a row for all three or for
// none: 0 volume, 10 pitch, the row's speed; or 50, 10, 10); a name listed by
// EnumVoices always matches, with the speed of its voice when no other voice
// has the same name; every spoken tag is one well-formed voice tag; speech
// ends; COM references and task memory are all given back after each run.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_driver.h"

namespace {

using namespace vxhost;
using vxfuzz::Show;

struct MadeVoice {
  std::string display;  // UTF-8, as the machine holds it
  long speed;           // what the lookups must answer for it
};

vxfuzz::Holdings g_baseline;

// Letters in lower case; in code page 932 the second byte of a double-byte
// character is part of that character, not a letter.
std::string AsciiLower(std::string text) {
  const bool doubleByte = vxfuzz::CurrentCodePage() == 932;
  for (size_t i = 0; i < text.size(); ++i) {
    if (doubleByte && vxfuzz::IsLead932(static_cast<unsigned char>(text[i])) && i + 1 < text.size()) {
      ++i;
    } else if (text[i] >= 'A' && text[i] <= 'Z') {
      text[i] = static_cast<char>(text[i] - 'A' + 'a');
    }
  }
  return text;
}

bool IsAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::vector<std::string> SpokenTags() {
  std::vector<std::string> tags;
  static const char kPrefix[] = "ISpVoice::Speak flags=41 text=";
  for (const std::string& line : vxtest::SapiLog()) {
    if (line.compare(0, sizeof kPrefix - 1, kPrefix) == 0) tags.push_back(line.substr(sizeof kPrefix - 1));
  }
  return tags;
}

std::string CheckShutdown() {
  const RawTable& t = vxfuzz::Driver();
  t.Shutdown();
  CoUninitialize();
  if (vxtest::LiveComObjects() != 0 || vxtest::OutstandingTaskMem() != 0 || vxtest::RunningThreads() != 0) {
    return "after Shutdown still held: " + vxfuzz::DescribeHoldings(vxfuzz::CurrentHoldings()) + ", running threads " +
           std::to_string(vxtest::RunningThreads());
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxtest::Reset();
  CoInitialize(nullptr);
  const RawTable& t = vxfuzz::Driver();
  HWND window = vxfuzz::MakeHostWindow();
  if (t.Initialize("Fuzz", window, WM_USER + 17) != 0)
    vxfuzz::Fail("Initialize", "did not answer 0", __FILE__, __LINE__);
  vxtest::WaitSpeechIdle(10000);
  g_baseline = vxfuzz::CurrentHoldings();
  vxfuzz::AtExit(CheckShutdown);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const RawTable& t = vxfuzz::Driver();
  vxfuzz::SelectCodePage(input.ConsumeIntegral<uint8_t>());

  // The system the display language comes from: its version, the locale
  // values in the registry (any bytes, any type) and the UI language.
  static const DWORD kVersions[][3] = {{VER_PLATFORM_WIN32_NT, 6, 1}, {VER_PLATFORM_WIN32_NT, 4, 0}, {1, 4, 0}};
  const DWORD* version = kVersions[input.ConsumeIntegralInRange(0, 2)];
  vxtest::SetVersion(version[0], version[1], version[2]);
  static const DWORD kTypes[] = {REG_SZ, REG_BINARY, REG_DWORD};
  const DWORD type = kTypes[input.ConsumeIntegralInRange(0, 2)];
  const std::string locale = input.ConsumeRandomLengthString(80);
  vxtest::ClearRegistry();
  vxtest::SetRegistryValue(HKEY_USERS, ".Default\\Control Panel\\desktop\\ResourceLocale", "", locale, type);
  vxtest::SetRegistryValue(HKEY_USERS, ".DEFAULT\\Control Panel\\International", "Locale", locale, type);
  static const vxtest::UiLanguage kUi[] = {vxtest::UiLanguage::Present, vxtest::UiLanguage::Missing,
                                           vxtest::UiLanguage::NoKernel32};
  vxtest::SetUiLanguage(kUi[input.ConsumeIntegralInRange(0, 2)], input.ConsumeIntegral<LANGID>());

  // The machine: one to six voices, described in English and German.
  const char* const kTokens = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\Fuzz";
  std::vector<vxtest::VoiceSpec> specs;
  std::vector<MadeVoice> made;
  const int voices = input.ConsumeIntegralInRange(1, 6);
  for (int i = 0; i < voices; ++i) {
    vxtest::VoiceSpec spec;
    spec.id = kTokens + std::to_string(i);
    std::string display = input.ConsumeRandomLengthString(160);
    if (display.empty()) display = "Voice " + std::to_string(i);
    spec.values[""] = display;
    if (input.ConsumeBool()) spec.values["407"] = display + " (de)";
    if (input.ConsumeBool()) spec.values["409"] = display + " (en)";
    spec.name = input.ConsumeRandomLengthString(160);
    spec.rate = input.ConsumeIntegralInRange(-10, 10);
    spec.creatable = input.ConsumeBool();
    made.push_back(MadeVoice{display, spec.creatable ? spec.rate : 10});
    specs.push_back(spec);
  }
  vxtest::SetVoices(specs);
  VXF_CHECK(t.BuildVoiceTable() == 0, "BuildVoiceTable failed");
  const char* listed[50] = {};
  uint16_t count = 0;
  t.EnumVoices(listed, &count);
  // A build by the host refills rows from the first and leaves later rows
  // of an earlier, larger build present.
  VXF_CHECK(count >= voices, "EnumVoices listed " + std::to_string(count) + " of " + std::to_string(voices));
  for (uint16_t i = 0; i < count; ++i) {
    VXF_CHECK(vxfuzz::TerminatedWithin(listed[i], 128), "listed name " + std::to_string(i) + " unterminated");
  }
  std::vector<std::string> names(listed, listed + count);
  vxtest::ClearSapiLog();
  vxtest::ClearSpokenLog();

  size_t asked = 0;
  while (input.remaining_bytes() > 0) {
    const bool fromList = input.ConsumeBool();
    const size_t index = input.ConsumeIntegralInRange<size_t>(0, static_cast<size_t>(voices) - 1);
    std::string name = fromList ? names[index] : input.ConsumeRandomLengthString(300);
    if (fromList && input.ConsumeBool()) name = AsciiLower(name);  // the lookups ignore letter case

    const uint16_t pitch = t.Word(kGetVoiceDefaultPitch, name.c_str());
    const int32_t volume = t.Call<int32_t>(kGetVoiceDefaultVolume, name.c_str());
    const int32_t speed = t.Call<int32_t>(kGetVoiceDefaultSpeed, name.c_str());
    asked += 2;
    const std::string detail = "lookups of " + Show(name) + ": pitch " + std::to_string(pitch) + ", volume " +
                               std::to_string(volume) + ", speed " + std::to_string(speed);
    VXF_CHECK(volume == 0 || volume == 50, detail);
    if (volume == 50) {
      VXF_CHECK(pitch == 10 && speed == 10, "no row matched, yet: " + detail);
    } else {
      // Rows never filled answer 0 for all three; filled rows 10 and their speed.
      VXF_CHECK((pitch == 10 && speed >= -10 && speed <= 10) || (pitch == 0 && speed == 0), detail);
    }
    if (fromList) {
      VXF_CHECK(volume == 0 && pitch == 10, "a listed name matched no row: " + detail);
      // With no earlier voice of the same name, the answer is this voice's own.
      bool unique = IsAscii(names[index]);
      for (size_t j = 0; j < index; ++j) {
        if (AsciiLower(names[j]) == AsciiLower(names[index])) unique = false;
      }
      if (unique) {
        VXF_CHECK(speed == made[index].speed,
                  detail + ", but the voice's speed is " + std::to_string(made[index].speed));
      }
    }
  }

  VXF_CHECK(vxtest::WaitSpeechIdle(10000), "speech did not end");
  vxfuzz::TakeMessages(WM_USER + 17, 0, 0);
  const std::vector<std::string> tags = SpokenTags();
  VXF_CHECK(tags.size() <= asked, "more tags spoken than lookups made");
  for (const std::string& tag : tags) {
    std::string problem;
    VXF_CHECK(vxfuzz::IsWellFormedVoiceTag(tag, &problem), problem);
  }
  VXF_CHECK(vxtest::QueuedEventCount() == 0, "events left in the voice's queue");
  const vxfuzz::Holdings now = vxfuzz::CurrentHoldings();
  VXF_CHECK(vxfuzz::HoldingsDifferences(g_baseline, now).empty(),
            "held after Initialize, changed: " + vxfuzz::HoldingsDifferences(g_baseline, now));
  return 0;
}
