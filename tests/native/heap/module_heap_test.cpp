// The stand-in's fault point in the driver module's C heap, tried on a small
// module of its own that takes and gives back blocks: only that module's
// blocks are counted, its Nth allocation fails on request, and a write past a
// block stops the program when the block is given back.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "native/testctl.h"

namespace {

class ModuleHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxtest::Reset();
    probe_ = dlopen(VORLIX_HEAP_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, probe_) << dlerror();
    take_ = reinterpret_cast<void* (*)(size_t)>(dlsym(probe_, "ProbeTake"));
    give_ = reinterpret_cast<void (*)(void*)>(dlsym(probe_, "ProbeGive"));
    overrun_ = reinterpret_cast<void (*)(size_t, size_t)>(dlsym(probe_, "ProbeOverrun"));
    ASSERT_TRUE(take_ && give_ && overrun_);
    // The probe calls no platform function that would make the stand-in
    // look for it; the test control's heap functions look too.
    baseBlocks_ = vxtest::ModuleHeapBlocks();
  }
  void TearDown() override {
    vxtest::ClearFaults();
    if (probe_) dlclose(probe_);
  }
  void* probe_ = nullptr;
  long baseBlocks_ = 0;
  void* (*take_)(size_t) = nullptr;
  void (*give_)(void*) = nullptr;
  void (*overrun_)(size_t, size_t) = nullptr;
};

TEST_F(ModuleHeapTest, OnlyTheModulesBlocksAreCounted) {
  const int uses = vxtest::ModuleAllocationCount();
  const long blocks = baseBlocks_;
  void* own = std::malloc(24);
  std::free(own);
  EXPECT_EQ(uses, vxtest::ModuleAllocationCount());
  void* a = take_(10);
  void* b = take_(0);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(uses + 2, vxtest::ModuleAllocationCount());
  EXPECT_EQ(blocks + 2, vxtest::ModuleHeapBlocks());
  give_(a);
  give_(b);
  give_(nullptr);
  EXPECT_EQ(blocks, vxtest::ModuleHeapBlocks());
  EXPECT_EQ(uses + 2, vxtest::CallCount("malloc"));
}

TEST_F(ModuleHeapTest, TheNthAllocationFromNowFailsOnce) {
  for (int nth : {1, 3}) {
    SCOPED_TRACE(nth);
    const long blocks = vxtest::ModuleHeapBlocks();
    vxtest::FailModuleAllocation(nth);
    void* taken[4] = {};
    for (void*& block : taken) {
      errno = 0;
      block = take_(16);
      if (!block) {
        EXPECT_EQ(ENOMEM, errno);
      }
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(i == nth - 1, taken[i] == nullptr) << i;
    EXPECT_EQ(blocks + 3, vxtest::ModuleHeapBlocks());
    for (void* block : taken) give_(block);
  }
  vxtest::FailAlways("malloc");
  EXPECT_EQ(nullptr, take_(1));
  vxtest::ClearFaults();
  void* block = take_(1);
  EXPECT_NE(nullptr, block);
  give_(block);
  const std::vector<std::string> known = vxtest::KnownFaultPoints();
  EXPECT_NE(known.end(), std::find(known.begin(), known.end(), "malloc"));
}

TEST_F(ModuleHeapTest, AWritePastABlockStopsTheProgram) {
  overrun_(8, 0);  // exactly the block: fine
  EXPECT_DEATH(overrun_(8, 1), "wrote past the end of a block|use-after-poison|heap-buffer-overflow");
  EXPECT_DEATH(overrun_(0, 1), "wrote past the end of a block|use-after-poison|heap-buffer-overflow");
}

}  // namespace
