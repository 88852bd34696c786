// Text helpers of the SAPI model: UTF-8 <-> UTF-16, case-insensitive
// comparison as the registry and SAPI attribute matching do it, and the
// integer reading that SAPI applies to bookmark marks.
#pragma once

#include <cstdint>
#include <string>

namespace vxsapi {

std::string ToUtf8(const std::u16string& text);
// Appends one code point in UTF-8.
void AppendUtf8(std::string& out, char32_t codePoint);
std::u16string FromUtf8(const std::string& text);

// Simple case folding (ASCII and Latin-1), enough for voice names and
// registry-style identifiers.
char16_t FoldCase(char16_t c);
bool EqualsNoCase(const std::u16string& a, const std::u16string& b);

// Reads a leading decimal integer as wcstol(text, NULL, 10) does, with the
// 32-bit range of the platform's long: white space, a sign, digits; 0 when
// there are none; clamped on overflow.
int32_t ReadLong(const std::u16string& text);

// Like ReadLong but says whether the whole text (after white space) was a
// number; used for tag attributes, where SAPI ignores a non-numeric value.
bool ParseWholeInt(const std::u16string& text, long* value);

}  // namespace vxsapi
