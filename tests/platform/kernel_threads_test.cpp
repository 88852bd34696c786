// _beginthreadex threads, their handles and exits, priorities, thread ids
// and critical sections.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "native/testctl.h"
#include "platform.h"

namespace {

class KernelThreads : public ::testing::Test {
 protected:
  void SetUp() override { vxtest::Reset(); }
  void TearDown() override { vxtest::Reset(); }
};

struct Gate {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD threadId = 0;
  unsigned code = 0;
  ~Gate() { CloseHandle(go); }
};

unsigned __stdcall WaitForGate(void* argument) {
  Gate* gate = static_cast<Gate*>(argument);
  gate->threadId = GetCurrentThreadId();
  WaitForSingleObject(gate->go, INFINITE);
  return gate->code;
}

HANDLE Start(Gate* gate, unsigned* id = nullptr) {
  return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &WaitForGate, gate, 0, id));
}

TEST_F(KernelThreads, HandleIsSignalledWhenTheRoutineReturns) {
  Gate gate;
  gate.code = 1234;
  unsigned id = 0;
  HANDLE thread = Start(&gate, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 259u) << "STILL_ACTIVE while running";
  EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
  EXPECT_EQ(vxtest::RunningThreads(), 1);
  SetEvent(gate.go);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "a thread stays signalled";
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 1234u);
  EXPECT_EQ(gate.threadId, id);
  EXPECT_EQ(vxtest::RunningThreads(), 0);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_FALSE(GetExitCodeThread(thread, &code));
}

TEST_F(KernelThreads, HeldExitSignalsOnlyOnRelease) {
  vxtest::HoldThreadExits(true);
  Gate gate;
  HANDLE thread = Start(&gate);
  SetEvent(gate.go);
  // The routine returns, yet the thread counts as not ended.
  for (int i = 0; i < 2500 && vxtest::RunningThreads() != 0; ++i) Sleep(2);
  EXPECT_EQ(vxtest::RunningThreads(), 0);
  EXPECT_EQ(WaitForSingleObject(thread, 100), WAIT_TIMEOUT);
  vxtest::ReleaseThreadExits();
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  CloseHandle(thread);
}

TEST_F(KernelThreads, ResetReleasesHeldExits) {
  vxtest::HoldThreadExits(true);
  Gate gate;
  HANDLE thread = Start(&gate);
  SetEvent(gate.go);
  for (int i = 0; i < 2500 && vxtest::RunningThreads() != 0; ++i) Sleep(2);
  vxtest::Reset();
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  // And the hold is off afterwards.
  Gate second;
  HANDLE next = Start(&second);
  SetEvent(second.go);
  EXPECT_EQ(WaitForSingleObject(next, 5000), WAIT_OBJECT_0);
  CloseHandle(thread);
  CloseHandle(next);
}

TEST_F(KernelThreads, ClosingTheHandleEarlyLeavesTheThreadRunning) {
  Gate gate;
  gate.code = 5;
  HANDLE thread = Start(&gate);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_EQ(vxtest::RunningThreads(), 1);
  SetEvent(gate.go);
  for (int i = 0; i < 2500 && vxtest::RunningThreads() != 0; ++i) Sleep(2);
  EXPECT_EQ(vxtest::RunningThreads(), 0);
}

TEST_F(KernelThreads, PriorityIsRecordedPerThreadAndLast) {
  Gate gate;
  HANDLE thread = Start(&gate);
  EXPECT_EQ(vxtest::LastThreadPriority(), 0);
  EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_HIGHEST);
  EXPECT_EQ(vxtest::LastThreadPriority(), THREAD_PRIORITY_HIGHEST);
  vxtest::FailCall("SetThreadPriority");
  EXPECT_FALSE(SetThreadPriority(thread, THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_HIGHEST);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_FALSE(SetThreadPriority(event, 1)) << "not a thread";
  SetEvent(gate.go);
  WaitForSingleObject(thread, 5000);
  CloseHandle(thread);
  CloseHandle(event);
  vxtest::Reset();
  EXPECT_EQ(vxtest::LastThreadPriority(), 0);
}

TEST_F(KernelThreads, StartFaultReturnsZeroAndStartsNothing) {
  vxtest::FailCall("_beginthreadex");
  Gate gate;
  int handles = vxtest::OpenHandleCount();
  EXPECT_EQ(Start(&gate), nullptr);
  EXPECT_EQ(vxtest::OpenHandleCount(), handles);
  EXPECT_EQ(vxtest::RunningThreads(), 0);
  EXPECT_EQ(vxtest::CallCount("_beginthreadex"), 1);
}

TEST_F(KernelThreads, ThreadIdsAreStablePerThreadAndDistinct) {
  DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(GetCurrentThreadId(), mine);
  std::set<DWORD> ids{mine};
  std::vector<std::thread> threads;
  std::vector<DWORD> seen(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[i] = GetCurrentThreadId(); });
  for (auto& t : threads) t.join();
  for (DWORD id : seen) EXPECT_TRUE(ids.insert(id).second);
}

TEST_F(KernelThreads, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);  // recursive: must not deadlock
  std::atomic<bool> entered{false};
  std::thread other([&] {
    EnterCriticalSection(&section);
    entered = true;
    LeaveCriticalSection(&section);
  });
  LeaveCriticalSection(&section);
  Sleep(50);
  EXPECT_FALSE(entered.load()) << "still held once";
  LeaveCriticalSection(&section);
  other.join();
  EXPECT_TRUE(entered.load());
  DeleteCriticalSection(&section);
}

TEST_F(KernelThreads, ManyThreadsSignalTheirHandles) {
  std::vector<HANDLE> threads;
  Gate gates[16];
  for (Gate& gate : gates) {
    SetEvent(gate.go);
    threads.push_back(Start(&gate));
  }
  for (HANDLE t : threads) {
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    CloseHandle(t);
  }
}

TEST_F(KernelThreads, WaitOnAnEventAndAThreadTogetherSeesTheThreadEnd) {
  Gate gate;
  HANDLE answer = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE thread = Start(&gate);
  ASSERT_NE(thread, nullptr);
  HANDLE both[2] = {answer, thread};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20), WAIT_TIMEOUT);
  SetEvent(gate.go);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  // A thread stays signalled; the event, set now, has the lower index.
  SetEvent(answer);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Held exits: the thread's handle is not signalled until they are let go.
  Gate held;
  vxtest::HoldThreadExits(true);
  HANDLE second = Start(&held);
  HANDLE pair[2] = {answer, second};
  SetEvent(held.go);
  while (vxtest::RunningThreads() != 0) std::this_thread::yield();
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 20), WAIT_TIMEOUT);
  vxtest::ReleaseThreadExits();
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  vxtest::HoldThreadExits(false);
  CloseHandle(second);
  CloseHandle(thread);
  CloseHandle(answer);
}

}  // namespace
