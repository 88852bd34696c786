#include "support/text.h"

#include <cstring>

#include "support/holders.h"

namespace vorlix {

void StoreBoundedAnsi(char (&field)[kTextField], const char* text) {
  // _mbsnbcpy pads with zeros and leaves a lead byte that would be the 127th
  // byte out; the 128th byte is the terminator whatever the source.
  _mbsnbcpy(reinterpret_cast<unsigned char*>(field), reinterpret_cast<const unsigned char*>(text), kTextField - 1);
  field[kTextField - 1] = '\0';
}

char* WideToAnsi(char* destination, const vx_wchar* source, int size, UINT codePage) {
  destination[0] = '\0';
  WideCharToMultiByte(codePage, 0, reinterpret_cast<LPCWSTR>(source), -1, destination, size, nullptr, nullptr);
  return destination;
}

void StoreSapiText(char (&field)[kTextField], const vx_wchar* text) {
  size_t units = 0;
  while (text[units]) ++units;
  // Two bytes per UTF-16 unit plus two hold any ANSI form and its terminator.
  const size_t size = units * 2 + 2;
  HeapArray<char> ansi(size);
  if (!ansi) {
    field[0] = '\0';
    return;
  }
  WideToAnsi(ansi.Get(), text, static_cast<int>(size), CP_ACP);
  StoreBoundedAnsi(field, ansi.Get());
}

}  // namespace vorlix
