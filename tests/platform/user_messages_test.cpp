// Message queues, windows, MsgWaitForMultipleObjects and MessageBeep.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "native/testctl.h"
#include "platform.h"

namespace {

// This mask takes posted messages, so a post ends a wait made with it. The tests set it against
// QS_KEY, which leaves posts out.
constexpr DWORD kWorkerWakeMask = 0x00FF;  // what the driver's worker waits with

// One call of the window procedure, copied by value so that it can still be checked after the
// window is destroyed.
struct Seen {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
// Each thread has its own pointer, and null means that nothing is recorded. A test that wants the
// calls made on its own worker thread must set it there, so the vectors need no lock.
thread_local std::vector<Seen>* t_seen = nullptr;

// Records first and answers second. Only WM_USER + 7 gets 99, a result that lets a test see the
// procedure's return value come back through DispatchMessageA.
LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (t_seen) t_seen->push_back(Seen{hwnd, message, wParam, lParam});
  return message == WM_USER + 7 ? 99 : DefWindowProcA(hwnd, message, wParam, lParam);
}

// Registers the class before each test and removes it afterwards. The window count taken in SetUp
// is the baseline that TearDown compares with, so a test must destroy every window it creates.
class UserMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    vxtest::Reset();
    t_seen = &seen_;
    WNDCLASSA wc{};
    wc.lpfnWndProc = &RecordingProc;
    wc.lpszClassName = "QKR";
    ASSERT_NE(RegisterClassA(&wc), 0);
    windows_ = vxtest::LiveWindowCount();
  }
  void TearDown() override {
    MSG m;
    // The queue belongs to the thread, which runs the next test too. Whatever a test left behind
    // is taken out here, or the next test would find it in its first peek.
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    EXPECT_EQ(vxtest::LiveWindowCount(), windows_) << "a test left a window";
    // The other case of the name is deliberate: class names match without regard to case. The call
    // also fails while a window of the class lives, so a leaked window shows up here a second
    // time.
    EXPECT_TRUE(UnregisterClassA("qkr", nullptr));
    // seen_ dies with the fixture, so a pointer left here would dangle.
    t_seen = nullptr;
  }
  // The window belongs to the thread that calls this, which matters when a worker uses it. A
  // failed creation is returned as null without a test failure.
  HWND Create(const char* title = "Host") {
    return CreateWindowExA(0, "QKR", title, 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  }
  std::vector<Seen> seen_;
  int windows_ = 0;
};

TEST_F(UserMessages, PostToAWindowArrivesInTheOwnersQueueInOrder) {
  HWND window = Create();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindow(window));
  // lParam carries the sequence number 1 to 3, which the loop below expects back in the same
  // order.
  for (LPARAM i = 1; i <= 3; ++i) EXPECT_TRUE(PostMessageA(window, WM_USER, 0, i));
  MSG m;
  for (LPARAM i = 1; i <= 3; ++i) {
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.hwnd, window);
    EXPECT_EQ(m.message, WM_USER);
    EXPECT_EQ(m.lParam, i);
  }
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(DestroyWindow(window));
}

TEST_F(UserMessages, PostFromAnotherThreadReachesTheWindowsThreadNotThePoster) {
  HWND window = Create();
  std::atomic<BOOL> posted{FALSE};
  // Both flags start with the opposite of the expected value, so a thread that never assigned them
  // cannot make the test pass.
  std::atomic<BOOL> posterGotIt{TRUE};
  std::thread poster([&] {
    posted = PostMessageA(window, WM_USER + 1, 5, 6);
    MSG m;
    // This peek looks into the poster's own queue, which must stay empty although the poster made
    // the post.
    posterGotIt = PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE);
  });
  // PeekMessageA does not wait, so the post must have been made before this thread looks.
  poster.join();
  EXPECT_TRUE(posted.load());
  EXPECT_FALSE(posterGotIt.load());
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 1);
  DestroyWindow(window);
}

TEST_F(UserMessages, PostToNullWindowIsAThreadMessageOfTheCaller) {
  EXPECT_TRUE(PostMessageA(nullptr, WM_USER + 2, 1, 2));
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.hwnd, nullptr);
  EXPECT_EQ(m.message, WM_USER + 2);
}

