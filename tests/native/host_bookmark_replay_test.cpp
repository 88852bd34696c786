// Voices that drop bookmarks: every bookmark of a text reaches the host
// once, in the order of the text, whether the voice reports it, skips one
// directly followed by another, or reports none; a stopped text's never do.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxslots;

constexpr UINT kMessage = WM_USER + 41;

std::string Mark(int n) { return "<bookmark mark=\"" + std::to_string(n) + "\"/>"; }

class ReplayTest : public HostTest, public ::testing::WithParamInterface<vxtest::BookmarkEvents> {
 protected:
  // Every installed voice behaves alike, so that the voice tags Initialize
  // speaks select one that does.
  void Start() {
    std::vector<vxtest::VoiceSpec> voices = vxtest::Voices();
    for (vxtest::VoiceSpec& voice : voices) voice.bookmarkEvents = GetParam();
    vxtest::SetVoices(voices);
    ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  }
  std::vector<LPARAM> Marks() const {
    std::vector<LPARAM> marks;
    for (const ReceivedMessage& m : window_.Received(kMessage)) {
      EXPECT_EQ(0u, m.wParam);
      marks.push_back(m.lParam);
    }
    return marks;
  }
  // Waits for `count` messages, then a little longer for any that should
  // not come.
  std::vector<LPARAM> MarksAfter(size_t count) {
    EXPECT_TRUE(window_.WaitFor(kMessage, count));
    EXPECT_TRUE(vxtest::WaitSpeechIdle(5000));
    window_.WaitFor(kMessage, count + 1, 100);
    return Marks();
  }
  HostWindow window_;
};

TEST_P(ReplayTest, EveryBookmarkOfATextArrivesOnceInOrder) {
  Start();
  ASSERT_EQ(0, T().Speak((Mark(1) + Mark(2) + "one " + Mark(3) + "two " + Mark(4)).c_str()));
  EXPECT_EQ((std::vector<LPARAM>{1, 2, 3, 4}), MarksAfter(4));
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::OutstandingTaskMem());
}

// Texts queued one behind the other and texts after the voice fell idle:
// stream numbers count up while texts are queued and start at 1 again.
TEST_P(ReplayTest, TextsInARowAndAfterIdleKeepTheirOwnBookmarks) {
  Start();
  ASSERT_EQ(0, T().Speak(("a" + Mark(10) + Mark(11)).c_str()));
  ASSERT_EQ(0, T().Speak(("b" + Mark(12) + " c" + Mark(13) + Mark(14)).c_str()));
  ASSERT_EQ(0, T().Speak("no bookmark"));
  ASSERT_EQ(0, T().Speak((Mark(15) + "d").c_str()));
  EXPECT_EQ((std::vector<LPARAM>{10, 11, 12, 13, 14, 15}), MarksAfter(6));
  ASSERT_EQ(0, T().Speak(("e" + Mark(16) + Mark(17)).c_str()));
  EXPECT_EQ((std::vector<LPARAM>{10, 11, 12, 13, 14, 15, 16, 17}), MarksAfter(8));
}

// The scan finds the marks SAPI's reader finds, with the numbers SAPI puts
// in wParam: otherwise a replayed mark would come twice or not at all.
TEST_P(ReplayTest, MarksAreTheNumbersSapiReports) {
  Start();
  // Upper case, single quotes, blanks around '=', a reference in the value,
  // a sign; escaped text and comments hold none.
  const std::string text = "x<BOOKMARK MARK = '21'/> y<bookmark mark=\"&#50;2\"/> z<bookmark mark=\" -3\"/>" +
                           std::string(" &lt;bookmark mark=\"9\"/&gt; <!-- <bookmark mark=\"8\"/> --> w") + Mark(23);
  ASSERT_EQ(0, T().Speak(text.c_str()));
  EXPECT_EQ((std::vector<LPARAM>{21, 22, -3, 23}), MarksAfter(4));
}

// The number of a mark text as SAPI puts it in wParam: read as an integer
// (blanks, a sign, digits; 0 without digits), kept within 32 bits.
LPARAM MarkNumber(const std::string& mark) {
  const long long read = std::strtoll(mark.c_str(), nullptr, 10);
  return static_cast<LPARAM>(std::max<long long>(INT32_MIN, std::min<long long>(INT32_MAX, read)));
}

