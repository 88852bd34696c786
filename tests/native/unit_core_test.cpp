// Pieces of the driver that the table does not show on its own: the base
// class's defaults, the language value names, the bounded stores, and the
// module-wide host window.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "bare_driver.h"
#include "engine/sapi_voice_driver.h"
#include "native/testctl.h"
#include "support/text.h"
#include "voices/catalogue.h"

namespace vorlix {
namespace {

class BaseClassTest : public ::testing::Test {
 protected:
  void SetUp() override { vxtest::Reset(); }
  std::unique_ptr<BareDriver> driver_ = std::make_unique<BareDriver>();
};

TEST_F(BaseClassTest, RangeOperationsReportTheFieldsAndBlankBIsNull) {
  EXPECT_EQ(0, driver_->GetMaxPitch());
  EXPECT_EQ(0, driver_->GetMaxSpeed());
  driver_->PitchMax = 200;
  driver_->SpeedMax = 20;
  driver_->VolumeMax = 100;
  EXPECT_EQ(200, driver_->GetMaxPitch());
  EXPECT_EQ(20, driver_->GetMaxSpeed());
  EXPECT_EQ(100, driver_->GetMaxVolume());
  EXPECT_EQ(nullptr, driver_->MakeBlankTagB(0));
  EXPECT_EQ(0, driver_->QueryDriverFlag());
  EXPECT_EQ(0, driver_->Shutdown());
  EXPECT_EQ(DriverInstance, static_cast<TTSInterface*>(driver_.get()));
}

// The host may read the fields through the object's layout: a new object
// holds zero ranges and no callback until an operation sets them.
TEST_F(BaseClassTest, AFreshObjectHoldsZeroRangesAndNoCallback) {
  EXPECT_EQ(0, driver_->GetMaxVolume());
  EXPECT_EQ(0, driver_->GetMinVolume());
  EXPECT_EQ(0, driver_->GetMinSpeed());
  EXPECT_EQ(0, driver_->GetMinPitch());
  EXPECT_EQ(nullptr, driver_->CallbackFunction);
  EXPECT_EQ(0u, driver_->CallbackUserData);
  EXPECT_EQ(0, driver_->InvokeCallback(5));
}

// A text field that lost its terminator (the host can write the fields) is
// still handed out, and kept by a settings read that finds no value, as at
// most 127 bytes.
TEST_F(BaseClassTest, TextFieldsStayWithin127BytesEvenWithoutATerminator) {
  std::memset(driver_->VoiceName, 'v', kTextField);
  std::memset(driver_->Language, 'l', kTextField);
  std::memset(ResultBuffer, 'x', kResultBufferSize);  // what an earlier result left
  EXPECT_EQ(std::string(127, 'v'), driver_->GetDefaultVoiceName());
  EXPECT_EQ(std::string(127, 'l'), driver_->GetDefaultLanguage());
  EXPECT_EQ(0, driver_->LoadSettings("/nonexistent/folder/settings.ini"));
  EXPECT_EQ(std::string(127, 'v'), std::string(driver_->VoiceName));
  // A full 127-byte value is kept whole.
  std::memset(driver_->VoiceName, 'w', kTextField - 1);
  driver_->VoiceName[kTextField - 1] = '\0';
  EXPECT_EQ(0, driver_->LoadSettings("/nonexistent/folder/settings.ini"));
  EXPECT_EQ(std::string(127, 'w'), driver_->GetDefaultVoiceName());
}

TEST_F(BaseClassTest, PrefixLookupsMatchTheFirstPresentRowThatBeginsWithTheName) {
  driver_->SetRow(0, "Hidden Voice", 1, 1, 1, false);
  driver_->SetRow(1, "Microsoft Anna", 5, 60, 12);
  driver_->SetRow(2, "Microsoft Sam", 7, 70, 14);
  const struct {
    const char* name;
    uint16_t pitch;
    int32_t volume;
    int32_t speed;
  } cases[] = {
      {"microsoft", 12, 60, 5},      // the first present row that begins with it
      {"MICROSOFT SAM", 14, 70, 7},  // letter case ignored
      {"", 12, 60, 5},               // empty name: first present row
      {"Hidden", 0xFFFF, -1, -1},    // absent rows never match
      {"Microsoft Anna and more", 0xFFFF, -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pitch, driver_->GetVoiceDefaultPitch(c.name)) << c.name;
    EXPECT_EQ(c.volume, driver_->GetVoiceDefaultVolume(c.name)) << c.name;
    EXPECT_EQ(c.speed, driver_->GetVoiceDefaultSpeed(c.name)) << c.name;
  }
}

TEST_F(BaseClassTest, NoPresentRowAnswersMinusOne) {
  EXPECT_EQ(0xFFFF, driver_->GetVoiceDefaultPitch(""));
  EXPECT_EQ(-1, driver_->GetVoiceDefaultVolume(""));
  EXPECT_EQ(-1, driver_->GetVoiceDefaultSpeed("x"));
}

TEST(FormatLanguageIdTest, UpperCaseHexWithoutLeadingZeros) {
  const struct {
    uint32_t value;
    const char* expected;
  } cases[] = {{0x0409, "409"}, {0x0804, "804"},          {0x0007, "7"},  {0xFFFF, "FFFF"}, {0, "0"},
               {0x10, "10"},    {0xFFFFFFFF, "FFFFFFFF"}, {0x0C0A, "C0A"}};
  for (const auto& c : cases) {
    vx_wchar text[10];
    for (auto& unit : text) unit = 0x7777;
    FormatLanguageId(c.value, text);
    std::string narrow;
    for (const vx_wchar* p = text; *p; ++p) narrow += static_cast<char>(*p);
    EXPECT_EQ(c.expected, narrow) << c.value;
  }
}

class TextStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { vxtest::Reset(); }
  void TearDown() override { vxtest::Reset(); }
};

TEST_F(TextStoreTest, BoundedStoreKeepsTheTerminatorInsideAndWritesNothingOutside) {
  struct Guarded {
    char before[8];
    char field[kTextField];
    char after[8];
  } g;
  std::memset(&g, 0x5A, sizeof g);
  const std::string longText(300, 'x');
  StoreBoundedAnsi(g.field, longText.c_str());
  EXPECT_EQ(std::string(127, 'x'), std::string(g.field));
  for (char c : g.before) EXPECT_EQ(0x5A, c);
  for (char c : g.after) EXPECT_EQ(0x5A, c);
  StoreBoundedAnsi(g.field, "short");
  EXPECT_STREQ("short", g.field);
  // The rest of the field is zero-filled.
  for (int i = 5; i < kTextField; ++i) EXPECT_EQ(0, g.field[i]) << i;
}

TEST_F(TextStoreTest, ALeadByteThatWouldBeThe127thIsLeftOut) {
  vxtest::SetAnsiCodePage(932);
  char field[kTextField];
  std::string text(126, 'a');
  text += "\x88\x9F";  // a double-byte character
  StoreBoundedAnsi(field, text.c_str());
  EXPECT_EQ(std::string(126, 'a'), std::string(field));
  text = std::string(125, 'a') + "\x88\x9F" + "z";
  StoreBoundedAnsi(field, text.c_str());
  EXPECT_EQ(std::string(125, 'a') + "\x88\x9F", std::string(field));
}

TEST_F(TextStoreTest, SapiTextIsConvertedToTheAnsiCodePage) {
  char field[kTextField];
  const vx_wchar text[] = {'C', 0x00E9, 'l', 'i', 'n', 'e', 0};  // "Céline"
  StoreSapiText(field, text);
  EXPECT_STREQ("C\xE9line", field);
  const vx_wchar empty[] = {0};
  StoreSapiText(field, empty);
  EXPECT_STREQ("", field);
}

TEST_F(TextStoreTest, FailedConversionLeavesAnEmptyText) {
  char destination[16];
  std::memset(destination, 'q', sizeof destination);
  const vx_wchar text[] = {'a', 'b', 'c', 0};
  vxtest::FailCall("WideCharToMultiByte");
  WideToAnsi(destination, text, sizeof destination, CP_ACP);
  EXPECT_STREQ("", destination);
  WideToAnsi(destination, text, sizeof destination, CP_ACP);
  EXPECT_STREQ("abc", destination);
}

TEST(HostWindowTest, ThreadThatCannotStartLeavesTheHostWindowAndMessage) {
  vxtest::Reset();
  auto driver = std::make_unique<SapiVoiceDriver>();
  HostWindow = reinterpret_cast<HWND>(0x1234);
  HostMessage = 77;
  vxtest::FailCall("_beginthreadex");
  EXPECT_EQ(143, driver->Initialize(nullptr, 0, reinterpret_cast<HWND>(0x9999), 99));
  EXPECT_EQ(reinterpret_cast<HWND>(0x1234), HostWindow.load());
  EXPECT_EQ(77u, HostMessage.load());
  EXPECT_EQ(0, driver->Shutdown());
}

TEST(HostWindowTest, EventsThatCouldNotBeCreatedRefuseToStartAWorker) {
  vxtest::Reset();
  vxtest::FailCall("CreateEventA", 2);
  auto driver = std::make_unique<SapiVoiceDriver>();
  EXPECT_NE(nullptr, driver->CommandEvent.Get());
  EXPECT_EQ(nullptr, driver->DoneEvent.Get());
  EXPECT_EQ(143, driver->Initialize(nullptr, 0, nullptr, 1));
  EXPECT_EQ(0, vxtest::CallCount("_beginthreadex"));
  EXPECT_EQ(4, driver->Speak("x"));
  EXPECT_EQ(0, driver->Shutdown());
}

TEST(SinkTest, CountsAreReportedAndNeverEndTheDriver) {
  vxtest::Reset();
  auto driver = std::make_unique<SapiVoiceDriver>();
  ISpNotifySink* sink = static_cast<BookmarkSink*>(driver.get());
  EXPECT_EQ(2u, sink->AddRef());
  EXPECT_EQ(1u, sink->Release());
  EXPECT_EQ(0u, sink->Release());
  EXPECT_EQ(E_FAIL, sink->Notify());
  EXPECT_EQ(0x03200000, driver->GetVersion());
}

// The driver's own sink relays for the current session, and a call of it
// leaves nothing counted that would hold up the session's end.
TEST(SinkTest, TheDriversOwnSinkRelaysForTheCurrentSessionOnly) {
  vxtest::Reset();
  auto driver = std::make_unique<SapiVoiceDriver>();
  ISpNotifySink* own = static_cast<BookmarkSink*>(driver.get());
  ASSERT_EQ(0, driver->Initialize(nullptr, 0, nullptr, 1));
  EXPECT_EQ(S_OK, own->Notify()) << "the session's voice is there";
  EXPECT_EQ(S_OK, own->Notify());
  EXPECT_EQ(0, driver->Shutdown());
  EXPECT_EQ(E_FAIL, own->Notify()) << "no session";
  ASSERT_EQ(0, driver->Initialize(nullptr, 0, nullptr, 1));
  EXPECT_EQ(S_OK, own->Notify());
  EXPECT_EQ(0, driver->Shutdown());
  EXPECT_EQ(0, vxtest::RunningThreads());
}

TEST(ReleaseTest, DestructorSlotReleasesOnceAndTheDestructorAgainIsHarmless) {
  vxtest::Reset();
  const int before = vxtest::OpenEventCount();
  auto driver = std::make_unique<SapiVoiceDriver>();
  EXPECT_EQ(before + 2, vxtest::OpenEventCount());
  driver->MakeVoiceTag("somebody");
  ASSERT_NE(nullptr, driver->LastTaggedVoice.Get());
  TTSInterface* table = driver.get();
  EXPECT_EQ(static_cast<void*>(table), table->DestroyFromTable(1));
  EXPECT_EQ(before, vxtest::OpenEventCount());
  EXPECT_EQ(nullptr, driver->LastTaggedVoice.Get());
  EXPECT_EQ(nullptr, driver->CommandEvent.Get());
  EXPECT_EQ(nullptr, driver->DoneEvent.Get());
  // The destructor closes nothing twice: a closed handle's value may name
  // another object by then.
  const int closes = vxtest::CallCount("CloseHandle");
  driver.reset();
  EXPECT_EQ(before, vxtest::OpenEventCount());
  EXPECT_EQ(closes, vxtest::CallCount("CloseHandle"));
}

// The destructor slot called while a worker runs: the voice belongs to the
// worker's COM apartment and stays with it; Shutdown still ends both.
TEST(ReleaseTest, DestructorSlotWhileAWorkerRunsLeavesTheVoiceToIt) {
  vxtest::Reset();
  auto driver = std::make_unique<SapiVoiceDriver>();
  ASSERT_EQ(0, driver->Initialize(nullptr, 0, nullptr, 1));
  const long objects = vxtest::LiveComObjects();
  ASSERT_LT(0, objects);
  TTSInterface* table = driver.get();
  table->DestroyFromTable(1);
  EXPECT_EQ(objects, vxtest::LiveComObjects());
  EXPECT_NE(nullptr, vxtest::CurrentSink()) << "the voice keeps its sink";
  EXPECT_EQ(0, driver->Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
  EXPECT_EQ(0, vxtest::RunningThreads());
}

}  // namespace
}  // namespace vorlix
