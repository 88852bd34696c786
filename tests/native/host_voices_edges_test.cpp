// The voice catalogue's calls as SAPI and the registry see them: which SAPI
// objects are asked to create what is missing, that no token is asked for
// without a default voice, and that nothing is closed or freed that was not
// opened or loaded.
#include <string>
#include <vector>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

constexpr UINT kMessage = WM_USER + 37;
const char kCategory[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices";

class VoicesEdgesTest : public HostTest {
 protected:
  // The SetId calls SAPI saw, in order.
  static std::vector<std::string> SetIds() {
    std::vector<std::string> calls;
    for (const std::string& line : vxtest::SapiLog()) {
      if (line.find("::SetId ") != std::string::npos) calls.push_back(line);
    }
    return calls;
  }
  HostWindow window_;
};

// Reading the voices never creates the category; the look-up of the default
// voice opens the category as SAPI's own tools do (created if missing), and
// the default voice's token only if it exists.
TEST_F(VoicesEdgesTest, OnlyTheDefaultVoicesCategoryMayBeCreated) {
  vxtest::VoiceSpec voice;
  voice.id = std::string(kCategory) + "\\Tokens\\A";
  voice.values[""] = "Voice Alpha";
  voice.name = "Alpha";
  vxtest::SetVoices({voice});
  vxtest::SetDefaultVoice(voice.id);
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_EQ((std::vector<std::string>{
                std::string("ISpObjectTokenCategory::SetId id=") + kCategory + " create=0",
                std::string("ISpObjectTokenCategory::SetId id=") + kCategory + " create=1",
                "ISpObjectToken::SetId category=(null) id=" + voice.id + " create=0",
            }),
            SetIds());
  EXPECT_STREQ("Alpha", T().Text(kGetDefaultVoiceName));
}

// Without a default voice (GetDefaultTokenId fails) no token is made for one:
// the first row names the voice.
TEST_F(VoicesEdgesTest, NoDefaultVoiceAsksForNoToken) {
  vxtest::SetDefaultVoice("");
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  for (const std::string& call : SetIds()) EXPECT_EQ(std::string::npos, call.find("ISpObjectToken::SetId")) << call;
  EXPECT_STRNE("", T().Text(kGetDefaultVoiceName));
}

// The display language's look-ups give back only what they took: a registry
// key that could not be opened is not closed, and kernel32, when it cannot be
// loaded, is not freed.
TEST_F(VoicesEdgesTest, NothingIsGivenBackThatWasNotTaken) {
  const struct {
    const char* what;
    DWORD platform, major;
    vxtest::UiLanguage ui;
    const char* failing;  // a call that fails always, or null
    const char* giveBack;
    int taken;  // what the look-up took and so gives back
  } cases[] = {
      {"NT 4, key opened", VER_PLATFORM_WIN32_NT, 4, vxtest::UiLanguage::Present, nullptr, "RegCloseKey", 1},
      {"NT 4, key not opened", VER_PLATFORM_WIN32_NT, 4, vxtest::UiLanguage::Present, "RegOpenKeyExA", "RegCloseKey",
       0},
      {"Windows 98, key not opened", VER_PLATFORM_WIN32_WINDOWS, 4, vxtest::UiLanguage::Present, "RegOpenKeyExA",
       "RegCloseKey", 0},
      {"XP, kernel32 loaded", VER_PLATFORM_WIN32_NT, 5, vxtest::UiLanguage::Present, nullptr, "FreeLibrary", 1},
      {"XP, kernel32 not loaded", VER_PLATFORM_WIN32_NT, 5, vxtest::UiLanguage::NoKernel32, nullptr, "FreeLibrary", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vxtest::Reset();
    Reload();
    vxtest::SetVersion(c.platform, c.major, 0);
    vxtest::SetUiLanguage(c.ui, 0x0409);
    vxtest::SetRegistryValue(HKEY_USERS, ".DEFAULT\\Control Panel\\International", "Locale", "00000409");
    if (c.failing) vxtest::FailAlways(c.failing);
    // The voice table's build reads the display language once per voice.
    ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
    const int voices = static_cast<int>(Listed().size());
    ASSERT_LT(0, voices);
    EXPECT_EQ(c.taken * voices, vxtest::CallCount(c.giveBack));
    EXPECT_EQ(0, vxtest::OpenRegistryKeyCount());
    EXPECT_EQ(0, T().Shutdown());
    vxtest::ClearFaults();
  }
}

}  // namespace
}  // namespace vxhosttest
