// On Wine's real threads, events and message queues: a voice stuck inside
// Speak or slow to purge freezes no host call, a stop still takes effect
// first, and voices that drop bookmarks still give the host every one, once
// and in order. "Returned while stuck" is shown by the hold still holding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "sapi_control.h"
#include "sapi_headers.h"

namespace {

using wt::HostWindow;
using wt::Module;
using wt::Session;

std::string Mark(int n) { return "<bookmark mark=\"" + std::to_string(n) + "\"/>"; }

std::vector<LPARAM> Numbers(const std::vector<HostWindow::Received>& got) {
  std::vector<LPARAM> numbers;
  for (const HostWindow::Received& r : got) {
    EXPECT_EQ(r.wParam, static_cast<WPARAM>(0));
    numbers.push_back(r.lParam);
  }
  return numbers;
}

// The texts that reached the voice's Speak, a purge as "(purge)".
std::vector<std::string> Handed(wt::TestSapi& sapi) {
  std::vector<std::string> texts;
  for (const std::string& line : sapi.Calls("ISpVoice::Speak ")) {
    if (line.find("flags=43") != std::string::npos) {
      texts.push_back("(purge)");
    } else {
      texts.push_back(line.substr(line.find("text=") + 5));
    }
  }
  return texts;
}

// Until `count` texts have been handed over and the voices are idle.
bool WaitHanded(wt::TestSapi& sapi, size_t count) {
  for (int i = 0; i < 2000; ++i) {
    if (Handed(sapi).size() >= count) return sapi.WaitIdle(10000) != 0;
    Sleep(5);
  }
  return false;
}

TEST(StuckVoice, EveryCallReturnsWhileStuckAndTheStopComesFirst) {
  Session s;
  Module& m = s.module;
  HostWindow window;
  ASSERT_EQ(m.Initialize(nullptr, window.Handle(), HostWindow::kMessage), 0);
  ASSERT_TRUE(s.sapi.WaitIdle(10000));
  s.sapi.ClearCallLog();
  s.sapi.HoldSpeakOf("stuck");
  const std::string stuck = "stuck" + Mark(1) + " words" + Mark(2);
  EXPECT_EQ(m.Speak(stuck.c_str()), 1);
  ASSERT_TRUE(s.sapi.WaitHeldCalls(1, 10000));
  EXPECT_EQ(m.Speak(("before the stop" + Mark(3)).c_str()), 1);
  EXPECT_EQ(m.StopSpeaking(), 1);
  const std::string after = "after" + Mark(4) + " the stop" + Mark(5);
  EXPECT_EQ(m.Speak(after.c_str()), 1);
  m.Int(wt::kGetVoiceDefaultVolume, {reinterpret_cast<uintptr_t>("Anna")});
  EXPECT_EQ(s.sapi.HeldCallCount(), 1) << "every call returned while the voice was still stuck";
  s.sapi.ReleaseHeldCalls();
  EXPECT_EQ(Numbers(window.WaitFor(2, 10000)), (std::vector<LPARAM>{4, 5}));
  ASSERT_TRUE(WaitHanded(s.sapi, 4));
  EXPECT_EQ(Handed(s.sapi), (std::vector<std::string>{stuck, "(purge)", after, "<voice required=\"Name=Anna\"/>"}));
  Sleep(200);  // the worker marks itself free just after its last SAPI call
  EXPECT_EQ(m.Speak("answered again"), 0);
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

TEST(StuckVoice, ASlowPurgeFreezesNoStop) {
  Session s;
  Module& m = s.module;
  HostWindow window;
  ASSERT_EQ(m.Initialize(nullptr, window.Handle(), HostWindow::kMessage), 0);
  ASSERT_TRUE(s.sapi.WaitIdle(10000));
  s.sapi.HoldPurges(1);
  EXPECT_EQ(m.StopSpeaking(), 1);
  ASSERT_TRUE(s.sapi.WaitHeldCalls(1, 10000));
  EXPECT_EQ(m.Speak(("heard after the purge" + Mark(6)).c_str()), 1);
  EXPECT_EQ(s.sapi.HeldCallCount(), 1);
  s.sapi.ReleaseHeldCalls();
  EXPECT_EQ(Numbers(window.WaitFor(1, 10000)), (std::vector<LPARAM>{6}));
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

// Shutdown gives up on the stuck worker after its bound (one beep); a new
// Initialize meanwhile shares nothing with it, and when the voice lets the
// old worker go it releases its own voice on its own thread.
TEST(StuckVoice, ShutdownLeavesTheStuckWorkerAndANewSessionStartsClean) {
  Session s;
  Module& m = s.module;
  HostWindow window;
  ASSERT_EQ(m.Initialize(nullptr, window.Handle(), HostWindow::kMessage), 0);
  ASSERT_TRUE(s.sapi.WaitIdle(10000));
  s.sapi.HoldSpeakOf("stuck");
  EXPECT_EQ(m.Speak(("stuck" + Mark(1)).c_str()), 1);
  ASSERT_TRUE(s.sapi.WaitHeldCalls(1, 10000));
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_EQ(s.sapi.HeldCallCount(), 1) << "Shutdown returned while the voice was still stuck";
  const long oldOnly = s.sapi.LiveObjects();

  ASSERT_EQ(m.Initialize("New", window.Handle(), HostWindow::kMessage), 0);
  EXPECT_STREQ(m.Text(wt::kGetSynthesizerName), "New");
  EXPECT_EQ(m.Speak(("new" + Mark(2)).c_str()), 0);
  EXPECT_EQ(Numbers(window.WaitFor(1, 10000)), (std::vector<LPARAM>{2}));
  const long both = s.sapi.LiveObjects();
  EXPECT_GT(both, oldOnly);

  s.sapi.ReleaseHeldCalls();
  for (int i = 0; i < 1000 && s.sapi.LiveObjects() >= both; ++i) Sleep(10);
  EXPECT_EQ(s.sapi.LiveObjects(), both - oldOnly + s.objectsBefore) << "the old worker released its voice";
  EXPECT_EQ(m.Speak(("still new" + Mark(3)).c_str()), 0);
  EXPECT_EQ(Numbers(window.WaitFor(2, 10000)), (std::vector<LPARAM>{2, 3}));
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

// The three kinds of voice, on the text of a voice that skips a bookmark
// directly followed by another: the host gets 1 2 3 4 from each.
TEST(BookmarkReplay, EveryKindOfVoiceGivesEveryBookmarkOnceInOrder) {
  for (const char* kind : {"all", "skip-adjacent", "none"}) {
    SCOPED_TRACE(kind);
    Session s(wt::VoiceLines("R", "Replay voice", "Replay") + "bookmark-events " + kind + "\n");
    Module& m = s.module;
    HostWindow window;
    ASSERT_EQ(m.Initialize(nullptr, window.Handle(), HostWindow::kMessage), 0);
    const std::string text = Mark(1) + Mark(2) + "one " + Mark(3) + "two " + Mark(4);
    EXPECT_EQ(m.Speak(text.c_str()), 0);
    EXPECT_EQ(Numbers(window.WaitFor(4, 10000)), (std::vector<LPARAM>{1, 2, 3, 4}));
    EXPECT_EQ(m.Speak(("again" + Mark(5) + Mark(6)).c_str()), 0);
    EXPECT_TRUE(s.sapi.WaitIdle(10000));
    EXPECT_EQ(Numbers(window.WaitFor(7, 500)), (std::vector<LPARAM>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(m.Shutdown(), 0);
    EXPECT_TRUE(s.Released());
  }
}

TEST(BookmarkReplay, AStoppedTextPostsNothingAfterTheStop) {
  for (const char* kind : {"all", "none"}) {
    SCOPED_TRACE(kind);
    Session s(wt::VoiceLines("R", "Replay voice", "Replay") + "bookmark-events " + kind + "\n");
    Module& m = s.module;
    HostWindow window;
    ASSERT_EQ(m.Initialize(nullptr, window.Handle(), HostWindow::kMessage), 0);
    ASSERT_TRUE(s.sapi.WaitIdle(10000));
    s.sapi.SetPace(1);
    EXPECT_EQ(m.Speak(("one" + Mark(1) + " two" + Mark(2) + " three" + Mark(3)).c_str()), 0);
    s.sapi.ReleasePoints(1);
    window.WaitFor(1, std::string(kind) == "all" ? 10000 : 200);
    const size_t before = window.Messages().size();
    EXPECT_EQ(m.StopSpeaking(), 0);
    s.sapi.SetPace(0);
    EXPECT_EQ(m.Speak(("after" + Mark(7)).c_str()), 0);
    std::vector<LPARAM> expected(before, 1);
    expected.push_back(7);
    EXPECT_EQ(Numbers(window.WaitFor(before + 1, 10000)), expected);
    EXPECT_TRUE(s.sapi.WaitIdle(10000));
    EXPECT_EQ(window.WaitFor(before + 2, 300).size(), before + 1) << "nothing of the stopped text came late";
    EXPECT_EQ(m.Shutdown(), 0);
    EXPECT_TRUE(s.Released());
  }
}

// SAPI's purge returns before the engine has stopped: the test SAPI's
// stopped text raises its next bookmark and its end 150 ms after the purge
// returned, from the voice's own thread. Nothing of it reaches the host
// after StopSpeaking returned; the next text's bookmarks all do, once and
// in order, sent at once or after the late events.
TEST(BookmarkReplay, AStoppedTextsLateEventsAfterThePurgeReachNobody) {
  for (const char* kind : {"all", "skip-adjacent", "none"}) {
    for (bool sendAtOnce : {false, true}) {
      SCOPED_TRACE(std::string(kind) + (sendAtOnce ? ", next text at once" : ", next text after"));
      Session s(wt::VoiceLines("R", "Replay voice", "Replay") + "bookmark-events " + kind + "\n");
      Module& m = s.module;
      HostWindow window;
      ASSERT_EQ(m.Initialize(nullptr, window.Handle(), HostWindow::kMessage), 0);
      ASSERT_TRUE(s.sapi.WaitIdle(10000));
      s.sapi.SetLatePurge(150);
      s.sapi.SetPace(1);
      EXPECT_EQ(m.Speak(("one" + Mark(1) + " two" + Mark(2) + " three" + Mark(3) + Mark(4) + " four").c_str()), 0);
      s.sapi.ReleasePoints(1);
      const bool reports = std::string(kind) != "none";
      window.WaitFor(1, reports ? 10000 : 200);
      EXPECT_EQ(m.StopSpeaking(), 0);
      const size_t before = window.Messages().size();
      EXPECT_EQ(before, reports ? 1u : 0u);
      s.sapi.SetPace(0);
      if (!sendAtOnce) {
        EXPECT_TRUE(s.sapi.WaitIdle(10000));
        EXPECT_EQ(window.WaitFor(before + 1, 400).size(), before) << "a bookmark of the stopped text came late";
      }
      EXPECT_EQ(m.Speak(("after" + Mark(3) + Mark(4) + " words" + Mark(5)).c_str()), 0);
      std::vector<LPARAM> expected(before, 1);
      for (LPARAM mark : {3, 4, 5}) expected.push_back(mark);
      EXPECT_EQ(Numbers(window.WaitFor(before + 3, 10000)), expected);
      EXPECT_TRUE(s.sapi.WaitIdle(10000));
      EXPECT_EQ(window.WaitFor(before + 4, 300).size(), before + 3);
      EXPECT_EQ(m.Shutdown(), 0);
      EXPECT_TRUE(s.Released());
    }
  }
}

}  // namespace
