// The voice catalogue through the table: the voice table and EnumVoices,
// the display language, the lookups and the voice tag.
#include <string>
#include <vector>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

constexpr UINT kMessage = WM_USER + 9;
const char kVoicesRoot[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\";

vxtest::VoiceSpec MakeVoice(const std::string& key, const std::string& description, const std::string& name) {
  vxtest::VoiceSpec v;
  v.id = kVoicesRoot + key;
  v.values[""] = description;
  v.name = name;
  return v;
}

class VoicesTest : public HostTest {
 protected:
  int32_t Init() { return T().Initialize(nullptr, window_.Handle(), kMessage); }
  HostWindow window_;
};

TEST_F(VoicesTest, RowsFollowTheEnumeratorAndVoiceNameIsTheDefaultVoice) {
  vxtest::SetVoices(
      {MakeVoice("X", "Voice X", "Xname"), MakeVoice("Y", "Voice Y", "Yname"), MakeVoice("Z", "Voice Z", "Zname")});
  vxtest::SetDefaultVoice(std::string(kVoicesRoot) + "Y");
  ASSERT_EQ(0, Init());
  EXPECT_EQ((std::vector<std::string>{"Voice X", "Voice Y", "Voice Z"}), Listed());
  EXPECT_STREQ("Yname", T().Text(kGetDefaultVoiceName));
}

TEST_F(VoicesTest, EnumVoicesWritesExactlyCountAddressesIntoTheDriversRows) {
  vxtest::SetVoices({MakeVoice("X", "Voice X", "Xname"), MakeVoice("Y", "Voice Y", "Yname")});
  ASSERT_EQ(0, Init());
  const char* names[50];
  for (auto& n : names) n = reinterpret_cast<const char*>(0x77);
  uint16_t count = 0;
  EXPECT_EQ(0, T().EnumVoices(names, &count, -1));
  ASSERT_EQ(2, count);
  EXPECT_STREQ("Voice X", names[0]);
  EXPECT_STREQ("Voice Y", names[1]);
  for (int i = 2; i < 50; ++i) EXPECT_EQ(reinterpret_cast<const char*>(0x77), names[i]);
  // The addresses stay the same from call to call: they are the rows.
  const char* again[50];
  T().EnumVoices(again, &count);
  EXPECT_EQ(names[0], again[0]);
}

TEST_F(VoicesTest, NoDefaultVoiceMeansTheFirstRowsName) {
  vxtest::SetVoices({MakeVoice("X", "Voice X", "Xname"), MakeVoice("Y", "Voice Y", "Yname")});
  vxtest::SetDefaultVoice("");
  ASSERT_EQ(0, Init());
  EXPECT_STREQ("Xname", T().Text(kGetDefaultVoiceName));
}

TEST_F(VoicesTest, TokenWithoutAttributesStopsTheBuild) {
  auto second = MakeVoice("Y", "Voice Y", "Yname");
  second.hasAttributes = false;
  vxtest::SetVoices({MakeVoice("X", "Voice X", "Xname"), second, MakeVoice("Z", "Voice Z", "Zname")});
  EXPECT_EQ(4, Init());
  EXPECT_EQ((std::vector<std::string>{"Voice X"}), Listed());
  EXPECT_STREQ("", T().Text(kGetDefaultVoiceName));
  // The second row holds the description but stays absent: the driver's
  // lookups read absent rows, and that row was never given its pitch.
  EXPECT_EQ(0, T().Word(kGetVoiceDefaultPitch, "Voice Y"));
  EXPECT_EQ(10, T().Word(kGetVoiceDefaultPitch, "Voice Z"));
  // The later steps of Initialize were skipped.
  EXPECT_STRNE("English", T().Text(kGetDefaultLanguage));
  EXPECT_EQ(0, T().Word(kGetDefaultPunctuation));
  EXPECT_EQ(500, T().Int(kGetMaxWordsInClause));
}

// A broken server: a call answers S_OK but hands out nothing. The driver
// takes it as the failure it is, and nothing is left behind.
struct EmptySuccessCase {
  const char* call;
  int nth;
  int32_t status;
  std::vector<std::string> listed;
  const char* voiceName;
  int32_t speedOfY;  // GetVoiceDefaultSpeed of the second row
};

const EmptySuccessCase kEmptySuccesses[] = {
    {"CoCreateInstance", 1, 4, {}, "", 0},  // the speaking voice
    {"CoCreateInstance", 2, 4, {}, "", 0},  // the voices' category
    {"ISpObjectTokenCategory::EnumTokens", 1, 4, {}, "", 0},
    // An enumerator without a token ends the enumeration there.
    {"IEnumSpObjectTokens::Next", 2, 0, {"Voice X"}, "Yname", 0},
    {"ISpObjectToken::GetStringValue", 1, 4, {}, "", 0},           // the description in 409
    {"ISpObjectToken::GetStringValue", 4, 4, {"Voice X"}, "", 0},  // the second row's default description
    {"ISpObjectToken::OpenKey", 2, 4, {"Voice X"}, "", 0},
    {"ISpDataKey::GetStringValue", 2, 4, {"Voice X"}, "", 0},
    {"ISpObjectToken::CreateInstance", 2, 0, {"Voice X", "Voice Y"}, "Yname", 10},
    // The default voice cannot be had: the first row names VoiceName.
    {"CoCreateInstance", 3, 0, {"Voice X", "Voice Y"}, "Xname", 3},
    {"ISpObjectTokenCategory::GetDefaultTokenId", 1, 0, {"Voice X", "Voice Y"}, "Xname", 3},
    {"CoCreateInstance", 4, 0, {"Voice X", "Voice Y"}, "Xname", 3},
    {"ISpDataKey::GetStringValue", 3, 4, {"Voice X", "Voice Y"}, "", 3},
};

TEST_F(VoicesTest, CallThatSucceedsWithoutAnObjectIsAFailure) {
  for (const EmptySuccessCase& c : kEmptySuccesses) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    vxtest::Reset();
    auto y = MakeVoice("Y", "Voice Y", "Yname");
    y.rate = 3;
    vxtest::SetVoices({MakeVoice("X", "Voice X", "Xname"), y});
    vxtest::SetDefaultVoice(y.id);
    vxtest::SucceedEmpty(c.call, c.nth);
    EXPECT_EQ(c.status, Init());
    EXPECT_EQ(c.listed, Listed());
    EXPECT_STREQ(c.voiceName, T().Text(kGetDefaultVoiceName));
    if (c.listed.size() == 2) {
      EXPECT_EQ(c.speedOfY, T().Call<int32_t>(kGetVoiceDefaultSpeed, "Voice Y"));
    }
    EXPECT_EQ(0, T().Shutdown());
    EXPECT_EQ(0, vxtest::LiveComObjects());
    EXPECT_EQ(0, vxtest::OutstandingTaskMem());
    EXPECT_EQ(0, vxtest::ComInitDepth());
    Reload();
  }
}

