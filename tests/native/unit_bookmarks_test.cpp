// The bookmark scan and the tracker on their own: which tags are found, and
// how events from voices that drop bookmarks, lose an end of stream, or
// come from before a purge become the host's messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/bookmarks.h"
#include "native/testctl.h"

namespace vorlix {
namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::vector<long> Scan(const std::string& text) {
  const std::u16string wide = Wide(text);
  MarkList marks;
  EXPECT_TRUE(ScanBookmarks(reinterpret_cast<const vx_wchar*>(wide.c_str()), wide.size(), &marks));
  std::vector<long> found;
  for (size_t i = 0; i < marks.Count(); ++i) found.push_back(static_cast<long>(static_cast<intptr_t>(marks[i])));
  return found;
}

TEST(BookmarkScanTest, FindsTheTagsSapisReaderFinds) {
  const struct {
    const char* text;
    std::vector<long> marks;
  } cases[] = {
      {"<bookmark mark=\"1\"/><bookmark mark=\"2\"/>one <bookmark mark=\"3\"/>", {1, 2, 3}},
      {"<BookMark Mark='7'/> <BOOKMARK MARK = \"8\" /> <bookmark\tmark\n=\n'9'/>", {7, 8, 9}},
      {"<bookmark id=\"x\" mark=\"4\"/>", {4}},
      {"<bookmark mark=\"5\"></bookmark>", {5}},
      // The number SAPI puts in wParam: the mark's text read as an integer.
      {"<bookmark mark=\"&#49;2\"/><bookmark mark=\"&#x31;3\"/><bookmark mark=\" -6\"/>", {12, 13, -6}},
      {"<bookmark mark=\"abc\"/><bookmark mark=\"15th\"/><bookmark mark=\"99999999999\"/>", {0, 15, 2147483647}},
      {"<bookmark mark=\"a&quot;b\"/>", {0}},
      {"<bookmark mark=\"6&#0;7\"/><bookmark mark=\"8&#xD800;9\"/>", {67, 89}},
      // Not bookmarks: escaped text, comments, CDATA, other elements, no
      // mark, a closing tag, a tag without its end.
      {"&lt;bookmark mark=\"11\"/&gt;", {}},
      {"<!-- <bookmark mark=\"12\"/> --><bookmark mark=\"13\"/>", {13}},
      {"<![CDATA[<bookmark mark=\"14\"/>]]>", {}},
      {"<bookmarks mark=\"1\"/><book mark=\"2\"/><bookmark/><bookmark name=\"3\"/></bookmark>", {}},
      {"<bookmark mark=\"16\"", {}},
      // A quote keeps '>' inside the value; a '<' before the end breaks the
      // tag, and the next one starts there.
      {"<bookmark mark=\">17\"/>", {0}},
      {"<bookmark mark=\"18\" <bookmark mark=\"19\"/>", {19}},
      {"<!-- never closed <bookmark mark=\"20\"/>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.marks, Scan(c.text));
  }
}

// The tracker's messages, read back from a window of the test's thread.
class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxtest::Reset();
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = &DefWindowProcA;
    windowClass.lpszClassName = "TrackerTest";
    RegisterClassA(&windowClass);
    window_ = CreateWindowExA(0, "TrackerTest", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, window_);
  }
  void TearDown() override {
    DestroyWindow(window_);
    UnregisterClassA("TrackerTest", nullptr);
  }
  uint32_t Add(std::vector<long> marks, ULONG stream = 0) {
    MarkList list;
    for (long m : marks) list.Append(static_cast<WPARAM>(static_cast<intptr_t>(m)));
    const uint32_t id = tracker_.Add(&list);
    if (stream) tracker_.SetStream(id, stream);
    return id;
  }
  void Event(SPEVENTENUM id, ULONG stream, long mark = 0) { EventTaken(tracker_.Take(), id, stream, mark); }
  void EventTaken(uint64_t ticket, SPEVENTENUM id, ULONG stream, long mark = 0) {
    SPEVENT event = {};
    event.eEventId = id;
    event.ulStreamNum = stream;
    event.wParam = static_cast<WPARAM>(static_cast<intptr_t>(mark));
    tracker_.Handle(ticket, event, window_, kMessage);
  }
  std::vector<long> Posted() {
    std::vector<long> marks;
    MSG msg;
    while (PeekMessageA(&msg, window_, kMessage, kMessage, PM_REMOVE)) marks.push_back(static_cast<long>(msg.lParam));
    return marks;
  }

  static constexpr UINT kMessage = WM_USER + 5;
  HWND window_ = nullptr;
  BookmarkTracker tracker_;
};

TEST_F(TrackerTest, ReportedMarksBringTheSkippedOnesFirstAndTheEndBringsTheRest) {
  Add({1, 2, 3, 4}, 1);
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_TTS_BOOKMARK, 1, 2);
  EXPECT_EQ((std::vector<long>{1, 2}), Posted());
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ((std::vector<long>{3, 4}), Posted());
  EXPECT_EQ(0u, tracker_.TrackedTexts());
}

TEST_F(TrackerTest, AMarkNotInTheTextIsPostedAsReportedAndRepeatedMarksEachOnce) {
  Add({5, 5, 6}, 1);
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_TTS_BOOKMARK, 1, 5);
  Event(SPEI_TTS_BOOKMARK, 1, 77);
  Event(SPEI_TTS_BOOKMARK, 1, 5);
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ((std::vector<long>{5, 77, 5, 6}), Posted());
}

