// Version, languages, the run-time look-up of GetUserDefaultUILanguage, and
// the registry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "native/testctl.h"
#include "platform.h"

namespace {

// Checks the simulated Windows calls for version, languages, library loading and registry against
// the machine state that the tests set through vxtest. Every test starts from a Reset, changes the
// state or arms a failure with FailCall, and then makes the plain Windows calls. TearDown counts
// loaded libraries and open keys before it resets, so a test has to free and close all it got,
// also after an injected failure. The registry tests use the same fixture under a suite name of
// their own.
class SystemInfo : public ::testing::Test {
 protected:
  void SetUp() override { vxtest::Reset(); }
  void TearDown() override {
    EXPECT_EQ(vxtest::LoadedLibraryCount(), 0);
    EXPECT_EQ(vxtest::OpenRegistryKeyCount(), 0);
    vxtest::Reset();
  }
};

TEST_F(SystemInfo, VersionNeedsAKnownStructureSize) {
  // Sizes one off 148 and 156 are among these: the size has to match exactly, and a larger buffer
  // is refused as well.
  for (DWORD size : {0u, 147u, 149u, 155u, 300u}) {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = size;
    EXPECT_FALSE(GetVersionExA(&info)) << size;
  }
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = 148;
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
  EXPECT_EQ(info.dwBuildNumber, 7601u);
  // The extended structure's tail is filled, not left as it was.
  unsigned char ex[156];
  // A filler that differs from the expected bytes, so that parts left unwritten would show.
  std::memset(ex, 0xCC, sizeof ex);
  DWORD size = 156;
  // The size is the structure's first field and must be set by the caller; 156 is the 148 bytes of
  // the plain structure plus 8 of the extended tail.
  std::memcpy(ex, &size, sizeof size);
  EXPECT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(ex)));
  // Offset 148 begins the service pack number, and offset 154 holds the product type.
  EXPECT_EQ(ex[148], 0);
  EXPECT_EQ(ex[154], 1) << "workstation";
  // `info` still has its valid size, so the armed failure is the only reason for the call to fail.
  vxtest::FailCall("GetVersionExA");
  EXPECT_FALSE(GetVersionExA(&info));
}

TEST_F(SystemInfo, VersionAndLanguagesFollowTheMachineUntilReset) {
  vxtest::SetVersion(VER_PLATFORM_WIN32_WINDOWS, 4, 10);
  vxtest::SetUserDefaultLangID(0x0407);
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_WINDOWS);
  EXPECT_EQ(info.dwMajorVersion, 4u);
  EXPECT_EQ(info.dwMinorVersion, 10u);
  EXPECT_EQ(GetUserDefaultLangID(), 0x0407);
  vxtest::Reset();
  // The same structure is used again and still holds 4 and 10, so the call must overwrite it for
  // the checks below to pass.
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(GetUserDefaultLangID(), 0x0409);
}

// Must match the real signature and calling convention, as the cast from FARPROC checks neither.
typedef LANGID(WINAPI* UiLanguageFn)(void);

// What the driver does: load kernel32, look the function up, call it, free.
struct UiLookup {
  bool loaded = false;
  bool found = false;
  // Stays 0 when the look-up fails, but 0 can also be the function's own answer; `found` tells the
  // two apart.
  LANGID answer = 0;
};
// Goes as far as the machine allows and records each step. The function is called while the
// library is still loaded, and the library is freed even if the function is missing, so the count
// checked in TearDown returns to 0. A failed load leaves nothing to free.
UiLookup LookUpUiLanguage() {
  UiLookup r;
  HMODULE kernel = LoadLibraryW(u"KERNEL32.DLL");
  if (!kernel) return r;
  r.loaded = true;
  FARPROC proc = GetProcAddress(kernel, "GetUserDefaultUILanguage");
  if (proc) {
    r.found = true;
    r.answer = reinterpret_cast<UiLanguageFn>(reinterpret_cast<void (*)()>(proc))();
  }
  EXPECT_TRUE(FreeLibrary(kernel));
  return r;
}