// Without COM on the worker there is no voice and no catalogue: Initialize
// stops before it writes a field or asks SAPI for anything.
TEST_F(VoicesTest, ComThatCannotStartStopsInitializeBeforeAnythingIsWritten) {
  vxtest::FailCall("CoInitialize");
  EXPECT_EQ(4, Init());
  EXPECT_EQ(0, vxtest::CallCount("CoCreateInstance"));
  EXPECT_STREQ("", T().Text(kGetSynthesizerName));
  EXPECT_EQ(0, T().Int(kGetMaxWordsInClause));
  EXPECT_EQ(std::vector<std::string>{}, Listed());
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::ComInitDepth());
}

TEST_F(VoicesTest, VoiceThatCannotBeCreatedGetsSpeed10AndOthersTheirRate) {
  auto fast = MakeVoice("F", "Fast Voice", "Fast");
  fast.rate = 4;
  auto broken = MakeVoice("B", "Broken Voice", "Broken");
  broken.creatable = false;
  broken.rate = 7;
  vxtest::SetVoices({fast, broken});
  ASSERT_EQ(0, Init());
  EXPECT_EQ(4, T().Call<int32_t>(kGetVoiceDefaultSpeed, "Fast Voice"));
  EXPECT_EQ(10, T().Call<int32_t>(kGetVoiceDefaultSpeed, "Broken Voice"));
  for (const char* name : {"Fast Voice", "Broken Voice"}) {
    EXPECT_EQ(10, T().Word(kGetVoiceDefaultPitch, name));
    EXPECT_EQ(0, T().Call<int32_t>(kGetVoiceDefaultVolume, name));
  }
}

// A voice's vendor may register its class as a local server or an
// in-process handler only: its rate is read all the same.
TEST_F(VoicesTest, VoiceOfEveryKindOfServerGetsItsRate) {
  struct Case {
    const char* name;
    DWORD servers;
  };
  const Case cases[] = {
      {"In-process", CLSCTX_INPROC_SERVER}, {"Handler", CLSCTX_INPROC_HANDLER}, {"Local", CLSCTX_LOCAL_SERVER}};
  std::vector<vxtest::VoiceSpec> voices;
  for (const Case& c : cases) {
    auto v = MakeVoice(c.name, std::string(c.name) + " Voice", c.name);
    v.servers = c.servers;
    v.rate = 5;
    voices.push_back(v);
  }
  vxtest::SetVoices(voices);
  ASSERT_EQ(0, Init());
  for (const Case& c : cases)
    EXPECT_EQ(5, T().Call<int32_t>(kGetVoiceDefaultSpeed, (std::string(c.name) + " Voice").c_str())) << c.name;
}