// The queue holds +1 for a, +2 for b and +3 for a. The peeks take +2 by window, then +3 by range
// from behind +1, and last +1, which shows that the filtered looks left it in place.
TEST_F(UserMessages, PeekFiltersByWindowAndRangeAndCanLeaveTheMessage) {
  HWND a = Create("a");
  HWND b = Create("b");
  PostMessageA(a, WM_USER + 1, 0, 0);
  PostMessageA(b, WM_USER + 2, 0, 0);
  PostMessageA(a, WM_USER + 3, 0, 0);
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, b, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_USER + 2);
  ASSERT_TRUE(PeekMessageA(&m, b, 0, 0, PM_REMOVE)) << "PM_NOREMOVE left it";
  EXPECT_FALSE(PeekMessageA(&m, b, 0, 0, PM_REMOVE));
  // Equal bounds select a single message number, since both ends of the range are included.
  ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_USER + 3, WM_USER + 3, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 3);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, WM_USER + 10, WM_USER + 20, PM_REMOVE));
  ASSERT_TRUE(PeekMessageA(&m, a, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 1);
  DestroyWindow(a);
  DestroyWindow(b);
}

TEST_F(UserMessages, DispatchCallsTheProcedureOfTheMessagesWindow) {
  HWND window = Create();
  PostMessageA(window, WM_USER + 7, 11, 12);
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(TranslateMessage(&m));
  // Only RecordingProc's special case gives 99, so this value proves that the procedure ran and
  // that its answer was passed on.
  EXPECT_EQ(DispatchMessageA(&m), 99);
  // Exactly one entry also shows that neither creating the window nor translating the message was
  // recorded as a call.
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].hwnd, window);
  EXPECT_EQ(seen_[0].wParam, 11u);
  EXPECT_EQ(seen_[0].lParam, 12);
  MSG threadMessage{};
  threadMessage.message = WM_USER + 7;
  EXPECT_EQ(DispatchMessageA(&threadMessage), 0) << "no window, no procedure";
  DestroyWindow(window);
  // m still holds the handle of the destroyed window, and dispatching it must not reach the
  // procedure.
  EXPECT_EQ(DispatchMessageA(&m), 0) << "the window is gone";
  EXPECT_EQ(seen_.size(), 2u) << "only WM_DESTROY since";
}

TEST_F(UserMessages, DestroyedWindowIsNoWindowAndTakesNoPosts) {
  HWND window = Create();
  EXPECT_EQ(vxtest::LiveWindowCount(), windows_ + 1);
  EXPECT_TRUE(DestroyWindow(window));
  ASSERT_FALSE(seen_.empty());
  // DestroyWindow calls the procedure before it returns, so the record can be read without pumping
  // messages.
  EXPECT_EQ(seen_.back().message, WM_DESTROY);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_EQ(vxtest::LiveWindowCount(), windows_);
  HWND again = Create();
  // A stale handle kept by some caller would otherwise name the new window and let its posts
  // through.
  EXPECT_NE(again, window) << "window handles are not reused";
  DestroyWindow(again);
  EXPECT_FALSE(IsWindow(nullptr));
}

TEST_F(UserMessages, FindWindowByClassFindsTheNewestLiveWindowAfterRecreate) {
  EXPECT_EQ(FindWindowA("QKR", nullptr), nullptr);
  HWND first = Create("one");
  HWND second = Create("two");
  EXPECT_EQ(FindWindowA("qkr", nullptr), second);
  // Titles match without regard to case as well, and a given title picks the older window although
  // a newer one exists.
  EXPECT_EQ(FindWindowA("QKR", "ONE"), first);
  EXPECT_EQ(FindWindowA("QKR", "three"), nullptr);
  EXPECT_EQ(FindWindowA("Other", nullptr), nullptr);
  DestroyWindow(second);
  // With the newest window gone, the search falls back to the one created before it.
  EXPECT_EQ(FindWindowA("QKR", nullptr), first);
  DestroyWindow(first);
  EXPECT_EQ(FindWindowA("QKR", nullptr), nullptr);
  HWND recreated = Create("one");
  EXPECT_EQ(FindWindowA("QKR", nullptr), recreated);
  // The lookup's result goes straight into the post, as a null handle would turn it into a thread
  // message and still succeed. Nothing takes the message in this test, so TearDown drains whatever
  // is left.
  EXPECT_TRUE(PostMessageA(FindWindowA("QKR", nullptr), WM_USER, 0, 3));
  DestroyWindow(recreated);
}

