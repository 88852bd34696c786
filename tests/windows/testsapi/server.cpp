// The test SAPI server: COM entry points, class factories and the controls
// the test program scripts it with.
#include "server.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "machine.h"
#include "testsapi_control.h"
#include "text.h"

extern "C" {
// Not exported by the system's import libraries.
extern const CLSID CLSID_SpVoice;
extern const CLSID CLSID_SpObjectTokenCategory;
extern const CLSID CLSID_SpObjectToken;
}

namespace testsapi {
namespace {

// One armed fault, stored under the call's name in State::faults and used up by Fault. With
// `always` set, `nth` is not looked at.
struct FaultRule {
  int nth = 0;  // uses left until the failing one; 0: none armed
  bool always = false;
  HRESULT result = E_FAIL;
};

// `lock` guards all four containers. It is not recursive, and the malloc spy takes it in PostAlloc
// and PreFree, so code holding it must not free task memory or call TaskAlloc: the thread would
// wait for itself.
struct State {
  std::mutex lock;
  std::map<std::string, FaultRule> faults;
  std::map<std::string, int> counts;
  std::vector<std::string> log;
  std::set<void*> blocks;  // task memory handed out and not yet freed
};

State& Shared() {
  static State* state = new State;  // never destroyed: voice threads may outlive statics
  return *state;
}

// These three are atomics outside State, so objects can be counted and thread ids noted without
// taking the shared lock.
std::atomic<long> LiveObjects{0};
std::atomic<unsigned long> CreatingThread{0};
std::atomic<unsigned long> NotifyThread{0};

// ---- Task memory --------------------------------------------------------------
// A malloc spy sees every CoTaskMemFree in the process, so blocks handed out
// by the server are known to be given back whoever frees them.
thread_local bool ServerAllocating = false;

// COM calls these hooks around its task allocator. Every hook passes its argument through
// unchanged; only PostAlloc and PreFree do bookkeeping, in State::blocks.
class MallocSpy : public IMallocSpy {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IMallocSpy) {
      *out = static_cast<IMallocSpy*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The one spy is a static object, so its reference counts are constants and nothing is ever
  // deleted through Release.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T size) override { return size; }
  void* STDMETHODCALLTYPE PostAlloc(void* actual) override {
    // The flag is per thread and set only inside TaskAlloc, so allocations made elsewhere in the
    // process, even at the same moment on another thread, are not recorded. A failed allocation is
    // not recorded either.
    if (ServerAllocating && actual) {
      std::lock_guard<std::mutex> guard(Shared().lock);
      Shared().blocks.insert(actual);
    }
    return actual;
  }
  void* STDMETHODCALLTYPE PreFree(void* request, WINBOOL) override {
    if (request) {
      std::lock_guard<std::mutex> guard(Shared().lock);
      // The entry goes before the memory is released. Once released, the same address could be
      // handed out again, and a late erase would then drop the new block's entry. Erasing an
      // address that was never recorded does nothing, so foreign blocks pass through.
      Shared().blocks.erase(request);
    }
    return request;
  }
  void STDMETHODCALLTYPE PostFree(WINBOOL) override {}
  SIZE_T STDMETHODCALLTYPE PreRealloc(void* request, SIZE_T size, void** newRequest, WINBOOL) override {
    *newRequest = request;
    return size;
  }
  void* STDMETHODCALLTYPE PostRealloc(void* actual, WINBOOL) override { return actual; }
  void* STDMETHODCALLTYPE PreGetSize(void* request, WINBOOL) override { return request; }
  SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T size, WINBOOL) override { return size; }
  void* STDMETHODCALLTYPE PreDidAlloc(void* request, WINBOOL) override { return request; }
  int STDMETHODCALLTYPE PostDidAlloc(void*, WINBOOL, int actual) override { return actual; }
  void STDMETHODCALLTYPE PreHeapMinimize() override {}
  void STDMETHODCALLTYPE PostHeapMinimize() override {}
};

MallocSpy Spy;
std::once_flag SpyRegistered;
// Starts as a failure, so TsOutstandingTaskMem answers -1 until a registration has succeeded.
HRESULT SpyResult = E_FAIL;

void RegisterSpy() {
  // COM accepts one malloc spy at a time, so a second registration would fail and overwrite the
  // good result in SpyResult.
  std::call_once(SpyRegistered, [] { SpyResult = CoRegisterMallocSpy(&Spy); });
}

}  // namespace

