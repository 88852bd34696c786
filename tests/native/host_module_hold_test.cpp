// The worker's hold on its own module, by GetModuleHandleExA where kernel32
// has it and by the memory map and the module's file name where it does not
// (the systems before Windows XP): a host that unloads the module without
// Shutdown must not pull the code from under the worker either way.
#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

constexpr UINT kMessage = WM_USER + 7;

struct HoldCase {
  const char* what;
  bool moduleHandleExExported;
  const char* expectedCall;  // the way the reference was taken
  const char* unusedCall;
};

class ModuleHoldTest : public HostTest, public ::testing::WithParamInterface<HoldCase> {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    vxtest::VoiceSpec voice;
    voice.id = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\A";
    voice.values[""] = "Voice Alpha";
    voice.name = "Alpha";
    vxtest::SetVoices({voice});
    vxtest::SetModuleHandleExExported(GetParam().moduleHandleExExported);
    baseThreads_ = vxtest::RunningThreads();
  }

  HostWindow window_;
  int baseThreads_ = 0;
};

TEST_P(ModuleHoldTest, UnloadingWithoutShutdownKeepsTheWorkersCode) {
  const HoldCase& c = GetParam();
  const int libraries = vxtest::LoadedLibraryCount();
  ASSERT_EQ(0, T().Initialize("Held", window_.Handle(), kMessage)) << c.what;
  EXPECT_EQ(1, vxtest::CallCount(c.expectedCall)) << c.what;
  EXPECT_EQ(0, vxtest::CallCount(c.unusedCall)) << c.what;
  EXPECT_EQ(libraries + 1, vxtest::LoadedLibraryCount()) << c.what << ": the worker holds one reference";

  module_.Unload();
  EXPECT_EQ(baseThreads_ + 1, vxtest::RunningThreads()) << c.what;
  // The same driver is still there: its state survived the host's unload.
  std::string error;
  ASSERT_TRUE(module_.Load(VORLIX_MODULE_PATH, &error)) << error;
  table_ = module_.Table();
  EXPECT_STREQ("Held", T().Text(kGetSynthesizerName)) << c.what;
  EXPECT_EQ(0, T().Speak("still here")) << c.what;
  EXPECT_EQ(0, T().Shutdown()) << c.what;
  EXPECT_EQ(baseThreads_, vxtest::RunningThreads()) << c.what;
  EXPECT_EQ(libraries, vxtest::LoadedLibraryCount()) << c.what << ": the worker gave its reference back";
  // With the worker gone, unloading really unloads.
  Reload();
  EXPECT_STREQ("", T().Text(kGetSynthesizerName)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Ways, ModuleHoldTest,
                         ::testing::Values(HoldCase{"GetModuleHandleExA", true, "GetModuleHandleExA", "LoadLibraryA"},
                                           HoldCase{"no GetModuleHandleExA", false, "LoadLibraryA",
                                                    "GetModuleHandleExA"}),
                         [](const ::testing::TestParamInfo<HoldCase>& info) {
                           return std::string(info.param.moduleHandleExExported ? "ByModuleHandleEx"
                                                                                : "ByMemoryMapAndFileName");
                         });

}  // namespace
}  // namespace vxhosttest
