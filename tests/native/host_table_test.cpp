// The module's exports and the operation table, called by position through
// the loaded module as the host calls them.
#include <cstring>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

// Adds nothing to HostTest; the derived name only gives these tests a suite of their own.
class TableTest : public HostTest {};

TEST_F(TableTest, ExportsHandOutOneDriverAndItsVersion) {
  void* first = nullptr;
  // Starts at a non-null dummy address, so the equality with first can only hold if the second
  // call wrote the same driver pointer.
  void* second = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(0, module_.GetTTSInterface()(&first));
  EXPECT_EQ(0, module_.GetTTSInterface()(&second));
  EXPECT_NE(nullptr, first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(0x03200000, module_.GetTTSInterfaceVersion()());
  EXPECT_EQ(0x03200000, T().Int(kGetVersion));
}

TEST_F(TableTest, OnlyTheTwoExportsLeaveTheModule) {
  EXPECT_NE(nullptr, module_.Symbol("GetTTSInterface"));
  EXPECT_NE(nullptr, module_.Symbol("GetTTSInterfaceVersion"));
  // Each variable is tried by its plain name and by its Itanium-mangled one:
  // _ZN6vorlix14DriverInstanceE is vorlix::DriverInstance. An export under either spelling fails
  // the test.
  for (const char* internal : {"DriverInstance", "ResultBuffer", "HostWindow", "_ZN6vorlix14DriverInstanceE",
                               "_ZN6vorlix12ResultBufferE", "_ZN6vorlix10HostWindowE"}) {
    EXPECT_EQ(nullptr, module_.Symbol(internal)) << internal;
  }
}

TEST_F(TableTest, VersionIsTheSameInEveryState) {
  HostWindow window;
  EXPECT_EQ(0x03200000, module_.GetTTSInterfaceVersion()());
  // ASSERT rather than EXPECT, because the checks below stand for the running and the shut-down
  // state only if this start succeeded.
  ASSERT_EQ(0, T().Initialize(nullptr, window.Handle(), WM_USER + 1));
  EXPECT_EQ(0x03200000, module_.GetTTSInterfaceVersion()());
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0x03200000, module_.GetTTSInterfaceVersion()());
  EXPECT_EQ(0x03200000, T().Int(kGetVersion));
}

// What a freshly loaded driver reports at each position that reports a
// number: fields are zero, the driver's ranges and fixed answers are fixed.
struct NumberCase {
  int slot;
  // True reads the position through T().Word, false through T().Int. A slot is a plain int that
  // carries no return type, so the compiler cannot catch a row that picks the wrong one.
  bool word;
  int32_t expected;
};

TEST_F(TableTest, FreshDriverReportsZerosFixedRangesAndFixedAnswers) {
  const NumberCase cases[] = {
      {kGetDefaultSpeed, false, 0},
      {kGetDefaultVolume, false, 0},
      {kGetDefaultPitch, true, 0},
      {kGetDefaultPunctuation, true, 0},
      {kGetUpperCasePitchIncrement, true, 0},
      {kGetMaxSpeed, false, 20},
      {kGetMinSpeed, false, 0},
      {kGetMaxPitch, true, 200},
      {kGetMinPitch, true, 0},
      {kGetMaxVolume, false, 100},
      {kGetMinVolume, false, 0},
      {kGetSpeedIncrease, false, 0},
      {kGetPitchIncrease, true, 0},
      {kGetVolumeIncrease, false, 0},
      {kGetMinWordsInClause, false, 0},
      {kGetMaxWordsInClause, false, 0},
      {kGetMaxIndexDiff, false, 0},
      {kGetWordsForceSpeak, true, 0},
      {kGetFixedWordsValue, true, 0},
      {kGetWordsAverageLength, true, 0},
      {kNoOpA, false, 0},
      {kNoOpB, false, 0},
      {kNoOpC, false, 0},
      {kQueryFlagA, false, 1},
      {kQueryFlagB, false, 1},
      {kQueryFlagC, false, 1},
      {kQueryDriverFlag, false, 1},
      {kGetWordsCapacity, true, 0},
      {kGetVersion, false, 0x03200000},
  };
  for (const NumberCase& c : cases) {
    const int32_t got = c.word ? T().Word(c.slot) : T().Int(c.slot);
    EXPECT_EQ(c.expected, got) << "position " << c.slot;
  }
  // EXPECT_STREQ tells a null pointer from an empty string, so these positions must return a real,
  // empty text even before any settings are loaded.
  for (int slot : {kGetDefaultVoiceName, kGetDefaultLanguage, kGetSynthesizerName}) {
    EXPECT_STREQ("", T().Text(slot)) << "position " << slot;
  }
}

