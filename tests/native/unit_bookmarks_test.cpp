// The bookmark scan and the tracker on their own: which tags are found, and
// how events from voices that drop bookmarks, lose an end of stream, or
// come from before a purge become the host's messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/bookmarks.h"
#include "native/testctl.h"

namespace vorlix {
namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The text in a block of exactly its length, no terminator after it: the
// scan reads only the units it is given (AddressSanitizer sees a read past).
std::vector<long> Scan(const std::string& text) {
  const std::u16string wide = Wide(text);
  std::unique_ptr<vx_wchar[]> exact(new vx_wchar[wide.size()]);
  for (size_t i = 0; i < wide.size(); ++i) exact[i] = static_cast<vx_wchar>(wide[i]);
  MarkList marks;
  EXPECT_TRUE(ScanBookmarks(exact.get(), wide.size(), &marks));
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
      {"<bookmark mark=\"6&#0;7\"/><bookmark mark=\"8&#xD800;9\"/><bookmark mark=\"4&#xDFFF;5\"/>", {67, 89, 45}},
      // The characters just outside that range are characters: they end it.
      {"<bookmark mark=\"1&#xD7FF;2\"/><bookmark mark=\"3&#xE000;4\"/>", {1, 3}},
      // Blanks before the number are skipped, a literal tab or return as much
      // as one written as a reference; after a sign or a digit they end it,
      // as does a second sign or any other character.
      {"<bookmark mark=\"\t1\"/><bookmark mark=\"&#9;2\"/><bookmark mark=\"&#13;3\"/><bookmark mark=\"&#10; 4\"/>",
       {1, 2, 3, 4}},
      {"<bookmark mark=\"- 5\"/><bookmark mark=\"1 2\"/><bookmark mark=\"1-2\"/><bookmark mark=\"+-3\"/>",
       {0, 1, 1, 0}},
      {"<bookmark mark=\"1.5\"/><bookmark mark=\"7/8\"/><bookmark mark=\"+9\"/>", {1, 7, 9}},
      // Kept within 32 bits, however many digits follow.
      {"<bookmark mark=\"2147483648\"/><bookmark mark=\"-2147483648\"/><bookmark mark=\"-21474836470\"/>",
       {INT32_MAX, INT32_MIN, INT32_MIN}},
      {"<bookmark mark=\"18446744073709551621\"/><bookmark mark=\"-000000000000000000000000000042\"/>",
       {INT32_MAX, -42}},
      // Not bookmarks: escaped text, comments, CDATA, other elements, no
      // mark, a closing tag, a tag without its end.
      {"&lt;bookmark mark=\"11\"/&gt;", {}},
      {"xbookmark mark=\"3\"/>", {}},
      {"xxbookmark mark=\"4\"/>", {}},
      {"<!-- <bookmark mark=\"12\"/> --><bookmark mark=\"13\"/>", {13}},
      {"<![CDATA[<bookmark mark=\"14\"/>]]>", {}},
      {"<bookmarks mark=\"1\"/><book mark=\"2\"/><bookmark/><bookmark name=\"3\"/></bookmark>", {}},
      // Whole names only: the element's and the attribute's.
      {"<cookmark mark=\"1\"/><bookmark dark=\"2\" mark=\"3\"/>", {3}},
      // A comment ends only at "-->", a CDATA section only at "]]>".
      {"<!-- a-> <bookmark mark=\"1\"/> --><![CDATA[ a]> <bookmark mark=\"2\"/> ]]>", {}},
      // What follows them is read again from its first unit, empty ones
      // included; a quote inside them opens nothing.
      {"<!----><bookmark mark=\"1\"/><![CDATA[]]><bookmark mark=\"2\"/>", {1, 2}},
      {"<![CDATA[x]]><bookmark mark=\"3\"/>", {3}},
      {"<!-- x -->xbookmark mark=\"4\"/><![CDATA[x]]>xbookmark mark=\"5\"/>", {}},
      {"<!-- <' --><bookmark mark='6'/><![CDATA[ <' ]]><bookmark mark='7'/>", {6, 7}},
      // A tag ends at its '>': what follows is text, even when it looks like
      // an attribute.
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx<bookmark id=\"1\">=\"x\" mark=\"2\"</bookmark>", {}},
      {"<bookmark mark=\"16\"", {}},
      // A quote keeps '>' inside the value; a '<' before the end breaks the
      // tag, and the next one starts there.
      {"<bookmark mark=\">17\"/>", {0}},
      {"<bookmark mark=\"18\" <bookmark mark=\"19\"/>", {19}},
      {"<!-- never closed <bookmark mark=\"20\"/>", {}},
      // Texts that end in the middle of markup.
      {"x <!-", {}},
      {"<!-- open -", {}},
      {"<![CDA", {}},
      {"<![CDATA[ open ]]", {}},
      {"<bookmark>", {}},
      // Not XML. SAPI may refuse such a text; where it speaks it, as the
      // stand-in's reader does (host_bookmark_replay_test.cpp holds the scan
      // to that reading): a '&' that starts no reference stands for itself;
      // an attribute without '=', without quotes or without its closing
      // quote is none; an unclosed tag ends at the next '<', an empty one is
      // skipped.
      {"<bookmark mark=\"1&2\"/><bookmark mark=\"&5\"/><bookmark mark=\"&a50;\"/><bookmark mark=\"&#;5\"/>",
       {1, 0, 0, 0}},
      {"<bookmark mark=\"&#X32;5\"/><bookmark mark=\"&#5/;\"/><bookmark mark=\"&#x;5\"/>", {25, 0, 0}},
      {"<bookmark mark>", {}},
      {"<bookmark mark x'1'/>", {}},
      {"<bookmark mark=x2x/>", {}},
      {"<bookmark x'y=\" '>", {}},
      {"<bookmark a\"b=\"c\" mark=\"5>", {}},
      {"<bookmark a\"b=\"c\" mark=\"5>\"", {}},
      {"<x <bookmark id=\"1\"> mark=\"2\"/>", {}},
      {"<x <bookmark id=\"1\">", {}},
      {"<x <bookmark id=\"1\">=\"x\" mark=\"2\"/>", {}},
      {"<<bookmark mark=\"8\"/>", {8}},
      {"<><bookmark mark=\"9\"/>", {9}},
      {"<!---><bookmark mark=\"2\"/>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.marks, Scan(c.text));
  }
}

