// The settings file, read through LoadSettings by position.
#include <cstring>
#include <string>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

// Writes small INI files to disk, loads them with LoadSettings, and reads each field back through
// the table's getters, which are called by position. Fields persist between calls, so a test can
// load a complete file first and then show what a second load, Initialize or ResetRanges replaces
// or leaves alone. Int, Word and Text read a getter as 32 bits, 16 bits or a string, and the
// choice must match the getter at that position.
class SettingsTest : public HostTest {
 protected:
  // Every text field: at most 127 bytes, terminator inside.
  void ExpectTextFieldsBounded() {
    for (int slot : {kGetDefaultVoiceName, kGetDefaultLanguage, kGetSynthesizerName}) {
      EXPECT_LE(std::strlen(T().Text(slot)), 127u) << "position " << slot;
    }
  }
  HostWindow window_;
};

// The values differ from those Initialize sets, for example 11 against 10 for MinWordsInClause and
// 400 against 500 for MaxWordsInClause, so a later test can tell which of the two wrote a field
// last.
const char kCompleteFile[] =
    "[DefaultValues]\r\n"
    "Volume=80\r\n"
    "Speed=12\r\n"
    "Pitch=10\r\n"
    "Punctuation=2\r\n"
    "UpperCasePitchIncrement=40\r\n"
    "VoiceName=Voice One\r\n"
    "Language=Deutsch\r\n"
    "\r\n"
    "[General]\r\n"
    "VolumeIncrease=5\r\n"
    "PitchIncrease=2\r\n"
    "SpeedIncrease=3\r\n"
    "MinWordsInClause=11\r\n"
    "MaxWordsInClause=400\r\n"
    "MaxIndexDiff=300\r\n"
    "WordsCapacity=300\r\n"
    "WordsForceSpeak=450\r\n"
    "WordsAverageLength=21\r\n";

TEST_F(SettingsTest, EveryKeyReachesItsGetter) {
  TempFile file(kCompleteFile);
  EXPECT_EQ(0, T().LoadSettings(file.Path()));
  const struct {
    int slot;
    // True reads the getter through Word, false through Int.
    bool word;
    int32_t expected;
  } cases[] = {
      {kGetDefaultVolume, false, 80},     {kGetDefaultSpeed, false, 12},           {kGetDefaultPitch, true, 10},
      {kGetDefaultPunctuation, true, 2},  {kGetUpperCasePitchIncrement, true, 40}, {kGetVolumeIncrease, false, 5},
      {kGetPitchIncrease, true, 2},       {kGetSpeedIncrease, false, 3},           {kGetMinWordsInClause, false, 11},
      {kGetMaxWordsInClause, false, 400}, {kGetMaxIndexDiff, false, 300},          {kGetWordsCapacity, true, 300},
      {kGetWordsForceSpeak, true, 450},   {kGetWordsAverageLength, true, 21},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.word ? T().Word(c.slot) : T().Int(c.slot)) << c.slot;
  EXPECT_STREQ("Voice One", T().Text(kGetDefaultVoiceName));
  EXPECT_STREQ("Deutsch", T().Text(kGetDefaultLanguage));
  // Reading the same file twice changes nothing.
  EXPECT_EQ(0, T().LoadSettings(file.Path()));
  EXPECT_EQ(80, T().Int(kGetDefaultVolume));
  EXPECT_STREQ("Voice One", T().Text(kGetDefaultVoiceName));
}

TEST_F(SettingsTest, MissingFileSectionOrKeyLeavesEveryFieldAsItWas) {
  TempFile file(kCompleteFile);
  ASSERT_EQ(0, T().LoadSettings(file.Path()));
  // A file that cannot be opened still answers 0, so the return value does not tell the host
  // whether anything was read.
  EXPECT_EQ(0, T().LoadSettings("/nonexistent/folder/settings.ini"));
  // The key is known but its section is not: if sections were ignored, Volume would become 1
  // instead of staying 80.
  TempFile other("[Elsewhere]\nVolume=1\n");
  EXPECT_EQ(0, T().LoadSettings(other.Path()));
  EXPECT_EQ(80, T().Int(kGetDefaultVolume));
  EXPECT_EQ(300, T().Word(kGetWordsCapacity));
  EXPECT_STREQ("Voice One", T().Text(kGetDefaultVoiceName));
  EXPECT_STREQ("Deutsch", T().Text(kGetDefaultLanguage));
}

TEST_F(SettingsTest, SixteenBitFieldsKeepTheLow16BitsAndPitchKeepsAll32) {
  TempFile file("[DefaultValues]\nPunctuation=70000\nVolume=70000\nPitch=70000\n");
  EXPECT_EQ(0, T().LoadSettings(file.Path()));
  // 70000 - 65536 = 4464, what is left once the bits above the low 16 are dropped.
  EXPECT_EQ(4464, T().Word(kGetDefaultPunctuation));
  EXPECT_EQ(70000, T().Int(kGetDefaultVolume));
  // Pitch holds 70000; the getter reports its low 16 bits.
  EXPECT_EQ(4464, T().Word(kGetDefaultPitch));
}