TEST_F(UserMessages, ClassRulesCaseInsensitiveAndInUse) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = &RecordingProc;
  wc.lpszClassName = "qkr";
  // The refused registration must leave the first one intact, since Create and TearDown still
  // depend on it.
  EXPECT_EQ(RegisterClassA(&wc), 0) << "already registered under another case";
  EXPECT_EQ(CreateWindowExA(0, "Missing", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  HWND window = Create();
  EXPECT_FALSE(UnregisterClassA("QKR", nullptr)) << "a window of the class is alive";
  DestroyWindow(window);
  EXPECT_FALSE(UnregisterClassA("NoSuchClass", nullptr));
}

TEST_F(UserMessages, OnlyTheOwningThreadDestroysAWindowAndItsEndDestroysThem) {
  HWND window = Create();
  // Starts as TRUE so that only a real refusal by DestroyWindow turns it to FALSE.
  std::atomic<BOOL> destroyed{TRUE};
  HWND foreign = nullptr;
  std::thread other([&] {
    destroyed = DestroyWindow(window);
    // The thread ends without destroying this window. Its end has to do that, and TearDown's count
    // would also notice a window left over.
    foreign = CreateWindowExA(0, "QKR", "foreign", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  });
  other.join();
  EXPECT_FALSE(destroyed.load());
  EXPECT_TRUE(IsWindow(window));
  EXPECT_FALSE(IsWindow(foreign)) << "the creating thread has ended";
  EXPECT_FALSE(PostMessageA(foreign, WM_USER, 0, 0));
  DestroyWindow(window);
}

TEST_F(UserMessages, PostThreadMessageNeedsAQueueAndGetMessageEndsAtQuit) {
  std::atomic<DWORD> id{0};
  std::atomic<int> received{0};
  std::atomic<int> quitCode{0};
  // A manual-reset event stays signalled, so it does not matter whether the wait begins before or
  // after the SetEvent.
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread loop([&] {
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    // The id is published only after the peek has made the queue, and before the event is set. In
    // another order the posts below could find no queue or an id of 0.
    id = GetCurrentThreadId();
    SetEvent(ready);
    BOOL r;
    // GetMessageA gives 0 for WM_QUIT and -1 for an error, so comparing with > 0 ends the loop on
    // both.
    while ((r = GetMessageA(&m, nullptr, 0, 0)) > 0) {
      if (m.message == WM_USER + 5) ++received;
      // The second message asks for the quit. The next GetMessageA then returns 0 with the exit
      // code 17 in wParam.
      if (received == 2) PostQuitMessage(17);
    }
    quitCode = static_cast<int>(m.wParam);
    EXPECT_EQ(m.message, WM_QUIT);
  });
  ASSERT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(PostThreadMessageA(id, WM_USER + 5, 0, 0));
  EXPECT_TRUE(PostThreadMessageA(id, WM_USER + 5, 0, 0));
  loop.join();
  EXPECT_EQ(received.load(), 2);
  EXPECT_EQ(quitCode.load(), 17);
  // The join guarantees that the thread has ended, so its id no longer leads to a queue.
  EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0)) << "the thread and its queue are gone";
  EXPECT_FALSE(PostThreadMessageA(0xFFFFFF, WM_USER, 0, 0));
  CloseHandle(ready);
}

// Uses the same fixture under another suite name, so the class registration, the queue drain and
// the window count apply here too.
class MsgWait : public UserMessages {};