TEST_F(VoicesTest, LongTextsAreCutTo127Bytes) {
  const std::string description(200, 'd');
  const std::string name(150, 'n');
  vxtest::SetVoices({MakeVoice("L", description, name)});
  ASSERT_EQ(0, Init());
  EXPECT_EQ((std::vector<std::string>{description.substr(0, 127)}), Listed());
  EXPECT_EQ(name.substr(0, 127), T().Text(kGetDefaultVoiceName));
  EXPECT_STREQ("English", T().Text(kGetDefaultLanguage));
}

TEST_F(VoicesTest, DoubleByteCharacterIsNeverSplitAtThe127thByte) {
  vxtest::SetAnsiCodePage(932);
  // 126 single bytes, then one double-byte character whose lead byte would
  // be the 127th byte.
  const std::string description = std::string(126, 'a') + "\xE4\xB8\x80" + "tail";  // U+4E00
  vxtest::SetVoices({MakeVoice("J", description, "Jname")});
  ASSERT_EQ(0, Init());
  const std::vector<std::string> listed = Listed();
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ(std::string(126, 'a'), listed[0]);
}

TEST_F(VoicesTest, HostCanRebuildTheTableItself) {
  std::vector<vxtest::VoiceSpec> five;
  for (char c = 'A'; c <= 'E'; ++c) five.push_back(MakeVoice(std::string(1, c), std::string("Five ") + c, "n"));
  vxtest::SetVoices(five);
  // The host's own thread needs COM for a build of its own.
  EXPECT_EQ(4, T().BuildVoiceTable());
  ASSERT_GE(CoInitialize(nullptr), 0);
  EXPECT_EQ(0, T().BuildVoiceTable());
  EXPECT_EQ(5u, Listed().size());
  vxtest::SetVoices({MakeVoice("P", "Three P", "p"), MakeVoice("Q", "Three Q", "q"), MakeVoice("R", "Three R", "r")});
  EXPECT_EQ(0, T().BuildVoiceTable());
  EXPECT_EQ((std::vector<std::string>{"Three P", "Three Q", "Three R", "Five D", "Five E"}), Listed());
  CoUninitialize();
  ASSERT_EQ(0, Init());
  EXPECT_EQ((std::vector<std::string>{"Three P", "Three Q", "Three R"}), Listed());
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
  EXPECT_EQ(0, vxtest::OutstandingTaskMem());
}

TEST_F(VoicesTest, MoreTokensThanRowsFillFiftyAndStillTakeTheDefault) {
  std::vector<vxtest::VoiceSpec> many;
  for (int i = 0; i < 60; ++i)
    many.push_back(MakeVoice("V" + std::to_string(i), "Voice " + std::to_string(i), "Name" + std::to_string(i)));
  vxtest::SetVoices(many);
  vxtest::SetDefaultVoice(many[55].id);
  ASSERT_EQ(0, Init());
  const std::vector<std::string> listed = Listed();
  ASSERT_EQ(50u, listed.size());
  EXPECT_EQ("Voice 49", listed[49]);
  EXPECT_STREQ("Name55", T().Text(kGetDefaultVoiceName));
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LiveComObjects());
}

// Descriptions per language value; which one a token yields tells which
// language GetDisplayLanguage chose.
struct LanguageCase {
  const char* what;
  DWORD platform;
  DWORD major;
  vxtest::UiLanguage ui;
  LANGID uiLanguage;
  LANGID userDefault;
  const char* registryKey;    // under HKEY_USERS, or null
  const char* registryValue;  // value name ("" for the default value)
  std::string registryData;
  const char* expected;
};

void PrintTo(const LanguageCase& c, std::ostream* out) { *out << c.what; }

class DisplayLanguageTest : public VoicesTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(DisplayLanguageTest, PicksTheDescriptionOfTheDisplayLanguage) {
  const LanguageCase& c = GetParam();
  vxtest::VoiceSpec v = MakeVoice("L", "Default description", "L");
  v.values["409"] = "English description";
  v.values["407"] = "German description";
  v.values["401"] = "Arabic description";
  v.values["41E"] = "Thai description";
  v.values["40D"] = "Hebrew description";
  v.values["411"] = "Japanese description";
  vxtest::SetVoices({v});
  vxtest::SetVersion(c.platform, c.major, 0);
  vxtest::SetUiLanguage(c.ui, c.uiLanguage);
  vxtest::SetUserDefaultLangID(c.userDefault);
  if (c.registryKey) vxtest::SetRegistryValue(HKEY_USERS, c.registryKey, c.registryValue, c.registryData);
  ASSERT_EQ(0, Init()) << c.what;
  EXPECT_EQ((std::vector<std::string>{c.expected}), Listed()) << c.what;
  EXPECT_EQ(0, vxtest::OpenRegistryKeyCount()) << c.what;
  // The worker holds its own module until it ends.
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::LoadedLibraryCount()) << c.what;
}

const char kNt4Key[] = ".DEFAULT\\Control Panel\\International";
const char k9xKey[] = ".Default\\Control Panel\\desktop\\ResourceLocale";
using UI = vxtest::UiLanguage;

