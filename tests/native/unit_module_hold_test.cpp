// The worker's hold on its own module, taken from inside the driver's code
// (linked into this program): each way of taking it and each failure on the
// way, with the reference counted exactly once or not at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/module_hold.h"
#include "native/testctl.h"

namespace {

struct HoldCase {
  const char* what;
  bool moduleHandleExExported;
  const char* failingCall;  // nullptr: none
  bool held;
};

class ModuleHoldUnitTest : public ::testing::TestWithParam<HoldCase> {
 protected:
  void SetUp() override { vxtest::Reset(); }
  void TearDown() override { vxtest::ClearFaults(); }
};

TEST_P(ModuleHoldUnitTest, TakesOneReferenceOrNone) {
  const HoldCase& c = GetParam();
  vxtest::SetModuleHandleExExported(c.moduleHandleExExported);
  if (c.failingCall) vxtest::FailAlways(c.failingCall);
  HMODULE held = vorlix::HoldOwnModule();
  vxtest::ClearFaults();
  if (!c.held) {
    EXPECT_EQ(held, nullptr) << c.what;
    EXPECT_EQ(vxtest::LoadedLibraryCount(), 0) << c.what << ": no reference left behind";
    return;
  }
  // The driver's code is in this program's image.
  EXPECT_EQ(held, GetModuleHandleA(nullptr)) << c.what;
  EXPECT_EQ(vxtest::LoadedLibraryCount(), 1) << c.what;
  EXPECT_TRUE(FreeLibrary(held)) << c.what;
  EXPECT_EQ(vxtest::LoadedLibraryCount(), 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Ways, ModuleHoldUnitTest,
                         ::testing::Values(HoldCase{"GetModuleHandleExA", true, nullptr, true},
                                           HoldCase{"memory map and file name", false, nullptr, true},
                                           HoldCase{"GetModuleHandleExA fails, memory map", true, "GetModuleHandleExA",
                                                    true},
                                           HoldCase{"no kernel32 handle, memory map", true, "GetModuleHandleA", true},
                                           HoldCase{"look-up fails, memory map", true, "GetProcAddress", true},
                                           HoldCase{"VirtualQuery fails", false, "VirtualQuery", false},
                                           HoldCase{"GetModuleFileNameA fails", false, "GetModuleFileNameA", false},
                                           HoldCase{"LoadLibraryA fails", false, "LoadLibraryA", false}),
                         [](const ::testing::TestParamInfo<HoldCase>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p) {
                             if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
                               name += *p;
                           }
                           return name;
                         });

// The module's own path may give another module (DLL redirection): that one
// is not ours to hold, and its reference is given back at once.
TEST(ModuleHoldUnit, AnotherModuleUnderTheSameNameIsNotHeld) {
  vxtest::Reset();
  vxtest::SetModuleHandleExExported(false);
  vxtest::RedirectLibraries("libm.so.6");
  EXPECT_EQ(vorlix::HoldOwnModule(), nullptr);
  EXPECT_EQ(vxtest::CallCount("LoadLibraryA"), 1);
  EXPECT_EQ(vxtest::CallCount("FreeLibrary"), 1);
  EXPECT_EQ(vxtest::LoadedLibraryCount(), 0) << "the other module's reference given back";
  vxtest::Reset();
}

TEST(ModuleHoldUnit, AnAddressOutsideAnyModuleIsNotHeld) {
  vxtest::Reset();
  void* heap = std::calloc(1, 16);
  EXPECT_EQ(vorlix::HoldModuleContaining(heap), nullptr);
  std::free(heap);
  EXPECT_EQ(vorlix::HoldModuleContaining(nullptr), nullptr);
  EXPECT_EQ(vxtest::LoadedLibraryCount(), 0);
  EXPECT_EQ(vxtest::CallCount("LoadLibraryA"), 0) << "nothing to load";
}

}  // namespace