vxsapi::World& World() {
  static vxsapi::World* world = new vxsapi::World;
  return *world;
}

// The use is counted first, whether or not it then fails. With a rule of nth 3, the first two
// calls bring it to 2 and 1 and return S_OK; the third reaches 0, returns the armed result and
// removes the rule, so the fourth succeeds again.
HRESULT Fault(const char* name) {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.counts[name];
  auto it = s.faults.find(name);
  if (it == s.faults.end()) return S_OK;
  FaultRule& rule = it->second;
  if (rule.always) return rule.result;
  if (rule.nth > 0 && --rule.nth == 0) {
    // `rule` refers into the map entry, so the result is copied out before the erase destroys it.
    HRESULT result = rule.result;
    s.faults.erase(it);
    return result;
  }
  return S_OK;
}

void Log(const std::string& line) {
  std::lock_guard<std::mutex> guard(Shared().lock);
  Shared().log.push_back(line);
}

// The cast works because wchar_t is a 16-bit UTF-16 unit on Windows. Null and empty text both
// become an empty string here; Utf8 keeps null apart as "(null)" for the logs.
std::u16string Wide(LPCWSTR text) {
  return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}

std::string Utf8(LPCWSTR text) { return text ? vxsapi::ToUtf8(Wide(text)) : "(null)"; }

// The spy has to be registered before the allocation, or the block would go unseen. PostAlloc runs
// on this thread within CoTaskMemAlloc, so the flag needs to be up only around that call.
void* TaskAlloc(size_t size) {
  RegisterSpy();
  ServerAllocating = true;
  void* block = CoTaskMemAlloc(size);
  ServerAllocating = false;
  return block;
}

// On E_OUTOFMEMORY `*out` is left untouched. On success the caller owns the copy and frees it with
// CoTaskMemFree.
HRESULT TaskCopy(const std::u16string& text, LPWSTR* out) {
  // One extra unit holds the terminator, which c_str() supplies: "Anna" takes (4 + 1) * 2 = 10
  // bytes.
  size_t bytes = (text.size() + 1) * sizeof(char16_t);
  void* copy = TaskAlloc(bytes);
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(copy, text.c_str(), bytes);
  *out = static_cast<LPWSTR>(copy);
  return S_OK;
}

// Needs no bookkeeping of its own, since the spy's PreFree removes the block.
void TaskFree(void* block) { CoTaskMemFree(block); }

const vxsapi::Allocator kTaskAllocator = {TaskAlloc, TaskFree};

void ObjectCreated() { ++LiveObjects; }
void ObjectDestroyed() { --LiveObjects; }
void NoteCreateThread() { CreatingThread = GetCurrentThreadId(); }
void NoteNotifyThread() { NotifyThread = GetCurrentThreadId(); }