INSTANTIATE_TEST_SUITE_P(
    Methods, DisplayLanguageTest,
    ::testing::Values(LanguageCase{"2000+ UI German", VER_PLATFORM_WIN32_NT, 5, UI::Present, 0x0407, 0x0409, nullptr,
                                   "", "", "German description"},
                      // Only NT 4 reads these three in English.
                      LanguageCase{"2000+ UI Arabic stays", VER_PLATFORM_WIN32_NT, 5, UI::Present, 0x0401, 0x0409,
                                   nullptr, "", "", "Arabic description"},
                      LanguageCase{"2000+ UI Hebrew stays", VER_PLATFORM_WIN32_NT, 6, UI::Present, 0x040D, 0x0409,
                                   nullptr, "", "", "Hebrew description"},
                      LanguageCase{"2000+ UI Thai stays", VER_PLATFORM_WIN32_NT, 10, UI::Present, 0x041E, 0x0409,
                                   nullptr, "", "", "Thai description"},
                      LanguageCase{"NT4 Hebrew becomes English", VER_PLATFORM_WIN32_NT, 4, UI::Present, 0x0407, 0x0411,
                                   kNt4Key, "Locale", "0000040D", "English description"},
                      LanguageCase{"9x Thai stays", VER_PLATFORM_WIN32_WINDOWS, 4, UI::Present, 0x0409, 0x0411, k9xKey,
                                   "", "0000041E", "Thai description"},
                      LanguageCase{"9x Hebrew stays", VER_PLATFORM_WIN32_WINDOWS, 4, UI::Present, 0x0409, 0x0411,
                                   k9xKey, "", "0000040D", "Hebrew description"},
                      LanguageCase{"2000+ UI 0", VER_PLATFORM_WIN32_NT, 6, UI::Present, 0, 0x0411, nullptr, "", "",
                                   "Japanese description"},
                      LanguageCase{"2000+ no function", VER_PLATFORM_WIN32_NT, 6, UI::Missing, 0x0407, 0x0409, nullptr,
                                   "", "", "English description"},
                      LanguageCase{"2000+ no kernel32", VER_PLATFORM_WIN32_NT, 10, UI::NoKernel32, 0x0407, 0x0411,
                                   nullptr, "", "", "Japanese description"},
                      LanguageCase{"NT4 Thai becomes English", VER_PLATFORM_WIN32_NT, 4, UI::Present, 0x0407, 0x0411,
                                   kNt4Key, "Locale", "0000041E", "English description"},
                      LanguageCase{"NT4 German", VER_PLATFORM_WIN32_NT, 4, UI::Present, 0x0409, 0x0411, kNt4Key,
                                   "Locale", "00000407", "German description"},
                      LanguageCase{"NT4 Arabic becomes English", VER_PLATFORM_WIN32_NT, 4, UI::Present, 0x0407, 0x0411,
                                   kNt4Key, "Locale", "00000401", "English description"},
                      LanguageCase{"NT4 no terminator", VER_PLATFORM_WIN32_NT, 4, UI::Present, 0x0409, 0x0411, kNt4Key,
                                   "Locale", std::string("407", 3), "German description"},
                      LanguageCase{"NT4 value too big", VER_PLATFORM_WIN32_NT, 4, UI::Present, 0x0409, 0x0407, kNt4Key,
                                   "Locale", std::string(70, '1'), "German description"},
                      // The registry's answer to a value longer than the
                      // buffer may hold its start: the value is still unread.
                      LanguageCase{"NT4 value too big that starts with a language", VER_PLATFORM_WIN32_NT, 4,
                                   UI::Present, 0x0409, 0x0411, kNt4Key, "Locale", "00000407" + std::string(60, ' '),
                                   "Japanese description"},
                      // Each method reads into a buffer of its own size: a
                      // value that fills it is read, one byte more is not.
                      LanguageCase{"NT4 value of 64 bytes", VER_PLATFORM_WIN32_NT, 4, UI::Present, 0x0409, 0x0411,
                                   kNt4Key, "Locale", "00000407" + std::string(56, ' '), "German description"},
                      LanguageCase{"NT4 value of 65 bytes", VER_PLATFORM_WIN32_NT, 4, UI::Present, 0x0409, 0x0411,
                                   kNt4Key, "Locale", "00000407" + std::string(57, ' '), "Japanese description"},
                      LanguageCase{"9x value of 32 bytes", VER_PLATFORM_WIN32_WINDOWS, 4, UI::Present, 0x0409, 0x0411,
                                   k9xKey, "", "00000407" + std::string(24, ' '), "German description"},
                      LanguageCase{"9x value of 33 bytes", VER_PLATFORM_WIN32_WINDOWS, 4, UI::Present, 0x0409, 0x0411,
                                   k9xKey, "", "00000407" + std::string(25, ' '), "Japanese description"},
                      LanguageCase{"NT4 no value", VER_PLATFORM_WIN32_NT, 4, UI::Present, 0x0409, 0x0411, nullptr, "",
                                   "", "Japanese description"},
                      LanguageCase{"9x Arabic stays", VER_PLATFORM_WIN32_WINDOWS, 4, UI::Present, 0x0409, 0x0411,
                                   k9xKey, "", "00000401", "Arabic description"},
                      LanguageCase{"9x no digit", VER_PLATFORM_WIN32_WINDOWS, 4, UI::Present, 0x0409, 0x0407, k9xKey,
                                   "", "zzzz", "German description"},
                      LanguageCase{"9x no key", VER_PLATFORM_WIN32_WINDOWS, 4, UI::Present, 0x0409, 0x0407, nullptr, "",
                                   "", "German description"},
                      LanguageCase{"unknown language uses the default value", VER_PLATFORM_WIN32_NT, 6, UI::Present,
                                   0x0C0A, 0x0409, nullptr, "", "", "Default description"}));

