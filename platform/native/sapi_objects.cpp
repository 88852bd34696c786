// The SAPI objects of the stand-in: voice, token category, tokens, their
// enumerator and data keys, as COM objects over the shared speech model.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "../sapi_com/stream_output.h"
#include "../sapi_model/text.h"
#include "../sapi_model/voice.h"
#include "com_object.h"
#include "internal.h"
#include "sapi_world.h"
#include "testctl.h"

namespace vxstandin {
namespace {

// SAPI's results for objects used before, or set up twice with, SetId.
const HRESULT kSperrUninitialized = static_cast<HRESULT>(0x80045001u);
const HRESULT kSperrAlreadyInitialized = static_cast<HRESULT>(0x80045002u);

const char16_t kVoicesCategory[] = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices";

std::string Text(const vx_wchar* text) { return text ? Utf8(text) : "(null)"; }

HRESULT CopyToTaskMem(const std::u16string& text, LPWSTR* out) {
  size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(copy, text.c_str(), bytes);
  *out = copy;
  return S_OK;
}

bool Is(REFIID iid, std::initializer_list<const IID*> ids) {
  for (const IID* id : ids) {
    if (iid == *id) return true;
  }
  return false;
}

// Hands out `object` as `iid` and drops the creator's reference.
template <class T>
HRESULT Deliver(T* object, REFIID iid, void** out) {
  HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

// ---- Voice -----------------------------------------------------------------

void NotifySink(void* sink) { static_cast<ISpNotifySink*>(sink)->Notify(); }

// The test's hook on GetEvents, copied out under its lock and run outside it.
struct GetEventsHook {
  std::mutex lock;
  std::function<void()> hook;
};

GetEventsHook& EventsHook() {
  static GetEventsHook* hook = new GetEventsHook;  // voices may outlive static destruction
  return *hook;
}

void RunGetEventsHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(EventsHook().lock);
    hook = EventsHook().hook;
  }
  if (hook) hook();
}

const bool kResetRegistered = (OnReset([] {
                                 vxsapi::Voice::SetNotifyWaits(true);
                                 std::lock_guard<std::mutex> guard(EventsHook().lock);
                                 EventsHook().hook = nullptr;
                               }),
                               true);

const vxsapi::Allocator kTaskAllocator = {CoTaskMemAlloc, CoTaskMemFree};

// ---- Output streams ----------------------------------------------------------

// The default output's stream object; its format as a copy in task memory.
class DefaultOutputObject : public vxsapicom::DefaultOutputBase<ComObject<ISpStreamFormat>> {
 public:
  explicit DefaultOutputObject(unsigned rate) : DefaultOutputBase(rate, kTaskAllocator) {}

  HRESULT STDMETHODCALLTYPE GetFormat(GUID* formatId, WAVEFORMATEX** format) override {
    if (!formatId || !format) return E_POINTER;
    *format = nullptr;
    LogSapi("ISpStreamFormat::GetFormat");
    HRESULT fault = ComFault("ISpStreamFormat::GetFormat");
    if (FAILED(fault)) return fault;
    return Format(formatId, format);
  }

 protected:
  bool Provides(REFIID iid) const override {
    return Is(iid, {&IID_IUnknown, &IID_ISequentialStream, &IID_IStream, &IID_ISpStreamFormat});
  }
};

class VoiceObject : public ComObject<ISpVoice> {
 public:
  explicit VoiceObject(const vxsapi::MachineVoice* initial) : voice_(SapiWorld(), initial, kTaskAllocator) {}

