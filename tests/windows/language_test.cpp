// The display language in which voice descriptions are read, under Wine's
// three kinds of system: the Windows 95 family and NT 4 (by the versions the
// prefix gives the copies of this program named for them) read the
// registry, later systems ask GetUserDefaultUILanguage. Also the double-byte
// code page 932 (LC_ALL=ja_JP.UTF-8): bounded copies never split a
// character and name comparisons read double-byte characters whole.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "sapi_control.h"

namespace {

using wt::Module;
using wt::Session;

// One voice with a description under each language value the cases use.
std::string LanguageVoice() {
  return wt::VoiceLines("L", "by default", "L") +
         "value 409 = English\nvalue 407 = German\nvalue 401 = Arabic\nvalue 40D = Hebrew\n"
         "value 41E = Thai\nvalue 411 = Japanese\nvalue 804 = Chinese\n";
}

// A registry value of the kind the driver reads, set for the life of the
// object and put back as it was afterwards.
class RegistryText {
 public:
  RegistryText(const char* subKey, const char* name, const std::string* bytes) : subKey_(subKey), name_(name) {
    HKEY key = nullptr;
    hadKey_ = RegOpenKeyExA(HKEY_USERS, subKey_, 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (hadKey_) {
      DWORD type = 0, size = sizeof saved_;
      hadValue_ = RegQueryValueExA(key, name_, nullptr, &type, reinterpret_cast<BYTE*>(saved_), &size) == ERROR_SUCCESS;
      savedSize_ = size;
      savedType_ = type;
      RegCloseKey(key);
    }
    if (!bytes) {
      Remove();
      return;
    }
    if (RegCreateKeyExA(HKEY_USERS, subKey_, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      wt::Abort(__FILE__, __LINE__, std::string("cannot create HKEY_USERS\\") + subKey_);
    }
    RegSetValueExA(key, name_, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes->data()),
                   static_cast<DWORD>(bytes->size()));
    RegCloseKey(key);
  }
  ~RegistryText() {
    if (hadValue_) {
      HKEY key = nullptr;
      if (RegCreateKeyExA(HKEY_USERS, subKey_, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        RegSetValueExA(key, name_, 0, savedType_, reinterpret_cast<const BYTE*>(saved_), savedSize_);
        RegCloseKey(key);
      }
    } else {
      Remove();
    }
  }
  RegistryText(const RegistryText&) = delete;
  RegistryText& operator=(const RegistryText&) = delete;

 private:
  void Remove() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_USERS, subKey_, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
      RegDeleteValueA(key, name_);
      RegCloseKey(key);
    }
  }
  const char* subKey_;
  const char* name_;
  bool hadKey_ = false;
  bool hadValue_ = false;
  char saved_[512] = {};
  DWORD savedSize_ = 0;
  DWORD savedType_ = REG_SZ;
};

const char kNineKey[] = ".Default\\Control Panel\\desktop\\ResourceLocale";
const char kNtKey[] = ".DEFAULT\\Control Panel\\International";

// The description Initialize reads for the one voice, with `bytes` (or no
// value when null) at the registry place of the method under test.
std::string DescriptionWith(const char* subKey, const char* name, const std::string* bytes) {
  Session s(LanguageVoice());
  RegistryText value(subKey, name, bytes);
  EXPECT_EQ(s.module.Initialize(nullptr, nullptr, 0), 0);
  std::vector<std::string> voices = s.module.Voices();
  EXPECT_EQ(s.module.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
  return voices.size() == 1 ? voices[0] : "(" + std::to_string(voices.size()) + " voices)";
}

const char* UserDefaultDescription() {
  switch (GetUserDefaultLangID()) {
    case 0x0409:
      return "English";
    case 0x0411:
      return "Japanese";
    default:
      return "by default";
  }
}

struct RegistryCase {
  const char* label;
  const char* bytes;  // null: no value
  size_t size;        // 0: strlen + terminator
  const char* description;
};

void RunRegistryCases(const char* subKey, const char* name, const RegistryCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const RegistryCase& c = cases[i];
    SCOPED_TRACE(c.label);
    std::string bytes;
    if (c.bytes) bytes.assign(c.bytes, c.size ? c.size : std::strlen(c.bytes) + 1);
    std::string expected = c.description ? c.description : UserDefaultDescription();
    EXPECT_EQ(DescriptionWith(subKey, name, c.bytes ? &bytes : nullptr), expected);
  }
}

DWORD Platform() {
  OSVERSIONINFOA info = {};
  info.dwOSVersionInfoSize = sizeof info;
  GetVersionExA(&info);
  return info.dwPlatformId;
}

DWORD Major() {
  OSVERSIONINFOA info = {};
  info.dwOSVersionInfoSize = sizeof info;
  GetVersionExA(&info);
  return info.dwMajorVersion;
}

// null description: what GetUserDefaultLangID gives.
const RegistryCase kNineCases[] = {
    {"00000401 is kept", "00000401", 0, "Arabic"},
    {"00000407", "00000407", 0, "German"},
    {"0x prefix", "0x41E", 0, "Thai"},
    {"leading blanks", "   804", 0, "Chinese"},
    {"upper bits dropped", "00010407", 0, "German"},
    {"no hexadecimal digit", "zz", 0, nullptr},
    {"zero", "0", 0, nullptr},
    {"longer than 32 bytes", "0000040700000000000000000000000000000000", 0, nullptr},
    {"missing", nullptr, 0, nullptr},
};

const RegistryCase kNtCases[] = {
    {"Thai becomes English", "0000041E", 0, "English"},
    {"Arabic becomes English", "00000401", 0, "English"},
    {"Hebrew becomes English", "0000040D", 0, "English"},
    {"00000407", "00000407", 0, "German"},
    {"no terminator", "00000407", 8, "German"},
    {"70 bytes", "0000040700000000000000000000000000000000000000000000000000000000000000", 0, nullptr},
    {"no hexadecimal digit", "Locale", 0, nullptr},
    {"missing", nullptr, 0, nullptr},
};

TEST(LanguageWin95, ResourceLocaleOfTheWindows95Family) {
  ASSERT_EQ(Platform(), static_cast<DWORD>(VER_PLATFORM_WIN32_WINDOWS));
  RunRegistryCases(kNineKey, "", kNineCases, sizeof kNineCases / sizeof kNineCases[0]);
}

TEST(LanguageNt40, LocaleOfWindowsNt4) {
  ASSERT_TRUE(Platform() == VER_PLATFORM_WIN32_NT && Major() == 4);
  RunRegistryCases(kNtKey, "Locale", kNtCases, sizeof kNtCases / sizeof kNtCases[0]);
}

TEST(LanguageDefault, UserInterfaceLanguageOfLaterSystems) {
  ASSERT_TRUE(Platform() == VER_PLATFORM_WIN32_NT && Major() >= 5);
  // The registry methods are not used: their values change nothing.
  const std::string german = std::string("00000407", 9);
  RegistryText nine(kNineKey, "", &german);
  RegistryText nt(kNtKey, "Locale", &german);
  Session s(LanguageVoice());
  EXPECT_EQ(s.module.Initialize(nullptr, nullptr, 0), 0);
  std::vector<std::string> voices = s.module.Voices();
  EXPECT_EQ(voices.size(), 1u);
  const char* expected = GetUserDefaultUILanguage() == 0x0411 ? "Japanese" : "English";
  if (!voices.empty()) {
    EXPECT_EQ(voices[0], std::string(expected));
  }
  EXPECT_EQ(s.module.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

// ---- Code page 932 ---------------------------------------------------------------

TEST(CodePage932, BoundedStoresNeverSplitACharacter) {
  ASSERT_EQ(GetACP(), 932u);
  EXPECT_EQ(GetUserDefaultUILanguage(), static_cast<LANGID>(0x0411));
  const std::string a126(126, 'a'), a125(125, 'a');
  // U+3042 is 82 A0 in code page 932.
  const char hiragana[] = "\xE3\x81\x82";
  struct Row {
    const char* label;
    std::string description;  // UTF-8, as the machine gives it
    std::string stored;       // code page 932
  } rows[] = {
      {"lead byte at 127", a126 + hiragana + hiragana, a126},
      {"character ends at 127", a125 + hiragana + "bb", a125 + "\x82\xA0"},
      {"all double-byte", std::string() + hiragana + hiragana + hiragana, "\x82\xA0\x82\xA0\x82\xA0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Session s(wt::VoiceLines("J", "unused", r.description) + "value 411 = " + r.description + "\n");
    EXPECT_EQ(s.module.Initialize(nullptr, nullptr, 0), 0);
    std::vector<std::string> voices = s.module.Voices();
    EXPECT_EQ(voices.size(), 1u);
    if (!voices.empty()) {
      EXPECT_EQ(voices[0], r.stored);
    }
    // The default voice's name is stored the same way.
    EXPECT_EQ(std::string(s.module.Text(wt::kGetDefaultVoiceName)), r.stored);
    EXPECT_EQ(s.module.Shutdown(), 0);
    EXPECT_TRUE(s.Released());
  }
}

TEST(CodePage932, NamesCompareDoubleByteCharactersWhole) {
  ASSERT_EQ(GetACP(), 932u);
  // U+30A2 is 83 41 and U+30C2 is 83 61: their trail bytes are 'A' and 'a',
  // which a byte-wise comparison without case would take for equal.
  std::string machine = wt::VoiceLines("A", "x", "Ah", 1) + "value 411 = Voice \xE3\x82\xA2\n" +
                        wt::VoiceLines("D", "x", "Dee", 2) + "value 411 = Voice \xE3\x83\x82\n";
  Session s(machine);
  Module& m = s.module;
  EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  std::vector<std::string> voices = m.Voices();
  EXPECT_EQ(voices.size(), 2u);
  if (voices.size() == 2) {
    EXPECT_EQ(voices[0], std::string("Voice \x83\x41"));
    EXPECT_EQ(voices[1], std::string("Voice \x83\x61"));
  }
  struct Row {
    const char* name;
    const char* tag;  // after a tag for another voice
    int32_t speed;
  } rows[] = {
      {"Voice \x83\x61", "<voice required=\"Name=Dee\"/>", 2},
      {"VOICE \x83\x41", "<voice required=\"Name=Ah\"/>", 1},
      {"voice \x83\x61", "<voice required=\"Name=Dee\"/>", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(m.Text(wt::kMakeVoiceTag, {reinterpret_cast<uintptr_t>(r.name)}), r.tag);
    EXPECT_EQ(m.Int(wt::kGetVoiceDefaultSpeed, {reinterpret_cast<uintptr_t>(r.name)}), r.speed);
  }
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

}  // namespace
