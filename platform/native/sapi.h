// SAPI 5 subset for the native build: the objects, interfaces, events and
// flags the driver uses. Interfaces list only the operations the driver calls;
// the stand-in implements them behind these declarations.
#pragma once

#include "com.h"

#define SPERR_NOT_FOUND ((HRESULT)0x8004503A)

enum SPEVENTENUM {
  SPEI_UNDEFINED = 0,
  SPEI_START_INPUT_STREAM = 1,
  SPEI_END_INPUT_STREAM = 2,
  SPEI_VOICE_CHANGE = 3,
  SPEI_TTS_BOOKMARK = 4,
  SPEI_WORD_BOUNDARY = 5,
  SPEI_RESERVED1 = 30,
  SPEI_RESERVED2 = 33,
};

enum SPEVENTLPARAMTYPE {
  SPET_LPARAM_IS_UNDEFINED = 0,
  SPET_LPARAM_IS_TOKEN = 1,
  SPET_LPARAM_IS_OBJECT = 2,
  SPET_LPARAM_IS_POINTER = 3,
  SPET_LPARAM_IS_STRING = 4,
};

#define SPFEI_FLAGCHECK ((1ull << SPEI_RESERVED1) | (1ull << SPEI_RESERVED2))
#define SPFEI(SPEI_ord) ((1ull << (SPEI_ord)) | SPFEI_FLAGCHECK)

enum SPEAKFLAGS {
  SPF_DEFAULT = 0,
  SPF_ASYNC = 1,
  SPF_PURGEBEFORESPEAK = 2,
  SPF_IS_FILENAME = 4,
  SPF_IS_XML = 8,
  SPF_IS_NOT_XML = 16,
  SPF_PERSIST_XML = 32,
};

struct SPEVENT {
  WORD eEventId;
  WORD elParamType;
  ULONG ulStreamNum;
  ULONGLONG ullAudioStreamOffset;
  WPARAM wParam;
  LPARAM lParam;
};

struct ISpNotifySink : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Notify() = 0;

 protected:
  ~ISpNotifySink() = default;
};

struct ISpDataKey : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetStringValue(LPCWSTR valueName, LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenKey(LPCWSTR subKeyName, ISpDataKey** subKey) = 0;

 protected:
  ~ISpDataKey() = default;
};

struct ISpObjectToken : ISpDataKey {
  virtual HRESULT STDMETHODCALLTYPE SetId(LPCWSTR categoryId, LPCWSTR tokenId, BOOL createIfNotExist) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, DWORD context, REFIID iid, void** object) = 0;

 protected:
  ~ISpObjectToken() = default;
};

struct IEnumSpObjectTokens : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, ISpObjectToken** tokens, ULONG* fetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCount(ULONG* count) = 0;

 protected:
  ~IEnumSpObjectTokens() = default;
};

struct ISpObjectTokenCategory : ISpDataKey {
  virtual HRESULT STDMETHODCALLTYPE SetId(LPCWSTR categoryId, BOOL createIfNotExist) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumTokens(LPCWSTR requiredAttributes, LPCWSTR optionalAttributes,
                                               IEnumSpObjectTokens** enumerator) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDefaultTokenId(LPWSTR* tokenId) = 0;

 protected:
  ~ISpObjectTokenCategory() = default;
};

struct WAVEFORMATEX;

// An audio stream with its format: what SAPI renders into when a voice's
// output is set to it. GetFormat gives SPDFID_WaveFormatEx and a
// WAVEFORMATEX that the caller frees with CoTaskMemFree.
struct ISpStreamFormat : IStream {
  virtual HRESULT STDMETHODCALLTYPE GetFormat(GUID* formatId, WAVEFORMATEX** format) = 0;

 protected:
  ~ISpStreamFormat() = default;
};

struct ISpVoice : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetNotifySink(ISpNotifySink* sink) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetInterest(ULONGLONG eventInterest, ULONGLONG queuedInterest) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetEvents(ULONG count, SPEVENT* events, ULONG* fetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetOutput(IUnknown* output, BOOL allowFormatChanges) = 0;
  // The object the voice writes into: SAPI's default audio output (its
  // format the voice's own when format changes are allowed) or the one
  // given to SetOutput. One reference for the caller.
  virtual HRESULT STDMETHODCALLTYPE GetOutputStream(ISpStreamFormat** stream) = 0;
  virtual HRESULT STDMETHODCALLTYPE Speak(LPCWSTR text, DWORD flags, ULONG* streamNumber) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRate(long* rate) = 0;

 protected:
  ~ISpVoice() = default;
};

// Class and interface identifiers; defined once in platform/sapi_ids.cpp.
extern "C" const CLSID CLSID_SpVoice;
extern "C" const IID IID_ISpVoice;
extern "C" const IID IID_ISpNotifySink;
extern "C" const CLSID CLSID_SpObjectTokenCategory;
extern "C" const IID IID_ISpObjectTokenCategory;
extern "C" const CLSID CLSID_SpObjectToken;
extern "C" const IID IID_ISpObjectToken;
extern "C" const IID IID_ISpDataKey;
extern "C" const IID IID_IEnumSpObjectTokens;
extern "C" const IID IID_ISpStreamFormat;
extern "C" const GUID SPDFID_WaveFormatEx;
