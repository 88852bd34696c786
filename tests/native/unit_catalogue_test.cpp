// The voice catalogue's pieces on their own: creating SAPI objects by id,
// the rows the host reads from the table, and the prosody tags within the
// ranges the fields hold.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/sapi_voice_driver.h"
#include "native/testctl.h"
#include "voices/catalogue.h"

namespace vorlix {
namespace {

const vx_wchar kVoices[] = VX_W("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices");
const vx_wchar kSam[] = VX_W("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\MSSam");
const HRESULT kScripted = static_cast<HRESULT>(0x80045678);

LPCWSTR W(const vx_wchar* text) { return reinterpret_cast<LPCWSTR>(text); }

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxtest::Reset();
    ASSERT_EQ(S_OK, CoInitialize(nullptr));
  }
  void TearDown() override {
    CoUninitialize();
    EXPECT_EQ(0, vxtest::LiveComObjects());
    EXPECT_EQ(0, vxtest::OutstandingTaskMem());
    vxtest::Reset();
  }
};

// Each way to create a category or a token by id: on success the reference
// is handed out; on failure the failing result comes back and the caller's
// pointer is not written.
TEST_F(CatalogueTest, CreationByIdHandsOutAReferenceOrTheFailureAndNothing) {
  struct Case {
    const char* what;
    const char* failing;  // call made to fail, or null
    bool empty;           // it succeeds without an object instead
    HRESULT expected;
    bool category, token;  // which of the two creations it is about
  };
  const Case cases[] = {
      {"created", nullptr, false, S_OK, true, true},
      {"class cannot be created", "CoCreateInstance", false, kScripted, true, true},
      {"created without an object", "CoCreateInstance", true, E_POINTER, true, true},
      {"category id refused", "ISpObjectTokenCategory::SetId", false, kScripted, true, false},
      {"token id refused", "ISpObjectToken::SetId", false, kScripted, false, true},
  };
  vxtest::VoiceSpec sam;
  sam.id = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\MSSam";
  sam.values[""] = "Sam";
  sam.name = "Sam";
  vxtest::SetVoices({sam});
  ISpObjectTokenCategory* const kUntouchedCategory = reinterpret_cast<ISpObjectTokenCategory*>(0x51);
  ISpObjectToken* const kUntouchedToken = reinterpret_cast<ISpObjectToken*>(0x52);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.category) {
      vxtest::ClearFaults();
      if (c.failing && c.empty) vxtest::SucceedEmpty(c.failing);
      if (c.failing && !c.empty) vxtest::FailCall(c.failing, 1, kScripted);
      ISpObjectTokenCategory* out = kUntouchedCategory;
      EXPECT_EQ(c.expected, CreateCategoryById(W(kVoices), FALSE, &out));
      if (c.expected == S_OK) {
        ASSERT_NE(kUntouchedCategory, out);
        ASSERT_NE(nullptr, out);
        out->Release();
      } else {
        EXPECT_EQ(kUntouchedCategory, out);
      }
    }
    if (c.token) {
      vxtest::ClearFaults();
      if (c.failing && c.empty) vxtest::SucceedEmpty(c.failing);
      if (c.failing && !c.empty) vxtest::FailCall(c.failing, 1, kScripted);
      ISpObjectToken* out = kUntouchedToken;
      EXPECT_EQ(c.expected, CreateTokenById(W(kSam), FALSE, &out));
      if (c.expected == S_OK) {
        ASSERT_NE(kUntouchedToken, out);
        ASSERT_NE(nullptr, out);
        out->Release();
      } else {
        EXPECT_EQ(kUntouchedToken, out);
      }
    }
    EXPECT_EQ(0, vxtest::LiveComObjects());
  }
}

// The host reads the rows through the table's layout: a filled row says so
// with exactly 1, and a voice whose rate cannot be read reports speed 0.
TEST_F(CatalogueTest, FilledRowsArePresentWithOneAndTheRateTheVoiceGave) {
  vxtest::VoiceSpec a;
  a.id = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\A";
  a.values[""] = "Voice A";
  a.name = "A";
  a.rate = 5;
  vxtest::VoiceSpec b = a;
  b.id += "B";
  b.values[""] = "Voice B";
  b.name = "B";
  vxtest::SetVoices({a, b});
  auto driver = std::make_unique<SapiVoiceDriver>();
  // The second voice object's GetRate fails.
  vxtest::FailCall("ISpVoice::GetRate", 2);
  ASSERT_EQ(0, driver->BuildVoiceTable());
  EXPECT_EQ(1, driver->VoiceTable[0].Present);
  EXPECT_EQ(1, driver->VoiceTable[1].Present);
  EXPECT_EQ(0, driver->VoiceTable[2].Present);
  EXPECT_EQ(5, driver->VoiceTable[0].DefaultSpeed);
  EXPECT_EQ(0, driver->VoiceTable[1].DefaultSpeed);
  EXPECT_EQ(10, driver->VoiceTable[1].DefaultPitch);
  EXPECT_STREQ("B", driver->VoiceTable[1].TokenName);
  driver.reset();
}

// The prosody tags clamp into whatever range the fields hold, the host's
// own values included, not only the ones ResetRanges writes.
TEST(TagRangeTest, TagsClampIntoTheRangesTheFieldsHold) {
  vxtest::Reset();
  auto driver = std::make_unique<SapiVoiceDriver>();
  driver->SpeedMin = 5;
  driver->SpeedMax = 15;
  driver->PitchMin = 8;
  driver->PitchMax = 40;
  const struct {
    bool speed;
    uint32_t argument;
    const char* expected;
  } cases[] = {
      {true, 0, "<rate AbsSpeed=\"-5\"/>"},     {true, 4, "<rate AbsSpeed=\"-5\"/>"},
      {true, 5, "<rate AbsSpeed=\"-5\"/>"},     {true, 6, "<rate AbsSpeed=\"-4\"/>"},
      {true, 15, "<rate AbsSpeed=\"5\"/>"},     {true, 16, "<rate AbsSpeed=\"5\"/>"},
      {false, 0, "<pitch AbsMiddle=\"-2\"/>"},  {false, 7, "<pitch AbsMiddle=\"-2\"/>"},
      {false, 9, "<pitch AbsMiddle=\"-1\"/>"},  {false, 40, "<pitch AbsMiddle=\"30\"/>"},
      {false, 41, "<pitch AbsMiddle=\"30\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_STREQ(c.expected, c.speed ? driver->MakeSpeedTag(c.argument) : driver->MakePitchTag(c.argument));
  }
}

// ResetRanges writes every range field the host can read from the layout,
// whatever they held before.
TEST(TagRangeTest, ResetRangesWritesEveryRangeField) {
  vxtest::Reset();
  auto driver = std::make_unique<SapiVoiceDriver>();
  driver->SpeedMin = 3;
  driver->SpeedMax = 4;
  driver->PitchMin = 5;
  driver->PitchMax = 6;
  driver->VolumeMin = 7;
  driver->VolumeMax = 8;
  EXPECT_EQ(0, driver->ResetRanges());
  EXPECT_EQ(0u, driver->SpeedMin);
  EXPECT_EQ(20u, driver->SpeedMax);
  EXPECT_EQ(0, driver->PitchMin);
  EXPECT_EQ(200, driver->PitchMax);
  EXPECT_EQ(0, driver->VolumeMin);
  EXPECT_EQ(100, driver->VolumeMax);
  EXPECT_EQ(1, driver->SpeedIncrease);
  EXPECT_EQ(1, driver->PitchIncrease);
  EXPECT_EQ(1, driver->VolumeIncrease);
}

}  // namespace
}  // namespace vorlix