TEST_F(MsgWait, SignalledHandleIsReportedAndConsumed) {
  HANDLE events[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, TRUE, nullptr)};
  // Only the second event starts signalled. With two handles, WAIT_OBJECT_0 + 1 is that event,
  // while a message would be reported as WAIT_OBJECT_0 + 2.
  EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 0, kWorkerWakeMask), WAIT_OBJECT_0 + 1);
  // The event is auto-reset and the wait before consumed it, so this one runs into its 20 ms
  // limit.
  EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 20, kWorkerWakeMask), WAIT_TIMEOUT);
  SetEvent(events[0]);
  SetEvent(events[1]);
  EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 0, kWorkerWakeMask), WAIT_OBJECT_0) << "lowest index first";
  // Only the reported handle is consumed by a wait. The second event kept its signal through the
  // previous call and is found now.
  EXPECT_EQ(MsgWaitForMultipleObjects(2, events, FALSE, 0, kWorkerWakeMask), WAIT_OBJECT_0 + 1);
  CloseHandle(events[0]);
  CloseHandle(events[1]);
}

TEST_F(MsgWait, NewPostedMessageWakesTheWaitUntilItIsLookedAt) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HWND window = Create();
  PostMessageA(window, WM_USER, 0, 1);
  // With a single handle the queue's result is WAIT_OBJECT_0 + 1, one past the last handle.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, kWorkerWakeMask), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_KEY), WAIT_TIMEOUT) << "mask without posted messages";
  MSG m;
  // PM_NOREMOVE is enough to count the message as seen, even though it stays in the queue.
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, kWorkerWakeMask), WAIT_TIMEOUT)
      << "a message already looked at does not wake the wait again";
  PostMessageA(window, WM_USER, 0, 2);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLPOSTMESSAGE), WAIT_OBJECT_0 + 1);
  SetEvent(event);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, kWorkerWakeMask), WAIT_OBJECT_0)
      << "a signalled handle comes before the queue";
  DestroyWindow(window);
  CloseHandle(event);
}

TEST_F(MsgWait, WorkerLoopDispatchesMessagesBetweenCommands) {
  // The driver's worker: wait on the command event or messages, dispatch
  // messages, run a command when signalled.
  HANDLE command = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // command and done are auto-reset, so one signal stands for one command, while ready is
  // manual-reset because it reports a lasting state.
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<HWND> window{nullptr};
  // Written only by the worker through its own t_seen and read here only after the join, so it
  // needs no lock.
  std::vector<Seen> workerSeen;
  std::atomic<int> commands{0};
  std::atomic<int> dispatched{0};
  std::thread worker([&] {
    // Must come before the window is created, because this thread's pointer starts as null and
    // calls would go unrecorded.
    t_seen = &workerSeen;
    window = Create("worker");
    SetEvent(ready);
    while (commands < 2) {
      DWORD r = MsgWaitForMultipleObjects(1, &command, FALSE, INFINITE, kWorkerWakeMask);
      if (r == WAIT_OBJECT_0) {
        ++commands;
        SetEvent(done);
      } else if (r == WAIT_OBJECT_0 + 1) {
        MSG m;
        // The queue has to be emptied here. A message that was looked at and left would not wake
        // the next wait, and it would stay undispatched until another one came.
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
          DispatchMessageA(&m);
          ++dispatched;
        }
      } else {
        ADD_FAILURE() << "unexpected wait result " << r;
        // Without the break, a wait that fails at once would spin forever and the join would never
        // return.
        break;
      }
    }
    // Only the owning thread can destroy the window. It happens while t_seen is still set, so that
    // WM_DESTROY becomes the last entry.
    DestroyWindow(window);
    t_seen = nullptr;
  });
  ASSERT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(PostMessageA(window, WM_USER + 3, 0, 42));
  // An idle worker dispatches it without any command. (A command signalled
  // together with a message would win: handles come before the queue.)
  for (int i = 0; i < 1000 && dispatched == 0; ++i) Sleep(2);
  EXPECT_EQ(dispatched.load(), 1);
  EXPECT_EQ(commands.load(), 0);
  SetEvent(command);
  // Each command is confirmed before the next is given. Two signals on an auto-reset event could
  // merge into one, and the worker would wait forever for its second command.
  EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
  SetEvent(command);
  EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
  worker.join();
  ASSERT_GE(workerSeen.size(), 1u);
  EXPECT_EQ(workerSeen[0].message, WM_USER + 3);
  EXPECT_EQ(workerSeen[0].lParam, 42);
  EXPECT_EQ(workerSeen.back().message, WM_DESTROY);
  CloseHandle(command);
  CloseHandle(done);
  CloseHandle(ready);
}

