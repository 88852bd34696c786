// Fault points, call counts, the SAPI call log and Reset.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "../sapi_model/text.h"
#include "internal.h"
#include "module_heap.h"
#include "testctl.h"

namespace vxstandin {
namespace {

struct Fault {
  int remaining = 0;  // uses to let through before the failing one; -1: always
  long result = 0;
  bool always = false;
};

struct Control {
  std::mutex lock;
  std::map<std::string, int> counts;
  // Every name a fault point has been reached by since the process began;
  // Reset keeps it.
  std::set<std::string, std::less<>> known;
  std::map<std::string, std::vector<Fault>> faults;
  std::vector<std::string> sapiLog;
  std::vector<std::function<void()>> resetHooks;
  // OnCall: run at a named call's fault point, outside the lock.
  std::map<std::string, std::function<void()>, std::less<>> callHooks;
};

Control& State() {
  static Control* control = new Control;  // outlives every static user
  return *control;
}

// The module's heap is counted apart from the other calls, in relaxed
// atomics: the control lock is taken only while a heap fault is armed, so
// that the module's allocations do not order its threads for
// ThreadSanitizer.
std::atomic<int> g_heapUses{0};
std::atomic<bool> g_heapReached{false};
std::atomic<bool> g_heapArmed{false};

bool IsHeapFault(const std::string& name) { return name == kModuleHeapFault; }

// Takes one use off each fault scripted for a call; true when one of them
// is due now.
bool FaultDue(std::vector<Fault>& faults, long* result) {
  bool fail = false;
  long scripted = 0;
  for (auto f = faults.begin(); f != faults.end();) {
    if (f->always) {
      fail = true;
      scripted = f->result;
      ++f;
      continue;
    }
    if (--f->remaining == 0) {
      fail = true;
      scripted = f->result;
      f = faults.erase(f);
      continue;
    }
    ++f;
  }
  if (fail && result) *result = scripted;
  return fail;
}

}  // namespace

bool ShouldFail(const char* name, long* result) {
  // Every call of the platform passes here, the module's first ones (made
  // while it loads) included: its heap is in place before it can allocate.
  WatchModuleHeap();
  Control& c = State();
  std::function<void()> hook;
  bool fail = false;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    ++c.counts[name];
    if (c.known.find(name) == c.known.end()) c.known.insert(name);
    if (!c.callHooks.empty()) {
      auto h = c.callHooks.find(name);
      if (h != c.callHooks.end()) hook = h->second;
    }
    auto it = c.faults.find(name);
    if (it != c.faults.end()) fail = FaultDue(it->second, result);
  }
  // Outside the lock: a hook may hold this thread while others call on.
  if (hook) hook();
  return fail;
}

bool HeapAllocationFails() {
  g_heapUses.fetch_add(1, std::memory_order_relaxed);
  g_heapReached.store(true, std::memory_order_relaxed);
  if (!g_heapArmed.load(std::memory_order_relaxed)) return false;
  Control& c = State();
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.faults.find(kModuleHeapFault);
  if (it == c.faults.end()) return false;
  const bool fail = FaultDue(it->second, nullptr);
  if (it->second.empty()) {
    c.faults.erase(it);
    g_heapArmed = false;
  }
  return fail;
}

HRESULT ComFault(const char* name) {
  long result = 0;
  if (!ShouldFail(name, &result)) return S_OK;
  if (result == kSucceedEmpty) return kSucceedEmpty;
  return result != 0 ? static_cast<HRESULT>(result) : E_FAIL;
}

void LogSapi(const std::string& line) {
  Control& c = State();
  std::lock_guard<std::mutex> guard(c.lock);
  c.sapiLog.push_back(line);
}

void OnReset(std::function<void()> hook) {
  Control& c = State();
  std::lock_guard<std::mutex> guard(c.lock);
  c.resetHooks.push_back(std::move(hook));
}

std::string Utf8(const vx_wchar* text) { return text ? vxsapi::ToUtf8(text) : std::string(); }

std::u16string Utf16(const std::string& utf8) { return vxsapi::FromUtf8(utf8); }

}  // namespace vxstandin

