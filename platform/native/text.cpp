// Code pages and ANSI text: 1252 and a model of 932 (the double-byte
// structure of the real one, with a mapping of our own), UTF-8 (also as the
// ANSI code page 65001), the
// conversions to and from UTF-16, lstrcmpiA and the run time's _mbs routines.
#include "../sapi_model/text.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "kernel_internal.h"
#include "testctl.h"

namespace vxstandin {
namespace {

std::atomic<unsigned> g_ansiCodePage{1252};

// 0x80-0x9F of code page 1252. The five bytes 1252 leaves undefined stand
// for the C1 controls of the same value, so that every byte round-trips.
const char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Code page 932 model. Double-byte characters: 60 lead bytes (0x81-0x9F,
// 0xE0-0xFC) times 188 trail bytes (0x40-0x7E, 0x80-0xFC), numbered
// lead-major and mapped onto U+4E00 + index (U+4E00-U+6C0F).
constexpr char16_t kDbcsBase = 0x4E00;
constexpr int kTrailCount = 188;
constexpr int kDbcsCount = 60 * kTrailCount;
constexpr char16_t kNoTrail = 0x30FB;  // a lead byte without its trail

bool IsLead932(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
bool IsTrail932(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }
int LeadIndex(unsigned char c) { return c <= 0x9F ? c - 0x81 : c - 0xE0 + 31; }
int TrailIndex(unsigned char c) { return c <= 0x7E ? c - 0x40 : c - 0x80 + 63; }
unsigned char LeadByte(int index) { return static_cast<unsigned char>(index < 31 ? 0x81 + index : 0xE0 + index - 31); }
unsigned char TrailByte(int index) { return static_cast<unsigned char>(index < 63 ? 0x40 + index : 0x80 + index - 63); }

bool IsLeadByte(unsigned char c) { return g_ansiCodePage.load() == 932 && IsLead932(c); }

unsigned Resolve(UINT codePage) { return codePage == CP_ACP ? g_ansiCodePage.load() : codePage; }
bool Supported(unsigned cp) { return cp == 1252 || cp == 932 || cp == CP_UTF8; }

// Decodes one character of `cp` from [p, end); returns the bytes used and
// sets *invalid for input the code page has no character for.
size_t DecodeOne(unsigned cp, const unsigned char* p, const unsigned char* end, char32_t* out, bool* invalid) {
  unsigned char c = *p;
  *invalid = false;
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  if (cp == 1252) {
    *out = c < 0xA0 ? k1252High[c - 0x80] : c;
    return 1;
  }
  if (cp == 932) {
    if (c >= 0xA1 && c <= 0xDF) {
      *out = 0xFF61 + (c - 0xA1);
    } else if (c == 0x80) {
      *out = 0x0080;
    } else if (c == 0xA0) {
      *out = 0xF8F0;
    } else if (c >= 0xFD) {
      *out = 0xF8F1 + (c - 0xFD);
    } else if (p + 1 < end && IsTrail932(p[1])) {
      *out = kDbcsBase + LeadIndex(c) * kTrailCount + TrailIndex(p[1]);
      return 2;
    } else {
      *out = kNoTrail;
      *invalid = true;
    }
    return 1;
  }
  // UTF-8; anything malformed is one U+FFFD per byte.
  size_t extra = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? (c <= 0xEF ? 2 : 0) : c >= 0xC2 ? 1 : 0;
  if (extra == 0 || static_cast<size_t>(end - p) <= extra) {
    *out = 0xFFFD;
    *invalid = true;
    return 1;
  }
  char32_t cp32 = c & (0x3F >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    if ((p[k] & 0xC0) != 0x80) {
      *out = 0xFFFD;
      *invalid = true;
      return 1;
    }
    cp32 = (cp32 << 6) | (p[k] & 0x3F);
  }
  static const char32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
  if (cp32 < kMinimum[extra] || cp32 > 0x10FFFF || (cp32 >= 0xD800 && cp32 < 0xE000)) {
    *out = 0xFFFD;
    *invalid = true;
    return 1;
  }
  *out = cp32;
  return extra + 1;
}

// The bytes of one UTF-16 unit in a single- or double-byte code page, or
// an empty string when it has none.
std::string EncodeUnit(unsigned cp, char16_t u) {
  if (u < 0x80) return std::string(1, static_cast<char>(u));
  if (cp == 1252) {
    if (u >= 0xA0 && u <= 0xFF) return std::string(1, static_cast<char>(u));
    for (int i = 0; i < 32; ++i) {
      if (k1252High[i] == u) return std::string(1, static_cast<char>(0x80 + i));
    }
    return std::string();
  }
  if (u >= 0xFF61 && u <= 0xFF9F) return std::string(1, static_cast<char>(0xA1 + (u - 0xFF61)));
  if (u == 0x0080) return std::string(1, static_cast<char>(0x80));
  if (u == 0xF8F0) return std::string(1, static_cast<char>(0xA0));
  if (u >= 0xF8F1 && u <= 0xF8F3) return std::string(1, static_cast<char>(0xFD + (u - 0xF8F1)));
  if (u >= kDbcsBase && u < kDbcsBase + kDbcsCount) {
    int index = u - kDbcsBase;
    std::string out;
    out += static_cast<char>(LeadByte(index / kTrailCount));
    out += static_cast<char>(TrailByte(index % kTrailCount));
    return out;
  }
  return std::string();
}

// Decodes `length` bytes of `cp` into UTF-16, a character beyond the BMP as a
// surrogate pair; false when some input had no character (it is replaced).
bool DecodeText(unsigned cp, const unsigned char* p, size_t length, std::u16string* out) {
  const unsigned char* end = p + length;
  bool valid = true;
  while (p < end) {
    char32_t c;
    bool invalid;
    p += DecodeOne(cp, p, end, &c, &invalid);
    valid = valid && !invalid;
    if (c >= 0x10000) {
      *out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      *out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      *out += static_cast<char16_t>(c);
    }
  }
  return valid;
}

// Encodes `length` UTF-16 units into `cp`, recording where each character
// ends so that a short buffer gets whole characters only. In UTF-8 a lone
// surrogate becomes U+FFFD; elsewhere an unmappable unit or pair becomes
// `fallback`. True when the fallback was used.
bool EncodeText(unsigned cp, const char16_t* source, size_t length, const std::string& fallback, std::string* out,
                std::vector<size_t>* ends) {
  bool usedFallback = false;
  for (size_t i = 0; i < length; ++i) {
    char16_t u = source[i];
    bool pair = u >= 0xD800 && u < 0xDC00 && i + 1 < length && source[i + 1] >= 0xDC00 && source[i + 1] < 0xE000;
    if (cp == CP_UTF8) {
      char32_t c = u;
      if (pair) {
        c = 0x10000 + ((u - 0xD800) << 10) + (source[++i] - 0xDC00);
      } else if (u >= 0xD800 && u < 0xE000) {
        c = 0xFFFD;
      }
      vxsapi::AppendUtf8(*out, c);
    } else {
      std::string bytes = pair ? std::string() : EncodeUnit(cp, u);
      if (pair) ++i;  // one default character for the pair
      if (bytes.empty()) {
        bytes = fallback;
        usedFallback = true;
      }
      *out += bytes;
    }
    ends->push_back(out->size());
  }
  return usedFallback;
}

// Letter case folded as the user's locale would for lstrcmpiA: ASCII, and
// under 1252 the Latin-1 and the other 1252 capitals too.
char32_t FoldLocale(char32_t c, unsigned cp) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // Code page 65001 reaches every character: the Latin-1 and 1252 capitals
  // below, and the basic Greek and Cyrillic ones.
  if (cp == CP_UTF8 && ((c >= 0x0391 && c <= 0x03A9 && c != 0x03A2) || (c >= 0x0410 && c <= 0x042F))) return c + 32;
  if (cp == CP_UTF8 && c >= 0x0400 && c <= 0x040F) return c + 80;
  if (cp != 1252 && cp != CP_UTF8) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  switch (c) {
    case 0x0160:
      return 0x0161;
    case 0x0152:
      return 0x0153;
    case 0x017D:
      return 0x017E;
    case 0x0178:
      return 0x00FF;
    default:
      return c;
  }
}

// One character of the run time's multibyte view: a byte, or a lead and its
// trail as (lead << 8 | trail). A lead before the terminator ends the text.
// ASCII letters are folded, as in the "C" locale.
unsigned NextUnit(const unsigned char*& p) {
  unsigned c = *p;
  if (c == 0) return 0;
  ++p;
  if (IsLeadByte(static_cast<unsigned char>(c))) {
    if (*p == 0) return 0;
    return (c << 8) | *p++;
  }
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

int Sign(long long d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

int ConversionFault(const char* name) {
  long scripted = 0;
  if (!ShouldFail(name, &scripted)) return 0;
  SetLastError(scripted ? static_cast<DWORD>(scripted) : ERROR_INVALID_PARAMETER);
  return 1;
}

const bool kRegistered = (OnReset([] { g_ansiCodePage = 1252; }), true);

// The run time validates these routines' pointers: a null one goes to the
// invalid-parameter handler, whose default ends the program. A caller that
// hands one over has a defect, whatever a replaced handler would let it
// return.
void RequireText(const void* text, const char* routine) {
  if (text) return;
  std::fprintf(stderr, "stand-in: %s was handed a null pointer (the run time's invalid-parameter handler ends the program)\n",
               routine);
  std::abort();
}

}  // namespace

// The private-profile reader's way with an ANSI text, as Wine's does it: to
// UTF-16 in the ANSI code page, at most `limit` units of that, and back into
// at most `limit` bytes of whole characters. False when not all of it fit.
bool CutToAnsi(const std::string& text, size_t limit, std::string* out) {
  const unsigned cp = g_ansiCodePage.load();
  std::u16string wide;
  DecodeText(cp, reinterpret_cast<const unsigned char*>(text.data()), text.size(), &wide);
  const bool unitsFit = wide.size() <= limit;
  if (!unitsFit) wide.resize(limit);
  std::string all;
  std::vector<size_t> ends;
  EncodeText(cp, wide.data(), wide.size(), "?", &all, &ends);
  size_t fit = 0;
  for (size_t e : ends) {
    if (e > limit) break;
    fit = e;
  }
  out->assign(all, 0, fit);
  return unitsFit && fit == all.size();
}

}  // namespace vxstandin

using vxstandin::Fail;

UINT GetACP(void) {
  vxstandin::ShouldFail("GetACP", nullptr);
  return vxstandin::g_ansiCodePage.load();
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceBytes, LPWSTR dest, int destUnits) {
  if (vxstandin::ConversionFault("MultiByteToWideChar")) return 0;
  unsigned cp = vxstandin::Resolve(codePage);
  if (!vxstandin::Supported(cp) || !source || sourceBytes == 0 || sourceBytes < -1 || destUnits < 0 ||
      (destUnits > 0 && !dest)) {
    return Fail<int>(ERROR_INVALID_PARAMETER, 0);
  }
  // UTF-8 takes no flag but MB_ERR_INVALID_CHARS (MB_PRECOMPOSED included).
  if (cp == CP_UTF8 && (flags & ~MB_ERR_INVALID_CHARS) != 0) return Fail<int>(ERROR_INVALID_FLAGS, 0);
  size_t length = sourceBytes == -1 ? std::strlen(source) + 1 : static_cast<size_t>(sourceBytes);
  std::u16string out;
  if (!vxstandin::DecodeText(cp, reinterpret_cast<const unsigned char*>(source), length, &out) &&
      (flags & MB_ERR_INVALID_CHARS)) {
    return Fail<int>(ERROR_NO_UNICODE_TRANSLATION, 0);
  }
  int needed = static_cast<int>(out.size());
  if (destUnits == 0) return needed;
  // Too small: what fits is written, and the call fails.
  size_t fit = out.size() < static_cast<size_t>(destUnits) ? out.size() : static_cast<size_t>(destUnits);
  std::memcpy(dest, out.data(), fit * sizeof(char16_t));
  if (needed > destUnits) return Fail<int>(ERROR_INSUFFICIENT_BUFFER, 0);
  return needed;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceUnits, LPSTR dest, int destBytes,
                        LPCSTR defaultChar, BOOL* usedDefaultChar) {
  if (vxstandin::ConversionFault("WideCharToMultiByte")) return 0;
  unsigned cp = vxstandin::Resolve(codePage);
  if (!vxstandin::Supported(cp) || !source || sourceUnits == 0 || sourceUnits < -1 || destBytes < 0 ||
      (destBytes > 0 && !dest) || (cp == CP_UTF8 && (defaultChar || usedDefaultChar))) {
    return Fail<int>(ERROR_INVALID_PARAMETER, 0);
  }
  // UTF-8 takes no flag but WC_ERR_INVALID_CHARS.
  if (cp == CP_UTF8 && (flags & ~WC_ERR_INVALID_CHARS) != 0) return Fail<int>(ERROR_INVALID_FLAGS, 0);
  size_t length = static_cast<size_t>(sourceUnits);
  if (sourceUnits == -1) {
    length = 0;
    while (source[length]) ++length;
    ++length;
  }
  std::string fallback = "?";
  if (defaultChar && *defaultChar) fallback.assign(defaultChar, std::strlen(defaultChar) > 1 ? 2 : 1);
  if (usedDefaultChar) *usedDefaultChar = FALSE;
  std::string out;
  std::vector<size_t> ends;
  if (vxstandin::EncodeText(cp, source, length, fallback, &out, &ends) && usedDefaultChar) *usedDefaultChar = TRUE;
  int needed = static_cast<int>(out.size());
  if (destBytes == 0) return needed;
  size_t fit = 0;
  for (size_t e : ends) {
    if (e > static_cast<size_t>(destBytes)) break;
    fit = e;
  }
  std::memcpy(dest, out.data(), fit);
  if (needed > destBytes) return Fail<int>(ERROR_INSUFFICIENT_BUFFER, 0);
  return needed;
}

int lstrcmpiA(LPCSTR first, LPCSTR second) {
  vxstandin::ShouldFail("lstrcmpiA", nullptr);
  if (!first || !second) return first == second ? 0 : first ? 1 : -1;
  unsigned cp = vxstandin::g_ansiCodePage.load();
  const unsigned char* a = reinterpret_cast<const unsigned char*>(first);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(second);
  const unsigned char* aEnd = a + std::strlen(first);
  const unsigned char* bEnd = b + std::strlen(second);
  while (a < aEnd && b < bEnd) {
    char32_t ca, cb;
    bool invalid;
    a += vxstandin::DecodeOne(cp, a, aEnd, &ca, &invalid);
    b += vxstandin::DecodeOne(cp, b, bEnd, &cb, &invalid);
    ca = vxstandin::FoldLocale(ca, cp);
    cb = vxstandin::FoldLocale(cb, cp);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return (a < aEnd) ? 1 : (b < bEnd) ? -1 : 0;
}

unsigned char* _mbsnbcpy(unsigned char* dest, const unsigned char* source, size_t count) {
  vxstandin::ShouldFail("_mbsnbcpy", nullptr);
  if (count == 0) return dest;
  vxstandin::RequireText(dest, "_mbsnbcpy");
  vxstandin::RequireText(source, "_mbsnbcpy");
  unsigned char* d = dest;
  const unsigned char* s = source;
  while (count) {
    --count;
    if (vxstandin::IsLeadByte(*s)) {
      *d++ = *s++;
      if (count == 0) {  // no room for the trail: the lead becomes the end
        d[-1] = 0;
        break;
      }
      --count;
      if ((*d++ = *s++) == 0) {  // lead before the terminator: drop the lead
        d[-2] = 0;
        break;
      }
    } else if ((*d++ = *s++) == 0) {
      break;
    }
  }
  while (count--) *d++ = 0;
  return dest;
}

int _mbsicmp(const unsigned char* first, const unsigned char* second) {
  vxstandin::ShouldFail("_mbsicmp", nullptr);
  vxstandin::RequireText(first, "_mbsicmp");
  vxstandin::RequireText(second, "_mbsicmp");
  for (;;) {
    unsigned a = vxstandin::NextUnit(first);
    unsigned b = vxstandin::NextUnit(second);
    if (a != b) return vxstandin::Sign(static_cast<long long>(a) - b);
    if (a == 0) return 0;
  }
}

int _mbsnbicmp(const unsigned char* first, const unsigned char* second, size_t count) {
  vxstandin::ShouldFail("_mbsnbicmp", nullptr);
  if (count == 0) return 0;
  vxstandin::RequireText(first, "_mbsnbicmp");
  vxstandin::RequireText(second, "_mbsnbicmp");
  const unsigned char* a = first;
  const unsigned char* b = second;
  while (a - first < static_cast<ptrdiff_t>(count)) {
    size_t left = count - static_cast<size_t>(a - first);
    unsigned ca, cb;
    if (left == 1 && vxstandin::IsLeadByte(*a)) {
      // Only the lead of the last character is within the count: it is
      // compared as an end of text, against the other's byte there.
      ca = 0;
      cb = vxstandin::IsLeadByte(*b) ? 0 : vxstandin::NextUnit(b);
    } else if (left == 1 && vxstandin::IsLeadByte(*b)) {
      cb = 0;
      ca = vxstandin::NextUnit(a);
    } else {
      ca = vxstandin::NextUnit(a);
      cb = vxstandin::NextUnit(b);
    }
    if (ca != cb) return vxstandin::Sign(static_cast<long long>(ca) - cb);
    if (ca == 0) return 0;
  }
  return 0;
}

namespace vxtest {

void SetAnsiCodePage(unsigned codePage) {
  if (codePage == 1252 || codePage == 932 || codePage == CP_UTF8) vxstandin::g_ansiCodePage = codePage;
}

}  // namespace vxtest