TEST_F(SettingsTest, LongTextIsCutTo127Characters) {
  // Both texts exceed the limit and use different letters, so one running into the other would
  // show in the comparison.
  const std::string name(200, 'n');
  TempFile file("[DefaultValues]\nVoiceName=" + name + "\nLanguage=" + std::string(300, 'l') + "\n");
  EXPECT_EQ(0, T().LoadSettings(file.Path()));
  EXPECT_EQ(name.substr(0, 127), T().Text(kGetDefaultVoiceName));
  EXPECT_EQ(std::string(127, 'l'), T().Text(kGetDefaultLanguage));
}

TEST_F(SettingsTest, InitializeOverwritesAllButWordsCapacity) {
  TempFile file(kCompleteFile);
  ASSERT_EQ(0, T().LoadSettings(file.Path()));
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), WM_USER + 1));
  EXPECT_EQ(300, T().Word(kGetWordsCapacity));
  EXPECT_EQ(10, T().Int(kGetMinWordsInClause));
  EXPECT_EQ(500, T().Int(kGetMaxWordsInClause));
  EXPECT_EQ(500, T().Int(kGetMaxIndexDiff));
  EXPECT_EQ(500, T().Word(kGetWordsForceSpeak));
  EXPECT_EQ(20, T().Word(kGetWordsAverageLength));
  EXPECT_EQ(1, T().Word(kGetDefaultPunctuation));
  EXPECT_EQ(50, T().Word(kGetUpperCasePitchIncrement));
  EXPECT_EQ(1, T().Int(kGetSpeedIncrease));
  EXPECT_STREQ("English", T().Text(kGetDefaultLanguage));
  // Only the replacement is checked, not which name Initialize chose.
  EXPECT_STRNE("Voice One", T().Text(kGetDefaultVoiceName));
}

TEST_F(SettingsTest, AfterInitializeTheFileStandsUntilResetRanges) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), WM_USER + 1));
  // Language is left out on purpose: it must keep the "English" that Initialize gave it.
  TempFile file("[General]\nSpeedIncrease=3\n[DefaultValues]\nVolume=33\n");
  ASSERT_EQ(0, T().LoadSettings(file.Path()));
  EXPECT_EQ(3, T().Int(kGetSpeedIncrease));
  EXPECT_STREQ("English", T().Text(kGetDefaultLanguage));
  EXPECT_EQ(33, T().Int(kGetDefaultVolume));
  // ResetRanges puts the increase back to 1 but leaves the default volume at the file's 33.
  ASSERT_EQ(0, T().ResetRanges());
  EXPECT_EQ(1, T().Int(kGetSpeedIncrease));
  EXPECT_EQ(33, T().Int(kGetDefaultVolume));

  TempFile language("[DefaultValues]\nLanguage=Svenska\n");
  ASSERT_EQ(0, T().LoadSettings(language.Path()));
  EXPECT_STREQ("Svenska", T().Text(kGetDefaultLanguage));
}

TEST_F(SettingsTest, BadFilesNeverCrashAndKeepFieldsBounded) {
  std::string garbage;
  // 7919 is odd, so every run of 256 steps yields each byte value once, NUL and line breaks
  // included, and the content is the same on every run.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) & 0xFF);
  const std::string longLine = "[DefaultValues]\nVoiceName=" + std::string(100000, 'x') + "\nLanguage" +
                               std::string(100000, '=') + "\n" + std::string(100000, 'k') + "=1\n";
  // The explicit length 44 keeps the embedded NULs; without it the string would end after the 15
  // characters of the section header.
  const std::string cases[] = {
      garbage,
      std::string("[DefaultValues]\0\nVoiceName=\0abc\nVolume=\0x12\n", 44),
      longLine,
      "[DefaultValues]\nVolume=99999999999999999999999\nSpeed=-99999999999999999999\nPitch=18446744073709551617\n",
      "[DefaultValues\nVolume=5\nVoiceName\n=\n==\n[General]]\nWordsCapacity\n",
      "[" + std::string(100000, 'D') + "]\nVolume=1\n",
      std::string(100000, '['),
      "",
  };
  // Fields carry over from one file to the next, and only the return value and text lengths are
  // checked, not what a malformed number becomes.
  for (const std::string& content : cases) {
    TempFile file(content);
    EXPECT_EQ(0, T().LoadSettings(file.Path()));
    ExpectTextFieldsBounded();
  }
  // A path that names a directory, not a file.
  EXPECT_EQ(0, T().LoadSettings("/tmp"));
  ExpectTextFieldsBounded();
}

}  // namespace
}  // namespace vxhosttest
