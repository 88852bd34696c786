// Small owners for COM references, SAPI texts and registry keys, so that
// "released on every path" holds by construction.
#pragma once

#include <cstdlib>
#include <cstring>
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

// A kernel handle (an event, a thread): closed once, by its owner.
class KernelHandle {
 public:
  KernelHandle() = default;
  explicit KernelHandle(HANDLE handle) : handle_(handle) {}
  KernelHandle(const KernelHandle&) = delete;
  KernelHandle& operator=(const KernelHandle&) = delete;
  ~KernelHandle() { Reset(); }

  HANDLE Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Takes over `handle`, closing the one held.
  void Reset(HANDLE handle = nullptr) {
    if (HANDLE old = std::exchange(handle_, handle)) CloseHandle(old);
  }
  HANDLE Release() { return std::exchange(handle_, nullptr); }
  // Moves the handle from `other`, closing the one held.
  void Take(KernelHandle& other) { Reset(other.Release()); }

 private:
  HANDLE handle_ = nullptr;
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

// A block from the C run time's heap. The module never uses operator new:
// libstdc++'s allocator brings its exception run time (and with it most of
// the module's size) into a DLL that otherwise needs only msvcrt.
template <class T>
class HeapArray {
 public:
  // Null when the count overflows or the heap is out of memory.
  explicit HeapArray(size_t count)
      : p_(count <= static_cast<size_t>(-1) / sizeof(T) ? static_cast<T*>(std::malloc(count * sizeof(T))) : nullptr) {}
  // Takes over a block from std::malloc (or null).
  HeapArray(size_t, T* block) : p_(block) {}
  HeapArray(HeapArray&& other) : p_(other.Detach()) {}
  HeapArray(const HeapArray&) = delete;
  HeapArray& operator=(const HeapArray&) = delete;
  ~HeapArray() { std::free(p_); }

  T* Get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator[](size_t index) const { return p_[index]; }
  // Hands the block over; the new owner frees it with std::free.
  T* Detach() { return std::exchange(p_, nullptr); }
  // Frees the block held and takes over `block` (from std::malloc).
  void Reset(T* block = nullptr) { std::free(std::exchange(p_, block)); }
  void Take(HeapArray& other) { Reset(other.Detach()); }

 private:
  T* p_;
};

namespace vorlix {

// A copy of a narrow text on the C heap; null when `text` is null or memory
// runs out (`failed` then says which).
inline HeapArray<char> CopyText(const char* text, bool* failed) {
  *failed = false;
  if (text == nullptr) return HeapArray<char>(0, nullptr);
  const size_t bytes = std::strlen(text) + 1;
  HeapArray<char> copy(bytes);
  if (!copy) {
    *failed = true;
    return copy;
  }
  std::memcpy(copy.Get(), text, bytes);
  return copy;
}

}  // namespace vorlix