  HRESULT STDMETHODCALLTYPE SetNotifySink(ISpNotifySink* sink) override {
    LogSapi(std::string("ISpVoice::SetNotifySink sink=") + (sink ? "set" : "null"));
    HRESULT fault = ComFault("ISpVoice::SetNotifySink");
    if (FAILED(fault)) return fault;
    if (sink) sink->AddRef();
    void* previous = voice_.SetNotify(sink ? NotifySink : nullptr, sink);
    if (previous) static_cast<ISpNotifySink*>(previous)->Release();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetInterest(ULONGLONG eventInterest, ULONGLONG queuedInterest) override {
    char line[96];
    std::snprintf(line, sizeof line, "ISpVoice::SetInterest event=0x%" PRIX64 " queued=0x%" PRIX64,
                  static_cast<uint64_t>(eventInterest), static_cast<uint64_t>(queuedInterest));
    LogSapi(line);
    HRESULT fault = ComFault("ISpVoice::SetInterest");
    if (FAILED(fault)) return fault;
    return voice_.SetInterest(eventInterest, queuedInterest);
  }

  HRESULT STDMETHODCALLTYPE GetEvents(ULONG count, SPEVENT* events, ULONG* fetched) override {
    if (!events || (count > 1 && !fetched)) return E_POINTER;
    if (fetched) *fetched = 0;
    LogSapi("ISpVoice::GetEvents count=" + std::to_string(count));
    RunGetEventsHook();
    HRESULT fault = ComFault("ISpVoice::GetEvents");
    if (FAILED(fault)) return fault;
    ULONG taken = 0;
    vxsapi::Event e;
    while (taken < count && voice_.TakeEvent(&e)) {
      SPEVENT& out = events[taken++];
      out.eEventId = e.id;
      out.elParamType = e.lParamType;
      out.ulStreamNum = e.streamNumber;
      out.ullAudioStreamOffset = e.audioOffset;
      out.wParam = e.wParam;
      out.lParam = e.lParam;
    }
    if (fetched) *fetched = taken;
    return taken == count ? S_OK : S_FALSE;
  }

  // What the output may be: vxsapicom::VoiceOutput::Set.
  HRESULT STDMETHODCALLTYPE SetOutput(IUnknown* output, BOOL allowFormatChanges) override {
    LogSapi(std::string("ISpVoice::SetOutput output=") + (output ? "set" : "null") +
            " allowFormatChanges=" + std::to_string(allowFormatChanges));
    HRESULT fault = ComFault("ISpVoice::SetOutput");
    if (FAILED(fault)) return fault;
    return output_.Set(voice_, output);
  }

  HRESULT STDMETHODCALLTYPE GetOutputStream(ISpStreamFormat** stream) override {
    if (!stream) return E_POINTER;
    *stream = nullptr;
    LogSapi("ISpVoice::GetOutputStream");
    HRESULT fault = ComFault("ISpVoice::GetOutputStream");
    if (FAILED(fault)) return fault;
    if (fault == kSucceedEmpty) return S_OK;
    ISpStreamFormat* given = output_.Stream();
    *stream = given ? given : new DefaultOutputObject(voice_.SampleRate());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Speak(LPCWSTR text, DWORD flags, ULONG* streamNumber) override {
    LogSapi("ISpVoice::Speak flags=" + std::to_string(flags) + " text=" + Text(text));
    HRESULT fault = ComFault("ISpVoice::Speak");
    if (FAILED(fault)) return fault;
    std::u16string copy = text ? std::u16string(text) : std::u16string();
    uint32_t stream = 0;
    HRESULT hr = voice_.Speak(text ? &copy : nullptr, flags, &stream);
    if (SUCCEEDED(hr) && streamNumber) *streamNumber = stream;
    return hr;
  }

  HRESULT STDMETHODCALLTYPE GetRate(long* rate) override {
    if (!rate) return E_POINTER;
    LogSapi("ISpVoice::GetRate");
    HRESULT fault = ComFault("ISpVoice::GetRate");
    if (FAILED(fault)) return fault;
    *rate = voice_.Rate();
    return S_OK;
  }

 protected:
  ~VoiceObject() override {
    void* sink = voice_.SetNotify(nullptr, nullptr);
    if (sink) static_cast<ISpNotifySink*>(sink)->Release();
  }
  bool Provides(REFIID iid) const override { return Is(iid, {&IID_IUnknown, &IID_ISpVoice}); }

 private:
  vxsapi::Voice voice_;
  vxsapicom::VoiceOutput output_;  // given up before voice_, which may still hold its stream
};

// ---- Data keys ---------------------------------------------------------------

// A token's "Attributes" key.
class AttributesKey : public ComObject<ISpDataKey> {
 public:
  AttributesKey(bool hasName, const std::u16string& name) : hasName_(hasName), name_(name) {}

  HRESULT STDMETHODCALLTYPE GetStringValue(LPCWSTR valueName, LPWSTR* value) override {
    if (!value) return E_POINTER;
    *value = nullptr;
    LogSapi("ISpDataKey::GetStringValue name=" + Text(valueName));
    HRESULT fault = ComFault("ISpDataKey::GetStringValue");
    if (FAILED(fault)) return fault;
    if (fault == kSucceedEmpty) return S_OK;
    if (!hasName_ || !valueName || !vxsapi::EqualsNoCase(valueName, u"Name")) return SPERR_NOT_FOUND;
    return CopyToTaskMem(name_, value);
  }

  HRESULT STDMETHODCALLTYPE OpenKey(LPCWSTR subKeyName, ISpDataKey** subKey) override {
    if (!subKey) return E_POINTER;
    *subKey = nullptr;
    LogSapi("ISpDataKey::OpenKey name=" + Text(subKeyName));
    HRESULT fault = ComFault("ISpDataKey::OpenKey");
    if (FAILED(fault)) return fault;
    return SPERR_NOT_FOUND;
  }

 protected:
  bool Provides(REFIID iid) const override { return Is(iid, {&IID_IUnknown, &IID_ISpDataKey}); }

 private:
  const bool hasName_;
  const std::u16string name_;
};

// ---- Token -------------------------------------------------------------------

class TokenObject : public ComObject<ISpObjectToken> {
 public:
  TokenObject() = default;
  explicit TokenObject(const vxsapi::MachineVoice& voice) : initialized_(true), voice_(voice) {}

  HRESULT STDMETHODCALLTYPE SetId(LPCWSTR categoryId, LPCWSTR tokenId, BOOL createIfNotExist) override {
    LogSapi("ISpObjectToken::SetId category=" + Text(categoryId) + " id=" + Text(tokenId) +
            " create=" + std::to_string(createIfNotExist));
    HRESULT fault = ComFault("ISpObjectToken::SetId");
    if (FAILED(fault)) return fault;
    if (!tokenId) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    if (initialized_) return kSperrAlreadyInitialized;
    vxsapi::Machine machine = SapiWorld().GetMachine();
    const vxsapi::MachineVoice* voice = vxsapi::FindVoiceById(machine, tokenId);
    if (voice) {
      voice_ = *voice;
    } else if (createIfNotExist) {
      voice_ = vxsapi::MachineVoice();  // a new, empty token: no values, no attributes, no engine
      voice_.id = tokenId;
      voice_.hasAttributes = false;
      voice_.hasName = false;
      voice_.creatable = false;
    } else {
      return SPERR_NOT_FOUND;
    }
    initialized_ = true;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetStringValue(LPCWSTR valueName, LPWSTR* value) override {
    if (!value) return E_POINTER;
    *value = nullptr;
    LogSapi("ISpObjectToken::GetStringValue name=" + Text(valueName));
    HRESULT fault = ComFault("ISpObjectToken::GetStringValue");
    if (FAILED(fault)) return fault;
    if (fault == kSucceedEmpty) return S_OK;
    std::lock_guard<std::mutex> guard(lock_);
    if (!initialized_) return kSperrUninitialized;
    std::u16string name = valueName ? valueName : u"";
    for (const auto& v : voice_.values) {
      if (vxsapi::EqualsNoCase(v.first, name)) return CopyToTaskMem(v.second, value);
    }
    return SPERR_NOT_FOUND;
  }

  HRESULT STDMETHODCALLTYPE OpenKey(LPCWSTR subKeyName, ISpDataKey** subKey) override {
    if (!subKey) return E_POINTER;
    *subKey = nullptr;
    LogSapi("ISpObjectToken::OpenKey name=" + Text(subKeyName));
    HRESULT fault = ComFault("ISpObjectToken::OpenKey");
    if (FAILED(fault)) return fault;
    if (fault == kSucceedEmpty) return S_OK;
    std::lock_guard<std::mutex> guard(lock_);
    if (!initialized_) return kSperrUninitialized;
    if (!subKeyName || !vxsapi::EqualsNoCase(subKeyName, u"Attributes") || !voice_.hasAttributes) {
      return SPERR_NOT_FOUND;
    }
    *subKey = new AttributesKey(voice_.hasName, voice_.name);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, DWORD context, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    LogSapi("ISpObjectToken::CreateInstance interface=" + GuidName(iid));
    HRESULT fault = ComFault("ISpObjectToken::CreateInstance");
    if (FAILED(fault)) return fault;
    if (fault == kSucceedEmpty) return S_OK;
    if (outer) return CLASS_E_NOAGGREGATION;
    vxsapi::MachineVoice voice;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!initialized_) return kSperrUninitialized;
      voice = voice_;
    }
    // The voice's class runs only as the kinds of server it is registered as.
    if ((context & voice.servers) == 0) return REGDB_E_CLASSNOTREG;
    if (!voice.creatable) return E_FAIL;
    return Deliver(new VoiceObject(&voice), iid, object);
  }

 protected:
  bool Provides(REFIID iid) const override { return Is(iid, {&IID_IUnknown, &IID_ISpDataKey, &IID_ISpObjectToken}); }

 private:
  std::mutex lock_;
  bool initialized_ = false;
  vxsapi::MachineVoice voice_;
};

// ---- Enumerator ----------------------------------------------------------------

class TokenEnumerator : public ComObject<IEnumSpObjectTokens> {
 public:
  explicit TokenEnumerator(std::vector<vxsapi::MachineVoice> voices) : voices_(std::move(voices)) {}

