// The SAPI objects of the test server, against the SAPI interfaces as
// mingw-w64 declares them, so that every table slot is where SAPI has it.
// Methods the driver does not use answer E_NOTIMPL.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "machine.h"
#include "sapi_com/stream_output.h"
#include "server.h"
#include "text.h"

extern "C" {
extern const IID IID_ISpVoice;
extern const IID IID_ISpNotifySink;
extern const IID IID_ISpObjectTokenCategory;
extern const IID IID_ISpObjectToken;
extern const IID IID_ISpDataKey;
extern const IID IID_IEnumSpObjectTokens;
extern const IID IID_ISpStreamFormat;
extern const GUID SPDFID_WaveFormatEx;
// Bases of ISpVoice, which the driver does not ask for.
const IID IID_ISpNotifySource = {0x5eff4aef, 0x8487, 0x11d2, {0x96, 0x1c, 0x00, 0xc0, 0x4f, 0x8e, 0xe6, 0x28}};
const IID IID_ISpEventSource = {0xbe7a9cce, 0x5f9e, 0x11d2, {0x96, 0x0f, 0x00, 0xc0, 0x4f, 0x8e, 0xe6, 0x28}};
}

namespace testsapi {
namespace {

const char16_t kVoicesCategory[] = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices";

// Looks a value up by name, without regard to case as the registry does;
// null or "" is the key's default value.
bool FindValue(const std::map<std::u16string, std::u16string>& values, LPCWSTR name, std::u16string* out) {
  std::u16string wanted = Wide(name);
  for (const auto& entry : values) {
    if (vxsapi::EqualsNoCase(entry.first, wanted)) {
      *out = entry.second;
      return true;
    }
  }
  return false;
}

// ---- Data key --------------------------------------------------------------------

// The ISpDataKey methods, over a fixed set of string values.
template <class I>
class DataKeyBase : public ComObject<I> {
 public:
  HRESULT STDMETHODCALLTYPE SetData(LPCWSTR, ULONG, const BYTE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetData(LPCWSTR, ULONG*, BYTE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetStringValue(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStringValue(LPCWSTR name, LPWSTR* value) override {
    Log(std::string(KeyName()) + "::GetStringValue name=" + (name ? Utf8(name) : "(null)"));
    if (!value) return E_POINTER;
    *value = nullptr;
    HRESULT fault = Fault((std::string(KeyName()) + "::GetStringValue").c_str());
    if (FAILED(fault)) return fault;
    std::u16string text;
    if (!FindValue(values_, name, &text)) return kNotFound;
    return TaskCopy(text, value);
  }
  HRESULT STDMETHODCALLTYPE SetDWORD(LPCWSTR, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDWORD(LPCWSTR, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenKey(LPCWSTR name, ISpDataKey** key) override;
  HRESULT STDMETHODCALLTYPE CreateKey(LPCWSTR, ISpDataKey**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteKey(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteValue(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumKeys(ULONG, LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumValues(ULONG, LPWSTR*) override { return E_NOTIMPL; }

 protected:
  virtual const char* KeyName() const = 0;
  // Subkeys by name; a key without them has none.
  virtual bool Subkey(const std::u16string&, std::map<std::u16string, std::u16string>*) const { return false; }
  std::map<std::u16string, std::u16string> values_;
};

class DataKey : public DataKeyBase<ISpDataKey> {
 public:
  explicit DataKey(const std::map<std::u16string, std::u16string>& values) { values_ = values; }

 protected:
  const char* KeyName() const override { return "ISpDataKey"; }
  bool Implements(REFIID iid) const override { return iid == IID_IUnknown || iid == IID_ISpDataKey; }
};

template <class I>
HRESULT STDMETHODCALLTYPE DataKeyBase<I>::OpenKey(LPCWSTR name, ISpDataKey** key) {
  Log(std::string(KeyName()) + "::OpenKey name=" + Utf8(name));
  if (!key) return E_POINTER;
  *key = nullptr;
  HRESULT fault = Fault((std::string(KeyName()) + "::OpenKey").c_str());
  if (FAILED(fault)) return fault;
  std::map<std::u16string, std::u16string> values;
  if (!Subkey(Wide(name), &values)) return kNotFound;
  *key = new DataKey(values);
  return S_OK;
}

// ---- Voice --------------------------------------------------------------------------

void CallSink(void* sink) {
  NoteNotifyThread();
  static_cast<ISpNotifySink*>(sink)->Notify();
}

// ---- Output streams ------------------------------------------------------------

// The default output's stream object; its format as a copy in the server's
// counted task memory.
class DefaultOutputObject : public vxsapicom::DefaultOutputBase<ComObject<ISpStreamFormat>> {
 public:
  explicit DefaultOutputObject(unsigned rate) : DefaultOutputBase(rate, kTaskAllocator) {}

  HRESULT STDMETHODCALLTYPE GetFormat(GUID* id, WAVEFORMATEX** format) override {
    Log("ISpStreamFormat::GetFormat");
    if (!id || !format) return E_POINTER;
    *format = nullptr;
    HRESULT fault = Fault("ISpStreamFormat::GetFormat");
    if (FAILED(fault)) return fault;
    return Format(id, format);
  }

 protected:
  bool Implements(REFIID iid) const override {
    return iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream || iid == IID_ISpStreamFormat;
  }
};

class VoiceObject : public ComObject<ISpVoice> {
 public:
  explicit VoiceObject(const vxsapi::MachineVoice* initial) : voice_(World(), initial, kTaskAllocator) {}
  ~VoiceObject() override {
    // The voice's thread is gone once voice_ is destroyed; give back the sink.
    void* sink = voice_.SetNotify(nullptr, nullptr);
    if (sink) static_cast<ISpNotifySink*>(sink)->Release();
  }

  // ISpNotifySource
  HRESULT STDMETHODCALLTYPE SetNotifySink(ISpNotifySink* sink) override {
    Log(std::string("ISpVoice::SetNotifySink sink=") + (sink ? "set" : "null"));
    HRESULT fault = Fault("ISpVoice::SetNotifySink");
    if (FAILED(fault)) return fault;
    if (sink) sink->AddRef();
    void* previous = voice_.SetNotify(sink ? CallSink : nullptr, sink);
    if (previous) static_cast<ISpNotifySink*>(previous)->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetNotifyWindowMessage(HWND, UINT, WPARAM, LPARAM) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetNotifyCallbackFunction(SPNOTIFYCALLBACK*, WPARAM, LPARAM) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetNotifyCallbackInterface(ISpNotifyCallback*, WPARAM, LPARAM) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetNotifyWin32Event() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE WaitForNotifyEvent(DWORD) override { return E_NOTIMPL; }
  HANDLE STDMETHODCALLTYPE GetNotifyEventHandle() override { return nullptr; }

  // ISpEventSource
  HRESULT STDMETHODCALLTYPE SetInterest(ULONGLONG eventInterest, ULONGLONG queuedInterest) override {
    char line[96];
    std::snprintf(line, sizeof line, "ISpVoice::SetInterest event=0x%" PRIX64 " queued=0x%" PRIX64,
                  static_cast<uint64_t>(eventInterest), static_cast<uint64_t>(queuedInterest));
    Log(line);
    HRESULT fault = Fault("ISpVoice::SetInterest");
    if (FAILED(fault)) return fault;
    return voice_.SetInterest(eventInterest, queuedInterest);
  }
  HRESULT STDMETHODCALLTYPE GetEvents(ULONG count, SPEVENT* events, ULONG* fetched) override {
    HRESULT fault = Fault("ISpVoice::GetEvents");
    if (fetched) *fetched = 0;
    if (FAILED(fault)) return fault;
    if (!events || (count != 1 && !fetched)) return E_INVALIDARG;
    ULONG got = 0;
    vxsapi::Event e;
    while (got < count && voice_.TakeEvent(&e)) {
      SPEVENT& out = events[got++];
      out.eEventId = static_cast<SPEVENTENUM>(e.id);
      out.elParamType = static_cast<SPEVENTLPARAMTYPE>(e.lParamType);
      out.ulStreamNum = e.streamNumber;
      out.ullAudioStreamOffset = e.audioOffset;
      out.wParam = static_cast<WPARAM>(e.wParam);
      out.lParam = static_cast<LPARAM>(e.lParam);
    }
    if (fetched) *fetched = got;
    return got == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE GetInfo(SPEVENTSOURCEINFO*) override { return E_NOTIMPL; }

  // ISpVoice
  // What the output may be: vxsapicom::VoiceOutput::Set, as in the stand-in.
  HRESULT STDMETHODCALLTYPE SetOutput(IUnknown* output, WINBOOL allowFormatChanges) override {
    Log(std::string("ISpVoice::SetOutput output=") + (output ? "set" : "null") +
        " allow=" + std::to_string(allowFormatChanges));
    HRESULT fault = Fault("ISpVoice::SetOutput");
    if (FAILED(fault)) return fault;
    return output_.Set(voice_, output);
  }
  HRESULT STDMETHODCALLTYPE GetOutputObjectToken(ISpObjectToken**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStream(ISpStreamFormat** stream) override {
    Log("ISpVoice::GetOutputStream");
    if (!stream) return E_POINTER;
    *stream = nullptr;
    HRESULT fault = Fault("ISpVoice::GetOutputStream");
    if (FAILED(fault)) return fault;
    ISpStreamFormat* given = output_.Stream();
    *stream = given ? given : new DefaultOutputObject(voice_.SampleRate());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Pause() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Resume() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetVoice(ISpObjectToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetVoice(ISpObjectToken**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Speak(LPCWSTR text, DWORD flags, ULONG* stream) override {
    Log("ISpVoice::Speak flags=" + std::to_string(flags) + " text=" + Utf8(text));
    HRESULT fault = Fault("ISpVoice::Speak");
    if (FAILED(fault)) return fault;
    uint32_t number = 0;
    std::u16string copy = Wide(text);
    int32_t result = voice_.Speak(text ? &copy : nullptr, flags, &number);
    if (stream) *stream = number;
    return result;
  }
  HRESULT STDMETHODCALLTYPE SpeakStream(IStream*, DWORD, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStatus(SPVOICESTATUS*, LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Skip(LPCWSTR, LONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPriority(SPVPRIORITY) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPriority(SPVPRIORITY*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetAlertBoundary(SPEVENTENUM) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAlertBoundary(SPEVENTENUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetRate(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRate(LONG* rate) override {
    Log("ISpVoice::GetRate");
    HRESULT fault = Fault("ISpVoice::GetRate");
    if (FAILED(fault)) return fault;
    if (!rate) return E_POINTER;
    *rate = voice_.Rate();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetVolume(USHORT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetVolume(USHORT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE WaitUntilDone(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetSyncSpeakTimeout(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSyncSpeakTimeout(ULONG*) override { return E_NOTIMPL; }
  HANDLE STDMETHODCALLTYPE SpeakCompleteEvent() override { return nullptr; }
  HRESULT STDMETHODCALLTYPE IsUISupported(LPCWSTR, void*, ULONG, WINBOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DisplayUI(HWND, LPCWSTR, LPCWSTR, void*, ULONG) override { return E_NOTIMPL; }

 protected:
  bool Implements(REFIID iid) const override {
    return iid == IID_IUnknown || iid == IID_ISpNotifySource || iid == IID_ISpEventSource || iid == IID_ISpVoice;
  }

 private:
  vxsapi::Voice voice_;
  vxsapicom::VoiceOutput output_;  // given up before voice_, which may still hold its stream
};

// ---- Token -------------------------------------------------------------------------

class TokenObject : public DataKeyBase<ISpObjectToken> {
 public:
  TokenObject() = default;
  explicit TokenObject(const vxsapi::MachineVoice& voice) { Assign(voice); }

  HRESULT STDMETHODCALLTYPE SetId(LPCWSTR category, LPCWSTR id, WINBOOL create) override {
    Log("ISpObjectToken::SetId category=" + (category ? Utf8(category) : std::string("(null)")) + " id=" + Utf8(id) +
        " create=" + std::to_string(create));
    HRESULT fault = Fault("ISpObjectToken::SetId");
    if (FAILED(fault)) return fault;
    if (assigned_) return kAlreadyInitialized;
    if (!id) return E_INVALIDARG;
    vxsapi::Machine machine = World().GetMachine();
    const vxsapi::MachineVoice* voice = vxsapi::FindVoiceById(machine, Wide(id));
    if (!voice) return kNotFound;
    Assign(*voice);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    if (!assigned_) return kUninitialized;
    return TaskCopy(voice_.id, id);
  }
  HRESULT STDMETHODCALLTYPE GetCategory(ISpObjectTokenCategory**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, DWORD context, REFIID iid, void** out) override {
    Log("ISpObjectToken::CreateInstance context=" + std::to_string(context) +
        (iid == IID_ISpVoice ? " ISpVoice" : " other"));
    if (!out) return E_POINTER;
    *out = nullptr;
    HRESULT fault = Fault("ISpObjectToken::CreateInstance");
    if (FAILED(fault)) return fault;
    if (!assigned_) return kUninitialized;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!voice_.creatable) return REGDB_E_CLASSNOTREG;
    VoiceObject* voice = new VoiceObject(&voice_);
    HRESULT hr = voice->QueryInterface(iid, out);
    voice->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetStorageFileName(REFCLSID, LPCWSTR, LPCWSTR, ULONG, LPWSTR*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveStorageFileName(REFCLSID, LPCWSTR, WINBOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Remove(const CLSID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsUISupported(LPCWSTR, void*, ULONG, IUnknown*, WINBOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DisplayUI(HWND, LPCWSTR, LPCWSTR, void*, ULONG, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MatchesAttributes(LPCWSTR, WINBOOL*) override { return E_NOTIMPL; }

 protected:
  const char* KeyName() const override { return "ISpObjectToken"; }
  bool Implements(REFIID iid) const override {
    return iid == IID_IUnknown || iid == IID_ISpDataKey || iid == IID_ISpObjectToken;
  }
  bool Subkey(const std::u16string& name, std::map<std::u16string, std::u16string>* values) const override {
    if (!assigned_ || !voice_.hasAttributes || !vxsapi::EqualsNoCase(name, u"Attributes")) return false;
    values->clear();
    if (voice_.hasName) (*values)[u"Name"] = voice_.name;
    return true;
  }

 private:
  void Assign(const vxsapi::MachineVoice& voice) {
    voice_ = voice;
    values_ = voice.values;
    assigned_ = true;
  }
  bool assigned_ = false;
  vxsapi::MachineVoice voice_;
};

// ---- Token enumerator -------------------------------------------------------------------

class TokenEnum : public ComObject<IEnumSpObjectTokens> {
 public:
  explicit TokenEnum(const std::vector<vxsapi::MachineVoice>& voices) : voices_(voices) {}

  HRESULT STDMETHODCALLTYPE Next(ULONG count, ISpObjectToken** tokens, ULONG* fetched) override {
    Log("IEnumSpObjectTokens::Next count=" + std::to_string(count));
    if (fetched) *fetched = 0;
    HRESULT fault = Fault("IEnumSpObjectTokens::Next");
    if (FAILED(fault)) return fault;
    if (!tokens || (count != 1 && !fetched)) return E_INVALIDARG;
    ULONG got = 0;
    while (got < count && next_ < voices_.size()) tokens[got++] = new TokenObject(voices_[next_++]);
    if (fetched) *fetched = got;
    return got == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    next_ = std::min(voices_.size(), next_ + static_cast<size_t>(count));
    return next_ < voices_.size() ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumSpObjectTokens**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Item(ULONG index, ISpObjectToken** token) override {
    if (!token) return E_POINTER;
    *token = nullptr;
    if (index >= voices_.size()) return kNotFound;
    *token = new TokenObject(voices_[index]);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCount(ULONG* count) override {
    Log("IEnumSpObjectTokens::GetCount");
    HRESULT fault = Fault("IEnumSpObjectTokens::GetCount");
    if (FAILED(fault)) return fault;
    if (!count) return E_POINTER;
    *count = static_cast<ULONG>(voices_.size());
    return S_OK;
  }

 protected:
  bool Implements(REFIID iid) const override { return iid == IID_IUnknown || iid == IID_IEnumSpObjectTokens; }

 private:
  std::vector<vxsapi::MachineVoice> voices_;
  size_t next_ = 0;
};

// ---- Token category -------------------------------------------------------------------

class CategoryObject : public DataKeyBase<ISpObjectTokenCategory> {
 public:
  HRESULT STDMETHODCALLTYPE SetId(LPCWSTR id, WINBOOL create) override {
    Log("ISpObjectTokenCategory::SetId id=" + Utf8(id) + " create=" + std::to_string(create));
    HRESULT fault = Fault("ISpObjectTokenCategory::SetId");
    if (FAILED(fault)) return fault;
    if (!id_.empty()) return kAlreadyInitialized;
    if (!id) return E_INVALIDARG;
    // Only the voices exist here; another category exists once created.
    if (!vxsapi::EqualsNoCase(Wide(id), kVoicesCategory) && !create) return kNotFound;
    id_ = Wide(id);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    if (id_.empty()) return kUninitialized;
    return TaskCopy(id_, id);
  }
  HRESULT STDMETHODCALLTYPE GetDataKey(SPDATAKEYLOCATION, ISpDataKey**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumTokens(LPCWSTR required, LPCWSTR optional, IEnumSpObjectTokens** out) override {
    Log("ISpObjectTokenCategory::EnumTokens required=" + (required ? Utf8(required) : std::string("(null)")) +
        " optional=" + (optional ? Utf8(optional) : std::string("(null)")));
    if (!out) return E_POINTER;
    *out = nullptr;
    HRESULT fault = Fault("ISpObjectTokenCategory::EnumTokens");
    if (FAILED(fault)) return fault;
    if (id_.empty()) return kUninitialized;
    std::vector<vxsapi::MachineVoice> voices;
    if (vxsapi::EqualsNoCase(id_, kVoicesCategory)) voices = World().GetMachine().voices;
    *out = new TokenEnum(voices);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetDefaultTokenId(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDefaultTokenId(LPWSTR* id) override {
    Log("ISpObjectTokenCategory::GetDefaultTokenId");
    if (!id) return E_POINTER;
    *id = nullptr;
    HRESULT fault = Fault("ISpObjectTokenCategory::GetDefaultTokenId");
    if (FAILED(fault)) return fault;
    if (id_.empty()) return kUninitialized;
    vxsapi::Machine machine = World().GetMachine();
    if (!vxsapi::EqualsNoCase(id_, kVoicesCategory) || machine.defaultVoice.empty()) return kNotFound;
    return TaskCopy(machine.defaultVoice, id);
  }

 protected:
  const char* KeyName() const override { return "ISpObjectTokenCategory"; }
  bool Implements(REFIID iid) const override {
    return iid == IID_IUnknown || iid == IID_ISpDataKey || iid == IID_ISpObjectTokenCategory;
  }

 private:
  std::u16string id_;
};

template <class T>
HRESULT Deliver(T* object, REFIID iid, void** out) {
  HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

}  // namespace

HRESULT CreateVoice(REFIID iid, void** out) {
  NoteCreateThread();
  vxsapi::MachineVoice initial;
  bool has = World().InitialVoice(&initial);
  return Deliver(new VoiceObject(has ? &initial : nullptr), iid, out);
}

HRESULT CreateCategory(REFIID iid, void** out) { return Deliver(new CategoryObject, iid, out); }
HRESULT CreateToken(REFIID iid, void** out) { return Deliver(new TokenObject, iid, out); }

}  // namespace testsapi