TEST_F(VoicesTest, FailedVersionQueryUsesTheUserDefaultLanguage) {
  vxtest::VoiceSpec v = MakeVoice("L", "Default description", "L");
  v.values["407"] = "German description";
  vxtest::SetVoices({v});
  vxtest::SetUserDefaultLangID(0x0407);
  vxtest::SetUiLanguage(vxtest::UiLanguage::Present, 0x0409);
  vxtest::FailAlways("GetVersionExA");
  ASSERT_EQ(0, Init());
  EXPECT_EQ((std::vector<std::string>{"German description"}), Listed());
}

// The language is asked anew for each token: when the version query fails
// for the second token only, that token alone falls back to the user's
// default language.
TEST_F(VoicesTest, DisplayLanguageIsReadForEveryToken) {
  std::vector<vxtest::VoiceSpec> voices;
  for (const char* key : {"A", "B", "C"}) {
    vxtest::VoiceSpec v = MakeVoice(key, std::string(key) + " default", key);
    v.values["409"] = std::string(key) + " English";
    v.values["407"] = std::string(key) + " German";
    voices.push_back(v);
  }
  vxtest::SetVoices(voices);
  vxtest::SetUiLanguage(vxtest::UiLanguage::Present, 0x0409);
  vxtest::SetUserDefaultLangID(0x0407);
  const int before = vxtest::CallCount("GetVersionExA");
  vxtest::FailCall("GetVersionExA", 2);
  ASSERT_EQ(0, Init());
  EXPECT_EQ((std::vector<std::string>{"A English", "B German", "C English"}), Listed());
  EXPECT_EQ(before + 3, vxtest::CallCount("GetVersionExA"));
  // And anew for every build.
  ASSERT_EQ(0, T().Shutdown());
  vxtest::SetUiLanguage(vxtest::UiLanguage::Present, 0x0407);
  ASSERT_EQ(0, Init());
  EXPECT_EQ((std::vector<std::string>{"A German", "B German", "C German"}), Listed());
}

class VoiceTagTest : public VoicesTest {
 protected:
  void SetUp() override {
    VoicesTest::SetUp();
    vxtest::SetVoices({MakeVoice("D", "Display One", "TokenOne"), MakeVoice("E", "Display Two", "TokenTwo")});
    vxtest::SetDefaultVoice(std::string(kVoicesRoot) + "E");
  }
};

TEST_F(VoiceTagTest, NullOrEmptyNameGivesTheEmptyStringAndTouchesNothing) {
  ASSERT_EQ(0, Init());
  const char* before = T().Text(kMakeBookmarkTag, 5u);
  const char* empty = T().Text(kMakeVoiceTag, static_cast<const char*>(nullptr));
  EXPECT_STREQ("", empty);
  EXPECT_NE(before, empty);
  EXPECT_STREQ("", T().Text(kMakeVoiceTag, ""));
  EXPECT_STREQ("<bookmark mark=\"5\"/>", before);
  // LastTaggedVoice is still unset: the first real tag is handed out.
  EXPECT_STREQ("<voice required=\"Name=TokenOne\"/>", T().Text(kMakeVoiceTag, "Display One"));
}

TEST_F(VoiceTagTest, TagIsHandedOutOnlyWhenTheVoiceChanges) {
  ASSERT_EQ(0, Init());
  const char* first = T().Text(kMakeVoiceTag, "display ONE");
  EXPECT_STREQ("<voice required=\"Name=TokenOne\"/>", first);
  const char* second = T().Text(kMakeVoiceTag, "Display One");
  EXPECT_STREQ("", second);
  EXPECT_NE(first, second);
  // The buffer holds the tag all the same.
  EXPECT_STREQ("<voice required=\"Name=TokenOne\"/>", first);
  EXPECT_STREQ("<voice required=\"Name=TokenTwo\"/>", T().Text(kMakeVoiceTag, "Display Two"));
  // Unknown names fall back to VoiceName (TokenTwo): no change, no tag.
  EXPECT_STREQ("", T().Text(kMakeVoiceTag, "Nobody"));
  EXPECT_STREQ("<voice required=\"Name=TokenOne\"/>", T().Text(kMakeVoiceTag, "Display One"));
  EXPECT_STREQ("<voice required=\"Name=TokenTwo\"/>", T().Text(kMakeVoiceTag, "Nobody"));
  EXPECT_STREQ("", T().Text(kMakeVoiceTag, "Somebody Else"));
}

