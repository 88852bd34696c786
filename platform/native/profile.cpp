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

// In text.cpp: a text taken to UTF-16 and back as the reader does, cut to
// `limit` units and bytes of whole characters; false when it was cut.
bool CutToAnsi(const std::string& text, size_t limit, std::string* out);

namespace {

// The blanks trimmed from lines, names and values: white space and the
// end-of-file mark Ctrl-Z (0x1A). A no-break space is no blank.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == 0x1A; }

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
  bool hasValue;  // false for a line without "=": it reads as the default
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
// section (the name ends at the line's last "]"), ";" starts a comment,
// "key=value" is an entry, a line without "=" is an entry without a value
// that hides later entries of its key; a "[" line without "]", and entries
// before the first section, are ignored. Lines end in LF, CR LF or a lone
// CR; the last may lack one.
bool Load(const char* path, std::vector<Section>* sections) {
  if (!path) return false;
  // Plain reads: a directory or unreadable path is a missing file, never an
  // exception. O_NONBLOCK keeps a FIFO without a writer from blocking the
  // open; anything but a regular file then reads as missing.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
      const char* close = lineEnd;
      while (close > q && close[-1] != ']') --close;
      if (close > q) sections->push_back(Section{Trim(q + 1, close - 1), {}});
    } else if (q < lineEnd && *q != ';' && !sections->empty()) {
      const char* equals = static_cast<const char*>(std::memchr(q, '=', static_cast<size_t>(lineEnd - q)));
      if (equals) {
        std::string value = Trim(equals + 1, lineEnd);
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
          value = value.substr(1, value.size() - 2);
        }
        sections->back().entries.push_back(Entry{Trim(q, equals), std::move(value), true});
      } else {
        sections->back().entries.push_back(Entry{Trim(q, lineEnd), std::string(), false});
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
      return e.hasValue;
    }
  }
  return false;
}

// Copies a text (up to its first NUL) as Wine's reader does: the whole
// characters that fit in size - 1 bytes, terminated. When the text is cut,
// the byte after the last whole character is not written, the last byte of
// the buffer is the terminator and the result is size - 1.
DWORD CopyOut(const std::string& text, LPSTR buffer, DWORD size) {
  std::string fit;
  const bool whole = CutToAnsi(std::string(text.c_str()), size - 1, &fit);
  std::memmove(buffer, fit.data(), fit.size());
  if (whole) {
    buffer[fit.size()] = 0;
    return static_cast<DWORD>(fit.size());
  }
  buffer[size - 1] = 0;
  return size - 1;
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

// How an integer value reads, as the platform's string-to-integer
// conversion reads it: only its first 29 characters count; then control
// characters and blanks, an optional sign, a base prefix "0b", "0o" or "0x"
// (lower case only), and the digits of that base (letters for 10 and up) up
// to the first other character, modulo 2^32 (so "-1" is 0xFFFFFFFF). An
// empty value gives the default; a value without digits gives 0.
UINT ParseProfileInt(const std::string& value, INT defaultValue) {
  const std::string text = std::string(value.c_str()).substr(0, 29);
  if (text.empty()) return static_cast<UINT>(defaultValue);
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t base = 10;
  if (i + 1 < text.size() && text[i] == '0') {
    const char prefix = text[i + 1];
    base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : prefix == 'x' ? 16 : 10;
    if (base != 10) i += 2;
  }
  uint32_t number = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'z' ? c - 'a' + 10
                      : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                             : -1;
    if (digit < 0 || static_cast<uint32_t>(digit) >= base) break;
    number = number * base + static_cast<uint32_t>(digit);
  }
  return negative ? 0u - number : number;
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
  // The default is taken first: callers pass the same buffer as both. Its
  // trailing spaces go, other blanks stay, and so does its first character.
  std::string fallback = defaultValue ? defaultValue : "";
  while (fallback.size() > 1 && fallback.back() == ' ') fallback.pop_back();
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