TEST_F(MsgWait, FilteredLooksIntoALongQueueCountItAllAsSeenAndKeepItsOrder) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HWND a = Create("a");
  HWND b = Create("b");
  constexpr LPARAM kQueued = 1000;
  // Even numbers go to a and odd ones to b, so the two windows' messages alternate through the
  // whole queue.
  for (LPARAM i = 0; i < kQueued; ++i) ASSERT_TRUE(PostMessageA(i % 2 ? b : a, WM_USER, 0, i));
  // Polls with a timeout of 0. The event is never signalled, so WAIT_OBJECT_0 + 1 can only mean
  // new input in the queue.
  auto wakes = [&] { return MsgWaitForMultipleObjects(1, &event, FALSE, 0, kWorkerWakeMask) == WAIT_OBJECT_0 + 1; };
  EXPECT_TRUE(wakes());
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, nullptr, WM_USER + 50, WM_USER + 60, PM_REMOVE)) << "nothing in that range";
  EXPECT_FALSE(wakes()) << "a look that found nothing still saw the whole queue";

  ASSERT_TRUE(PostMessageA(a, WM_USER + 1, 0, kQueued));
  EXPECT_TRUE(wakes()) << "posted after the last look";
  ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_USER + 1, WM_USER + 1, PM_NOREMOVE));
  EXPECT_EQ(m.lParam, kQueued) << "the range skipped every earlier message";
  EXPECT_FALSE(wakes());
  ASSERT_TRUE(PeekMessageA(&m, b, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.lParam, 1) << "the window's first message, from behind one of another window";

  ASSERT_TRUE(PostMessageA(b, WM_USER, 0, kQueued + 1));
  EXPECT_TRUE(wakes()) << "a take from the middle does not hide a later post";
  // The rest, unfiltered, in the order posted: the one taken from the middle
  // is gone, the one only peeked at is still there.
  std::vector<LPARAM> expected{0};
  // Number 1 was taken from the middle, so the list is 0, then 2 to 999, then 1000 and 1001, which
  // makes 1001 messages in all.
  for (LPARAM i = 2; i < kQueued; ++i) expected.push_back(i);
  expected.push_back(kQueued);
  expected.push_back(kQueued + 1);
  auto windowOf = [&](LPARAM i) { return i == kQueued ? a : i == kQueued + 1 ? b : i % 2 ? b : a; };
  std::vector<LPARAM> taken;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    EXPECT_EQ(m.hwnd, windowOf(m.lParam)) << "message " << m.lParam;
    taken.push_back(m.lParam);
  }
  EXPECT_EQ(taken, expected);
  EXPECT_FALSE(wakes());
  DestroyWindow(a);
  DestroyWindow(b);
  CloseHandle(event);
}

TEST_F(MsgWait, QuitWakesTheWaitUntilALookWhateverItsFilter) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HWND window = Create();
  auto wakes = [&] { return MsgWaitForMultipleObjects(1, &event, FALSE, 0, kWorkerWakeMask) == WAIT_OBJECT_0 + 1; };
  PostMessageA(window, WM_USER, 0, 1);
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
  // The old message is still queued but already seen, so a wake after the quit can only come from
  // the quit itself.
  ASSERT_FALSE(wakes());
  PostQuitMessage(3);
  EXPECT_TRUE(wakes()) << "a quit after the last look is new input, with an old message still queued";
  EXPECT_FALSE(PeekMessageA(&m, nullptr, WM_USER + 1, WM_USER + 1, PM_NOREMOVE)) << "neither is in that range";
  EXPECT_FALSE(wakes());
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER) << "queued messages come before the quit";
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(m.wParam, 3u);
  // The quit is delivered once and is then gone from the queue.
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  DestroyWindow(window);
  CloseHandle(event);
}

TEST_F(MsgWait, MessageFromAnotherThreadWakesAnInfiniteWait) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HWND window = Create();
  std::thread poster([&] {
    // The delay makes it likely that the main thread is already blocked when the post comes. A
    // post that came earlier would still end the wait, being new input.
    Sleep(30);
    PostMessageA(window, WM_USER, 0, 0);
  });
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, kWorkerWakeMask), WAIT_OBJECT_0 + 1);
  poster.join();
  DestroyWindow(window);
  CloseHandle(event);
}

