/*
 * Opens a driver shared library by path and resolves its two C exports, once through the Win32
 * loader and once through dlopen. Load either ends with the handle and both export pointers set,
 * or fills in the error text and leaves all three null. Table depends on that state.
 */
#include "module_loader.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace vxhost {

#ifdef _WIN32
bool DriverModule::Load(const std::string& path, std::string* error) {
  Unload();
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module) {
    *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  // Stored before the exports are checked, so that the Unload on the failure path has a handle to
  // free.
  handle_ = module;
  getInterface_ =
      reinterpret_cast<GetInterfaceFunction>(reinterpret_cast<void*>(GetProcAddress(module, "GetTTSInterface")));
  getVersion_ =
      reinterpret_cast<GetVersionFunction>(reinterpret_cast<void*>(GetProcAddress(module, "GetTTSInterfaceVersion")));
  if (!getInterface_ || !getVersion_) {
    *error = path + " does not export GetTTSInterface and GetTTSInterfaceVersion";
    Unload();
    return false;
  }
  return true;
}

// Clearing the handle makes a repeated call harmless, which Load and the destructor rely on.
void DriverModule::Unload() {
  if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
  getInterface_ = nullptr;
  getVersion_ = nullptr;
}

void* DriverModule::Symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string DefaultModulePath(const char* argv0) {
  std::string self = argv0 ? argv0 : "";
  const size_t slash = self.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + "vorlix.tvz";
}
#else
bool DriverModule::Load(const std::string& path, std::string* error) {
  Unload();
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    // Reading dlerror clears it, so the one result is kept for both the test and the message.
    const char* reason = dlerror();
    *error = "cannot load " + path + ": " + (reason ? reason : "unknown error");
    return false;
  }
  handle_ = module;
  getInterface_ = reinterpret_cast<GetInterfaceFunction>(dlsym(module, "GetTTSInterface"));
  getVersion_ = reinterpret_cast<GetVersionFunction>(dlsym(module, "GetTTSInterfaceVersion"));
  if (!getInterface_ || !getVersion_) {
    *error = path + " does not export GetTTSInterface and GetTTSInterfaceVersion";
    Unload();
    return false;
  }
  return true;
}

void DriverModule::Unload() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
  getInterface_ = nullptr;
  getVersion_ = nullptr;
}

void* DriverModule::Symbol(const char* name) const { return dlsym(handle_, name); }

std::string DefaultModulePath(const char* argv0) {
  std::string self = argv0 ? argv0 : "";
  const size_t slash = self.find_last_of('/');
  // dlopen searches the library path for a name without a slash, hence "./": "host" gives
  // "./libvorlix.so", "bin/host" gives "bin/libvorlix.so".
  return (slash == std::string::npos ? std::string("./") : self.substr(0, slash + 1)) + "libvorlix.so";
}
#endif

// Call only after a successful Load: the export pointer is used without a null check.
RawTable DriverModule::Table() const {
  void* object = nullptr;
  getInterface_(&object);
  return RawTable(object);
}

}  // namespace vxhost
