// The worker's hold on its own module the way the driver takes it where
// kernel32 has no GetModuleHandleExA (before Windows XP): the module's base
// from VirtualQuery of an address in it, its file from GetModuleFileNameA, a
// counted reference from LoadLibraryA. Run here on Wine's own loader, on
// the real module and on this program, so that the stand-in's model of
// those calls is seen to hold.
#include "engine/module_hold.h"

#include <windows.h>

#include <cstdlib>

#include "harness.h"
#include "host.h"

namespace {

WT_CASE(module_hold, the_memory_map_way_keeps_the_module_until_its_reference_goes) {
  const std::string path = wt::Options().module;
  HMODULE module = LoadLibraryA(path.c_str());
  WT_REQUIRE(module != nullptr);
  const void* inside = reinterpret_cast<const void*>(GetProcAddress(module, "GetTTSInterface"));
  WT_REQUIRE(inside != nullptr);

  MEMORY_BASIC_INFORMATION region{};
  WT_REQUIRE(VirtualQuery(inside, &region, sizeof region) == sizeof region);
  WT_EQ(region.Type, static_cast<DWORD>(MEM_IMAGE));
  WT_CHECK(region.AllocationBase == static_cast<void*>(module));

  HMODULE held = vorlix::HoldModuleContaining(inside);
  WT_CHECK(held == module);
  // The host lets go; the held reference keeps the code mapped.
  WT_CHECK(FreeLibrary(module));
  WT_CHECK(GetModuleHandleA(path.c_str()) == module);
  WT_CHECK(GetProcAddress(module, "GetTTSInterface") == reinterpret_cast<FARPROC>(const_cast<void*>(inside)));
  // The last reference goes with the hold.
  if (held) WT_CHECK(FreeLibrary(held));
  WT_CHECK(GetModuleHandleA(path.c_str()) == nullptr);
}

WT_CASE(module_hold, the_program_itself_and_memory_outside_any_image) {
  HMODULE self = vorlix::HoldModuleContaining(reinterpret_cast<const void*>(&wt::Options));
  WT_CHECK(self == GetModuleHandleA(nullptr));
  if (self) WT_CHECK(FreeLibrary(self));
  void* heap = std::calloc(1, 64);
  WT_CHECK(vorlix::HoldModuleContaining(heap) == nullptr);
  std::free(heap);
  WT_CHECK(vorlix::HoldModuleContaining(nullptr) == nullptr);
}

}  // namespace