TEST_F(TableTest, ValueArgumentsAreIgnoredWhereTheyShouldBe) {
  // Covers zero, both signs and the two ends of the int32_t range; the cast turns 0x80000000 into
  // the lowest value.
  for (int32_t value : {0, 1, -1, 0x7FFFFFFF, static_cast<int32_t>(0x80000000)}) {
    EXPECT_EQ(119, T().Call<int32_t>(kQueryFixedCode, value));
    EXPECT_EQ(0, T().Call<int32_t>(kAcceptValueA, value));
    EXPECT_EQ(0, T().Call<int32_t>(kAcceptValueB, value));
    T().Call<void>(kSetOptionA, value);
    T().Call<void>(kSetOptionB, value);
  }
  // The options leave no trace in anything reported.
  EXPECT_EQ(0, T().Int(kGetDefaultSpeed));
  EXPECT_EQ(20, T().Int(kGetMaxSpeed));
  EXPECT_EQ(0, T().Word(kGetFixedWordsValue));
}

TEST_F(TableTest, ResetRangesSetsStepsAndTheRangesTheTagsClampTo) {
  // The range fields are still zero here although kGetMaxSpeed already answers 20. The results fit
  // a clamp followed by subtracting 10: 15 is cut to 0 and gives -10. After ResetRanges 15 stays
  // and gives 5, 99 is cut to 20 and gives 10, and pitch 300 is cut to 200 and gives 190.
  EXPECT_STREQ("<rate AbsSpeed=\"-10\"/>", T().Text(kMakeSpeedTag, 15u));
  EXPECT_EQ(0, T().ResetRanges());
  EXPECT_EQ(1, T().Int(kGetSpeedIncrease));
  EXPECT_EQ(1, T().Word(kGetPitchIncrease));
  EXPECT_EQ(1, T().Int(kGetVolumeIncrease));
  EXPECT_STREQ("<rate AbsSpeed=\"5\"/>", T().Text(kMakeSpeedTag, 15u));
  EXPECT_STREQ("<rate AbsSpeed=\"10\"/>", T().Text(kMakeSpeedTag, 99u));
  EXPECT_STREQ("<pitch AbsMiddle=\"190\"/>", T().Text(kMakePitchTag, 300u));
}

TEST_F(TableTest, TextResultsShareOneBuffer) {
  ASSERT_EQ(0, T().ResetRanges());
  TempFile file("[DefaultValues]\nVoiceName=Some Voice\nLanguage=Deutsch\n");
  T().LoadSettings(file.Path());
  const char* voice = T().Text(kGetDefaultVoiceName);
  EXPECT_STREQ("Some Voice", voice);
  const char* language = T().Text(kGetDefaultLanguage);
  // Both sides are const char*, so EXPECT_EQ compares addresses, not characters. The language has
  // overwritten the voice name in place, which is why voice reads "Deutsch" next: a caller must
  // copy a text before it asks for another.
  EXPECT_EQ(voice, language);
  EXPECT_STREQ("Deutsch", voice);
  EXPECT_EQ(voice, T().Text(kGetSynthesizerName));
  EXPECT_EQ(voice, T().Text(kMakeBookmarkTag, 3u));
}

// The callback is a plain function pointer and cannot capture anything, so it records into
// globals. They outlive a test, so one that counts calls must zero g_calls first.
int32_t g_calls = 0;
uint32_t g_lastUserData = 0;
uint32_t g_lastArgument = 0;

int32_t RecordingCallback(uint32_t userData, uint32_t argument) {
  ++g_calls;
  g_lastUserData = userData;
  g_lastArgument = argument;
  // Weights the two values differently so that swapped arguments show: argument 3 with user data 7
  // gives 37, the other way round 73.
  return static_cast<int32_t>(argument * 10 + userData);
}

