// Loads a driver module the way the host does: by path, then its two exports.
#pragma once

#include <cstdint>
#include <string>

#include "raw_table.h"

namespace vxhost {

typedef int32_t(__cdecl* GetInterfaceFunction)(void** out);
typedef int32_t(__cdecl* GetVersionFunction)();

class DriverModule {
 public:
  DriverModule() = default;
  DriverModule(const DriverModule&) = delete;
  DriverModule& operator=(const DriverModule&) = delete;
  ~DriverModule() { Unload(); }

  // Loads the module and looks up both exports; false with a reason on any
  // failure (the module is then not held).
  bool Load(const std::string& path, std::string* error);
  void Unload();
  bool Loaded() const { return handle_ != nullptr; }

  GetInterfaceFunction GetTTSInterface() const { return getInterface_; }
  GetVersionFunction GetTTSInterfaceVersion() const { return getVersion_; }
  // The driver object, as the export hands it out.
  RawTable Table() const;
  void* Symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
  GetInterfaceFunction getInterface_ = nullptr;
  GetVersionFunction getVersion_ = nullptr;
};

// Where the module built beside this program is.
std::string DefaultModulePath(const char* argv0);

}  // namespace vxhost
