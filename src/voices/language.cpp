// Display-language detection.
#include <cstdlib>
#include <cstring>

#include "support/holders.h"
#include "voices/catalogue.h"

namespace vorlix {

namespace {

typedef LANGID(WINAPI* UiLanguageFunction)();

// Reads a registry value of narrow hexadecimal text; 0 when it cannot be
// read or holds no digit.
LANGID ReadHexLanguage(LPCSTR subKey, LPCSTR valueName, BYTE* buffer, DWORD size) {
  RegistryKey key;
  if (RegOpenKeyExA(HKEY_USERS, subKey, 0, KEY_READ, key.Out()) != ERROR_SUCCESS) {
    key.Forget();
    return 0;
  }
  DWORD length = size;
  const LONG read = RegQueryValueExA(key.Get(), valueName, nullptr, nullptr, buffer, &length);
  if (read != ERROR_SUCCESS) return 0;
  // Parse only the bytes the registry returned: the data need not carry a
  // terminator.
  char text[65];
  const DWORD used = length < size ? length : size;
  std::memcpy(text, buffer, used);
  text[used] = '\0';
  return static_cast<LANGID>(std::strtol(text, nullptr, 16) & 0xFFFF);
}

LANGID Windows9xLanguage() {
  BYTE buffer[32];
  return ReadHexLanguage(".Default\\Control Panel\\desktop\\ResourceLocale", "", buffer, sizeof buffer);
}

LANGID WindowsNt4Language() {
  BYTE buffer[64];
  const LANGID language = ReadHexLanguage(".DEFAULT\\Control Panel\\International", "Locale", buffer, sizeof buffer);
  // Arabic (Saudi Arabia), Hebrew and Thai read their descriptions in English.
  if (language == 0x0401 || language == 0x040D || language == 0x041E) return 0x0409;
  return language;
}

LANGID UserInterfaceLanguage() {
  LibraryRef kernel(LoadLibraryW(VX_W("kernel32.dll")));
  if (!kernel.Get()) return 0;
  auto function = reinterpret_cast<UiLanguageFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel.Get(), "GetUserDefaultUILanguage")));
  return function ? function() : 0;
}

}  // namespace

LANGID GetDisplayLanguage() {
  OSVERSIONINFOA version = {};
  version.dwOSVersionInfoSize = sizeof version;
  static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA size");
  if (!GetVersionExA(&version)) return GetUserDefaultLangID();
  LANGID language;
  if (version.dwPlatformId != VER_PLATFORM_WIN32_NT) {
    language = Windows9xLanguage();
  } else if (version.dwMajorVersion >= 5) {
    language = UserInterfaceLanguage();
  } else {
    language = WindowsNt4Language();
  }
  return language != 0 ? language : GetUserDefaultLangID();
}

void FormatLanguageId(uint32_t value, vx_wchar* text) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (value == 0) {
    text[0] = '0';
    text[1] = 0;
    return;
  }
  // Built from the low end: each new digit goes in front.
  text[0] = 0;
  size_t length = 0;
  while (value != 0) {
    std::memmove(text + 1, text, (length + 1) * sizeof(vx_wchar));
    text[0] = static_cast<vx_wchar>(kDigits[value & 0xF]);
    ++length;
    value >>= 4;
  }
}

}  // namespace vorlix