TEST_F(SystemInfo, UiLanguageLookupModes) {
  UiLookup r = LookUpUiLanguage();
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.answer, 0x0409);
  vxtest::SetUiLanguage(vxtest::UiLanguage::Present, 0x0411);
  EXPECT_EQ(LookUpUiLanguage().answer, 0x0411);
  vxtest::SetUiLanguage(vxtest::UiLanguage::Present, 0);
  r = LookUpUiLanguage();
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.answer, 0);
  vxtest::SetUiLanguage(vxtest::UiLanguage::Missing);
  r = LookUpUiLanguage();
  EXPECT_TRUE(r.loaded);
  EXPECT_FALSE(r.found);
  vxtest::SetUiLanguage(vxtest::UiLanguage::NoKernel32);
  EXPECT_FALSE(LookUpUiLanguage().loaded);
  // One load for each of the five look-ups above; the failed one in the NoKernel32 mode counts
  // too.
  EXPECT_EQ(vxtest::CallCount("LoadLibraryW"), 5);
}

TEST_F(SystemInfo, LoadLibraryKnowsOnlyKernel32AndCountsReferences) {
  EXPECT_EQ(LoadLibraryW(u"user32.dll"), nullptr);
  HMODULE a = LoadLibraryW(u"kernel32");
  // Case, a missing extension and a leading path make no difference, so both loads give the same
  // handle. The count still rises by one for each, and each needs its own FreeLibrary.
  HMODULE b = LoadLibraryW(u"C:\\Windows\\System32\\Kernel32.dll");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(vxtest::LoadedLibraryCount(), 2);
  EXPECT_EQ(GetProcAddress(a, "NoSuchExport"), nullptr);
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_FALSE(FreeLibrary(a)) << "freed once too often";
  // The failure is used up by the next load; the one after it succeeds.
  vxtest::FailCall("LoadLibraryW");
  EXPECT_EQ(LoadLibraryW(u"kernel32.dll"), nullptr);
  HMODULE c = LoadLibraryW(u"kernel32.dll");
  vxtest::FailCall("GetProcAddress");
  // The name is one that is normally found, so the null comes from the armed failure.
  EXPECT_EQ(GetProcAddress(c, "GetUserDefaultUILanguage"), nullptr);
  FreeLibrary(c);
}

class Registry : public SystemInfo {};

const char kLocaleKey[] = ".DEFAULT\\Control Panel\\International";

TEST_F(Registry, ValuesAreReadBackExactlyWithoutAnAddedTerminator) {
  vxtest::SetRegistryValue(HKEY_USERS, kLocaleKey, "Locale", "00000407");
  HKEY key = nullptr;
  // Key and value names are matched without regard to case.
  ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, ".default\\control panel\\INTERNATIONAL", 0, KEY_READ, &key), ERROR_SUCCESS);
  char data[64];
  // Fills the buffer so that a terminator written after the eight characters would replace the
  // ninth byte, which is checked below.
  std::memset(data, 'x', sizeof data);
  DWORD size = sizeof data;
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExA(key, "locale", nullptr, &type, reinterpret_cast<LPBYTE>(data), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::string(data, 9), "00000407x") << "no terminator was stored, none is added";
  // Without a buffer the call only reports the size, and a size of 0 on entry is then no error.
  size = 0;
  EXPECT_EQ(RegQueryValueExA(key, "Locale", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u) << "size query";
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // A closed handle is no longer known, so a second close is reported.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, TooSmallBufferGivesMoreDataAndTheNeededSize) {
  vxtest::SetRegistryValue(HKEY_USERS, kLocaleKey, "Locale", std::string(70, '7'));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, kLocaleKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  char data[64];
  std::memset(data, 'x', sizeof data);
  DWORD size = sizeof data;
  EXPECT_EQ(RegQueryValueExA(key, "Locale", nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size), ERROR_MORE_DATA);
  // On ERROR_MORE_DATA the size is what the value needs, not what was copied: 70 for a buffer of
  // 64. Using it as the length of the data would read past the buffer.
  EXPECT_EQ(size, 70u);
  // Undefined contents, modelled as the part of the data that fits.
  EXPECT_EQ(std::string(data, sizeof data), std::string(64, '7'));
  RegCloseKey(key);
}