  HRESULT STDMETHODCALLTYPE Next(ULONG count, ISpObjectToken** tokens, ULONG* fetched) override {
    if (!tokens || (count > 1 && !fetched)) return E_POINTER;
    if (fetched) *fetched = 0;
    LogSapi("IEnumSpObjectTokens::Next count=" + std::to_string(count));
    HRESULT fault = ComFault("IEnumSpObjectTokens::Next");
    if (FAILED(fault)) return fault;
    if (fault == kSucceedEmpty) return S_OK;
    std::lock_guard<std::mutex> guard(lock_);
    ULONG taken = 0;
    while (taken < count && next_ < voices_.size()) tokens[taken++] = new TokenObject(voices_[next_++]);
    if (fetched) *fetched = taken;
    return taken == count ? S_OK : S_FALSE;
  }

  HRESULT STDMETHODCALLTYPE GetCount(ULONG* count) override {
    if (!count) return E_POINTER;
    LogSapi("IEnumSpObjectTokens::GetCount");
    HRESULT fault = ComFault("IEnumSpObjectTokens::GetCount");
    if (FAILED(fault)) return fault;
    *count = static_cast<ULONG>(voices_.size());
    return S_OK;
  }

 protected:
  bool Provides(REFIID iid) const override { return Is(iid, {&IID_IUnknown, &IID_IEnumSpObjectTokens}); }

