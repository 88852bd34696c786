// The driver speaking through a stand-in voice that renders real audio:
// bookmarks still reach the host window in order, and stopping speech stops
// the audio.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "temp_dir.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

constexpr UINT kMessage = WM_USER + 23;

// Samples in a mono 16-bit WAV file whose header matches its length; -1 for
// anything else.
long WavSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
  };
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(36, 4, "data") != 0) return -1;
  if (le32(4) != b.size() - 8 || le32(40) != b.size() - 44) return -1;
  return static_cast<long>(le32(40) / 2);
}

class HostAudioTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    if (!vxtest::CanRenderAudio()) GTEST_SKIP() << "built without espeak-ng";
    path_ =
        vxtesting::TempDir() + "host_audio_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wav";
    vxtest::SetAudioOutput(path_);
    ASSERT_EQ("", vxtest::AudioProblem());
  }
  void TearDown() override {
    HostTest::TearDown();
    vxtest::Reset();
    std::remove(path_.c_str());
  }
  std::string path_;
  HostWindow window_;
};

TEST_F(HostAudioTest, BookmarksArriveInOrderWithRealSpeech) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  // One tag at a time: the driver makes each in the same buffer.
  std::string text = T().Text(kMakeSpeedTag, 15);
  text += "hello ";
  text += T().Text(kMakeBookmarkTag, 1);
  text += " there ";
  text += T().Text(kMakeBookmarkTag, 2);
  ASSERT_EQ(0, T().Speak(text.c_str()));
  ASSERT_TRUE(window_.WaitFor(kMessage, 2, 20000));
  std::vector<LPARAM> marks;
  for (const ReceivedMessage& m : window_.Received(kMessage)) marks.push_back(m.lParam);
  EXPECT_EQ((std::vector<LPARAM>{1, 2}), marks);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(20000));
  EXPECT_GT(WavSamples(path_), 0);
}

TEST_F(HostAudioTest, StopSpeakingStopsTheAudio) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_EQ(0, T().Speak("one two three four five six seven eight nine ten eleven twelve"));
  for (int i = 0; i < 10000 && WavSamples(path_) <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(WavSamples(path_), 0) << "speech started";
  T().StopSpeaking();
  ASSERT_TRUE(vxtest::WaitSpeechIdle(20000));
  const long stopped = WavSamples(path_);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stopped, WavSamples(path_)) << "nothing is written after the stop";

  // The whole text is much longer than what played before the stop.
  vxtest::SetAudioOutput(path_);
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  vxtest::ReleasePoints(100);
  ASSERT_EQ(0, T().Speak("one two three four five six seven eight nine ten eleven twelve"));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(20000));
  EXPECT_LT(2 * stopped, WavSamples(path_));
}

}  // namespace
}  // namespace vxhosttest