std::vector<long> Contents(const MarkList& list) {
  std::vector<long> marks;
  for (size_t i = 0; i < list.Count(); ++i) marks.push_back(static_cast<long>(static_cast<intptr_t>(list[i])));
  return marks;
}

// A list that takes another's marks holds those alone and grows on from
// them; the one it took them from is empty and can be filled again.
TEST(MarkListTest, TakenMarksReplaceTheOldOnesAndTheGivingListStartsAfresh) {
  MarkList taker;
  taker.Append(1);
  taker.Append(2);
  MarkList giver;
  std::vector<long> expected;
  for (long m = 100; m < 120; ++m) {  // more room than the taker had
    giver.Append(static_cast<WPARAM>(m));
    expected.push_back(m);
  }
  taker.TakeFrom(giver);
  EXPECT_EQ(expected, Contents(taker));
  EXPECT_EQ(0u, giver.Count());
  for (long m = 200; m < 240; ++m) {
    ASSERT_TRUE(taker.Append(static_cast<WPARAM>(m)));
    expected.push_back(m);
  }
  EXPECT_EQ(expected, Contents(taker));
  ASSERT_TRUE(giver.Append(7));
  EXPECT_EQ((std::vector<long>{7}), Contents(giver));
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
  // A text handed now that the host sent now.
  uint32_t Add(std::vector<long> marks, ULONG stream = 0) { return AddSent(marks, tracker_.Stops(), stream); }
  // A text handed now that the host sent when it had made `stops` stops.
  uint32_t AddSent(std::vector<long> marks, uint32_t stops, ULONG stream = 0) {
    MarkList list;
    for (long m : marks) list.Append(static_cast<WPARAM>(static_cast<intptr_t>(m)));
    const uint32_t id = tracker_.Add(&list, stops);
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
  const uint32_t id = Add({8, 9});
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_TTS_BOOKMARK, 1, 8);
  tracker_.SetStream(id, 1);
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ((std::vector<long>{8, 9}), Posted()) << "the end brings the mark the voice did not report";
  EXPECT_EQ(0u, tracker_.TrackedTexts());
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

// A stop before its purge (the voice stuck, or the purge still to come):
// the stopped texts play on and keep their places, so the texts after them
// are still told apart, but nothing of them is posted.
TEST_F(TrackerTest, StoppedTextsKeepTheirPlacesAndPostNothing) {
  Add({1, 2}, 1);
  Add({3}, 2);
  Event(SPEI_START_INPUT_STREAM, 1);
  const uint32_t sentBefore = tracker_.Stops();
  tracker_.Stop();
  EXPECT_EQ(2u, tracker_.TrackedTexts());
  // A text the worker hands after the stop that the host had sent before it.
  AddSent({4}, sentBefore, 3);
  Add({5, 6}, 4);
  Event(SPEI_TTS_BOOKMARK, 1, 1);
  Event(SPEI_END_INPUT_STREAM, 1);
  Event(SPEI_START_INPUT_STREAM, 2);
  Event(SPEI_TTS_BOOKMARK, 2, 77);  // not in the text, and the text is stopped
  Event(SPEI_END_INPUT_STREAM, 2);
  Event(SPEI_START_INPUT_STREAM, 3);
  Event(SPEI_END_INPUT_STREAM, 3);
  EXPECT_EQ((std::vector<long>{}), Posted());
  Event(SPEI_START_INPUT_STREAM, 4);
  Event(SPEI_TTS_BOOKMARK, 4, 6);
  EXPECT_EQ((std::vector<long>{5, 6}), Posted());
  Event(SPEI_END_INPUT_STREAM, 4);
  EXPECT_EQ(0u, tracker_.TrackedTexts());
}

// SAPI's purge returns before the engine has stopped: the text being spoken
// raises its next bookmark and its end afterwards, on its own stream, before
// the next text's start. The texts queued behind it never start.
TEST_F(TrackerTest, AStoppedTextsLateEventsAfterThePurgeAreDropped) {
  Add({1, 2, 3}, 1);
  Add({4}, 2);
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_TTS_BOOKMARK, 1, 1);
  EXPECT_EQ((std::vector<long>{1}), Posted());
  tracker_.Stop();
  tracker_.Purged();
  EXPECT_EQ(1u, tracker_.TrackedTexts()) << "the one being spoken stays for its late events";
  Add({1, 2}, 1);  // the next text; its numbers start at 1 again
  Event(SPEI_TTS_BOOKMARK, 1, 2);
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ((std::vector<long>{}), Posted());
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_TTS_BOOKMARK, 1, 2);
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ((std::vector<long>{1, 2}), Posted());
}

