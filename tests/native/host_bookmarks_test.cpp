// The bookmark relay: bookmarks reached in speech arrive at the host window
// as posted messages.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

constexpr UINT kMessage = WM_USER + 17;

class BookmarkTest : public HostTest {
 protected:
  std::vector<LPARAM> Marks() {
    std::vector<LPARAM> marks;
    for (const ReceivedMessage& m : window_.Received(kMessage)) {
      EXPECT_EQ(0u, m.wParam);
      marks.push_back(m.lParam);
    }
    return marks;
  }
  // Initialize's voice tags are texts too: their stream events are drained
  // before a test counts the events of its own text.
  void InitializeAndSettle(HWND window) {
    ASSERT_EQ(0, T().Initialize(nullptr, window, kMessage));
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    for (int i = 0; i < 500 && vxtest::QueuedEventCount() != 0; ++i) Sleep(10);
    ASSERT_EQ(0, vxtest::QueuedEventCount());
  }
  std::string ThreeMarks() {
    std::string text;
    for (uint32_t mark : {1u, 2u, 3u}) text += std::string("word ") + T().Text(kMakeBookmarkTag, mark);
    return text;
  }
  HostWindow window_;
};

TEST_F(BookmarkTest, EachBookmarkArrivesInOrderAndItsTextIsFreed) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_EQ(0, T().Speak((ThreeMarks() + "<bookmark mark=\"65535\"/>end").c_str()));
  ASSERT_TRUE(window_.WaitFor(kMessage, 4));
  EXPECT_EQ((std::vector<LPARAM>{1, 2, 3, 65535}), Marks());
  for (const ReceivedMessage& m : window_.Received(kMessage)) EXPECT_EQ(window_.Handle(), m.window);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(0, vxtest::QueuedEventCount());
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::OutstandingTaskMem());
}

TEST_F(BookmarkTest, OneNotificationDrainsEveryQueuedEvent) {
  InitializeAndSettle(window_.Handle());
  vxtest::SetAutoNotify(false);
  ASSERT_EQ(0, T().Speak(ThreeMarks().c_str()));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  // Three bookmarks between the text's start and end of stream.
  ASSERT_EQ(5, vxtest::QueuedEventCount());
  ISpNotifySink* sink = vxtest::CurrentSink();
  ASSERT_NE(nullptr, sink);
  EXPECT_EQ(S_OK, sink->Notify());
  ASSERT_TRUE(window_.WaitFor(kMessage, 3));
  EXPECT_EQ((std::vector<LPARAM>{1, 2, 3}), Marks());
  EXPECT_EQ(0, vxtest::QueuedEventCount());
  EXPECT_EQ(0, vxtest::OutstandingTaskMem());
}

TEST_F(BookmarkTest, ARecreatedWindowOfTheClassReceivesTheNextMarks) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  const HWND old = window_.Handle();
  window_.Recreate();
  ASSERT_NE(old, window_.Handle());
  ASSERT_EQ(0, T().Speak("<bookmark mark=\"8\"/>"));
  ASSERT_TRUE(window_.WaitFor(kMessage, 1));
  const auto received = window_.Received(kMessage);
  ASSERT_EQ(1u, received.size());
  EXPECT_EQ(window_.Handle(), received[0].window);
  EXPECT_EQ(8, received[0].lParam);
}

TEST_F(BookmarkTest, NullWindowAtInitializeIsFoundByItsClass) {
  ASSERT_EQ(0, T().Initialize(nullptr, nullptr, kMessage));
  ASSERT_EQ(0, T().Speak("<bookmark mark=\"12\"/>"));
  ASSERT_TRUE(window_.WaitFor(kMessage, 1));
  EXPECT_EQ((std::vector<LPARAM>{12}), Marks());
}

TEST_F(BookmarkTest, WithoutAnyWindowEventsWaitForALaterNotification) {
  InitializeAndSettle(window_.Handle());
  vxtest::SetAutoNotify(false);
  window_.Destroy();
  ASSERT_EQ(0, T().Speak(ThreeMarks().c_str()));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  ISpNotifySink* sink = vxtest::CurrentSink();
  ASSERT_NE(nullptr, sink);
  EXPECT_EQ(S_OK, sink->Notify());
  EXPECT_EQ(5, vxtest::QueuedEventCount());
  window_.Recreate();
  EXPECT_EQ(S_OK, sink->Notify());
  ASSERT_TRUE(window_.WaitFor(kMessage, 3));
  EXPECT_EQ((std::vector<LPARAM>{1, 2, 3}), Marks());
}

