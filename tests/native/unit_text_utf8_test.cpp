// The bounded stores and the conversion at the SAPI boundary in the ANSI
// code page 65001 (UTF-8), where one UTF-16 unit can take three bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "bare_driver.h"
#include "interface/tts_interface.h"
#include "native/testctl.h"
#include "support/text.h"

namespace vorlix {
namespace {

const std::string k2 = "\xC3\xA9";          // U+00E9
const std::string k3 = "\xE2\x82\xAC";      // U+20AC
const std::string k4 = "\xF0\x9F\x98\x80";  // U+1F600

class Utf8TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxtest::Reset();
    vxtest::SetAnsiCodePage(CP_UTF8);
  }
  void TearDown() override { vxtest::Reset(); }
};

TEST_F(Utf8TextTest, BoundedStoreCutsBeforeASequenceThatDoesNotFit) {
  struct Row {
    std::string text;
    std::string stored;
  } rows[] = {
      {std::string(125, 'a') + k2, std::string(125, 'a') + k2},  // ends at byte 127
      {std::string(126, 'a') + k2, std::string(126, 'a')},       // lead byte is the 127th
      {std::string(124, 'a') + k3, std::string(124, 'a') + k3},
      {std::string(125, 'a') + k3 + "z", std::string(125, 'a')},  // 2 of 3 bytes would fit
      {std::string(126, 'a') + k3, std::string(126, 'a')},
      {std::string(123, 'a') + k4, std::string(123, 'a') + k4},
      {std::string(124, 'a') + k4, std::string(124, 'a')},  // 3 of 4 bytes would fit
      {std::string(125, 'a') + k4, std::string(125, 'a')},
      {std::string(126, 'a') + k4, std::string(126, 'a')},
      {std::string(200, 'a'), std::string(127, 'a')},
      // A sequence the text itself leaves unfinished is left out too.
      {"abc\xE2\x82", "abc"},
      {"abc" + k3, "abc" + k3},
  };
  for (const Row& r : rows) {
    struct {
      char field[kTextField];
      char after[8];
    } g;
    std::memset(&g, 0x5A, sizeof g);
    StoreBoundedAnsi(g.field, r.text.c_str());
    EXPECT_EQ(r.stored, std::string(g.field)) << r.text.size();
    for (size_t i = r.stored.size(); i < sizeof g.field; ++i) EXPECT_EQ(0, g.field[i]) << i;
    for (char c : g.after) EXPECT_EQ(0x5A, c);
  }
}

TEST_F(Utf8TextTest, ConversionIntoTooSmallABufferLeavesAnEmptyText) {
  const vx_wchar text[] = {0x20AC, 0x20AC, 0};  // 6 bytes and the terminator
  for (UINT codePage : {static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_UTF8)}) {
    char destination[8];
    std::memset(destination, 'q', sizeof destination);
    // The conversion writes the first character, returns 0 and terminates
    // nothing.
    WideToAnsi(destination, text, 5, codePage);
    EXPECT_STREQ("", destination);
    std::memset(destination, 'q', sizeof destination);
    WideToAnsi(destination, text, 7, codePage);
    EXPECT_EQ(k3 + k3, std::string(destination));
  }
}

TEST_F(Utf8TextTest, SapiTextsAreSizedFromTheConversion) {
  // Ten 3-byte characters need 31 bytes: more than two a unit.
  const vx_wchar euros[] = {0x20AC, 0x20AC, 0x20AC, 0x20AC, 0x20AC, 0x20AC, 0x20AC, 0x20AC, 0x20AC, 0x20AC, 0};
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += k3;
  char field[kTextField];
  StoreSapiText(field, euros);
  EXPECT_EQ(ten, std::string(field));
  // A character beyond the BMP is a surrogate pair in UTF-16.
  const vx_wchar mixed[] = {'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
  StoreSapiText(field, mixed);
  EXPECT_EQ("a" + k2 + k3 + k4, std::string(field));
  // 50 3-byte characters: 42 whole ones fit in 127 bytes.
  vx_wchar fifty[51];
  for (int i = 0; i < 50; ++i) fifty[i] = 0x20AC;
  fifty[50] = 0;
  StoreSapiText(field, fifty);
  EXPECT_EQ(126u, std::strlen(field));
  EXPECT_EQ(0, std::memcmp(field, (ten + ten + ten + ten).data(), 120));
}

TEST_F(Utf8TextTest, FailedConversionEitherWayLeavesTheFieldEmpty) {
  const vx_wchar text[] = {0x20AC, 'x', 0};
  char field[kTextField];
  for (int nth : {1, 2}) {  // the size query, then the conversion itself
    std::memset(field, 'q', sizeof field);
    vxtest::FailCall("WideCharToMultiByte", nth);
    StoreSapiText(field, text);
    EXPECT_STREQ("", field) << nth;
    vxtest::ClearFaults();
  }
}

// The base class's prefix lookups compare bytes with the run time's
// _mbsnbicmp, which sees no lead bytes in UTF-8 and folds ASCII only.
TEST_F(Utf8TextTest, PrefixLookupsMatchWholeBytesOfTheStoredNames) {
  auto driver = std::make_unique<BareDriver>();
  const std::string longName = std::string(120, 'v') + k3 + k3 + k3;  // stored as 126 bytes
  StoreBoundedAnsi(driver->VoiceTable[0].DisplayName, longName.c_str());
  driver->VoiceTable[0].Present = 1;
  driver->VoiceTable[0].DefaultSpeed = 7;
  StoreBoundedAnsi(driver->VoiceTable[1].DisplayName, ("Voix " + k2).c_str());
  driver->VoiceTable[1].Present = 1;
  driver->VoiceTable[1].DefaultSpeed = 8;
  EXPECT_EQ(std::string(120, 'v') + k3 + k3, std::string(driver->VoiceTable[0].DisplayName));
  EXPECT_EQ(7, driver->GetVoiceDefaultSpeed((std::string(120, 'V') + k3).c_str()));
  EXPECT_EQ(7, driver->GetVoiceDefaultSpeed(driver->VoiceTable[0].DisplayName));
  EXPECT_EQ(-1, driver->GetVoiceDefaultSpeed(longName.c_str())) << "longer than what was stored";
  EXPECT_EQ(8, driver->GetVoiceDefaultSpeed(("VOIX " + k2).c_str()));
  EXPECT_EQ(-1, driver->GetVoiceDefaultSpeed("Voix \xC3\x89")) << "only ASCII letters fold";
}

}  // namespace
}  // namespace vorlix