// The same with a voice that reports no bookmark and raises the stopped
// text's end late, or not at all: the next text's start ends the stopped
// one, and a stray bookmark that no text owns after a stop is dropped.
TEST_F(TrackerTest, AfterAPurgeTheNextStartEndsTheStoppedTextWithoutAWord) {
  Add({1, 2}, 1);
  Event(SPEI_START_INPUT_STREAM, 1);
  tracker_.Stop();
  tracker_.Purged();
  Add({3}, 2);
  Event(SPEI_START_INPUT_STREAM, 2);
  Event(SPEI_END_INPUT_STREAM, 2);
  EXPECT_EQ((std::vector<long>{3}), Posted());

  Add({4}, 1);
  tracker_.Stop();
  tracker_.Purged();
  EXPECT_EQ(0u, tracker_.TrackedTexts()) << "not started: purged for good";
  Event(SPEI_TTS_BOOKMARK, 1, 4);
  EXPECT_EQ((std::vector<long>{}), Posted()) << "a stopped text's, though no text owns it now";
}

// An event a notification took before the purge's drain, handled after it:
// it is a stopped text's even if it is a start, and the next text keeps its
// own start.
TEST_F(TrackerTest, AnEventTakenBeforeThePurgeIsAStoppedTextsWhenHandledLater) {
  Add({1}, 1);
  Add({2}, 2);
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_END_INPUT_STREAM, 1);
  const uint64_t inFlight = tracker_.Take();  // the second text's start, taken
  tracker_.Stop();
  tracker_.Purged();
  // The next texts' stream numbers are not known yet (their Speak has not
  // returned), so a start of any number may be theirs.
  Add({3, 5});
  Add({4});
  // Taken for the next text's, it would start that text early, and the
  // next start would end it with its marks before the voice reported them.
  EventTaken(inFlight, SPEI_START_INPUT_STREAM, 2);
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_TTS_BOOKMARK, 1, 3);
  Event(SPEI_END_INPUT_STREAM, 1);
  Event(SPEI_START_INPUT_STREAM, 2);
  Event(SPEI_END_INPUT_STREAM, 2);
  EXPECT_EQ((std::vector<long>{1, 3, 5, 4}), Posted());
}

