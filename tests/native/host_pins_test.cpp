// Behaviours of the speech engine that a test with one host window and
// fallback-looking defaults cannot tell apart from their likely mistakes:
// the window that Initialize is given against the one found by class, the
// default voice's own numbers against the fallbacks, the sink disconnected
// before the voice goes.
#include <string>
#include <vector>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

constexpr UINT kMessage = WM_USER + 23;
const char kVoicesRoot[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\";

vxtest::VoiceSpec MakeVoice(const std::string& key, const std::string& description, const std::string& name,
                            long rate = 0) {
  vxtest::VoiceSpec v;
  v.id = kVoicesRoot + key;
  v.values[""] = description;
  v.name = name;
  v.rate = rate;
  return v;
}

class PinsTest : public HostTest {};

// Two windows of the host's class: FindWindowA finds the newer one, so only
// the window recorded at Initialize can take the older one's messages.
TEST_F(PinsTest, BookmarksGoToTheWindowGivenToInitializeNotToOneFoundByClass) {
  HostWindow given;
  HostWindow newer;  // records what both windows receive
  ASSERT_EQ(newer.Handle(), FindWindowA("QKR", nullptr));
  ASSERT_EQ(0, T().Initialize(nullptr, given.Handle(), kMessage));
  ASSERT_EQ(0, T().Speak("a<bookmark mark=\"4\"/>b<bookmark mark=\"5\"/>"));
  ASSERT_TRUE(newer.WaitFor(kMessage, 2));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  const std::vector<ReceivedMessage> received = newer.Received(kMessage);
  ASSERT_EQ(2u, received.size());
  for (const ReceivedMessage& m : received) EXPECT_EQ(given.Handle(), m.window);
  EXPECT_EQ(4, received[0].lParam);
  EXPECT_EQ(5, received[1].lParam);
  EXPECT_EQ(0, T().Shutdown());
}

// The default voice's row gives Volume, Speed and Pitch; its numbers differ
// from the fallbacks (50, 10, 10) here.
TEST_F(PinsTest, InitializeTakesTheDefaultVoicesOwnNumbers) {
  HostWindow window;
  const struct {
    const char* what;
    std::vector<vxtest::VoiceSpec> voices;
    int32_t volume, speed;
    uint16_t pitch;
  } cases[] = {
      // Display name and token name alike, so the lookups find the row.
      {"a row of its own", {MakeVoice("A", "Alpha", "Alpha", 2), MakeVoice("B", "Beta", "Beta", -3)}, 0, -3, 10},
      // A default voice named "" matches the first row with no display name:
      // the third, never filled, all zeros.
      {"the first unnamed row", {MakeVoice("A", "Alpha", "Alpha", 2), MakeVoice("B", "Beta", "", 5)}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reload();
    vxtest::SetVoices(c.voices);
    vxtest::SetDefaultVoice(c.voices[1].id);
    ASSERT_EQ(0, T().Initialize(nullptr, window.Handle(), kMessage));
    EXPECT_EQ(c.volume, T().Int(kGetDefaultVolume));
    EXPECT_EQ(c.speed, T().Int(kGetDefaultSpeed));
    EXPECT_EQ(c.pitch, T().Word(kGetDefaultPitch));
    EXPECT_EQ(0, T().Shutdown());
  }
}

TEST_F(PinsTest, ShutdownDisconnectsTheSinkBeforeTheVoiceIsGone) {
  HostWindow window;
  vxtest::SetVoices({MakeVoice("A", "Alpha", "Alpha")});
  ASSERT_EQ(0, T().Initialize(nullptr, window.Handle(), kMessage));
  vxtest::ClearSapiLog();
  EXPECT_EQ(0, T().Shutdown());
  // The stand-in logs only calls on a live voice, so the line is proof that
  // the voice was still held when the sink was taken from it. (The relay's
  // drains of Initialize's stream events may come in between.)
  std::vector<std::string> calls;
  for (const std::string& line : vxtest::SapiLog()) {
    if (line.rfind("ISpVoice::GetEvents", 0) != 0) calls.push_back(line);
  }
  EXPECT_EQ((std::vector<std::string>{"ISpVoice::SetNotifySink sink=null"}), calls);
  EXPECT_EQ(nullptr, vxtest::CurrentSink());
  EXPECT_EQ(0, vxtest::LiveComObjects());
}

}  // namespace
}  // namespace vxhosttest
