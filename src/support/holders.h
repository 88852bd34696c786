// Small owners for COM references, SAPI texts and registry keys, so that
// "released on every path" holds by construction.
#pragma once

#include <utility>

#include "platform.h"

namespace vorlix {

// One COM reference.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* p) : p_(p) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { Reset(); }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Where a call stores a new reference; drops the one held.
  T** Out() {
    Reset();
    return &p_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  T* Detach() { return std::exchange(p_, nullptr); }
  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }

 private:
  T* p_ = nullptr;
};

// A text that SAPI allocated with the task allocator.
class TaskText {
 public:
  TaskText() = default;
  TaskText(const TaskText&) = delete;
  TaskText& operator=(const TaskText&) = delete;
  ~TaskText() { Reset(); }

  LPWSTR Get() const { return p_; }
  LPWSTR* Out() {
    Reset();
    return &p_;
  }
  void Reset() {
    if (LPWSTR p = std::exchange(p_, nullptr)) CoTaskMemFree(p);
  }

 private:
  LPWSTR p_ = nullptr;
};

// An open registry key.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_) RegCloseKey(key_);
  }
  HKEY Get() const { return key_; }
  HKEY* Out() { return &key_; }
  // After a failed open, whatever the call left there is not ours.
  void Forget() { key_ = nullptr; }

 private:
  HKEY key_ = nullptr;
};

// A loaded library.
class LibraryRef {
 public:
  explicit LibraryRef(HMODULE module) : module_(module) {}
  LibraryRef(const LibraryRef&) = delete;
  LibraryRef& operator=(const LibraryRef&) = delete;
  ~LibraryRef() {
    if (module_) FreeLibrary(module_);
  }
  HMODULE Get() const { return module_; }

 private:
  HMODULE module_;
};

}  // namespace vorlix