// Rows with the same display name: the first one answers, for the tag and
// for the lookups alike.
TEST_F(VoicesTest, TheFirstOfTwoRowsWithTheSameDisplayNameAnswers) {
  std::vector<vxtest::VoiceSpec> voices = {MakeVoice("X", "Other", "Other"), MakeVoice("F", "Same", "First"),
                                           MakeVoice("S", "Same", "Second")};
  voices[1].rate = 3;
  voices[2].rate = -4;
  vxtest::SetVoices(voices);
  ASSERT_EQ(0, Init());
  EXPECT_STREQ("<voice required=\"Name=First\"/>", T().Text(kMakeVoiceTag, "same"));
  EXPECT_EQ(3, T().Call<int32_t>(kGetVoiceDefaultSpeed, "Same"));
  ASSERT_EQ(0, T().Shutdown());
  // The pitch tells a filled row (10) from one never filled (0), whose
  // display name is empty: a voice with an empty description in the first
  // row comes before the 48 empty rows behind the filled ones.
  Reload();
  vxtest::VoiceSpec unnamed = MakeVoice("E", "", "Unnamed");
  unnamed.rate = 6;
  vxtest::SetVoices({unnamed, MakeVoice("X", "Other", "Other")});
  ASSERT_EQ(0, Init());
  EXPECT_EQ(10, T().Word(kGetVoiceDefaultPitch, ""));
  EXPECT_EQ(6, T().Call<int32_t>(kGetVoiceDefaultSpeed, ""));
}

// The last tagged voice is compared without regard to case: a token name
// that differs only in case names the same voice, and gets no new tag.
TEST_F(VoicesTest, TheLastTaggedVoiceIsComparedIgnoringCase) {
  vxtest::SetVoices(
      {MakeVoice("L", "Lower", "anna"), MakeVoice("U", "Upper", "ANNA"), MakeVoice("D", "Default", "Anna")});
  vxtest::SetDefaultVoice(std::string(kVoicesRoot) + "D");
  ASSERT_EQ(0, Init());
  EXPECT_STREQ("<voice required=\"Name=anna\"/>", T().Text(kMakeVoiceTag, "Lower"));
  EXPECT_STREQ("", T().Text(kMakeVoiceTag, "Upper"));
  // The fallback to VoiceName ("Anna") is the same voice too.
  EXPECT_STREQ("", T().Text(kMakeVoiceTag, "Nobody"));
}

TEST_F(VoiceTagTest, EmptyVoiceNameYieldsATagWithAnEmptyName) {
  // Before any Initialize no row is present and VoiceName is empty.
  EXPECT_STREQ("<voice required=\"Name=\"/>", T().Text(kMakeVoiceTag, "Anyone"));
  EXPECT_STREQ("", T().Text(kMakeVoiceTag, "Anyone Else"));
}

TEST_F(VoiceTagTest, ANameMatchingOnlyAnAbsentRowMatchesNothing) {
  ASSERT_EQ(0, Init());
  ASSERT_EQ(0, T().Shutdown());
  vxtest::SetVoices({});
  EXPECT_EQ(4, Init());
  // Rows still hold the old voices, absent.
  EXPECT_STREQ("<voice required=\"Name=TokenTwo\"/>", T().Text(kMakeVoiceTag, "Display One"));
}

TEST_F(VoiceTagTest, LookupsSpeakTheTagWithTheNameAsGiven) {
  ASSERT_EQ(0, Init());
  vxtest::ClearSapiLog();
  EXPECT_EQ(0, T().Call<int32_t>(kGetVoiceDefaultVolume, "Display One"));
  EXPECT_EQ(50, T().Call<int32_t>(kGetVoiceDefaultVolume, "Nobody"));
  EXPECT_EQ(0, T().Call<int32_t>(kGetVoiceDefaultSpeed, "display one"));
  EXPECT_EQ(10, T().Call<int32_t>(kGetVoiceDefaultSpeed, "Nobody"));
  EXPECT_EQ(10, T().Word(kGetVoiceDefaultPitch, "Display One"));
  EXPECT_EQ(10, T().Word(kGetVoiceDefaultPitch, "Nobody"));
  const std::vector<std::string> expected = {
      "ISpVoice::Speak flags=41 text=<voice required=\"Name=Display One\"/>",
      "ISpVoice::Speak flags=41 text=<voice required=\"Name=Nobody\"/>",
      "ISpVoice::Speak flags=41 text=<voice required=\"Name=display one\"/>",
      "ISpVoice::Speak flags=41 text=<voice required=\"Name=Nobody\"/>",
  };
  std::vector<std::string> speaks;
  for (const std::string& line : vxtest::SapiLog())
    if (line.rfind("ISpVoice::Speak", 0) == 0) speaks.push_back(line);
  EXPECT_EQ(expected, speaks);
}