 private:
  const std::vector<vxsapi::MachineVoice> voices_;  // the category as it was when enumerated
  std::mutex lock_;
  size_t next_ = 0;
};

// ---- Category ------------------------------------------------------------------

class CategoryObject : public ComObject<ISpObjectTokenCategory> {
 public:
  HRESULT STDMETHODCALLTYPE GetStringValue(LPCWSTR valueName, LPWSTR* value) override {
    if (!value) return E_POINTER;
    *value = nullptr;
    LogSapi("ISpObjectTokenCategory::GetStringValue name=" + Text(valueName));
    HRESULT fault = ComFault("ISpObjectTokenCategory::GetStringValue");
    if (FAILED(fault)) return fault;
    return Initialized() ? SPERR_NOT_FOUND : kSperrUninitialized;
  }

  HRESULT STDMETHODCALLTYPE OpenKey(LPCWSTR subKeyName, ISpDataKey** subKey) override {
    if (!subKey) return E_POINTER;
    *subKey = nullptr;
    LogSapi("ISpObjectTokenCategory::OpenKey name=" + Text(subKeyName));
    HRESULT fault = ComFault("ISpObjectTokenCategory::OpenKey");
    if (FAILED(fault)) return fault;
    return Initialized() ? SPERR_NOT_FOUND : kSperrUninitialized;
  }

