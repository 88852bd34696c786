// Reference counting shared by the stand-in's COM objects, and the SAPI
// object factory that CoCreateInstance uses. Not seen by the driver.
#pragma once

#include <atomic>
#include <string>

#include "../platform.h"

namespace vxstandin {

// Accounting behind LiveComObjects and OutstandingComRefs.
void CountComObjects(long delta);
void CountComRefs(long delta);

// Readable name of a known class or interface identifier for the SAPI log,
// or its "{...}" form.
std::string GuidName(REFGUID guid);

// Creates the SAPI class `clsid` and asks it for `iid`. REGDB_E_CLASSNOTREG
// for classes it does not know.
HRESULT CreateSapiObject(REFCLSID clsid, REFIID iid, void** object);

// A COM object implementing one interface chain; the most derived
// interface's pointer serves for every interface it provides.
template <class Interface>
class ComObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!Provides(iid)) return E_NOINTERFACE;
    *object = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    CountComRefs(1);
    return refs_.fetch_add(1) + 1;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = refs_.fetch_sub(1) - 1;
    CountComRefs(-1);
    if (left == 0) {
      CountComObjects(-1);
      delete this;
    }
    return left;
  }

 protected:
  ComObject() {
    CountComObjects(1);
    CountComRefs(1);
  }
  virtual ~ComObject() = default;
  virtual bool Provides(REFIID iid) const = 0;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace vxstandin
