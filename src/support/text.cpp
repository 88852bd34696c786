#include "support/text.h"

#include <cstring>

#include "support/holders.h"

namespace vorlix {

namespace {

// Bytes of the UTF-8 sequence that `lead` starts, or 0 for a byte that
// starts none (a continuation byte or one UTF-8 never uses).
size_t Utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The run time's multibyte routines see no lead bytes in UTF-8 (its
// _ismbblead is always false there), so _mbsnbcpy would cut inside a
// character. Under code page 65001 the cut goes back to the start of the
// last sequence that does not fit whole.
void StoreBoundedUtf8(char (&field)[kTextField], const char* text) {
  size_t n = 0;
  while (n < kTextField - 1 && text[n]) ++n;
  // Back over at most 3 continuation bytes to the byte that starts the last
  // sequence; a sequence longer than what is left of it is left out.
  size_t start = n;
  while (start > 0 && n - start < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start > 0) {
    const size_t lead = start - 1;
    if (Utf8SequenceLength(static_cast<unsigned char>(text[lead])) > n - lead) n = lead;
  }
  std::memcpy(field, text, n);
  std::memset(field + n, 0, kTextField - n);
}

}  // namespace

void StoreBoundedAnsi(char (&field)[kTextField], const char* text) {
  if (GetACP() == CP_UTF8) {
    StoreBoundedUtf8(field, text);
    return;
  }
  // _mbsnbcpy pads with zeros and leaves a lead byte that would be the 127th
  // byte out; the 128th byte is the terminator whatever the source.
  _mbsnbcpy(reinterpret_cast<unsigned char*>(field), reinterpret_cast<const unsigned char*>(text), kTextField - 1);
  field[kTextField - 1] = '\0';
}

char* WideToAnsi(char* destination, const vx_wchar* source, int size, UINT codePage) {
  destination[0] = '\0';
  // Into too small a buffer the conversion writes what fits, returns 0 and
  // leaves no terminator: a failure of any kind must leave an empty text.
  if (WideCharToMultiByte(codePage, 0, reinterpret_cast<LPCWSTR>(source), -1, destination, size, nullptr, nullptr) <=
      0) {
    destination[0] = '\0';
  }
  return destination;
}

void StoreSapiText(char (&field)[kTextField], const vx_wchar* text) {
  // The size comes from the conversion itself: a UTF-16 unit can take up to
  // three bytes in code page 65001, so no fixed ratio holds for every code page.
  const int size = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(text), -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    field[0] = '\0';
    return;
  }
  HeapArray<char> ansi(static_cast<size_t>(size));
  if (!ansi) {
    field[0] = '\0';
    return;
  }
  WideToAnsi(ansi.Get(), text, size, CP_ACP);
  StoreBoundedAnsi(field, ansi.Get());
}

}  // namespace vorlix
