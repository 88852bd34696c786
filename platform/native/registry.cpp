// advapi32's registry, read side: values scripted by the tests under the
// predefined roots, keys opened by path and tracked until closed.
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "internal.h"
#include "kernel_internal.h"
#include "testctl.h"

namespace vxstandin {
namespace {

struct Value {
  DWORD type;
  std::string bytes;
};

struct OpenKey {
  uintptr_t root;
  std::string path;  // lower case, no leading or trailing backslash
  REGSAM access;     // what the opener asked for: a value is read only with KEY_QUERY_VALUE
};

struct Registry {
  std::mutex lock;
  // (root, lower-case key path) -> lower-case value name -> value
  std::map<std::pair<uintptr_t, std::string>, std::map<std::string, Value>> keys;
  std::map<uintptr_t, OpenKey> open;
  // Handle values grow and are never reused; they lie below the predefined roots.
  uintptr_t nextKey = 0x2000;
};

Registry& R() {
  static Registry* registry = new Registry;
  return *registry;
}

bool IsRoot(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_USERS;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Lower case, runs of backslashes as one, none at either end.
std::string NormalPath(const std::string& path) {
  std::string out;
  for (char c : Lower(path)) {
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::string Join(const std::string& parent, const std::string& child) {
  if (parent.empty()) return child;
  if (child.empty()) return parent;
  return parent + "\\" + child;
}

// A key exists when a value lies in it or in a key below it.
bool KeyExistsLocked(uintptr_t root, const std::string& path) {
  if (path.empty()) return true;
  Registry& r = R();
  for (auto it = r.keys.lower_bound({root, path}); it != r.keys.end() && it->first.first == root; ++it) {
    const std::string& p = it->first.second;
    if (p.compare(0, path.size(), path) != 0) break;
    if (p.size() == path.size() || p[path.size()] == '\\') return true;
  }
  return false;
}

// Root and path that `key` stands for, and the access it was opened with
// (a predefined root grants every access); false for an unknown handle.
bool ResolveLocked(HKEY key, uintptr_t* root, std::string* path, REGSAM* access = nullptr) {
  if (IsRoot(key)) {
    *root = reinterpret_cast<uintptr_t>(key);
    path->clear();
    if (access) *access = ~REGSAM(0);
    return true;
  }
  auto it = R().open.find(reinterpret_cast<uintptr_t>(key));
  if (it == R().open.end()) return false;
  *root = it->second.root;
  *path = it->second.path;
  if (access) *access = it->second.access;
  return true;
}

const bool kRegistered = (OnReset([] { vxtest::ClearRegistry(); }), true);

}  // namespace
}  // namespace vxstandin

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM access, HKEY* result) {
  if (result) *result = nullptr;
  long scripted = 0;
  if (vxstandin::ShouldFail("RegOpenKeyExA", &scripted)) return scripted ? scripted : ERROR_FILE_NOT_FOUND;
  if (!result) return ERROR_INVALID_PARAMETER;
  auto& r = vxstandin::R();
  std::lock_guard<std::mutex> guard(r.lock);
  uintptr_t root;
  std::string path;
  if (!vxstandin::ResolveLocked(key, &root, &path)) return ERROR_INVALID_HANDLE;
  path = vxstandin::Join(path, vxstandin::NormalPath(subKey ? subKey : ""));
  if (!vxstandin::KeyExistsLocked(root, path)) return ERROR_FILE_NOT_FOUND;
  uintptr_t value = r.nextKey;
  r.nextKey += 4;
  r.open[value] = vxstandin::OpenKey{root, path, access};
  *result = reinterpret_cast<HKEY>(value);
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  long scripted = 0;
  if (vxstandin::ShouldFail("RegQueryValueExA", &scripted)) return scripted ? scripted : ERROR_FILE_NOT_FOUND;
  if (reserved || (data && !dataSize)) return ERROR_INVALID_PARAMETER;
  auto& r = vxstandin::R();
  std::lock_guard<std::mutex> guard(r.lock);
  uintptr_t root;
  std::string path;
  REGSAM access = 0;
  if (!vxstandin::ResolveLocked(key, &root, &path, &access)) return ERROR_INVALID_HANDLE;
  // As on Windows: reading a value needs a key opened for it.
  if (!(access & KEY_QUERY_VALUE)) return vxstandin::kErrorAccessDenied;
  auto k = r.keys.find({root, path});
  if (k == r.keys.end()) return ERROR_FILE_NOT_FOUND;
  auto v = k->second.find(vxstandin::Lower(valueName ? valueName : ""));
  if (v == k->second.end()) return ERROR_FILE_NOT_FOUND;
  const vxstandin::Value& value = v->second;
  DWORD needed = static_cast<DWORD>(value.bytes.size());
  if (type) *type = value.type;
  if (!data) {
    if (dataSize) *dataSize = needed;
    return ERROR_SUCCESS;
  }
  if (*dataSize < needed) {
    // The buffer's contents are then undefined. The most misleading model:
    // it holds as much of the data as fits, with no terminator.
    if (*dataSize) std::memcpy(data, value.bytes.data(), *dataSize);
    *dataSize = needed;
    return ERROR_MORE_DATA;
  }
  if (needed) std::memcpy(data, value.bytes.data(), needed);
  *dataSize = needed;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  long scripted = 0;
  if (vxstandin::ShouldFail("RegCloseKey", &scripted)) return scripted ? scripted : ERROR_INVALID_HANDLE;
  if (vxstandin::IsRoot(key)) return ERROR_SUCCESS;
  auto& r = vxstandin::R();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.open.erase(reinterpret_cast<uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace vxtest {

void SetRegistryValue(HKEY root, const std::string& subKey, const std::string& valueName, const std::string& bytes,
                      DWORD type) {
  auto& r = vxstandin::R();
  std::lock_guard<std::mutex> guard(r.lock);
  r.keys[{reinterpret_cast<uintptr_t>(root), vxstandin::NormalPath(subKey)}][vxstandin::Lower(valueName)] =
      vxstandin::Value{type, bytes};
}

// Open keys stay open (and counted); they just find nothing any more.
void ClearRegistry() {
  auto& r = vxstandin::R();
  std::lock_guard<std::mutex> guard(r.lock);
  r.keys.clear();
}

int OpenRegistryKeyCount() {
  auto& r = vxstandin::R();
  std::lock_guard<std::mutex> guard(r.lock);
  return static_cast<int>(r.open.size());
}

}  // namespace vxtest
