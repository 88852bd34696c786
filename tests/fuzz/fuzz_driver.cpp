#include "fuzz_driver.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "module_loader.h"

namespace vxfuzz {

void Fail(const char* condition, const std::string& detail, const char* file, int line) {
  std::fprintf(stderr, "\n==vorlix-fuzz== check failed at %s:%d: %s\n==vorlix-fuzz== %s\n", file, line, condition,
               detail.c_str());
  std::fflush(stderr);
  std::abort();
}

const vxhost::RawTable& Driver() {
  // Deliberately never destroyed: see the header.
  static vxhost::DriverModule* module = [] {
    auto* loaded = new vxhost::DriverModule;
    std::string error;
    if (!loaded->Load(VORLIX_MODULE_PATH, &error)) Fail("module loads", error, __FILE__, __LINE__);
    const int32_t version = loaded->GetTTSInterfaceVersion()();
    if (version != 0x03200000) Fail("interface version", std::to_string(version), __FILE__, __LINE__);
    return loaded;
  }();
  static const vxhost::RawTable table = module->Table();
  return table;
}

unsigned SelectCodePage(uint8_t selector) {
  static const unsigned kCodePages[] = {1252, 932, 65001};
  vxtest::SetAnsiCodePage(kCodePages[selector % 3]);
  return CurrentCodePage();
}

unsigned CurrentCodePage() { return GetACP(); }

bool TerminatedWithin(const char* text, size_t field) { return text && std::memchr(text, 0, field) != nullptr; }

std::string Show(const std::string& text) {
  std::string shown;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      shown += escape;
    }
  }
  return "\"" + shown + "\"";
}

std::string Show(const char* text) { return text ? Show(std::string(text)) : std::string("(null)"); }

bool IsLead932(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

bool IsCharacterBoundary932(const std::string& text, size_t position) {
  size_t i = 0;
  while (i < position) i += (IsLead932(static_cast<unsigned char>(text[i])) && i + 1 < text.size()) ? 2 : 1;
  return i == position;
}

bool IsCharacterBoundaryUtf8(const std::string& text, size_t position) {
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  if (position == 0 || position >= text.size() || !continuation(position)) return true;
  size_t start = position;
  while (start > 0 && position - start < 3 && continuation(start)) --start;
  const unsigned char lead = static_cast<unsigned char>(text[start]);
  const size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                        : lead >= 0xE0 && lead <= 0xEF ? 3
                        : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                       : 1;
  if (start + length <= position || start + length > text.size()) return true;
  for (size_t i = start + 1; i < start + length; ++i) {
    if (!continuation(i)) return true;
  }
  return false;
}

namespace {

bool IsEntityReference(const std::string& text, size_t ampersand) {
  const size_t semicolon = text.find(';', ampersand);
  if (semicolon == std::string::npos) return false;
  const std::string name = text.substr(ampersand + 1, semicolon - ampersand - 1);
  if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") return true;
  if (name.size() < 2 || name[0] != '#') return false;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const size_t first = hex ? 2 : 1;
  if (name.size() == first) return false;
  for (size_t i = first; i < name.size(); ++i) {
    const char c = name[i];
    const bool digit = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return false;
  }
  return true;
}

}  // namespace

bool IsWellFormedVoiceTag(const std::string& tag, std::string* problem) {
  static const char kOpen[] = "<voice required=\"Name=";
  static const char kClose[] = "\"/>";
  const size_t open = sizeof kOpen - 1, close = sizeof kClose - 1;
  if (tag.size() < open + close || tag.compare(0, open, kOpen) != 0 ||
      tag.compare(tag.size() - close, close, kClose) != 0) {
    *problem = "not a voice tag: " + Show(tag);
    return false;
  }
  const std::string value = tag.substr(open, tag.size() - open - close);
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '"' || value[i] == '<') {
      *problem = "raw markup character in the attribute value: " + Show(tag);
      return false;
    }
    if (value[i] == '&' && !IsEntityReference(value, i)) {
      *problem = "'&' that starts no entity reference in the attribute value: " + Show(tag);
      return false;
    }
  }
  return true;
}

namespace {

std::string* g_tempFolder = nullptr;

void RemoveTempFolder() {
  if (!g_tempFolder) return;
  if (DIR* folder = opendir(g_tempFolder->c_str())) {
    while (dirent* entry = readdir(folder)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        unlink((*g_tempFolder + "/" + entry->d_name).c_str());
      }
    }
    closedir(folder);
  }
  rmdir(g_tempFolder->c_str());
}

}  // namespace

const std::string& TempFolder() {
  if (!g_tempFolder) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorlix-fuzz-XXXXXX";
    if (!mkdtemp(&pattern[0])) Fail("mkdtemp", pattern, __FILE__, __LINE__);
    g_tempFolder = new std::string(pattern);
    std::atexit(RemoveTempFolder);
  }
  return *g_tempFolder;
}

std::string WriteTempFile(const std::string& name, const uint8_t* bytes, size_t size) {
  const std::string path = TempFolder() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  out.close();
  if (!out) Fail("temporary file written", path, __FILE__, __LINE__);
  return path;
}

HWND MakeHostWindow() {
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = DefWindowProcA;
  windowClass.lpszClassName = "QKR";
  RegisterClassA(&windowClass);
  HWND window = CreateWindowExA(0, "QKR", "host", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!window) Fail("host window made", "CreateWindowExA failed", __FILE__, __LINE__);
  return window;
}

std::vector<LPARAM> TakeMessages(UINT message, size_t expected, int timeoutMs) {
  std::vector<LPARAM> taken;
  for (int waited = 0;; ++waited) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == message) taken.push_back(msg.lParam);
    }
    if (taken.size() >= expected || waited >= timeoutMs) return taken;
    Sleep(1);
  }
}

namespace {

std::string (*g_exitCheck)() = nullptr;

void RunExitCheck() {
  const std::string problem = g_exitCheck();
  if (problem.empty()) return;
  std::fprintf(stderr, "\n==vorlix-fuzz== check failed when the process ended: %s\n", problem.c_str());
  std::fflush(stderr);
  _exit(1);
}

}  // namespace

void AtExit(std::string (*check)()) {
  g_exitCheck = check;
  std::atexit(RunExitCheck);
}

}  // namespace vxfuzz