TEST_F(Registry, DefaultValueMissingValuesAndKeys) {
  const char resource[] = ".Default\\Control Panel\\desktop\\ResourceLocale";
  vxtest::SetRegistryValue(HKEY_USERS, resource, "", "00000401");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, resource, 0, KEY_READ, &key), ERROR_SUCCESS);
  char data[32];
  DWORD size = sizeof data;
  EXPECT_EQ(RegQueryValueExA(key, "", nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::string(data, size), "00000401");
  // The size goes in and out: the query above left it at 8, so it is set to the buffer's 32 again.
  size = sizeof data;
  EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size), ERROR_SUCCESS);
  size = sizeof data;
  EXPECT_EQ(RegQueryValueExA(key, "Other", nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);

  // A key exists when a value lies at or below it; a sibling or a longer name does not.
  HKEY parent = nullptr;
  // No value lies directly in this key; it exists because of the one further down.
  EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, ".DEFAULT\\Control Panel", 0, KEY_READ, &parent), ERROR_SUCCESS);
  HKEY child = nullptr;
  // The path is taken relative to the open parent.
  EXPECT_EQ(RegOpenKeyExA(parent, "Desktop\\resourcelocale", 0, KEY_READ, &child), ERROR_SUCCESS);
  RegCloseKey(child);
  RegCloseKey(parent);
  // A non-null start value shows that a failed open sets the handle to null.
  HKEY missing = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, ".DEFAULT\\Control Pan", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, resource, 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND) << "other root";
}

// As on Windows, a value is read only through a key opened for reading
// values; the predefined roots grant every access.
TEST_F(Registry, ValuesAreReadOnlyThroughAKeyOpenedToQueryThem) {
  vxtest::SetRegistryValue(HKEY_USERS, kLocaleKey, "Locale", "00000407");
  struct Case {
    REGSAM access;
    LONG read;
  };
  // Opening succeeds with any of these rights; it is the query that is refused, with 5 for access
  // denied. KEY_READ without KEY_QUERY_VALUE shows that the remaining read rights are not enough.
  for (const Case& c : {Case{KEY_READ, ERROR_SUCCESS}, Case{KEY_QUERY_VALUE, ERROR_SUCCESS}, Case{0, 5},
                        Case{KEY_READ & ~KEY_QUERY_VALUE, 5}}) {
    SCOPED_TRACE(c.access);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, kLocaleKey, 0, c.access, &key), ERROR_SUCCESS);
    char data[16] = "";
    DWORD size = sizeof data;
    EXPECT_EQ(RegQueryValueExA(key, "Locale", nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size), c.read);
    RegCloseKey(key);
  }
  vxtest::SetRegistryValue(HKEY_USERS, "", "Top", "1");
  char data[4];
  DWORD size = sizeof data;
  // The root is used without opening it, so there is no key to close here.
  EXPECT_EQ(RegQueryValueExA(HKEY_USERS, "Top", nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size),
            ERROR_SUCCESS);
}

TEST_F(Registry, FaultsAndResetKeepOpenKeysOpen) {
  vxtest::SetRegistryValue(HKEY_USERS, kLocaleKey, "Locale", "00000407");
  // Without a result of its own, the armed failure of this call is ERROR_FILE_NOT_FOUND; the next
  // one names its result, 5.
  vxtest::FailCall("RegOpenKeyExA");
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, kLocaleKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  vxtest::FailCall("RegOpenKeyExA", 1, 5);
  EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, kLocaleKey, 0, KEY_READ, &key), 5);
  ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, kLocaleKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  // The 64-byte buffer would hold the eight characters, so this result can only be the injected
  // one.
  vxtest::FailCall("RegQueryValueExA", 1, ERROR_MORE_DATA);
  char data[64];
  DWORD size = sizeof data;
  EXPECT_EQ(RegQueryValueExA(key, "Locale", nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size), ERROR_MORE_DATA);
  vxtest::Reset();
  // Reset empties the registry but leaves handles open: the key can still be queried, finds no
  // value and has to be closed by the test.
  EXPECT_EQ(vxtest::OpenRegistryKeyCount(), 1);
  size = sizeof data;
  EXPECT_EQ(RegQueryValueExA(key, "Locale", nullptr, nullptr, reinterpret_cast<LPBYTE>(data), &size),
            ERROR_FILE_NOT_FOUND)
      << "the registry was emptied";
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
