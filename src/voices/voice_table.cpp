// The voice table: filled from SAPI's voice token category, listed to the
// host by EnumVoices (in the interface's defaults).
#include <cstring>

#include "engine/sapi_voice_driver.h"
#include "support/holders.h"
#include "support/text.h"
#include "voices/catalogue.h"

namespace vorlix {

namespace {

constexpr DWORD kClassContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;
const vx_wchar kVoicesCategory[] = VX_W("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices");
const vx_wchar kAttributes[] = VX_W("Attributes");
const vx_wchar kName[] = VX_W("Name");

LPCWSTR W(const vx_wchar* text) { return reinterpret_cast<LPCWSTR>(text); }

// Reads the "Name" value under the token's "Attributes" key into `field`.
bool StoreTokenName(ISpObjectToken* token, char (&field)[kTextField]) {
  ComRef<ISpDataKey> attributes;
  if (token->OpenKey(W(kAttributes), attributes.Out()) != S_OK || !attributes) return false;
  TaskText name;
  if (attributes->GetStringValue(W(kName), name.Out()) != S_OK || name.Get() == nullptr) return false;
  StoreSapiText(field, reinterpret_cast<const vx_wchar*>(name.Get()));
  return true;
}

// Reads the description in the display language, or the key's default.
bool StoreDescription(ISpObjectToken* token, char (&field)[kTextField]) {
  vx_wchar valueName[10];
  FormatLanguageId(GetDisplayLanguage(), valueName);
  TaskText description;
  HRESULT read = token->GetStringValue(W(valueName), description.Out());
  if (read == SPERR_NOT_FOUND) read = token->GetStringValue(nullptr, description.Out());
  if (read != S_OK || description.Get() == nullptr) return false;
  StoreSapiText(field, reinterpret_cast<const vx_wchar*>(description.Get()));
  return true;
}

// The rate the voice reports, or 10 when its object cannot be had.
int32_t ReadDefaultSpeed(ISpObjectToken* token) {
  ComRef<ISpVoice> voice;
  if (token->CreateInstance(nullptr, kClassContext, IID_ISpVoice, voice.OutVoid()) != S_OK || !voice) return 10;
  long rate = 0;
  voice->GetRate(&rate);
  return static_cast<int32_t>(rate);
}

}  // namespace

HRESULT CreateCategoryById(LPCWSTR categoryId, BOOL createIfMissing, ISpObjectTokenCategory** category) {
  ComRef<ISpObjectTokenCategory> created;
  HRESULT result = CoCreateInstance(CLSID_SpObjectTokenCategory, nullptr, kClassContext, IID_ISpObjectTokenCategory,
                                    created.OutVoid());
  if (FAILED(result)) return result;
  if (!created) return E_POINTER;
  result = created->SetId(categoryId, createIfMissing);
  if (FAILED(result)) return result;
  *category = created.Detach();
  return result;
}

HRESULT CreateTokenById(LPCWSTR tokenId, BOOL createIfMissing, ISpObjectToken** token) {
  ComRef<ISpObjectToken> created;
  HRESULT result = CoCreateInstance(CLSID_SpObjectToken, nullptr, kClassContext, IID_ISpObjectToken, created.OutVoid());
  if (FAILED(result)) return result;
  if (!created) return E_POINTER;
  result = created->SetId(nullptr, tokenId, createIfMissing);
  if (FAILED(result)) return result;
  *token = created.Detach();
  return result;
}

int32_t SapiVoiceDriver::BuildVoiceTable() { return BuildVoiceTableInto(VoiceTable, VoiceName); }

int32_t SapiVoiceDriver::BuildVoiceTableInto(VoiceEntry (&table)[kVoiceTableRows], char (&voiceName)[kTextField]) {
  ComRef<IEnumSpObjectTokens> tokens;
  {
    ComRef<ISpObjectTokenCategory> category;
    if (FAILED(CreateCategoryById(W(kVoicesCategory), FALSE, category.Out()))) return kStatusNoVoice;
    if (FAILED(category->EnumTokens(nullptr, nullptr, tokens.Out())) || !tokens) return kStatusNoVoice;
  }
  ULONG count = 0;
  if (FAILED(tokens->GetCount(&count)) || count == 0) return kStatusNoVoice;

  // More tokens than rows: the rest are read past and left out, so the
  // default-voice step still runs.
  int row = 0;
  for (;;) {
    ComRef<ISpObjectToken> token;
    if (tokens->Next(1, token.Out(), nullptr) != S_OK || !token) break;
    if (row >= kVoiceTableRows) continue;
    VoiceEntry& entry = table[row];
    if (!StoreDescription(token.Get(), entry.DisplayName)) return kStatusNoVoice;
    if (!StoreTokenName(token.Get(), entry.TokenName)) return kStatusNoVoice;
    entry.DefaultSpeed = ReadDefaultSpeed(token.Get());
    entry.DefaultPitch = 10;
    entry.Present = 1;
    ++row;
  }

  // SAPI's default voice names VoiceName; without one, the first row does.
  ComRef<ISpObjectToken> defaultToken;
  HRESULT last;
  {
    ComRef<ISpObjectTokenCategory> category;
    last = CreateCategoryById(W(kVoicesCategory), TRUE, category.Out());
    if (SUCCEEDED(last)) {
      TaskText defaultId;
      last = category->GetDefaultTokenId(defaultId.Out());
      if (SUCCEEDED(last)) last = CreateTokenById(defaultId.Get(), FALSE, defaultToken.Out());
    }
  }
  if (last != S_OK || !defaultToken) {
    std::memcpy(voiceName, table[0].TokenName, kTextField);
    return kStatusOk;
  }
  if (!StoreTokenName(defaultToken.Get(), voiceName)) return kStatusNoVoice;
  return kStatusOk;
}

}  // namespace vorlix
