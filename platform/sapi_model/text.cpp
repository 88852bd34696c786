/*
 * Converts strings between UTF-16 and UTF-8, compares them without regard to case and reads
 * decimal integers from them. ToUtf8 joins surrogate pairs and passes code points to AppendUtf8;
 * FromUtf8 goes the other way. ReadLong and ParseWholeInt share ReadDigits, which scans and
 * clamps, and differ in how they treat text after the number. No state is kept between calls.
 */
#include "text.h"

#include <climits>

namespace vxsapi {

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::u16string FromUtf8(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = c;
    size_t extra = 0;
    if (c >= 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    }
    ++i;
    // Each further byte adds six bits; the bound on i stops a sequence cut off by the end of the
    // text.
    for (size_t k = 0; k < extra && i < text.size(); ++k, ++i) cp = (cp << 6) | (text[i] & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

char16_t FoldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  // 0xD7 is the multiplication sign, not a letter: adding 32 would make it equal to the division
  // sign.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  return c;
}

bool EqualsNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

namespace {

bool IsWhite(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Reads [ws][sign]digits from `pos`; returns the number of digits read.
size_t ReadDigits(const std::u16string& text, size_t* pos, int64_t* value) {
  size_t i = *pos;
  while (i < text.size() && IsWhite(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  size_t digits = 0;
  int64_t v = 0;
  while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
    // Once v passes 2^31 further digits are counted but not added, so v cannot overflow however
    // long the number is, and *pos still ends after it. 99999999999 stops at 9999999999 and is
    // clamped below.
    if (v <= static_cast<int64_t>(INT32_MAX) + 1) v = v * 10 + (text[i] - u'0');
    ++i;
    ++digits;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *value = v;
  *pos = i;
  return digits;
}

}  // namespace

int32_t ReadLong(const std::u16string& text) {
  size_t pos = 0;
  int64_t value = 0;
  // Text after the number is ignored: "12abc" gives 12.
  if (ReadDigits(text, &pos, &value) == 0) return 0;
  return static_cast<int32_t>(value);
}

bool ParseWholeInt(const std::u16string& text, long* value) {
  size_t pos = 0;
  int64_t v = 0;
  if (ReadDigits(text, &pos, &v) == 0) return false;
  while (pos < text.size() && IsWhite(text[pos])) ++pos;
  // "12 " passes, "12abc" fails and leaves *value untouched.
  if (pos != text.size()) return false;
  *value = static_cast<long>(v);
  return true;
}

}  // namespace vxsapi
