// The ANSI code page 65001 (UTF-8), as Windows 10 and later can run with it:
// a UTF-16 unit may take three bytes and a character four, so the voice
// table's texts must be sized from the conversion and cut only between
// whole characters; the lookups and the voice tag work on those texts.
#include <string>
#include <vector>

#include "host_fixture.h"
#include "utf8_samples.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

constexpr UINT kMessage = WM_USER + 11;
const char kVoicesRoot[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\";

using namespace utf8samples;

// True when the text is well-formed UTF-8 (no partial or stray sequence).
bool IsWholeUtf8(const std::string& text) {
  if (text.empty()) return true;
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0) > 0;
}

class Utf8CodePageTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    vxtest::SetAnsiCodePage(CP_UTF8);
  }
  int32_t Init() { return T().Initialize(nullptr, window_.Handle(), kMessage); }
  HostWindow window_;
};

struct StoreRow {
  const char* label;
  std::string text;    // what SAPI holds, UTF-8
  std::string stored;  // the longest prefix of whole characters within 127 bytes
};

std::vector<StoreRow> StoreRows() {
  return {
      {"1-byte, 200", Repeat(k1, 200), Repeat(k1, 127)},
      {"2-byte after 1 byte, 127 whole", k1 + Repeat(k2, 70), k1 + Repeat(k2, 63)},
      {"2-byte, cut to 126", Repeat(k2, 70), Repeat(k2, 63)},
      {"3-byte, cut to 126", Repeat(k3, 50), Repeat(k3, 42)},
      {"3-byte after 1 byte, 127 whole", k1 + Repeat(k3, 50), k1 + Repeat(k3, 42)},
      {"3-byte after 2 bytes, cut to 125", Repeat(k1, 2) + Repeat(k3, 50), Repeat(k1, 2) + Repeat(k3, 41)},
      {"4-byte, cut to 124", Repeat(k4, 40), Repeat(k4, 31)},
      {"4-byte after 3 bytes, 127 whole", Repeat(k1, 3) + Repeat(k4, 40), Repeat(k1, 3) + Repeat(k4, 31)},
      {"4-byte after 4 bytes, cut to 124", Repeat(k1, 4) + Repeat(k4, 40), Repeat(k1, 4) + Repeat(k4, 30)},
      {"mixed widths", Repeat(k1 + k2 + k3 + k4, 13), Repeat(k1 + k2 + k3 + k4, 12) + k1 + k2 + k3},
      // Short texts of 3-byte characters need more than 2 bytes a unit.
      {"3-byte, short", Repeat(k3, 10), Repeat(k3, 10)},
      {"3-byte, one", k3, k3},
  };
}

TEST_F(Utf8CodePageTest, VoiceTableKeepsTheLongestPrefixOfWholeCharacters) {
  const std::vector<StoreRow> rows = StoreRows();
  std::vector<vxtest::VoiceSpec> voices;
  for (size_t i = 0; i < rows.size(); ++i) {
    vxtest::VoiceSpec v;
    v.id = kVoicesRoot + std::to_string(i);
    v.values[""] = rows[i].text;
    v.name = rows[i].text;
    v.rate = static_cast<long>(i) - 5;
    voices.push_back(v);
  }
  vxtest::SetVoices(voices);
  vxtest::SetDefaultVoice(std::string(kVoicesRoot) + "3");
  ASSERT_EQ(0, Init());
  const std::vector<std::string> listed = Listed();
  ASSERT_EQ(rows.size(), listed.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    const std::string& stored = listed[i];
    EXPECT_LE(stored.size(), 127u);
    EXPECT_TRUE(IsWholeUtf8(stored));
    EXPECT_EQ(rows[i].stored, stored);
    // The token name is stored the same way, and the tag carries it.
    const char* tag = T().Text(kMakeVoiceTag, stored.c_str());
    ASSERT_NE(nullptr, tag);
    EXPECT_EQ("<voice required=\"Name=" + rows[i].stored + "\"/>", std::string(tag));
    // The exact lookup finds the row by its stored display name.
    EXPECT_EQ(static_cast<int32_t>(i) - 5, T().Call<int32_t>(kGetVoiceDefaultSpeed, stored.c_str()));
    EXPECT_EQ(10, T().Word(kGetVoiceDefaultPitch, stored.c_str()));
  }
  // The default voice's name, a 3-byte text, is cut the same way.
  EXPECT_EQ(rows[3].stored, std::string(T().Text(kGetDefaultVoiceName)));
}

