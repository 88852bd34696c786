// Inside the test SAPI server: the shared speech world, faults, logs, the
// accounting of objects and task memory, and a small COM object base.
#pragma once

#include <atomic>
#include <string>

#include "sapi_headers.h"
#include "voice.h"
#include "world.h"

namespace testsapi {

vxsapi::World& World();

// Counts a use of the named call; returns the failure to give when a fault
// is armed for this use, S_OK otherwise.
HRESULT Fault(const char* name);
void Log(const std::string& line);

std::string Utf8(LPCWSTR text);
std::u16string Wide(LPCWSTR text);
// A task-memory copy of `text`, counted as handed out by the server.
HRESULT TaskCopy(const std::u16string& text, LPWSTR* out);
void* TaskAlloc(size_t size);
extern const vxsapi::Allocator kTaskAllocator;

void ObjectCreated();
void ObjectDestroyed();
void NoteCreateThread();
void NoteNotifyThread();

// SAPI's results.
const HRESULT kNotFound = static_cast<HRESULT>(0x8004503Au);
const HRESULT kUninitialized = static_cast<HRESULT>(0x80045001u);
const HRESULT kAlreadyInitialized = static_cast<HRESULT>(0x80045002u);

// Reference counting and the IUnknown part for an object with one main
// interface `I` (and its bases, listed by `Interfaces`).
template <class I>
class ComObject : public I {
 public:
  ComObject() { ObjectCreated(); }
  virtual ~ComObject() { ObjectDestroyed(); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++count_); }
  ULONG STDMETHODCALLTYPE Release() override {
    long left = --count_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!Implements(iid)) return E_NOINTERFACE;
    *out = static_cast<I*>(this);
    AddRef();
    return S_OK;
  }

 protected:
  virtual bool Implements(REFIID iid) const = 0;

 private:
  std::atomic<long> count_{1};
};

// Creation through the class factories.
HRESULT CreateVoice(REFIID iid, void** out);
HRESULT CreateCategory(REFIID iid, void** out);
HRESULT CreateToken(REFIID iid, void** out);

}  // namespace testsapi
