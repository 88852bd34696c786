// What the worker and a host call share in the mailbox is read and written
// under the session's lock. These cases hold one thread with atomic flags
// and real-time sleeps, never a platform call (the stand-in's bookkeeping
// lock would order the two threads for ThreadSanitizer), so that an access
// left unlocked shows as a race in the ThreadSanitizer build; in the other
// builds they check what the host gets.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

constexpr UINT kMessage = WM_USER + 61;

void SleepWithoutThePlatform(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class MailboxRaceTest : public HostTest {
 protected:
  void TearDown() override {
    vxtest::OnCall("SetEvent", nullptr);
    HostTest::TearDown();
  }
  HostWindow window_;
};

// The worker has written its answer and is held at the start of its signal;
// the host's wait runs out meanwhile and the host reads the answer.
TEST_F(MailboxRaceTest, AnAnswerWrittenAsTheWaitRunsOutIsReadUnderTheLock) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  struct Flags {
    DWORD host = 0;
    std::atomic<bool> armed{false}, held{false}, hostReturned{false};
  };
  auto f = std::make_shared<Flags>();
  f->host = GetCurrentThreadId();
  vxtest::OnCall("SetEvent", [f] {
    if (!f->armed.load() || GetCurrentThreadId() == f->host || f->held.exchange(true)) return;
    for (int i = 0; i < 5000 && !f->hostReturned.load(); ++i) SleepWithoutThePlatform(1);
  });
  vxtest::SetTimeoutScale(0.01);  // the 500 ms bound lasts 5 ms
  f->armed = true;
  const int32_t result = T().Speak("words");
  f->hostReturned = true;
  vxtest::SetTimeoutScale(1.0);
  EXPECT_TRUE(result == 0 || result == 1) << result;
  ASSERT_TRUE(WaitHanded(1));
  EXPECT_EQ(0, T().Speak("next"));
  EXPECT_EQ(0, T().Shutdown());
}

}  // namespace
}  // namespace vxhosttest