  HRESULT STDMETHODCALLTYPE SetId(LPCWSTR categoryId, BOOL createIfNotExist) override {
    LogSapi("ISpObjectTokenCategory::SetId id=" + Text(categoryId) + " create=" + std::to_string(createIfNotExist));
    HRESULT fault = ComFault("ISpObjectTokenCategory::SetId");
    if (FAILED(fault)) return fault;
    if (!categoryId) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    if (initialized_) return kSperrAlreadyInitialized;
    bool voices = vxsapi::EqualsNoCase(categoryId, kVoicesCategory);
    if (!voices && !createIfNotExist) return SPERR_NOT_FOUND;
    initialized_ = true;
    voices_ = voices;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE EnumTokens(LPCWSTR requiredAttributes, LPCWSTR optionalAttributes,
                                       IEnumSpObjectTokens** enumerator) override {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    LogSapi("ISpObjectTokenCategory::EnumTokens required=" + Text(requiredAttributes) +
            " optional=" + Text(optionalAttributes));
    HRESULT fault = ComFault("ISpObjectTokenCategory::EnumTokens");
    if (FAILED(fault)) return fault;
    if (fault == kSucceedEmpty) return S_OK;
    if (!Initialized()) return kSperrUninitialized;
    std::vector<vxsapi::MachineVoice> voices;
    if (IsVoices()) voices = SapiWorld().GetMachine().voices;
    if (requiredAttributes && *requiredAttributes) voices = Filter(voices, requiredAttributes);
    *enumerator = new TokenEnumerator(std::move(voices));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetDefaultTokenId(LPWSTR* tokenId) override {
    if (!tokenId) return E_POINTER;
    *tokenId = nullptr;
    LogSapi("ISpObjectTokenCategory::GetDefaultTokenId");
    HRESULT fault = ComFault("ISpObjectTokenCategory::GetDefaultTokenId");
    if (FAILED(fault)) return fault;
    if (fault == kSucceedEmpty) return S_OK;
    if (!Initialized()) return kSperrUninitialized;
    std::u16string id = IsVoices() ? SapiWorld().GetMachine().defaultVoice : u"";
    if (id.empty()) return SPERR_NOT_FOUND;
    return CopyToTaskMem(id, tokenId);
  }

 protected:
  bool Provides(REFIID iid) const override {
    return Is(iid, {&IID_IUnknown, &IID_ISpDataKey, &IID_ISpObjectTokenCategory});
  }

 private:
  bool Initialized() {
    std::lock_guard<std::mutex> guard(lock_);
    return initialized_;
  }
  bool IsVoices() {
    std::lock_guard<std::mutex> guard(lock_);
    return voices_;
  }

  // Keeps the voices that satisfy every "Name=X" of a required-attributes
  // text; tokens have no other attribute, so any other requirement fails.
  static std::vector<vxsapi::MachineVoice> Filter(const std::vector<vxsapi::MachineVoice>& voices,
                                                  const std::u16string& required) {
    std::vector<vxsapi::MachineVoice> kept;
    for (const auto& v : voices) {
      bool ok = true;
      size_t start = 0;
      while (ok && start <= required.size()) {
        size_t semi = required.find(u';', start);
        std::u16string part = required.substr(start, semi == std::u16string::npos ? semi : semi - start);
        if (!part.empty()) {
          size_t eq = part.find(u'=');
          ok = eq != std::u16string::npos && vxsapi::EqualsNoCase(part.substr(0, eq), u"Name") && v.hasAttributes &&
               v.hasName && vxsapi::EqualsNoCase(part.substr(eq + 1), v.name);
        }
        if (semi == std::u16string::npos) break;
        start = semi + 1;
      }
      if (ok) kept.push_back(v);
    }
    return kept;
  }

  std::mutex lock_;
  bool initialized_ = false;
  bool voices_ = false;
};

}  // namespace

vxsapi::World& SapiWorld() {
  static vxsapi::World* world = [] {
    auto* w = new vxsapi::World;  // outlives every voice, even leaked ones
    w->SetEngineSource(RenderingEngine);
    return w;
  }();
  return *world;
}

HRESULT CreateSapiObject(REFCLSID clsid, REFIID iid, void** object) {
  if (clsid == CLSID_SpVoice) {
    vxsapi::MachineVoice initial;
    bool any = SapiWorld().InitialVoice(&initial);
    return Deliver(new VoiceObject(any ? &initial : nullptr), iid, object);
  }
  if (clsid == CLSID_SpObjectTokenCategory) return Deliver(new CategoryObject, iid, object);
  if (clsid == CLSID_SpObjectToken) return Deliver(new TokenObject, iid, object);
  return REGDB_E_CLASSNOTREG;
}

}  // namespace vxstandin

namespace vxtest {

void SetNotifySinkWaits(bool waits) { vxsapi::Voice::SetNotifyWaits(waits); }

void OnGetEvents(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(vxstandin::EventsHook().lock);
  vxstandin::EventsHook().hook = std::move(hook);
}

}  // namespace vxtest
