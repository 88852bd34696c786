// Fault points, call counts, the SAPI call log and Reset.
#include <map>
#include <mutex>
#include <vector>

#include "internal.h"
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
  std::map<std::string, std::vector<Fault>> faults;
  std::vector<std::string> sapiLog;
  std::vector<std::function<void()>> resetHooks;
};

Control& State() {
  static Control* control = new Control;  // outlives every static user
  return *control;
}

}  // namespace

bool ShouldFail(const char* name, long* result) {
  Control& c = State();
  std::lock_guard<std::mutex> guard(c.lock);
  ++c.counts[name];
  auto it = c.faults.find(name);
  if (it == c.faults.end()) return false;
  bool fail = false;
  long scripted = 0;
  for (auto f = it->second.begin(); f != it->second.end();) {
    if (f->always) {
      fail = true;
      scripted = f->result;
      ++f;
      continue;
    }
    if (--f->remaining == 0) {
      fail = true;
      scripted = f->result;
      f = it->second.erase(f);
      continue;
    }
    ++f;
  }
  if (fail && result) *result = scripted;
  return fail;
}

HRESULT ComFault(const char* name) {
  long result = 0;
  if (!ShouldFail(name, &result)) return S_OK;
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

std::string Utf8(const vx_wchar* text) {
  std::string out;
  if (!text) return out;
  for (const vx_wchar* p = text; *p; ++p) {
    uint32_t cp = *p;
    if (cp >= 0xD800 && cp < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::u16string Utf16(const std::string& utf8) {
  std::u16string out;
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    size_t extra = 0;
    if (c >= 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    }
    ++i;
    for (size_t k = 0; k < extra && i < utf8.size(); ++k, ++i) cp = (cp << 6) | (utf8[i] & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace vxstandin

namespace vxtest {


void FailCall(const std::string& name, int nth, long result) {
  auto& c = vxstandin::State();
  std::lock_guard<std::mutex> guard(c.lock);
  vxstandin::Fault f;
  f.remaining = nth < 1 ? 1 : nth;
  f.result = result;
  c.faults[name].push_back(f);
}

void FailAlways(const std::string& name, long result) {
  auto& c = vxstandin::State();
  std::lock_guard<std::mutex> guard(c.lock);
  vxstandin::Fault f;
  f.always = true;
  f.result = result;
  c.faults[name].push_back(f);
}

void ClearFaults() {
  auto& c = vxstandin::State();
  std::lock_guard<std::mutex> guard(c.lock);
  c.faults.clear();
}

int CallCount(const std::string& name) {
  auto& c = vxstandin::State();
  std::lock_guard<std::mutex> guard(c.lock);
  auto it = c.counts.find(name);
  return it == c.counts.end() ? 0 : it->second;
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
    hooks = c.resetHooks;
  }
  for (auto& hook : hooks) hook();
}

}  // namespace vxtest
