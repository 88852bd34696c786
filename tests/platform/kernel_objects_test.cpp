// Events, waits and the handle table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

TEST_F(KernelObjects, WaitForManyTakesTheLowestSignalledObjectOnly) {
  HANDLE events[3];
  for (HANDLE& e : events) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(events[2]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Only the object named was taken: the other signal stays.
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
  for (HANDLE e : events) CloseHandle(e);
}

TEST_F(KernelObjects, WaitForAllTakesEveryObjectTogetherOrNone) {
  HANDLE events[2];
  for (HANDLE& e : events) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  SetEvent(events[0]);
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0) << "a wait for all that failed took nothing";
  SetEvent(events[0]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 0), WAIT_TIMEOUT);
  for (HANDLE e : events) CloseHandle(e);
}

TEST_F(KernelObjects, WaitForManyEndsWhenAnotherThreadSignalsAndTimesOutScaled) {
  HANDLE events[2];
  for (HANDLE& e : events) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(events[1]);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  signaller.join();
  vxtest::SetTimeoutScale(0.01);
  const auto start = Clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 5000), WAIT_TIMEOUT);
  EXPECT_LT(ElapsedMs(start), 4000);
  vxtest::SetTimeoutScale(1.0);
  for (HANDLE e : events) CloseHandle(e);
}

TEST_F(KernelObjects, WaitForManyRefusesBadArgumentsAndFailsAsScripted) {
  HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE twice[2] = {event, event};
  HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(closed);
  HANDLE withClosed[2] = {event, closed};
  HANDLE many[65];
  for (HANDLE& h : many) h = event;
  struct Case {
    const char* what;
    DWORD count;
    const HANDLE* handles;
    DWORD error;
  } cases[] = {
      {"no objects", 0, &event, ERROR_INVALID_PARAMETER},
      {"no array", 1, nullptr, ERROR_INVALID_PARAMETER},
      {"more than 64", 65, many, ERROR_INVALID_PARAMETER},
      {"the same handle twice", 2, twice, ERROR_INVALID_PARAMETER},
      {"a closed handle", 2, withClosed, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, FALSE, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "no refused wait took the signal";
  SetEvent(event);
  vxtest::FailCall("WaitForMultipleObjects");
  EXPECT_EQ(WaitForMultipleObjects(1, &event, FALSE, 0), WAIT_FAILED);
  vxtest::FailCall("WaitForMultipleObjects", 1, WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(1, &event, FALSE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(1, &event, FALSE, 0), WAIT_OBJECT_0) << "failed waits took nothing";
  CloseHandle(event);
}

TEST_F(KernelObjects, EveryFaultPointUsedIsKnownAndResetKeepsTheList) {
  auto known = [](const std::string& name) {
    for (const std::string& k : vxtest::KnownFaultPoints()) {
      if (k == name) return true;
    }
    return false;
  };
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  WaitForMultipleObjects(1, &event, FALSE, 0);
  ResetEvent(event);
  CloseHandle(event);
  vxtest::Reset();
  EXPECT_EQ(vxtest::CallCount("ResetEvent"), 0);
  for (const char* name : {"CreateEventA", "WaitForMultipleObjects", "ResetEvent", "CloseHandle"}) {
    EXPECT_TRUE(known(name)) << name;
  }
  EXPECT_FALSE(known("NoSuchCall"));
  const std::vector<std::string> names = vxtest::KnownFaultPoints();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace
