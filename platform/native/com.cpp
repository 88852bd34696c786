// COM initialisation per thread, object creation, task memory and the
// reference accounting that tests read.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "com_object.h"
#include "internal.h"
#include "testctl.h"

extern "C" const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const IID IID_ISequentialStream = {
    0x0c733a30, 0x2a1c, 0x11ce, {0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3d}};
extern "C" const IID IID_IStream = {0x0000000c, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace vxstandin {
namespace {

std::atomic<long> liveObjects{0};
std::atomic<long> outstandingRefs{0};
std::atomic<int> initDepthAllThreads{0};
thread_local int initDepth = 0;

struct TaskMemory {
  std::mutex lock;
  std::unordered_set<void*> blocks;
};

TaskMemory& Blocks() {
  static TaskMemory* memory = new TaskMemory;  // outlives every static user
  return *memory;
}

}  // namespace

void CountComObjects(long delta) { liveObjects += delta; }
void CountComRefs(long delta) { outstandingRefs += delta; }

std::string GuidName(REFGUID guid) {
  static const struct {
    const GUID* id;
    const char* name;
  } kKnown[] = {
      {&IID_IUnknown, "IUnknown"},
      {&CLSID_SpVoice, "SpVoice"},
      {&IID_ISpVoice, "ISpVoice"},
      {&IID_ISpNotifySink, "ISpNotifySink"},
      {&CLSID_SpObjectTokenCategory, "SpObjectTokenCategory"},
      {&IID_ISpObjectTokenCategory, "ISpObjectTokenCategory"},
      {&CLSID_SpObjectToken, "SpObjectToken"},
      {&IID_ISpObjectToken, "ISpObjectToken"},
      {&IID_ISpDataKey, "ISpDataKey"},
      {&IID_IEnumSpObjectTokens, "IEnumSpObjectTokens"},
  };
  for (const auto& k : kKnown) {
    if (*k.id == guid) return k.name;
  }
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

}  // namespace vxstandin

using vxstandin::ComFault;

namespace vxstandin {
namespace {
std::mutex hookLock;
std::function<void()> comInitializeHook;
const bool hookReset = (OnReset([] {
                          std::lock_guard<std::mutex> guard(hookLock);
                          comInitializeHook = nullptr;
                        }),
                        true);
}  // namespace
}  // namespace vxstandin

void vxtest::OnComInitialize(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(vxstandin::hookLock);
  vxstandin::comInitializeHook = std::move(hook);
}

HRESULT CoInitialize(LPVOID) {
  HRESULT fault = ComFault("CoInitialize");
  if (FAILED(fault)) return fault;
  ++vxstandin::initDepthAllThreads;
  const HRESULT result = ++vxstandin::initDepth == 1 ? S_OK : S_FALSE;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(vxstandin::hookLock);
    hook = vxstandin::comInitializeHook;
  }
  if (hook) hook();
  return result;
}

void CoUninitialize(void) {
  // Unbalanced calls are ignored, as the platform ignores them.
  if (vxstandin::initDepth == 0) return;
  --vxstandin::initDepth;
  --vxstandin::initDepthAllThreads;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  vxstandin::LogSapi("CoCreateInstance class=" + vxstandin::GuidName(clsid) + " interface=" + vxstandin::GuidName(iid));
  HRESULT fault = ComFault("CoCreateInstance");
  if (FAILED(fault)) return fault;
  if (fault == vxstandin::kSucceedEmpty) return S_OK;
  if (vxstandin::initDepth == 0) return CO_E_NOTINITIALIZED;
  if (outer) return CLASS_E_NOAGGREGATION;
  // Every class we have is registered as an in-process server only: a
  // context without that server type finds no server to run.
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  return vxstandin::CreateSapiObject(clsid, iid, object);
}

LPVOID CoTaskMemAlloc(size_t size) {
  long ignored = 0;
  if (vxstandin::ShouldFail("CoTaskMemAlloc", &ignored)) return nullptr;
  void* block = std::malloc(size ? size : 1);
  if (!block) return nullptr;
  auto& memory = vxstandin::Blocks();
  std::lock_guard<std::mutex> guard(memory.lock);
  memory.blocks.insert(block);
  return block;
}

void CoTaskMemFree(LPVOID block) {
  if (!block) return;
  auto& memory = vxstandin::Blocks();
  {
    std::lock_guard<std::mutex> guard(memory.lock);
    if (memory.blocks.erase(block) == 0) {
      // Freeing what the task allocator never gave out corrupts the heap on
      // the platform; here it stops the test where it happens.
      std::fprintf(stderr, "CoTaskMemFree: %p is not a task-memory block\n", block);
      std::abort();
    }
  }
  std::free(block);
}

namespace vxtest {

long LiveComObjects() { return vxstandin::liveObjects.load(); }
long OutstandingComRefs() { return vxstandin::outstandingRefs.load(); }
long OutstandingTaskMem() {
  auto& memory = vxstandin::Blocks();
  std::lock_guard<std::mutex> guard(memory.lock);
  return static_cast<long>(memory.blocks.size());
}
int ComInitDepth() { return vxstandin::initDepthAllThreads.load(); }

}  // namespace vxtest
