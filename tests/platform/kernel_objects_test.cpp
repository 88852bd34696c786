// Events, waits and the handle table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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

// Real time, for the waiters to reach their waits; fails only a stand-in
// that never gets there.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

unsigned __stdcall ReturnAtOnce(void*) { return 0; }

TEST_F(KernelObjects, ASignalWakesOnlyTheThreadsWaitingForItsObject) {
  HANDLE awaited = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE other = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const int waiting = vxtest::ThreadsInWaits();
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] { result = WaitForSingleObject(awaited, INFINITE); });
  ASSERT_TRUE(WaitUntil([&] { return vxtest::ThreadsInWaits() == waiting + 1; }));
  const int futile = vxtest::FutileWakeUps();
  // Changes to everything but the awaited event: other events, a thread's
  // end, a message to this thread's queue.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(SetEvent(other));
    EXPECT_TRUE(SetEvent(manual));
    EXPECT_TRUE(ResetEvent(manual));
  }
  HANDLE ended = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ReturnAtOnce, nullptr, 0, nullptr));
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(WaitForSingleObject(ended, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(PostMessageA(nullptr, WM_USER, 0, 0));
  // A waiter woken by any of them would look, find nothing and count; give
  // it the time to.
  for (int i = 0; i < 100 && vxtest::FutileWakeUps() == futile; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(vxtest::FutileWakeUps(), futile) << "a signal of another object woke the waiter";
  EXPECT_EQ(result.load(), 0xDEADu);
  EXPECT_TRUE(SetEvent(awaited));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(vxtest::FutileWakeUps(), futile);
  EXPECT_EQ(vxtest::ThreadsInWaits(), waiting);
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
  for (HANDLE h : {awaited, other, manual, ended}) CloseHandle(h);
}

TEST_F(KernelObjects, ASignalOneWaiterLeavesReachesTheOtherWaiterOfItsObject) {
  // `both` waits for {first, second}, `single` for second alone. Set first,
  // then second: `both` takes first (the lowest signalled, whenever it
  // looks), so second is left for `single`, which must be woken by it.
  HANDLE first = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE second = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const int waiting = vxtest::ThreadsInWaits();
  std::atomic<DWORD> bothResult{0xDEAD}, singleResult{0xDEAD};
  std::thread both([&] {
    HANDLE pair[2] = {first, second};
    bothResult = WaitForMultipleObjects(2, pair, FALSE, 10000);
  });
  ASSERT_TRUE(WaitUntil([&] { return vxtest::ThreadsInWaits() == waiting + 1; }));
  // Its time-out is longer than this test waits for it: the last look of a
  // wait that runs out would find the signal and hide a lost wake-up.
  std::thread single([&] { singleResult = WaitForSingleObject(second, 20000); });
  ASSERT_TRUE(WaitUntil([&] { return vxtest::ThreadsInWaits() == waiting + 2; }));
  EXPECT_TRUE(SetEvent(first));
  EXPECT_TRUE(SetEvent(second));
  both.join();
  EXPECT_TRUE(WaitUntil([&] { return singleResult.load() != 0xDEAD; })) << "the second signal woke nobody";
  single.join();
  EXPECT_EQ(bothResult.load(), WAIT_OBJECT_0);
  EXPECT_EQ(singleResult.load(), WAIT_OBJECT_0);
  HANDLE pair[2] = {first, second};
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_TIMEOUT) << "each signal was taken once";
  CloseHandle(first);
  CloseHandle(second);
}

TEST_F(KernelObjects, ManualResetSignalEndsEveryWaitOnItAndKeepsItsState) {
  HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE unrelated = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const int waiting = vxtest::ThreadsInWaits();
  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      // Half of them wait for the gate among other objects.
      HANDLE pair[2] = {unrelated, gate};
      const DWORD r = i % 2 ? WaitForMultipleObjects(2, pair, FALSE, 10000) : WaitForSingleObject(gate, 10000);
      if (r == (i % 2 ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0)) ++through;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return vxtest::ThreadsInWaits() == waiting + 4; }));
  EXPECT_TRUE(SetEvent(gate));
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(through.load(), 4);
  EXPECT_EQ(WaitForSingleObject(gate, 0), WAIT_OBJECT_0);
  CloseHandle(gate);
  CloseHandle(unrelated);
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