TEST_F(TableTest, HostCallbackIsRegisteredInvokedRelayedAndWithdrawn) {
  g_calls = 0;
  // With no callback registered the call answers 0 and the relay does nothing; neither is an
  // error.
  EXPECT_EQ(0, T().InvokeCallback(3));
  EXPECT_EQ(0, g_calls);
  T().RelayToCallback(1, 2, 3);
  EXPECT_EQ(0, g_calls);

  EXPECT_EQ(0, T().SetCallback(&RecordingCallback, 7));
  EXPECT_EQ(37, T().InvokeCallback(3));
  EXPECT_EQ(1, g_calls);
  EXPECT_EQ(7u, g_lastUserData);
  EXPECT_EQ(3u, g_lastArgument);

  // Only the third value reaches the callback, together with the registered user data 7; the 1 and
  // the 2 are dropped.
  T().RelayToCallback(1, 2, 4);
  EXPECT_EQ(2, g_calls);
  EXPECT_EQ(7u, g_lastUserData);
  EXPECT_EQ(4u, g_lastArgument);

  // A null function withdraws the callback even though user data is passed along, and the count
  // stays at 2 afterwards.
  EXPECT_EQ(0, T().SetCallback(nullptr, 7));
  EXPECT_EQ(0, T().InvokeCallback(3));
  EXPECT_EQ(2, g_calls);
}

TEST_F(TableTest, EnumLanguagesReportsNoneAndWritesNothing) {
  HostWindow window;
  // The first round asks before any Initialize, the second after the one at the end of the loop
  // body. That Initialize then runs a second time with no Shutdown between, and must answer 0
  // again.
  for (int round = 0; round < 2; ++round) {
    const char* names[50];
    // A marker address that is only compared, never dereferenced; any entry the driver wrote would
    // differ from it. The 77 in count does the same job for the zero that must be written.
    for (auto& n : names) n = reinterpret_cast<const char*>(0x5A5A);
    uint16_t count = 77;
    EXPECT_EQ(0, T().EnumLanguages(names, &count));
    EXPECT_EQ(0, count);
    for (auto& n : names) EXPECT_EQ(reinterpret_cast<const char*>(0x5A5A), n);
    ASSERT_EQ(0, T().Initialize(nullptr, window.Handle(), WM_USER + 1));
  }
}

TEST_F(TableTest, LoadingAndUnloadingMakesTwoEventsAndNoComCall) {
  // The module already loaded goes first, so that its events are in neither the baseline nor the
  // call counts.
  module_.Unload();
  vxtest::Reset();
  const int before = vxtest::OpenEventCount();
  std::string error;
  ASSERT_TRUE(module_.Load(VORLIX_MODULE_PATH, &error)) << error;
  EXPECT_EQ(before + 2, vxtest::OpenEventCount());
  EXPECT_EQ(2, vxtest::CallCount("CreateEventA"));
  module_.Unload();
  // Back at the baseline, so unloading closed both events. The COM counts below are read after
  // this point and therefore cover loading and unloading alike.
  EXPECT_EQ(before, vxtest::OpenEventCount());
  EXPECT_EQ(0, vxtest::CallCount("CoInitialize"));
  EXPECT_EQ(0, vxtest::CallCount("CoCreateInstance"));
  EXPECT_TRUE(vxtest::SapiLog().empty());
}

TEST_F(TableTest, ReloadingGivesAFreshDriver) {
  TempFile file("[General]\nWordsCapacity=300\n");
  T().LoadSettings(file.Path());
  // Proves that the setting took hold; otherwise the 0 after Reload would say nothing about a
  // fresh state.
  ASSERT_EQ(300, T().Word(kGetWordsCapacity));
  Reload();
  EXPECT_EQ(0, T().Word(kGetWordsCapacity));
}

TEST_F(TableTest, FixedRangesHoldWhateverTheSettingsSay) {
  // The ranges are not in the settings file, and the driver's range
  // operations do not read the fields.
  TempFile file("[DefaultValues]\nSpeedMax=3\n[General]\nPitchMax=7\n");
  T().LoadSettings(file.Path());
  // A getter that took its limit from the file would answer 3 here and 7 for the pitch.
  EXPECT_EQ(20, T().Int(kGetMaxSpeed));
  EXPECT_EQ(200, T().Word(kGetMaxPitch));
  EXPECT_EQ(100, T().Int(kGetMaxVolume));
}

}  // namespace
}  // namespace vxhosttest