TEST_F(VoiceTagTest, LookupsSpeakNothingForANameTooLongForTheirBuffer) {
  ASSERT_EQ(0, Init());
  vxtest::ClearSapiLog();
  const std::string longName(400, 'q');
  EXPECT_EQ(50, T().Call<int32_t>(kGetVoiceDefaultVolume, longName.c_str()));
  EXPECT_EQ(10, T().Call<int32_t>(kGetVoiceDefaultSpeed, longName.c_str()));
  const std::string longest(230, 'w');
  EXPECT_EQ(10, T().Call<int32_t>(kGetVoiceDefaultSpeed, longest.c_str()));
  std::vector<std::string> speaks;
  for (const std::string& line : vxtest::SapiLog())
    if (line.rfind("ISpVoice::Speak", 0) == 0) speaks.push_back(line);
  ASSERT_EQ(1u, speaks.size());
  EXPECT_EQ("ISpVoice::Speak flags=41 text=<voice required=\"Name=" + longest + "\"/>", speaks[0]);
}

TEST_F(VoiceTagTest, LookupOfAnotherVoiceDoesNotChangeTheLastTag) {
  ASSERT_EQ(0, Init());
  EXPECT_STREQ("<voice required=\"Name=TokenOne\"/>", T().Text(kMakeVoiceTag, "Display One"));
  T().Call<int32_t>(kGetVoiceDefaultSpeed, "Display Two");
  EXPECT_STREQ("", T().Text(kMakeVoiceTag, "Display One"));
}

// Voice names that hold XML's special characters. The name from the issue
// tried to close the tag, speak words of its own and post a bookmark.
const char kHostileName[] = "x\"/>other words<bookmark mark=\"7\"/><voice required=\"Name=x";

struct MarkupNameCase {
  const char* what;
  const char* name;
  const char* inTag;  // the name as the tag carries it
};

void PrintTo(const MarkupNameCase& c, std::ostream* out) { *out << c.what; }

const MarkupNameCase kMarkupNames[] = {
    {"double quotes", "Say \"Hi\"", "Say &quot;Hi&quot;"},
    {"apostrophe", "O'Brien", "O'Brien"},
    {"ampersand", "Smith & Jones", "Smith &amp; Jones"},
    {"angle brackets", "<b>Bold</b>", "&lt;b&gt;Bold&lt;/b&gt;"},
    {"what looks like an entity", "&lt", "&amp;lt"},
    {"all of them", "a\"b'c&d<e>f", "a&quot;b'c&amp;d&lt;e&gt;f"},
    {"the hostile name", kHostileName,
     "x&quot;/&gt;other words&lt;bookmark mark=&quot;7&quot;/&gt;&lt;voice required=&quot;Name=x"},
};

// A voice whose display name and token name are the special name, beside a
// plain default voice: both the host's tag and the lookups' tag must select
// it, and nothing of the name may be spoken or become markup.
class MarkupNameTest : public VoicesTest, public ::testing::WithParamInterface<MarkupNameCase> {
 protected:
  void SetUp() override {
    VoicesTest::SetUp();
    vxtest::SetVoices({MakeVoice("P", "Plain", "Plain"), MakeVoice("S", GetParam().name, GetParam().name)});
    vxtest::SetDefaultVoice(std::string(kVoicesRoot) + "P");
    ASSERT_EQ(0, Init());
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    vxtest::ClearSpokenLog();
    vxtest::ClearSapiLog();
  }
  std::string Tag() const { return std::string("<voice required=\"Name=") + GetParam().inTag + "\"/>"; }
  static std::string Heard(const std::string& voice, const std::string& text) {
    return "voice=" + voice + " rate=0 pitch=0 volume=100 text=" + text;
  }
};