// Events before Speak returned: the stream number is not known yet, and
// the start is the text's all the same.
TEST_F(TrackerTest, EventsBeforeTheStreamNumberIsKnownBelongToTheText) {
  const uint32_t id = Add({8});
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_TTS_BOOKMARK, 1, 8);
  tracker_.SetStream(id, 1);
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ((std::vector<long>{8}), Posted());
}

TEST_F(TrackerTest, AStartOfANewerTextEndsAnOlderOneWhoseEndWasLost) {
  Add({1, 2}, 1);
  Add({3}, 2);
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_TTS_BOOKMARK, 1, 1);
  Event(SPEI_START_INPUT_STREAM, 2);
  EXPECT_EQ((std::vector<long>{1, 2}), Posted());
  Event(SPEI_END_INPUT_STREAM, 2);
  EXPECT_EQ((std::vector<long>{3}), Posted());
}

// A number that says another stream: a start no waiting text owns changes
// nothing, and an end or bookmark of another stream does not end or advance
// the text being spoken.
TEST_F(TrackerTest, EventsOfAnotherStreamDoNotTouchTheTextBeingSpoken) {
  Add({1, 2}, 3);
  Event(SPEI_START_INPUT_STREAM, 9);
  Event(SPEI_END_INPUT_STREAM, 9);
  EXPECT_EQ((std::vector<long>{}), Posted());
  EXPECT_EQ(1u, tracker_.TrackedTexts());
  Event(SPEI_START_INPUT_STREAM, 3);
  Event(SPEI_END_INPUT_STREAM, 9);
  Event(SPEI_TTS_BOOKMARK, 9, 2);
  EXPECT_EQ((std::vector<long>{2}), Posted()) << "posted as reported, not taken for the text's";
  Event(SPEI_END_INPUT_STREAM, 3);
  EXPECT_EQ((std::vector<long>{1, 2}), Posted());
}

// A start whose number no waiting text has (one left from before) does not
// start the next text: its own start would then be taken for the one after.
TEST_F(TrackerTest, AStartOfAnotherNumberStartsNoText) {
  Add({1, 2}, 1);
  Add({3}, 2);
  Event(SPEI_START_INPUT_STREAM, 5);
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_TTS_BOOKMARK, 1, 1);
  EXPECT_EQ((std::vector<long>{1}), Posted());
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ((std::vector<long>{2}), Posted());
  Event(SPEI_START_INPUT_STREAM, 2);
  Event(SPEI_END_INPUT_STREAM, 2);
  EXPECT_EQ((std::vector<long>{3}), Posted());
}

TEST_F(TrackerTest, AfterAStopNothingOfTheStoppedTextsIsPosted) {
  Add({1, 2}, 1);
  Event(SPEI_START_INPUT_STREAM, 1);
  const uint64_t takenBefore = tracker_.Take();  // a drain in flight across the stop
  const uint32_t stop = tracker_.Stop();
  EXPECT_EQ(0u, tracker_.TrackedTexts());
  Event(SPEI_TTS_BOOKMARK, 1, 1);
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ(0u, Add({9}, 1)) << "a text handed while the stop waits for its purge is a stopped one";
  tracker_.Resume(stop);
  // Texts after the purge are tracked again; their numbers start at 1. An
  // end taken before the purge was drained is not theirs.
  Add({3, 4}, 1);
  Event(SPEI_START_INPUT_STREAM, 1);
  EventTaken(takenBefore, SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ((std::vector<long>{}), Posted());
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ((std::vector<long>{3, 4}), Posted());
}

// Two stops in a row: the first one's purge leaves the second still
// waiting; and a purge that comes after a new voice started (a worker left
// behind finishing an old stop) changes nothing of the new voice's texts.
TEST_F(TrackerTest, APurgeOfAnOlderStopResumesNothing) {
  const uint32_t first = tracker_.Stop();
  const uint32_t second = tracker_.Stop();
  tracker_.Resume(first);
  EXPECT_EQ(0u, Add({1}, 1)) << "still stopped: the second stop's purge has not come";
  tracker_.Resume(second);
  EXPECT_NE(0u, Add({2}, 1));
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ((std::vector<long>{2}), Posted());

  const uint32_t old = tracker_.Stop();
  tracker_.Reset();  // a new voice
  Add({3}, 1);
  const uint64_t inFlight = tracker_.Take();
  tracker_.Resume(old);
  EventTaken(inFlight, SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ((std::vector<long>{3}), Posted());
  // Nor a stop of the new voice: its number is not the old one's.
  tracker_.Stop();
  tracker_.Resume(old);
  EXPECT_EQ(0u, Add({4}, 1));
}

TEST_F(TrackerTest, AForgottenTextTakesNoEventsOfTheNext) {
  const uint32_t refused = Add({1}, 0);
  Add({2}, 1);
  tracker_.Forget(refused);
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ((std::vector<long>{2}), Posted());
  // Without any text, a reported mark is posted as it comes.
  Event(SPEI_TTS_BOOKMARK, 4, 6);
  EXPECT_EQ((std::vector<long>{6}), Posted());
}

}  // namespace
}  // namespace vorlix
