// The text the host gives Speak reaches the voice whole, converted from the
// ANSI code page, in a single-byte code page and in UTF-8.
#include <string>
#include <vector>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

constexpr UINT kMessage = WM_USER + 11;

class SpeakTextTest : public HostTest {
 protected:
  HostWindow window_;
};

TEST_F(SpeakTextTest, TextReachesTheVoiceConvertedFromTheAnsiCodePage) {
  const struct {
    unsigned codePage;
    std::string text;   // as the host gives it
    std::string heard;  // what SAPI receives, in UTF-8
  } cases[] = {
      {1252, "caf\xE9 au lait", "caf\xC3\xA9 au lait"},
      {65001, "caf\xC3\xA9 \xE2\x82\xAC 5", "caf\xC3\xA9 \xE2\x82\xAC 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codePage);
    vxtest::Reset();
    vxtest::SetAnsiCodePage(c.codePage);
    ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
    vxtest::ClearSapiLog();
    EXPECT_EQ(0, T().Speak(c.text.c_str()));
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    const std::vector<std::string> log = vxtest::SapiLog();
    const std::string expected = "ISpVoice::Speak flags=41 text=" + c.heard;
    int spoken = 0;
    for (const std::string& line : log) spoken += line == expected ? 1 : 0;
    EXPECT_EQ(1, spoken) << (log.empty() ? std::string("(no SAPI call)") : log.back());
    EXPECT_EQ(0, T().Shutdown());
  }
}

// A text that cannot be converted is spoken as the empty text, not as
// whatever the buffer held.
TEST_F(SpeakTextTest, ATextThatCannotBeConvertedIsSpokenEmpty) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  vxtest::ClearSapiLog();
  vxtest::FailCall("MultiByteToWideChar");
  EXPECT_EQ(0, T().Speak("lost"));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  std::vector<std::string> speaks;
  for (const std::string& line : vxtest::SapiLog()) {
    if (line.rfind("ISpVoice::Speak", 0) == 0) speaks.push_back(line);
  }
  EXPECT_EQ((std::vector<std::string>{"ISpVoice::Speak flags=41 text="}), speaks);
  EXPECT_EQ(0, T().Shutdown());
}

// Initialize ends with the ranges the prosody tags clamp to: the host need
// not call ResetRanges itself.
TEST_F(SpeakTextTest, InitializeSetsTheRangesTheTagsClampTo) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_STREQ("<rate AbsSpeed=\"5\"/>", T().Text(kMakeSpeedTag, 15u));
  EXPECT_STREQ("<rate AbsSpeed=\"10\"/>", T().Text(kMakeSpeedTag, 25u));
  EXPECT_STREQ("<pitch AbsMiddle=\"140\"/>", T().Text(kMakePitchTag, 150u));
  EXPECT_STREQ("<pitch AbsMiddle=\"190\"/>", T().Text(kMakePitchTag, 250u));
  EXPECT_EQ(1, T().Int(kGetSpeedIncrease));
  EXPECT_EQ(1, T().Word(kGetPitchIncrease));
  EXPECT_EQ(1, T().Int(kGetVolumeIncrease));
  EXPECT_EQ(0, T().Shutdown());
}

// A thread message that is not the driver's quit (anything may post one to
// a thread) is dispatched, and the worker goes on serving commands.
TEST_F(SpeakTextTest, AThreadMessageOnTheWorkersQueueDoesNotEndIt) {
  vxtest::OnComInitialize([] { PostThreadMessageA(GetCurrentThreadId(), WM_USER + 77, 0, 0); });
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  const int threads = vxtest::RunningThreads();
  EXPECT_EQ(0, T().Speak("still here"));
  EXPECT_EQ(0, T().StopSpeaking());
  EXPECT_EQ(threads, vxtest::RunningThreads());
  EXPECT_EQ(0, T().Shutdown());
}

}  // namespace
}  // namespace vxhosttest