namespace vxtest {

void FailCall(const std::string& name, int nth, long result) {
  auto& c = vxstandin::State();
  std::lock_guard<std::mutex> guard(c.lock);
  vxstandin::Fault f;
  f.remaining = nth < 1 ? 1 : nth;
  f.result = result;
  c.faults[name].push_back(f);
  if (vxstandin::IsHeapFault(name)) vxstandin::g_heapArmed = true;
}

void FailAlways(const std::string& name, long result) {
  auto& c = vxstandin::State();
  std::lock_guard<std::mutex> guard(c.lock);
  vxstandin::Fault f;
  f.always = true;
  f.result = result;
  c.faults[name].push_back(f);
  if (vxstandin::IsHeapFault(name)) vxstandin::g_heapArmed = true;
}

void OnCall(const std::string& name, std::function<void()> hook) {
  auto& c = vxstandin::State();
  std::lock_guard<std::mutex> guard(c.lock);
  if (hook) {
    c.callHooks[name] = std::move(hook);
  } else {
    c.callHooks.erase(name);
  }
}

void SucceedEmpty(const std::string& name, int nth) { FailCall(name, nth, vxstandin::kSucceedEmpty); }

void ClearFaults() {
  auto& c = vxstandin::State();
  std::lock_guard<std::mutex> guard(c.lock);
  c.faults.clear();
  vxstandin::g_heapArmed = false;
}

int CallCount(const std::string& name) {
  if (vxstandin::IsHeapFault(name)) return vxstandin::g_heapUses.load();
  auto& c = vxstandin::State();
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.counts.find(name);
  return it == c.counts.end() ? 0 : it->second;
}

std::vector<std::string> KnownFaultPoints() {
  auto& c = vxstandin::State();
  std::lock_guard<std::mutex> guard(c.lock);
  std::set<std::string, std::less<>> known = c.known;
  if (vxstandin::g_heapReached.load()) known.insert(vxstandin::kModuleHeapFault);
  return std::vector<std::string>(known.begin(), known.end());
}

// A module loaded since the platform was last called is looked for first.
void FailModuleAllocation(int nth) {
  vxstandin::WatchModuleHeap();
  FailCall(vxstandin::kModuleHeapFault, nth);
}

int ModuleAllocationCount() {
  vxstandin::WatchModuleHeap();
  return CallCount(vxstandin::kModuleHeapFault);
}

long ModuleHeapBlocks() {
  vxstandin::WatchModuleHeap();
  return vxstandin::ModuleHeapBlocks();
}

std::vector<std::string> SapiLog() {
  auto& c = vxstandin::State();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.sapiLog;
}

void ClearSapiLog() {
  auto& c = vxstandin::State();
  std::lock_guard<std::mutex> guard(c.lock);
  c.sapiLog.clear();
}

void Reset() {
  std::vector<std::function<void()>> hooks;
  {
    auto& c = vxstandin::State();
    std::lock_guard<std::mutex> guard(c.lock);
    c.counts.clear();
    c.faults.clear();
    c.sapiLog.clear();
    c.callHooks.clear();
    vxstandin::g_heapUses = 0;
    vxstandin::g_heapArmed = false;
    hooks = c.resetHooks;
  }
  for (auto& hook : hooks) hook();
}

Holdings CurrentHoldings() {
  Holdings now;
  now.threads = RunningThreads();
  now.handles = OpenHandleCount();
  now.events = OpenEventCount();
  now.comInitializations = ComInitDepth();
  now.registryKeys = OpenRegistryKeyCount();
  now.windows = LiveWindowCount();
  now.libraries = LoadedLibraryCount();
  now.criticalSections = LiveCriticalSectionCount();
  now.queuedEvents = QueuedEventCount();
  now.comObjects = LiveComObjects();
  now.comReferences = OutstandingComRefs();
  now.taskMemory = OutstandingTaskMem();
  now.waveHandles = OpenWaveHandleCount();
  return now;
}

namespace {

// Calls `each(name, before, after)` for every count, in one order.
template <class Each>
void ForEachCount(const Holdings& a, const Holdings& b, Each each) {
  each("threads", a.threads, b.threads);
  each("handles", a.handles, b.handles);
  each("events", a.events, b.events);
  each("COM initialisations", a.comInitializations, b.comInitializations);
  each("registry keys", a.registryKeys, b.registryKeys);
  each("windows", a.windows, b.windows);
  each("module references", a.libraries, b.libraries);
  each("critical sections", a.criticalSections, b.criticalSections);
  each("queued events", a.queuedEvents, b.queuedEvents);
  each("COM objects", a.comObjects, b.comObjects);
  each("COM references", a.comReferences, b.comReferences);
  each("task memory", a.taskMemory, b.taskMemory);
  each("wave handles", a.waveHandles, b.waveHandles);
}

}  // namespace

std::string HoldingsDifferences(const Holdings& before, const Holdings& after) {
  std::string out;
  ForEachCount(before, after, [&out](const char* name, long a, long b) {
    if (a == b) return;
    if (!out.empty()) out += ", ";
    out += std::string(name) + " " + std::to_string(a) + " -> " + std::to_string(b);
  });
  return out;
}

std::string DescribeHoldings(const Holdings& holdings) {
  std::string out;
  ForEachCount(holdings, holdings, [&out](const char* name, long a, long) {
    if (!out.empty()) out += ", ";
    out += std::string(name) + " " + std::to_string(a);
  });
  return out;
}

}  // namespace vxtest