TEST_F(MsgWait, APostWakesOnlyItsQueuesOwnerAndOnlyWhenTheMaskTakesPosts) {
  // One thread waits for an event and keys only, one in GetMessageA; posts go
  // to the first one's window and to this thread's own queue.
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const int waiting = vxtest::ThreadsInWaits();
  std::atomic<HWND> window{nullptr};
  // 0xDEAD marks a wait that has not returned yet, just as 0 in taken marks a GetMessageA that has
  // not.
  std::atomic<DWORD> keysResult{0xDEAD}, loopId{0};
  std::atomic<UINT> taken{0};
  std::thread keys([&] {
    window = Create("keys");
    SetEvent(ready);
    keysResult = MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_KEY);
    DestroyWindow(window);
  });
  std::thread loop([&] {
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    loopId = GetCurrentThreadId();
    if (GetMessageA(&m, nullptr, 0, 0) > 0) taken = m.message;
  });
  ASSERT_EQ(WaitForSingleObject(ready, 5000), WAIT_OBJECT_0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (vxtest::ThreadsInWaits() != waiting + 2 && std::chrono::steady_clock::now() < deadline) Sleep(1);
  ASSERT_EQ(vxtest::ThreadsInWaits(), waiting + 2);
  // Taken only once both threads are blocked, so that wake-ups from their start are not counted
  // against the posts.
  const int futile = vxtest::FutileWakeUps();
  EXPECT_TRUE(PostMessageA(window, WM_USER, 0, 0));
  // Goes to the main thread's own queue, where neither waiter looks. TearDown removes it.
  EXPECT_TRUE(PostMessageA(nullptr, WM_USER, 0, 0));
  // A waiter woken by them would look, find nothing and count; give it the
  // time to.
  for (int i = 0; i < 100 && vxtest::FutileWakeUps() == futile; ++i) Sleep(1);
  EXPECT_EQ(vxtest::FutileWakeUps(), futile) << "a post woke a thread that does not wait for it";
  EXPECT_EQ(taken.load(), 0u);
  EXPECT_EQ(keysResult.load(), 0xDEADu);
  EXPECT_TRUE(PostThreadMessageA(loopId, WM_USER + 2, 0, 0));
  loop.join();
  EXPECT_EQ(taken.load(), static_cast<UINT>(WM_USER + 2));
  EXPECT_TRUE(SetEvent(event));
  keys.join();
  EXPECT_EQ(keysResult.load(), WAIT_OBJECT_0);
  // A wake-up that found what its thread was waiting for does not count as futile.
  EXPECT_EQ(vxtest::FutileWakeUps(), futile);
  CloseHandle(event);
  CloseHandle(ready);
}

TEST_F(MsgWait, InvalidHandleAndFaultsFail) {
  HANDLE event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE closed = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  CloseHandle(closed);
  HANDLE both[2] = {event, closed};
  // One bad handle fails the whole wait, although the first event is signalled.
  EXPECT_EQ(MsgWaitForMultipleObjects(2, both, FALSE, 0, kWorkerWakeMask), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  vxtest::FailCall("MsgWaitForMultipleObjects");
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, kWorkerWakeMask), WAIT_FAILED);
  // The event is auto-reset, yet its signal is still here, so neither failed wait above consumed
  // it.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, kWorkerWakeMask), WAIT_OBJECT_0);
  HWND window = Create();
  vxtest::FailCall("PostMessageA");
  EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) << "a failed post delivers nothing";
  DestroyWindow(window);
  CloseHandle(event);
}

TEST_F(UserMessages, BeepsAreCountedUntilReset) {
  EXPECT_EQ(vxtest::BeepCount(), 0);
  EXPECT_TRUE(MessageBeep(1));
  // The second beep has a different type, so the check of the last type can tell the two apart.
  EXPECT_TRUE(MessageBeep(MB_ICONHAND));
  EXPECT_EQ(vxtest::BeepCount(), 2);
  EXPECT_EQ(vxtest::LastBeepType(), MB_ICONHAND);
  vxtest::Reset();
  EXPECT_EQ(vxtest::BeepCount(), 0);
}

}  // namespace
