// Voice catalogue helpers: SAPI object creation by id, and the display
// language in which voice descriptions are read.
#pragma once

#include <cstdint>

#include "platform.h"

namespace vorlix {

// Creates a token category and sets its id; on success the reference goes to
// `category`, otherwise nothing is written and the failing result returned.
HRESULT CreateCategoryById(LPCWSTR categoryId, BOOL createIfMissing, ISpObjectTokenCategory** category);
// The same for a token.
HRESULT CreateTokenById(LPCWSTR tokenId, BOOL createIfMissing, ISpObjectToken** token);

// The language the user sees the system in, by the method that fits the
// running system; the user's default language when that method gives none.
LANGID GetDisplayLanguage();
// The value name of a language: upper-case hexadecimal, no leading zeros
// ("409" for 0x0409, "0" for 0). `text` has room for 10 units.
void FormatLanguageId(uint32_t value, vx_wchar* text);

}  // namespace vorlix