TEST_F(Utf8CodePageTest, LookupsCompareNamesAsTheirRoutinesDo) {
  vxtest::VoiceSpec e, c;
  e.id = std::string(kVoicesRoot) + "E";
  e.values[""] = "Voix " + k2 + k3;  // "Voix é€"
  e.name = "Eee";
  e.rate = 3;
  c.id = std::string(kVoicesRoot) + "C";
  c.values[""] = "\xD0\x93\xD0\xBE\xD0\xBB\xD0\xBE\xD1\x81";  // "Голос"
  c.name = "Ccc";
  c.rate = 4;
  vxtest::VoiceSpec z;
  z.id = std::string(kVoicesRoot) + "Z";
  z.values[""] = "Third";
  z.name = "Zzz";
  vxtest::SetVoices({e, c, z});
  vxtest::SetDefaultVoice(std::string(kVoicesRoot) + "C");
  ASSERT_EQ(0, Init());
  struct Row {
    const char* label;
    std::string name;
    int32_t speed;    // the system's comparison folds every letter's case
    const char* tag;  // the run time's folds ASCII letters only
  } rows[] = {
      {"as listed", "Voix " + k2 + k3, 3, "<voice required=\"Name=Eee\"/>"},
      {"ASCII in capitals", "VOIX " + k2 + k3, 3, "<voice required=\"Name=Eee\"/>"},
      {"accented letter in capitals", "Voix \xC3\x89" + k3, 3, "<voice required=\"Name=Ccc\"/>"},
      {"Cyrillic in capitals", "\xD0\x93\xD0\x9E\xD0\x9B\xD0\x9E\xD0\xA1", 4, "<voice required=\"Name=Ccc\"/>"},
      {"a prefix ending inside a character", "Voix " + k2 + "\xE2\x82", 10, "<voice required=\"Name=Ccc\"/>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(r.speed, T().Call<int32_t>(kGetVoiceDefaultSpeed, r.name.c_str()));
    // A tag for a third voice first, so that each row's tag is handed out.
    EXPECT_STREQ("<voice required=\"Name=Zzz\"/>", T().Text(kMakeVoiceTag, "Third"));
    const char* tag = T().Text(kMakeVoiceTag, r.name.c_str());
    EXPECT_STREQ(r.tag, tag);
  }
}

// A settings file's voice name reaches the voice tag: whatever the reader
// leaves, the stored name ends on a whole character in the multibyte code
// pages, so the tag the host splices into its texts does too.
TEST_F(Utf8CodePageTest, SettingsVoiceNameReachesTheTagWhole) {
  struct Row {
    unsigned codePage;
    std::string value;
    std::string stored;
  } rows[] = {
      {CP_UTF8, Repeat(k3, 50), Repeat(k3, 42)},
      {CP_UTF8, k1 + Repeat(k4, 40), k1 + Repeat(k4, 31)},
      {CP_UTF8, Repeat(k1, 125) + k2 + k2, Repeat(k1, 125) + k2},
      {932, Repeat("\x88\x9F", 100), Repeat("\x88\x9F", 63)},
      {932, k1 + Repeat("\x88\x9F", 100), k1 + Repeat("\x88\x9F", 63)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.codePage);
    SCOPED_TRACE(r.value.size());
    vxtest::SetAnsiCodePage(r.codePage);
    // Over a name that fills the field, so that a byte left over from it
    // would show.
    TempFile longer("[DefaultValues]\r\nVoiceName=" + std::string(127, 'v') + "\r\n");
    ASSERT_EQ(0, T().LoadSettings(longer.Path()));
    TempFile file("[DefaultValues]\r\nVoiceName=" + r.value + "\r\n");
    ASSERT_EQ(0, T().LoadSettings(file.Path()));
    EXPECT_EQ(r.stored, std::string(T().Text(kGetDefaultVoiceName)));
    const char* tag = T().Text(kMakeVoiceTag, "no such voice");
    EXPECT_EQ("<voice required=\"Name=" + r.stored + "\"/>", std::string(tag));
  }
}

}  // namespace
}  // namespace vxhosttest