namespace {

// ---- Class factories ---------------------------------------------------------

typedef HRESULT (*Creator)(REFIID iid, void** out);

// One class factory per creatable class. `name_` is kept as a bare pointer, so it must outlive the
// factory, as the string literals below do; it is also the key under which creation is counted and
// made to fail.
class Factory : public IClassFactory {
 public:
  Factory(const char* name, Creator create) : name_(name), create_(create) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Static objects: the server never unloads.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Checked after the arguments, so a call refused for a null `out` or for aggregation neither
    // counts as a use nor uses up an armed fault.
    HRESULT fault = Fault(name_);
    if (FAILED(fault)) return fault;
    return create_(iid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(WINBOOL) override { return S_OK; }

 private:
  const char* name_;
  Creator create_;
};

Factory VoiceFactory("ClassFactory::SpVoice", CreateVoice);
Factory CategoryFactory("ClassFactory::SpObjectTokenCategory", CreateCategory);
Factory TokenFactory("ClassFactory::SpObjectToken", CreateToken);

// Returns the full length without the terminator, even if less was copied, so a result of `size`
// or more means the text was cut. Lines "a" and "bc" make 5 bytes; with size 4 the buffer gets the
// first 3 and a terminator, and the result is still 5. A null buffer just asks for the length.
int CopyOut(const std::vector<std::string>& lines, char* buffer, int size) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  if (buffer && size > 0) {
    size_t n = std::min(all.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, all.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int>(all.size());
}

}  // namespace
}  // namespace testsapi

using namespace testsapi;

// COM asks here for a class's factory, then creates objects through its CreateInstance. An
// interface the factory lacks gives E_NOINTERFACE from its QueryInterface.
extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IClassFactory* factory = nullptr;
  if (clsid == CLSID_SpVoice) {
    factory = &VoiceFactory;
  } else if (clsid == CLSID_SpObjectTokenCategory) {
    factory = &CategoryFactory;
  } else if (clsid == CLSID_SpObjectToken) {
    factory = &TokenFactory;
  } else {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return factory->QueryInterface(iid, out);
}

// The test program holds the server, and voice threads may still be ending.
extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_FALSE; }

extern "C" {

void __cdecl TsReset() {
  // The spy counts from here on, also in a test whose driver never asks
  // for a text: a case run in a process of its own may allocate nothing.
  RegisterSpy();
  // Runs before the shared lock is taken, so the lock is not held while the world resets.
  World().Reset();
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  // `blocks` and LiveObjects are not cleared: what was still outstanding before the reset keeps
  // showing in the totals.
  s.faults.clear();
  s.counts.clear();
  s.log.clear();
}

int __cdecl TsSetMachine(const char* description, char* error, int errorSize) {
  vxsapi::Machine machine;
  std::string why;
  // Parsing fills a local machine, so a bad description leaves the installed one as it was.
  if (!vxsapi::ParseMachine(description ? description : "", &machine, &why)) {
    if (error && errorSize > 0) std::snprintf(error, static_cast<size_t>(errorSize), "%s", why.c_str());
    return 0;
  }
  World().SetMachine(machine);
  return 1;
}

void __cdecl TsFailCall(const char* name, int nth, long result) {
  std::lock_guard<std::mutex> guard(Shared().lock);
  FaultRule rule;
  // Zero would mean no fault is armed, so anything below 1 becomes the next use.
  rule.nth = nth < 1 ? 1 : nth;
  rule.result = result ? static_cast<HRESULT>(result) : E_FAIL;
  // Replaces any rule already armed for the name, including one from TsFailAlways. The key is a
  // copy, so `name` need not outlive the call, but it must not be null.
  Shared().faults[name] = rule;
}

void __cdecl TsFailAlways(const char* name, long result) {
  std::lock_guard<std::mutex> guard(Shared().lock);
  FaultRule rule;
  rule.always = true;
  // Zero is S_OK and would make the fault look like success.
  rule.result = result ? static_cast<HRESULT>(result) : E_FAIL;
  Shared().faults[name] = rule;
}

int __cdecl TsCallCount(const char* name) {
  std::lock_guard<std::mutex> guard(Shared().lock);
  // Looked up with find, so asking about a name that was never used adds no entry.
  auto it = Shared().counts.find(name);
  return it == Shared().counts.end() ? 0 : it->second;
}

long __cdecl TsLiveObjects() { return LiveObjects.load(); }

long __cdecl TsOutstandingTaskMem() {
  // Without a working spy nothing can be said: report it as a leak.
  if (FAILED(SpyResult)) return -1;
  std::lock_guard<std::mutex> guard(Shared().lock);
  return static_cast<long>(Shared().blocks.size());
}

// The one-line controls here convert plain C arguments and hand them to the world; they do not
// take the shared lock.
void __cdecl TsSetPace(int onCue) { World().SetPace(onCue ? vxsapi::Pace::OnCue : vxsapi::Pace::Immediate); }
void __cdecl TsReleasePoints(int count) { World().ReleasePoints(count); }
int __cdecl TsWaitIdle(int timeoutMs) { return World().WaitIdle(timeoutMs) ? 1 : 0; }
void __cdecl TsSetAutoNotify(int enabled) { World().SetAutoNotify(enabled != 0); }
int __cdecl TsQueuedEvents() { return static_cast<int>(World().QueuedEvents()); }
void* __cdecl TsCurrentSink() { return World().CurrentSink(); }
int __cdecl TsSpokenLog(char* buffer, int size) { return CopyOut(World().Spoken(), buffer, size); }
void __cdecl TsClearSpokenLog() { World().ClearSpoken(); }

int __cdecl TsCallLog(char* buffer, int size) {
  std::vector<std::string> copy;
  {
    std::lock_guard<std::mutex> guard(Shared().lock);
    // Copied under the lock and formatted after it is released, so threads calling Log wait only
    // for the copy.
    copy = Shared().log;
  }
  return CopyOut(copy, buffer, size);
}

void __cdecl TsClearCallLog() {
  std::lock_guard<std::mutex> guard(Shared().lock);
  Shared().log.clear();
}

unsigned long __cdecl TsCreateThread() { return CreatingThread.load(); }
unsigned long __cdecl TsNotifyThread() { return NotifyThread.load(); }

void __cdecl TsSetPurgeEndsStream(int ends) { World().SetPurgeEndsStream(ends != 0); }
void __cdecl TsSetLatePurge(int ms) { World().SetLatePurge(ms); }
void __cdecl TsHoldSpeakOf(const char* fragment) { World().HoldSpeakOf(fragment ? fragment : ""); }
void __cdecl TsHoldPurges(int hold) { World().HoldPurges(hold != 0); }
int __cdecl TsHeldCallCount() { return World().HeldCalls(); }
int __cdecl TsWaitHeldCalls(int count, int timeoutMs) { return World().WaitHeldCalls(count, timeoutMs) ? 1 : 0; }
void __cdecl TsReleaseHeldCalls() { World().ReleaseHeldCalls(); }
void __cdecl TsDelaySpeakOf(const char* fragment, int ms) { World().DelaySpeakOf(fragment ? fragment : "", ms); }
void __cdecl TsSetPurgeDelay(int ms) { World().SetPurgeDelay(ms); }

}  // extern "C"