TEST_P(MarkupNameTest, TheTagCarriesTheNameInXmlsSafeFormAndSelectsTheVoice) {
  const std::string tag = T().Text(kMakeVoiceTag, GetParam().name);
  EXPECT_EQ(Tag(), tag);
  ASSERT_EQ(0, T().Speak((tag + "one").c_str()));
  // The lookups speak the same tag for the name as given.
  ASSERT_EQ(0, T().Speak("<voice required=\"Name=Plain\"/>two"));
  T().Call<int32_t>(kGetVoiceDefaultSpeed, GetParam().name);
  ASSERT_EQ(0, T().Speak("three"));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(
      (std::vector<std::string>{Heard(GetParam().name, "one"), Heard("Plain", "two"), Heard(GetParam().name, "three")}),
      vxtest::SpokenLog());
  std::vector<std::string> speaks;
  for (const std::string& line : vxtest::SapiLog())
    if (line.rfind("ISpVoice::Speak", 0) == 0) speaks.push_back(line);
  ASSERT_EQ(4u, speaks.size());
  EXPECT_EQ("ISpVoice::Speak flags=41 text=" + Tag(), speaks[2]);
  // The last tagged voice is the name itself, not its escaped form.
  EXPECT_STREQ("", T().Text(kMakeVoiceTag, GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(Names, MarkupNameTest, ::testing::ValuesIn(kMarkupNames));

std::string Quotes(size_t count, const char* each) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += each;
  return out;
}

std::vector<std::string> Speaks() {
  std::vector<std::string> speaks;
  for (const std::string& line : vxtest::SapiLog())
    if (line.rfind("ISpVoice::Speak", 0) == 0) speaks.push_back(line);
  return speaks;
}

// In code page 932 the name is escaped byte by byte: no trail byte is one of
// the four characters, so double-byte characters pass through whole.
TEST_F(VoicesTest, EscapingKeepsDoubleByteCharactersWhole) {
  vxtest::SetAnsiCodePage(932);
  // The stand-in's model of 932: U+4E1C is 0x81 0x5C, U+4EBC is 0x82 0x40.
  const std::string name = "\xE4\xB8\x9C&\xE4\xBA\xBC<\"";
  vxtest::SetVoices({MakeVoice("P", "Plain", "Plain"), MakeVoice("J", "Japanese", name)});
  vxtest::SetDefaultVoice(std::string(kVoicesRoot) + "P");
  ASSERT_EQ(0, Init());
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  vxtest::ClearSpokenLog();
  const std::string tag = T().Text(kMakeVoiceTag, "Japanese");
  EXPECT_EQ("<voice required=\"Name=\x81\x5C&amp;\x82\x40&lt;&quot;\"/>", tag);
  ASSERT_EQ(0, T().Speak((tag + "x").c_str()));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ((std::vector<std::string>{"voice=" + name + " rate=0 pitch=0 volume=100 text=x"}), vxtest::SpokenLog());
}

TEST_F(VoiceTagTest, AnEscapedNameTooLongForItsBufferGivesNoTag) {
  // The result buffer holds 200 bytes: 25 for the tag, 174 for the escaped
  // name, 1 for the terminator. 29 quotes fill it exactly; one byte more
  // leaves no room for the terminator.
  vxtest::SetVoices({MakeVoice("F", "Fits", Quotes(29, "\"")), MakeVoice("L", "Too long", Quotes(29, "\"") + "a"),
                     MakeVoice("E", "Display Two", "TokenTwo")});
  vxtest::SetDefaultVoice(std::string(kVoicesRoot) + "E");
  ASSERT_EQ(0, Init());
  EXPECT_EQ("<voice required=\"Name=" + Quotes(29, "&quot;") + "\"/>", T().Text(kMakeVoiceTag, "Fits"));
  EXPECT_STREQ("<voice required=\"Name=TokenTwo\"/>", T().Text(kMakeVoiceTag, "Display Two"));
  // The shared result buffer is emptied too: a text handed out before (it
  // lives there) does not become the start of a cut tag.
  const char* earlier = T().Text(kGetDefaultLanguage);
  EXPECT_STREQ("", T().Text(kMakeVoiceTag, "Too long"));
  EXPECT_STREQ("", earlier);
  // No tag was handed out, so the last tagged voice is still TokenTwo.
  EXPECT_STREQ("", T().Text(kMakeVoiceTag, "Display Two"));

  // The lookups' buffer holds 256 bytes: 38 quotes fit (253 bytes and the
  // terminator), three bytes more do not; a tag that does not fit is not
  // spoken at all.
  vxtest::ClearSapiLog();
  T().Call<int32_t>(kGetVoiceDefaultSpeed, (Quotes(38, "\"") + "abc").c_str());
  T().Call<int32_t>(kGetVoiceDefaultVolume, Quotes(38, "\"").c_str());
  EXPECT_EQ((std::vector<std::string>{"ISpVoice::Speak flags=41 text=<voice required=\"Name=" + Quotes(38, "&quot;") +
                                      "\"/>"}),
            Speaks());
}

TEST_F(VoiceTagTest, LookupsReadAbsentRowsToo) {
  // Before any build the first row is all zeros: the empty name matches it.
  EXPECT_EQ(0, T().Word(kGetVoiceDefaultPitch, ""));
  EXPECT_EQ(0, T().Call<int32_t>(kGetVoiceDefaultVolume, ""));
  EXPECT_EQ(0, T().Call<int32_t>(kGetVoiceDefaultSpeed, ""));
  ASSERT_EQ(0, Init());
  // Two rows filled; the empty name now matches the third, never filled.
  EXPECT_EQ(0, T().Word(kGetVoiceDefaultPitch, ""));
  EXPECT_EQ(0, T().Call<int32_t>(kGetVoiceDefaultSpeed, ""));
}

}  // namespace
}  // namespace vxhosttest
