// Private-profile (INI) files, read from disk on every call so that a file
// rewritten between calls is seen at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "kernel_internal.h"

namespace vxstandin {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(const char* begin, const char* end) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  return std::string(begin, end);
}

bool SameName(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

struct Entry {
  std::string key;
  std::string value;
};
struct Section {
  std::string name;
  std::vector<Entry> entries;
};

// A file that starts with a UTF-16 byte-order mark is read as UTF-16 and
// taken to the ANSI code page; a UTF-8 mark is skipped. Both are what the
// platform's reader does.
std::string Decode(std::string text) {
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return text.substr(3);
  const bool little = text.size() >= 2 && text.compare(0, 2, "\xFF\xFE") == 0;
  const bool big = text.size() >= 2 && text.compare(0, 2, "\xFE\xFF") == 0;
  if (!little && !big) return text;
  std::u16string wide;
  for (size_t i = 2; i + 1 < text.size(); i += 2) {
    const unsigned char a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
    wide += static_cast<char16_t>(little ? (a | (b << 8)) : ((a << 8) | b));
  }
  if (wide.empty()) return std::string();
  const int units = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
  std::string ansi(bytes > 0 ? static_cast<size_t>(bytes) : 0, '\0');
  if (bytes > 0) WideCharToMultiByte(CP_ACP, 0, wide.data(), units, &ansi[0], bytes, nullptr, nullptr);
  return ansi;
}

// The file as sections of entries, in file order. Lines: "[name]" starts a
// section, ";" starts a comment, "key=value" is an entry; anything else (a
// "[" line without "]" too), and entries before the first section, are
// ignored. Lines end in LF, CR LF or a lone CR; the last may lack one.
bool Load(const char* path, std::vector<Section>* sections) {
  if (!path) return false;
  // Plain reads: a directory or unreadable path is a missing file, never an exception.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return false;
  }
  std::string text;
  char chunk[65536];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  close(fd);
  if (got < 0) return false;
  text = Decode(std::move(text));
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* lineEnd = p;
    while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r') ++lineEnd;
    const char* q = p;
    while (q < lineEnd && IsBlank(*q)) ++q;
    if (q < lineEnd && *q == '[') {
      const char* close = static_cast<const char*>(std::memchr(q, ']', static_cast<size_t>(lineEnd - q)));
      if (close) sections->push_back(Section{Trim(q + 1, close), {}});
    } else if (q < lineEnd && *q != ';' && !sections->empty()) {
      const char* equals = static_cast<const char*>(std::memchr(q, '=', static_cast<size_t>(lineEnd - q)));
      if (equals) {
        std::string value = Trim(equals + 1, lineEnd);
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
          value = value.substr(1, value.size() - 2);
        }
        sections->back().entries.push_back(Entry{Trim(q, equals), std::move(value)});
      }
    }
    p = lineEnd;
    if (p < end && *p == '\r') ++p;
    if (p < end && *p == '\n') ++p;
  }
  return true;
}

// Only the first section of a name counts; a repeated one is ignored.
const Section* FindSection(const std::vector<Section>& sections, const char* name) {
  for (const Section& s : sections) {
    if (SameName(s.name, name)) return &s;
  }
  return nullptr;
}

// The value of the first entry of `key` in the first section `section`.
bool Lookup(const char* path, const char* section, const char* key, std::string* value) {
  std::vector<Section> sections;
  if (!section || !key || !Load(path, &sections)) return false;
  const Section* s = FindSection(sections, section);
  if (!s) return false;
  for (const Entry& e : s->entries) {
    if (SameName(e.key, key)) {
      *value = e.value;
      return true;
    }
  }
  return false;
}

// Copies a text (up to its first NUL) cut to size - 1 bytes, terminated.
DWORD CopyOut(const std::string& text, LPSTR buffer, DWORD size) {
  size_t n = std::strlen(text.c_str());
  if (n > size - 1) n = size - 1;
  std::memmove(buffer, text.data(), n);
  buffer[n] = 0;
  return static_cast<DWORD>(n);
}

// Names, each terminated, then one more terminator; cut short, the list
// ends in two terminators and the result is size - 2.
DWORD CopyList(const std::vector<std::string>& names, LPSTR buffer, DWORD size) {
  std::string list;
  for (const std::string& n : names) list.append(n.c_str()).push_back('\0');
  if (size < 2) {
    buffer[0] = 0;
    return 0;
  }
  if (list.size() + 1 <= size) {
    std::memcpy(buffer, list.data(), list.size());
    buffer[list.size()] = 0;
    return list.empty() ? 0 : static_cast<DWORD>(list.size());
  }
  std::memcpy(buffer, list.data(), size - 2);
  buffer[size - 2] = 0;
  buffer[size - 1] = 0;
  return size - 2;
}

}  // namespace

// How an integer value reads: blanks, an optional sign, then hexadecimal
// digits after "0x" or decimal digits, up to the first other character,
// modulo 2^32 (so "-1" is 0xFFFFFFFF). An empty value gives the default; a
// value without digits gives 0.
UINT ParseProfileInt(const std::string& text, INT defaultValue) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i == text.size()) return static_cast<UINT>(defaultValue);
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  uint32_t value = 0;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    for (i += 2; i < text.size(); ++i) {
      const char c = text[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) break;
      value = value * 16u + static_cast<uint32_t>(digit);
    }
  } else {
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10u + (text[i] - '0');
  }
  return negative ? 0u - value : value;
}

}  // namespace vxstandin

UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName) {
  std::string value;
  // A fault reads as a file that cannot be opened.
  if (vxstandin::ShouldFail("GetPrivateProfileIntA", nullptr) || !vxstandin::Lookup(fileName, section, key, &value)) {
    return static_cast<UINT>(defaultValue);
  }
  return vxstandin::ParseProfileInt(value, defaultValue);
}

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName) {
  // The default is taken first: callers pass the same buffer as both.
  std::string fallback = defaultValue ? defaultValue : "";
  while (!fallback.empty() && vxstandin::IsBlank(fallback.back())) fallback.pop_back();
  bool fault = vxstandin::ShouldFail("GetPrivateProfileStringA", nullptr);
  if (!buffer || size == 0) return 0;
  if (!fault && (!section || !key)) {
    std::vector<vxstandin::Section> sections;
    std::vector<std::string> names;
    if (vxstandin::Load(fileName, &sections)) {
      if (!section) {
        for (const auto& s : sections) {
          if (vxstandin::FindSection(sections, s.name.c_str()) == &s) names.push_back(s.name);
        }
      } else if (const vxstandin::Section* s = vxstandin::FindSection(sections, section)) {
        for (const auto& e : s->entries) {
          bool first = true;
          for (const std::string& n : names) first = first && !vxstandin::SameName(n, e.key.c_str());
          if (first) names.push_back(e.key);
        }
      }
    }
    if (!names.empty()) return vxstandin::CopyList(names, buffer, size);
    return vxstandin::CopyOut(fallback, buffer, size);
  }
  std::string value;
  if (!fault && vxstandin::Lookup(fileName, section, key, &value)) return vxstandin::CopyOut(value, buffer, size);
  return vxstandin::CopyOut(fallback, buffer, size);
}