// Whatever the voice reports, the host gets the bookmarks SAPI's reader
// finds in a text, each once, in order: the scan reads every text as the
// reader does, texts that are not XML included (the stand-in's reader
// speaks them; see unit_bookmarks_test.cpp for the cases one by one).
TEST_P(ReplayTest, TheMarksAreThoseTheVoicesReaderFindsInAnyText) {
  Start();
  const char* const texts[] = {
      "a<bookmark mark=\"&#9;1\"/>b<bookmark mark=\"- 5\"/>c<bookmark mark=\"1 2\"/>d<bookmark mark=\"+-3\"/>e",
      "a<bookmark mark=\"-21474836470\"/>b<bookmark mark=\"18446744073709551621\"/>c<bookmark mark=\"7/8\"/>d",
      "a<bookmark mark=\"1&#xD7FF;2\"/>b<bookmark mark=\"4&#xDFFF;5\"/>c<bookmark mark=\"3&#xE000;4\"/>d",
      "a<!----><bookmark mark=\"1\"/>b<![CDATA[]]><bookmark mark=\"2\"/>c<!-- <' --><bookmark mark='6'/>d",
      "a<!-- a-> <bookmark mark=\"1\"/> -->b xbookmark mark=\"3\"/> <cookmark mark=\"4\"/>c",
      "a<bookmark dark=\"2\" mark=\"3\"/>b<bookmark id=\"1\">=\"x\" mark=\"2\"</bookmark>c",
      "a<bookmark mark=\"1&2\"/>b<bookmark mark=\"&5\"/>c<bookmark mark=\"&a50;\"/>d<bookmark mark=\"&#;5\"/>e",
      "a<bookmark mark=\"&#X32;5\"/>b<bookmark mark=\"&#5/;\"/>c<bookmark mark=\"&#x;5\"/>d",
      "a<bookmark mark x'1'/>b<bookmark a\"b=\"c\" mark=\"5>\"c<bookmark mark=x2x/>d",
      "a<x <bookmark id=\"1\"> mark=\"2\"/>b<<bookmark mark=\"8\"/>c<><bookmark mark=\"9\"/>d",
      "a<x <bookmark id=\"1\">=\"x\" mark=\"2\"/>b",
      "a<!---><bookmark mark=\"2\"/>b-->c<bookmark mark=\"10\"/>d",
  };
  std::vector<LPARAM> expected;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    vxtest::ClearSpokenLog();
    ASSERT_EQ(0, T().Speak(text));
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    for (const std::string& line : vxtest::SpokenLog()) {
      if (line.rfind("bookmark=", 0) == 0) expected.push_back(MarkNumber(line.substr(9)));
    }
    EXPECT_EQ(expected, MarksAfter(expected.size()));
  }
}

// A stopped text's bookmarks never reach the host, whether the voice
// reported them or they would have been replayed at its end; the text
// after the stop is not affected.
TEST_P(ReplayTest, AStoppedTextPostsNothingAfterTheStop) {
  Start();
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  ASSERT_EQ(0, T().Speak(("one" + Mark(1) + Mark(2) + " two" + Mark(3) + " three" + Mark(4)).c_str()));
  vxtest::ReleasePoints(2);  // past marks 1 and 2, stopped before 3
  for (int i = 0; i < 200 && window_.Received(kMessage).size() < (GetParam() == vxtest::BookmarkEvents::All ? 2u : 1u);
       ++i)
    Sleep(5);
  const std::vector<LPARAM> before = Marks();
  EXPECT_EQ(0, T().StopSpeaking());
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  ASSERT_EQ(0, T().Speak(("after" + Mark(5) + Mark(6)).c_str()));
  // A mark posted just before the stop may reach the window after the look
  // above; the window takes its messages in the order posted, so once 6 is
  // there everything posted before the stop is there too.
  std::vector<LPARAM> marks = MarksAfter(before.size() + 2);
  for (int i = 0; i < 200 && (marks.empty() || marks.back() != 6); ++i) {
    Sleep(5);
    marks = Marks();
  }
  ASSERT_GE(marks.size(), 2u);
  EXPECT_EQ((std::vector<LPARAM>{5, 6}), std::vector<LPARAM>(marks.end() - 2, marks.end()));
  // Before them only marks the voice had reached, in order, each once, and
  // at least those that had arrived before the stop.
  const std::vector<LPARAM> old(marks.begin(), marks.end() - 2);
  const std::vector<LPARAM> reached{1, 2};
  ASSERT_LE(old.size(), reached.size()) << ::testing::PrintToString(marks);
  EXPECT_TRUE(std::equal(old.begin(), old.end(), reached.begin())) << ::testing::PrintToString(marks);
  ASSERT_LE(before.size(), old.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), old.begin())) << ::testing::PrintToString(marks);
}