TEST_F(BookmarkTest, NotifyWithoutAVoiceFailsAndPostsNothing) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ISpNotifySink* sink = vxtest::CurrentSink();
  ASSERT_NE(nullptr, sink);
  ASSERT_EQ(0, T().Shutdown());
  const int posts = vxtest::CallCount("PostMessageA");
  EXPECT_EQ(E_FAIL, sink->Notify());
  EXPECT_EQ(posts, vxtest::CallCount("PostMessageA"));
}

TEST_F(BookmarkTest, SinkAnswersComAsSapiExpects) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ISpNotifySink* sink = vxtest::CurrentSink();
  ASSERT_NE(nullptr, sink);
  const ULONG base = sink->AddRef();
  EXPECT_EQ(base - 1, sink->Release());
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(S_OK, sink->QueryInterface(IID_ISpNotifySink, &out));
  EXPECT_EQ(static_cast<void*>(sink), out);
  EXPECT_EQ(base - 1, sink->Release());
  EXPECT_EQ(S_OK, sink->QueryInterface(IID_IUnknown, &out));
  EXPECT_EQ(static_cast<void*>(sink), out);
  EXPECT_EQ(base - 1, sink->Release());
  out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(E_NOINTERFACE, sink->QueryInterface(IID_ISpVoice, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(base, sink->AddRef());
  EXPECT_EQ(base - 1, sink->Release());
}

TEST_F(BookmarkTest, AFailedPostLosesOnlyThatMark) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  vxtest::FailCall("PostMessageA", 2);
  ASSERT_EQ(0, T().Speak(ThreeMarks().c_str()));
  ASSERT_TRUE(window_.WaitFor(kMessage, 2));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ((std::vector<LPARAM>{1, 3}), Marks());
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::OutstandingTaskMem());
}

// SAPI does not promise that SetNotifySink(NULL) waits for a notification
// already running on its thread; the stand-in's voice is told not to wait.
// Shutdown must still not release the voice, nor end COM, while a
// notification is in the middle of its drain.
TEST_F(BookmarkTest, ShutdownWaitsForANotificationInsideItsDrain) {
  vxtest::SetNotifySinkWaits(false);
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  std::atomic<bool> held{false};
  vxtest::OnGetEvents([&] {
    if (held.exchange(true)) return;  // only the first drain is held
    std::unique_lock<std::mutex> guard(lock);
    inside = true;
    changed.notify_all();
    changed.wait_for(guard, std::chrono::seconds(10), [&] { return release; });
  });
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_EQ(0, T().Speak(ThreeMarks().c_str()));
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return inside; }));
  }
  const long objects = vxtest::LiveComObjects();
  const int comDepth = vxtest::ComInitDepth();
  std::atomic<bool> returned{false};
  int32_t result = -1;
  std::thread shutdown([&] {
    result = T().Shutdown();
    returned = true;
  });
  // Until the sink has been disconnected, and a little after.
  auto disconnected = [] {
    for (const std::string& line : vxtest::SapiLog()) {
      if (line == "ISpVoice::SetNotifySink sink=null") return true;
    }
    return false;
  };
  for (int i = 0; i < 1000 && !disconnected(); ++i) Sleep(5);
  EXPECT_TRUE(disconnected());
  Sleep(50);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(objects, vxtest::LiveComObjects()) << "the voice was released under the notification";
  EXPECT_EQ(comDepth, vxtest::ComInitDepth()) << "COM ended under the notification";
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  changed.notify_all();
  shutdown.join();
  EXPECT_EQ(0, result);
  EXPECT_EQ(0, vxtest::LiveComObjects());
  EXPECT_EQ(0, vxtest::ComInitDepth());
  EXPECT_EQ(0, vxtest::OutstandingTaskMem());
  EXPECT_EQ(0, vxtest::BeepCount());
}

}  // namespace
}  // namespace vxhosttest
