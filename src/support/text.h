// Bounded stores into the driver's 128-character text fields and the
// UTF-16 to ANSI conversion at the SAPI boundary.
#pragma once

#include "interface/tts_interface.h"

namespace vorlix {

// Copies at most 127 bytes of an ANSI text into the field, never splitting a
// double-byte character (nor, in code page 65001, a UTF-8 sequence) and
// filling the rest with zeros; the field's last byte is always the terminator.
void StoreBoundedAnsi(char (&field)[kTextField], const char* text);

// Converts the whole zero-terminated UTF-16 text, terminator included, into
// `destination` (`size` bytes). A failed conversion, too small a buffer
// included, leaves an empty, terminated text.
char* WideToAnsi(char* destination, const vx_wchar* source, int size, UINT codePage);

// The bounded store of a SAPI text: to ANSI in a buffer of the size the
// conversion asks for, then at most 127 bytes into the field. Without memory
// for the conversion, or when it fails, the field is left empty.
void StoreSapiText(char (&field)[kTextField], const vx_wchar* text);

}  // namespace vorlix
