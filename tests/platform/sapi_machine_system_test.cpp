// A loaded machine description also sets what the Win32 side reports.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "sapi_test_support.h"
#include "temp_dir.h"

namespace {

// Writes a machine description to a temporary file, loads it with vxtest::LoadMachine, and then
// asks the Win32 calls for version, language, code page and registry what they report. The loaded
// machine outlives a single call, so the fixture resets it before and after a test and deletes the
// file. Two helpers fold the longer lookups into one comparable value, with failures mapped to
// answers of their own.
class MachineSystem : public ::testing::Test {
 protected:
  void SetUp() override { vxtest::Reset(); }
  void TearDown() override {
    std::remove(path_.c_str());
    vxtest::Reset();
  }
  std::string path_ = vxtesting::TempDir() + "sapi_machine_system.machine";
};

// Failures stay distinguishable: 0xFFFF when kernel32.dll does not load, 0xFFFE when it loads but
// lacks the export. The function is called before FreeLibrary because its address is good only
// while the module is loaded.
LANGID UiLanguageAnswer() {
  HMODULE kernel = LoadLibraryW(u"kernel32.dll");
  if (!kernel) return 0xFFFF;
  FARPROC proc = GetProcAddress(kernel, "GetUserDefaultUILanguage");
  LANGID answer = proc ? reinterpret_cast<LANGID (*)()>(reinterpret_cast<void*>(proc))() : 0xFFFE;
  FreeLibrary(kernel);
  return answer;
}

// The string is built from the returned size, not up to the first zero, so a stored terminator
// counts: "00000411" comes back as 9 bytes.
std::string RegistryText(HKEY root, const char* subKey, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "(no key)";
  char data[64] = {};
  DWORD size = sizeof data;
  LONG result = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size);
  RegCloseKey(key);
  return result == ERROR_SUCCESS ? std::string(data, size) : "(no value)";
}

TEST_F(MachineSystem, OperatingSystemPartIsApplied) {
  // Planted before the load, so that its absence afterwards shows that loading replaces the
  // registry instead of adding to it.
  vxtest::SetRegistryValue(HKEY_USERS, "Old", "Gone", "x");
  std::ofstream(path_) << "os 9x 4.10\n"
                          "user-langid 0x0411\n"
                          "ui-language 0x0407\n"
                          "ansi-codepage 932\n"
                          "registry HKEY_USERS | .Default\\Control Panel\\desktop\\ResourceLocale |  | sz | 00000411\n";
  std::string error;
  ASSERT_TRUE(vxtest::LoadMachine(path_, &error)) << error;

  OSVERSIONINFOA info;
  std::memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwPlatformId, 1u);
  EXPECT_EQ(info.dwMajorVersion, 4u);
  EXPECT_EQ(info.dwMinorVersion, 10u);
  EXPECT_EQ(GetUserDefaultLangID(), 0x0411);
  EXPECT_EQ(UiLanguageAnswer(), 0x0407);
  EXPECT_EQ(GetACP(), 932u);
  EXPECT_EQ(RegistryText(HKEY_USERS, ".Default\\Control Panel\\desktop\\ResourceLocale", ""),
            std::string("00000411", 9));
  EXPECT_EQ(RegistryText(HKEY_USERS, "Old", "Gone"), "(no key)");  // the machine's registry is all there is

  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before LoadMachine reads it. Opening it again also truncates the earlier description.
  std::ofstream(path_) << "ui-language missing\n";
  ASSERT_TRUE(vxtest::LoadMachine(path_, &error)) << error;
  EXPECT_EQ(UiLanguageAnswer(), 0xFFFE);
  std::ofstream(path_) << "ui-language no-kernel32\n";
  ASSERT_TRUE(vxtest::LoadMachine(path_, &error)) << error;
  EXPECT_EQ(UiLanguageAnswer(), 0xFFFF);

  vxtest::UseDefaultMachine();
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwPlatformId, 2u);
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
  EXPECT_EQ(GetUserDefaultLangID(), 0x0409);
  EXPECT_EQ(UiLanguageAnswer(), 0x0409);
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(RegistryText(HKEY_USERS, ".Default\\Control Panel\\desktop\\ResourceLocale", ""), "(no key)");
}

}  // namespace