// A voice without bookmark events: the text's bookmarks come when its
// stream ends, not before.
TEST_P(ReplayTest, ReplayedBookmarksComeWhenTheNextOneOrTheEndIsReached) {
  Start();
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  ASSERT_EQ(0, T().Speak(("a" + Mark(1) + Mark(2) + "b" + Mark(3)).c_str()));
  vxtest::ReleasePoints(3);  // every bookmark, but not the end
  window_.WaitFor(kMessage, 3, 300);
  const size_t beforeEnd = Marks().size();
  switch (GetParam()) {
    case vxtest::BookmarkEvents::All:
      EXPECT_EQ(3u, beforeEnd);
      break;
    case vxtest::BookmarkEvents::SkipAdjacent:
      EXPECT_EQ(3u, beforeEnd) << "mark 1 comes with mark 2";
      break;
    case vxtest::BookmarkEvents::None:
      EXPECT_EQ(0u, beforeEnd);
      break;
  }
  vxtest::ReleasePoints(1);
  EXPECT_EQ((std::vector<LPARAM>{1, 2, 3}), MarksAfter(3));
}

// Two notifications at once (a voice left behind and the current one may
// both notify): one drains, the other leaves it another round and returns
// at once, so the events are handled in the order they were taken.
TEST_P(ReplayTest, ANotificationWhileAnotherDrainsReturnsAndLeavesItTheEvents) {
  Start();
  vxtest::SetAutoNotify(false);
  ASSERT_EQ(0, T().Speak(("one" + Mark(1) + Mark(2) + " two" + Mark(3)).c_str()));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false, release = false;
  std::atomic<bool> held{false};
  vxtest::OnGetEvents([&] {
    if (held.exchange(true)) return;  // only the first drain's first take
    std::unique_lock<std::mutex> guard(lock);
    inside = true;
    changed.notify_all();
    changed.wait_for(guard, std::chrono::seconds(10), [&] { return release; });
  });
  ISpNotifySink* sink = vxtest::CurrentSink();
  ASSERT_NE(nullptr, sink);
  std::thread first([&] { EXPECT_EQ(S_OK, sink->Notify()); });
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return inside; }));
  }
  const int queued = vxtest::QueuedEventCount();
  EXPECT_EQ(S_OK, sink->Notify());
  EXPECT_EQ(queued, vxtest::QueuedEventCount()) << "the second notification drained nothing itself";
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  changed.notify_all();
  first.join();
  EXPECT_EQ((std::vector<LPARAM>{1, 2, 3}), MarksAfter(3));
  EXPECT_EQ(0, vxtest::QueuedEventCount());
  // Both have left: the next notification drains again.
  ASSERT_EQ(0, T().Speak(("four" + Mark(4)).c_str()));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(S_OK, sink->Notify());
  EXPECT_EQ(0, vxtest::QueuedEventCount());
  EXPECT_EQ((std::vector<LPARAM>{1, 2, 3, 4}), MarksAfter(4));
}