extern "C" {

void __cdecl TsSetStreamChunkMs(int ms) { World().SetStreamChunkMs(ms); }
void __cdecl TsSetAudibleThreshold(int amplitude) { World().SetAudibleThreshold(amplitude); }

// Works on a snapshot and returns its full count: with 5 records and a capacity of 3 it fills 3
// and returns 5. Records may be added between a sizing call and the next one, so compare the
// second result with the capacity too.
int __cdecl TsAudioRecords(TsAudioRecord* records, int capacity) {
  const std::vector<vxsapi::AudioRecord> all = World().AudioRecords();
  // A negative capacity is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned limit.
  for (size_t i = 0; records && i < all.size() && i < static_cast<size_t>(capacity < 0 ? 0 : capacity); ++i) {
    const vxsapi::AudioRecord& r = all[i];
    TsAudioRecord& out = records[i];
    out.stream = r.stream;
    out.toStream = r.toStream ? 1 : 0;
    out.ended = r.ended ? 1 : 0;
    out.writeFailed = r.writeFailed ? 1 : 0;
    out.speakUs = r.speakUs;
    out.startUs = r.startUs;
    out.firstAudibleUs = r.firstAudibleUs;
    out.startOffset = r.startOffset;
    out.firstAudibleOffset = r.firstAudibleOffset;
    out.endOffset = r.endOffset;
  }
  return static_cast<int>(all.size());
}

void __cdecl TsClearAudioRecords() { World().ClearAudioRecords(); }

}  // extern "C"