// A bookmark that no text owns is dropped after a stop only until a text
// sent after the stop has started: a stopped text's start does not end
// that, and a later text's does.
TEST_F(TrackerTest, AStrayBookmarkAfterAStopIsDroppedUntilALaterTextStarts) {
  Add({1}, 1);
  tracker_.Stop();
  Event(SPEI_START_INPUT_STREAM, 1);  // the stopped text, its purge still to come
  Event(SPEI_END_INPUT_STREAM, 1);
  Event(SPEI_TTS_BOOKMARK, 3, 7);
  EXPECT_EQ((std::vector<long>{}), Posted());
  tracker_.Purged();
  Add({2}, 1);
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_END_INPUT_STREAM, 1);
  Event(SPEI_TTS_BOOKMARK, 3, 6);
  EXPECT_EQ((std::vector<long>{2, 6}), Posted());
}

// A session given up: nothing of it is posted any more, not even the
// bookmarks its texts' ends would bring.
TEST_F(TrackerTest, AClosedTrackerPostsNothing) {
  Add({1, 2}, 1);
  Event(SPEI_START_INPUT_STREAM, 1);
  tracker_.Close();
  Event(SPEI_TTS_BOOKMARK, 1, 1);
  Event(SPEI_TTS_BOOKMARK, 1, 9);
  Event(SPEI_END_INPUT_STREAM, 1);
  Add({3}, 2);
  Event(SPEI_START_INPUT_STREAM, 2);
  Event(SPEI_END_INPUT_STREAM, 2);
  EXPECT_EQ((std::vector<long>{}), Posted());
  EXPECT_TRUE(tracker_.Closed());
}

// The stream number reaches the text it was given for, wherever it stands
// in the queue: a start of another number does not start that text.
TEST_F(TrackerTest, AStreamNumberGoesToItsOwnTextNotTheNewestOrTheOldest) {
  const uint32_t first = Add({1});
  const uint32_t second = Add({2});
  Add({3});
  tracker_.SetStream(second, 2);
  tracker_.SetStream(first, 1);
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ((std::vector<long>{1}), Posted());
  Event(SPEI_START_INPUT_STREAM, 9);
  Event(SPEI_END_INPUT_STREAM, 9);
  EXPECT_EQ((std::vector<long>{}), Posted()) << "the second text is stream 2's";
  Event(SPEI_START_INPUT_STREAM, 2);
  Event(SPEI_END_INPUT_STREAM, 2);
  EXPECT_EQ((std::vector<long>{2}), Posted());
}

// A refused text in the middle of the queue goes alone; one that a stop has
// removed already is forgotten without harm.
TEST_F(TrackerTest, AForgottenTextLeavesTheTextsAroundIt) {
  Add({1}, 1);
  const uint32_t refused = Add({2});
  Add({3}, 3);
  tracker_.Forget(refused);
  EXPECT_EQ(2u, tracker_.TrackedTexts());
  Add({6}, 4);  // queued behind the last one
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_END_INPUT_STREAM, 1);
  Event(SPEI_START_INPUT_STREAM, 3);
  Event(SPEI_END_INPUT_STREAM, 3);
  Event(SPEI_START_INPUT_STREAM, 4);
  Event(SPEI_END_INPUT_STREAM, 4);
  EXPECT_EQ((std::vector<long>{1, 3, 6}), Posted());

  const uint32_t stopped = Add({4}, 1);
  tracker_.Stop();
  tracker_.Purged();
  tracker_.Forget(stopped);
  EXPECT_EQ(0u, tracker_.TrackedTexts());
  Add({5}, 1);
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ((std::vector<long>{5}), Posted());
}