// A stop that nothing can signal (its event and the worker's queue both
// fail) waits in the session: the text being spoken plays on until the
// worker next wakes, but none of its bookmarks reaches the host from the
// moment StopSpeaking was called; the text sent next wakes the worker,
// which purges first, and that text's bookmarks all arrive.
TEST_P(ReplayTest, AStopThatCannotBeSignalledStopsTheBookmarksAndRunsBeforeTheNextText) {
  Start();
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  const int waits = vxtest::CallCount("MsgWaitForMultipleObjects");
  ASSERT_EQ(0, T().Speak(("one" + Mark(1) + " two" + Mark(2) + " three" + Mark(3)).c_str()));
  // The worker is back in its wait: nothing but a signal wakes it.
  for (int i = 0; i < 1000 && vxtest::CallCount("MsgWaitForMultipleObjects") <= waits; ++i) Sleep(5);
  vxtest::FailCall("SetEvent");
  vxtest::FailCall("PostThreadMessageA");
  vxtest::SetTimeoutScale(0.001);
  EXPECT_EQ(1, T().StopSpeaking());
  vxtest::SetTimeoutScale(1.0);
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  vxtest::ReleasePoints(100);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  window_.WaitFor(kMessage, 1, 100);
  EXPECT_TRUE(Marks().empty()) << "a bookmark of the stopped text: " << Marks().front();
  EXPECT_EQ(1, T().Speak(("four" + Mark(31) + Mark(32)).c_str())) << "kept behind the stop";
  EXPECT_EQ((std::vector<LPARAM>{31, 32}), MarksAfter(2));
  const std::vector<std::string> handed = Handed();
  ASSERT_LE(2u, handed.size());
  EXPECT_EQ("(purge)", handed[handed.size() - 2]);
}

// SAPI's purge returns before the engine has stopped: the stopped text
// raises its next bookmark and its end 150 ms after StopSpeaking returned,
// on its own stream, before the next text starts. None of it reaches the
// host; the next text's bookmarks all do, once and in order.
TEST_P(ReplayTest, AStoppedTextsEventsAfterALatePurgeReachNobody) {
  Start();
  vxtest::SetLatePurge(150);
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  ASSERT_EQ(0, T().Speak(("one" + Mark(1) + " two" + Mark(2) + " three" + Mark(3) + " four" + Mark(4)).c_str()));
  vxtest::ReleasePoints(1);  // past mark 1, waiting before mark 2
  const bool reports = GetParam() != vxtest::BookmarkEvents::None;
  if (reports) {
    ASSERT_TRUE(window_.WaitFor(kMessage, 1));
  }
  EXPECT_EQ(0, T().StopSpeaking());
  const size_t atTheStop = Marks().size();
  EXPECT_EQ(reports ? 1u : 0u, atTheStop);
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  // The late events come now; then the next text.
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  window_.WaitFor(kMessage, atTheStop + 1, 300);
  EXPECT_EQ(atTheStop, Marks().size()) << "a bookmark of the stopped text after StopSpeaking returned";
  ASSERT_EQ(0, T().Speak(("five" + Mark(5) + Mark(6) + " six" + Mark(7)).c_str()));
  const std::vector<LPARAM> expected = reports ? std::vector<LPARAM>{1, 5, 6, 7} : std::vector<LPARAM>{5, 6, 7};
  EXPECT_EQ(expected, MarksAfter(expected.size()));
}

// The next text sent at once, while the stopped text's late events are
// still to come: they come first, on the same stream number the next text
// gets, and are still told apart from it.
TEST_P(ReplayTest, ATextSentRightAfterALatePurgeKeepsItsOwnBookmarks) {
  Start();
  vxtest::SetLatePurge(150);
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  ASSERT_EQ(0, T().Speak(("one" + Mark(1) + " two" + Mark(2) + Mark(3) + " three").c_str()));
  vxtest::ReleasePoints(1);
  if (GetParam() != vxtest::BookmarkEvents::None) {
    ASSERT_TRUE(window_.WaitFor(kMessage, 1));
  }
  EXPECT_EQ(0, T().StopSpeaking());
  const size_t atTheStop = Marks().size();
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  ASSERT_EQ(0, T().Speak(("next" + Mark(2) + " words" + Mark(3)).c_str()));
  std::vector<LPARAM> marks = MarksAfter(atTheStop + 2);
  marks.erase(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(atTheStop));
  EXPECT_EQ((std::vector<LPARAM>{2, 3}), marks);
}

