// The worker's hold on its own module the way the driver takes it where
// kernel32 has no GetModuleHandleExA (before Windows XP): the module's base
// from VirtualQuery of an address in it, its file from GetModuleFileNameA, a
// counted reference from LoadLibraryA. Run here on Wine's own loader, on
// the real module and on this program, so that the stand-in's model of
// those calls is seen to hold.
#include "engine/module_hold.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "host.h"

namespace {

TEST(ModuleHold, TheMemoryMapWayKeepsTheModuleUntilItsReferenceGoes) {
  const std::string path = wt::Options().module;
  HMODULE module = LoadLibraryA(path.c_str());
  ASSERT_NE(module, nullptr);
  const void* inside = reinterpret_cast<const void*>(GetProcAddress(module, "GetTTSInterface"));
  ASSERT_NE(inside, nullptr);

  MEMORY_BASIC_INFORMATION region{};
  ASSERT_EQ(VirtualQuery(inside, &region, sizeof region), sizeof region);
  EXPECT_EQ(region.Type, static_cast<DWORD>(MEM_IMAGE));
  EXPECT_EQ(region.AllocationBase, static_cast<void*>(module));

  HMODULE held = vorlix::HoldModuleContaining(inside);
  EXPECT_EQ(held, module);
  // The host lets go; the held reference keeps the code mapped.
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleA(path.c_str()), module);
  EXPECT_EQ(GetProcAddress(module, "GetTTSInterface"), reinterpret_cast<FARPROC>(const_cast<void*>(inside)));
  // The last reference goes with the hold.
  if (held) {
    EXPECT_TRUE(FreeLibrary(held));
  }
  EXPECT_EQ(GetModuleHandleA(path.c_str()), nullptr);
}

TEST(ModuleHold, TheProgramItselfAndMemoryOutsideAnyImage) {
  HMODULE self = vorlix::HoldModuleContaining(reinterpret_cast<const void*>(&wt::Options));
  EXPECT_EQ(self, GetModuleHandleA(nullptr));
  if (self) {
    EXPECT_TRUE(FreeLibrary(self));
  }
  void* heap = std::calloc(1, 64);
  EXPECT_EQ(vorlix::HoldModuleContaining(heap), nullptr);
  std::free(heap);
  EXPECT_EQ(vorlix::HoldModuleContaining(nullptr), nullptr);
}

}  // namespace