// The end of a purged text that SAPI raises late comes before the next
// text's start: it neither ends that text nor takes its bookmarks.
TEST_F(TrackerTest, EventsBeforeATextsStartDoNotTouchIt) {
  Add({1, 2}, 1);
  Event(SPEI_END_INPUT_STREAM, 1);
  Event(SPEI_TTS_BOOKMARK, 1, 2);
  EXPECT_EQ((std::vector<long>{2}), Posted()) << "as reported, not as the text's";
  EXPECT_EQ(1u, tracker_.TrackedTexts());
  Event(SPEI_START_INPUT_STREAM, 1);
  Event(SPEI_TTS_BOOKMARK, 1, 1);
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ((std::vector<long>{1, 2}), Posted());
}

// What a stop drops is dropped: nothing is posted for it, to a window or
// to the thread that stops.
TEST_F(TrackerTest, StoppedTextsPostNothingAnywhere) {
  Add({1, 2}, 1);
  Event(SPEI_START_INPUT_STREAM, 1);
  tracker_.Stop();
  Add({3}, 1);
  tracker_.Purged();
  Event(SPEI_END_INPUT_STREAM, 1);
  EXPECT_EQ(0u, tracker_.TrackedTexts());
  MSG msg;
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) << "message " << msg.message << " " << msg.lParam;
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


// Where the tracker places a session's texts and bookmarks in the played
// audio, seen from its outlet; each case a session of its own.
class TrackerPositionTest : public TrackerTest, public MarkOutlet {
 protected:
  void Post(HWND, UINT, WPARAM mark, uint64_t position) override {
    calls.push_back("mark " + std::to_string(mark) + "@" + std::to_string(position));
  }
  void TextStarted(uint64_t position, bool) override { calls.push_back("start@" + std::to_string(position)); }
  void TextEnded(uint64_t position) override { calls.push_back("end@" + std::to_string(position)); }
  void Add(BookmarkTracker& t, long mark, ULONG stream) {
    MarkList list;
    list.Append(static_cast<WPARAM>(mark));
    t.SetStream(t.Add(&list, t.Stops()), stream);
  }
  void At(BookmarkTracker& t, SPEVENTENUM id, ULONG stream, uint64_t offset, long mark = 0) {
    SPEVENT event = {};
    event.eEventId = id;
    event.ulStreamNum = stream;
    event.ullAudioStreamOffset = offset;
    event.wParam = static_cast<WPARAM>(static_cast<intptr_t>(mark));
    t.Handle(t.Take(), event, window_, kMessage);
  }
  std::vector<std::string> calls;
};

TEST_F(TrackerPositionTest, OffsetsCountedOverAllTextsOrFromZeroForEachPlaceTheTextsOneAfterAnother) {
  const struct {
    const char* what;
    uint64_t secondStart;  // the second text's offsets: from here
  } cases[] = {{"over all texts, as a stream counts them", 200}, {"each text from 0 again", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    BookmarkTracker t;
    t.SetOutlet(this);
    Add(t, 1, 1);
    Add(t, 2, 2);
    At(t, SPEI_START_INPUT_STREAM, 1, 0);
    At(t, SPEI_TTS_BOOKMARK, 1, 100, 1);
    At(t, SPEI_END_INPUT_STREAM, 1, 200);
    At(t, SPEI_START_INPUT_STREAM, 2, c.secondStart);
    At(t, SPEI_TTS_BOOKMARK, 2, c.secondStart + 50, 2);
    At(t, SPEI_END_INPUT_STREAM, 2, c.secondStart + 100);
    EXPECT_EQ((std::vector<std::string>{"start@0", "mark 1@100", "end@200", "start@200", "mark 2@250", "end@300"}),
              calls);
  }
}

TEST_F(TrackerPositionTest, ATextWhoseEndWasLostKeepsItsPlaceBeforeTheNext) {
  BookmarkTracker t;
  t.SetOutlet(this);
  Add(t, 1, 1);
  Add(t, 2, 2);
  At(t, SPEI_START_INPUT_STREAM, 1, 1000);
  // Its end never comes; the next text counts from 0.
  At(t, SPEI_START_INPUT_STREAM, 2, 0);
  At(t, SPEI_TTS_BOOKMARK, 2, 40, 2);
  EXPECT_EQ((std::vector<std::string>{"start@1000", "mark 1@1000", "start@1000", "mark 2@1040"}), calls);
}

}  // namespace
}  // namespace vorlix