// A notification held inside GetEvents (before it takes an event) while
// StopSpeaking purges and the next text is spoken: the event it then takes
// is one of the next text's, and counts as one.
TEST_P(ReplayTest, ANotificationHeldAcrossAStopTakesTheNextTextsEventsAsTheirs) {
  vxtest::SetAutoNotify(false);
  Start();
  ASSERT_EQ(0, T().Speak(("one" + Mark(1) + " two" + Mark(2) + " three" + Mark(3)).c_str()));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  ISpNotifySink* sink = vxtest::CurrentSink();
  ASSERT_NE(nullptr, sink);
  std::atomic<DWORD> held{0};
  std::atomic<bool> inside{false}, release{false};
  vxtest::OnGetEvents([&] {
    if (GetCurrentThreadId() != held.load() || inside.exchange(true)) return;
    while (!release) Sleep(1);
  });
  std::thread notifier([&] {
    held = GetCurrentThreadId();
    sink->Notify();
  });
  while (!inside) Sleep(1);
  EXPECT_EQ(0, T().StopSpeaking());
  ASSERT_EQ(0, T().Speak(("next" + Mark(2) + " words" + Mark(3)).c_str()));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  release = true;
  notifier.join();
  vxtest::OnGetEvents(nullptr);
  EXPECT_EQ(S_OK, sink->Notify());
  EXPECT_EQ((std::vector<LPARAM>{2, 3}), MarksAfter(2));
}

// The list of a text's marks grows in blocks of 16, 32, 64...: when a
// growth is refused, the text keeps the marks of the blocks before, and a
// voice that reports no bookmark still gives the host those, in order, when
// the text ends. A Speak's module allocations come in this order: the
// command, the driver's copy of the text, the UTF-16 copy, the mark list's
// growths, the text's record.
TEST(MarkListGrowthTest, ARefusedGrowthKeepsTheMarksOfTheBlocksBefore) {
  const struct {
    int marks;
    int refused;  // the allocation of the Speak that fails
    int kept;
  } cases[] = {{17, 5, 16}, {33, 6, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marks);
    vxtest::Reset();
    vxhost::DriverModule module;
    std::string error;
    ASSERT_TRUE(module.Load(VORLIX_MODULE_PATH, &error)) << error;
    const vxhost::RawTable table = module.Table();
    std::vector<vxtest::VoiceSpec> voices = vxtest::Voices();
    for (vxtest::VoiceSpec& voice : voices) voice.bookmarkEvents = vxtest::BookmarkEvents::None;
    vxtest::SetVoices(voices);
    HostWindow window;
    ASSERT_EQ(0, table.Initialize(nullptr, window.Handle(), kMessage));
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    std::string text;
    for (int m = 1; m <= c.marks; ++m) text += "w" + Mark(m);
    vxtest::FailModuleAllocation(c.refused);
    ASSERT_EQ(0, table.Speak(text.c_str()));
    ASSERT_TRUE(window.WaitFor(kMessage, static_cast<size_t>(c.kept)));
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    window.WaitFor(kMessage, static_cast<size_t>(c.kept) + 1, 100);
    std::vector<LPARAM> expected;
    for (int m = 1; m <= c.kept; ++m) expected.push_back(m);
    std::vector<LPARAM> got;
    for (const ReceivedMessage& r : window.Received(kMessage)) got.push_back(r.lParam);
    EXPECT_EQ(expected, got);
    EXPECT_EQ(0, table.Shutdown());
    vxtest::ClearFaults();
    module.Unload();
  }
}

// A text the voice refuses (its Speak fails) raises no events: none of its
// bookmarks reaches the host, and the next text's bookmarks are that text's
// own, all of them, whatever the voice reports.
TEST_P(ReplayTest, ATextTheVoiceRefusedGivesNoBookmarkAndTheNextGivesItsOwn) {
  Start();
  vxtest::FailCall("ISpVoice::Speak");
  ASSERT_EQ(0, T().Speak(("refused" + Mark(41) + " words" + Mark(42)).c_str()));
  ASSERT_EQ(0, T().Speak(("taken" + Mark(43) + Mark(44) + " words" + Mark(45)).c_str()));
  EXPECT_EQ((std::vector<LPARAM>{43, 44, 45}), MarksAfter(3));
}

INSTANTIATE_TEST_SUITE_P(Voices, ReplayTest,
                         ::testing::Values(vxtest::BookmarkEvents::All, vxtest::BookmarkEvents::SkipAdjacent,
                                           vxtest::BookmarkEvents::None),
                         [](const ::testing::TestParamInfo<vxtest::BookmarkEvents>& info) {
                           switch (info.param) {
                             case vxtest::BookmarkEvents::All:
                               return std::string("ReportsAll");
                             case vxtest::BookmarkEvents::SkipAdjacent:
                               return std::string("SkipsAdjacent");
                             default:
                               return std::string("ReportsNone");
                           }
                         });

}  // namespace
}  // namespace vxhosttest
