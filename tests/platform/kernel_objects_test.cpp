// Events, waits and the handle table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "native/testctl.h"
#include "platform.h"

namespace {

using Clock = std::chrono::steady_clock;

class KernelObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    vxtest::Reset();
    baseHandles_ = vxtest::OpenHandleCount();
  }
  void TearDown() override { EXPECT_EQ(vxtest::OpenHandleCount(), baseHandles_) << "a test leaked a handle"; }
  int baseHandles_ = 0;
};

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

struct EventCase {
  const char* name;
  BOOL manualReset;
  BOOL initial;
  // Results of three zero-time waits in a row, then after SetEvent, then after ResetEvent.
  DWORD first, second, afterSet, afterSetAgain, afterReset;
};

class EventSemantics : public KernelObjects, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventSemantics, WaitsConsumeOnlyAutoResetSignals) {
  const EventCase& c = GetParam();
  HANDLE event = CreateEventA(nullptr, c.manualReset, c.initial, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), c.first);
  EXPECT_EQ(WaitForSingleObject(event, 0), c.second);
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), c.afterSet);
  EXPECT_EQ(WaitForSingleObject(event, 0), c.afterSetAgain);
  EXPECT_TRUE(SetEvent(event));
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), c.afterReset);
  EXPECT_TRUE(CloseHandle(event));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventSemantics,
                         ::testing::Values(EventCase{"AutoUnsignalled", FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT,
                                                     WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_TIMEOUT},
                                           EventCase{"AutoSignalled", FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT,
                                                     WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_TIMEOUT},
                                           EventCase{"ManualUnsignalled", TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT,
                                                     WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_TIMEOUT},
                                           EventCase{"ManualSignalled", TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0,
                                                     WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_TIMEOUT}),
                         [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

TEST_F(KernelObjects, AutoResetSignalReleasesExactlyOneOfTwoWaiters) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> woken{0};
  auto waiter = [&] {
    if (WaitForSingleObject(event, 2000) == WAIT_OBJECT_0) ++woken;
  };
  std::thread a(waiter), b(waiter);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SetEvent(event);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(woken.load(), 1);
  SetEvent(event);
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
  CloseHandle(event);
}

TEST_F(KernelObjects, InfiniteWaitEndsWhenAnotherThreadSignals) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SetEvent(event);
  });
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  setter.join();
  CloseHandle(event);
}

TEST_F(KernelObjects, FiniteWaitTimesOutAfterItsScaledLength) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 40), WAIT_TIMEOUT);
  EXPECT_GE(ElapsedMs(start), 40);

  vxtest::SetTimeoutScale(0.01);  // 10000 ms becomes 100 ms
  start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_TIMEOUT);
  EXPECT_LT(ElapsedMs(start), 5000);
  vxtest::Reset();  // scale back to 1
  start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
  EXPECT_GE(ElapsedMs(start), 30);
  CloseHandle(event);
}

TEST_F(KernelObjects, InvalidAndClosedHandlesFail) {
  HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  const HANDLE bad[] = {nullptr, event, reinterpret_cast<HANDLE>(0x7777)};
  for (HANDLE h : bad) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(h));
    EXPECT_FALSE(ResetEvent(h));
  }
}

TEST_F(KernelObjects, HandlesAreUniqueAndNeverReused) {
  std::set<HANDLE> seen;
  for (int i = 0; i < 50; ++i) {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(seen.insert(h).second) << "handle value reused";
    CloseHandle(h);
  }
}

TEST_F(KernelObjects, CountsOpenHandlesAndEvents) {
  int events = vxtest::OpenEventCount();
  HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE b = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(vxtest::OpenEventCount(), events + 2);
  EXPECT_EQ(vxtest::OpenHandleCount(), baseHandles_ + 2);
  vxtest::Reset();  // does not close what is open
  EXPECT_EQ(vxtest::OpenEventCount(), events + 2);
  CloseHandle(a);
  CloseHandle(b);
  EXPECT_EQ(vxtest::OpenEventCount(), events);
}

TEST_F(KernelObjects, WaiterKeepsWaitingOnAnEventWhoseHandleIsClosed) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] { result = WaitForSingleObject(event, 300); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(CloseHandle(event));
  waiter.join();
  // The object outlived its handle; nobody could signal it, so the wait timed out.
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
}

TEST_F(KernelObjects, FaultsFailTheNthUseWithTheNaturalOrScriptedResult) {
  vxtest::FailCall("CreateEventA", 2);
  HANDLE first = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE second = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE third = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(vxtest::CallCount("CreateEventA"), 3);

  vxtest::FailCall("WaitForSingleObject");
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0) << "the failed wait must not consume the signal";
  vxtest::FailCall("WaitForSingleObject", 1, WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(third, 0), WAIT_TIMEOUT);

  vxtest::FailCall("SetEvent");
  EXPECT_FALSE(SetEvent(first));
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
  vxtest::FailCall("CloseHandle");
  EXPECT_FALSE(CloseHandle(first));
  EXPECT_TRUE(CloseHandle(first));
  CloseHandle(third);
}

}  // namespace
