// The simulated voice as the driver uses it: asynchronous speech, purging,
// bookmark events and their strings, notifications from the voice's own
// thread, pacing, and calls from several threads at once.
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "sapi_test_support.h"

namespace {

using sapitest::RecordingSink;

// Drives a simulated SAPI voice through the calls a speech driver makes and checks what it speaks,
// queues and notifies. A text given to Speak is worked off in fragments that go to the spoken log,
// and each bookmark reached may queue an event and notify the connected sink. The events are then
// taken either by RecordingSink or by the fixture's Drain, and the taker frees their strings. Pace
// and automatic notification are settings shared through vxtest, so a test sets them before it
// speaks. Sinks live on the test's stack, so they have to be disconnected or released before the
// test body ends.
const ULONGLONG kBookmarks = SPFEI(SPEI_TTS_BOOKMARK) | SPFEI_FLAGCHECK;
const DWORD kAsync = SPF_ASYNC | SPF_IS_XML | SPF_PERSIST_XML;  // 41
const DWORD kPurge = kAsync | SPF_PURGEBEFORESPEAK;             // 43

// Waits (real time, generously) until `done` holds; a wait, not a timing check.
bool Eventually(const std::function<bool()>& done) {
  // Each round sleeps at least a millisecond, so a condition that never holds costs five seconds
  // or more before the wait gives up.
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loop ends with a sleep, so one more look catches a condition that came true during it.
  return done();
}

// An asynchronous Speak can return before anything is spoken, so the tests wait on the log to
// learn how far the voice has got. It asks for at least `entries`, since the voice may already be
// further on.
bool LogHas(size_t entries) {
  return Eventually([=] { return vxtest::SpokenLog().size() >= entries; });
}

// Gives each test a voice of its own that queues and notifies bookmarks, on top of the leak checks
// of ComTest. Those compare counts taken before the voice existed, so the voice must be gone by
// the time they run.
class VoiceTest : public sapitest::ComTest {
 protected:
  void SetUp() override {
    ComTest::SetUp();
    voice_ = Create<ISpVoice>(CLSID_SpVoice, IID_ISpVoice);
    ASSERT_EQ(voice_->SetInterest(kBookmarks, kBookmarks), S_OK);
  }
  void TearDown() override {
    // Under OnCue a text may still be held at a point; going back to Immediate lets it run on, so
    // that the idle wait in ComTest::TearDown can succeed.
    vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
    // Tests that give the voice up themselves set voice_ to null, which keeps this from releasing
    // it a second time.
    if (voice_) voice_->Release();
    ComTest::TearDown();
  }

  // Drains the queue directly, freeing the strings.
  std::vector<sapitest::Bookmark> Drain() {
    std::vector<sapitest::Bookmark> out;
    SPEVENT e{};
    // Takes one event at a time until the queue is empty, when GetEvents answers S_FALSE. The
    // string in lParam belongs to whoever fetched the event, so Take must run on each one or the
    // task-memory check at the end fails.
    while (voice_->GetEvents(1, &e, nullptr) == S_OK) {
      EXPECT_EQ(e.eEventId, SPEI_TTS_BOOKMARK);
      EXPECT_EQ(e.elParamType, SPET_LPARAM_IS_STRING);
      out.push_back({sapitest::Take(reinterpret_cast<LPWSTR>(e.lParam)), e.wParam, e.ulStreamNum});
    }
    return out;
  }

  ISpVoice* voice_ = nullptr;
};

// The number in wParam is read from the start of the mark: leading blanks and a sign are accepted,
// reading stops at the first other character, and no digits give 0. So "12abc" gives 12, and
// "99999999999" is held at INT32_MAX. A negative number is sign-extended to the width of WPARAM,
// hence the double cast for -3. The string itself is delivered unchanged, blanks included.
TEST_F(VoiceTest, BookmarkEventsCarryNumberTextAndStream) {
  struct Case {
    const char16_t* mark;
    const char* text;
    WPARAM number;
  } cases[] = {
      {u"1", "1", 1},
      {u"42", "42", 42},
      {u" 7", " 7", 7},
      {u"-3", "-3", static_cast<WPARAM>(static_cast<intptr_t>(-3))},
      {u"12abc", "12abc", 12},
      {u"abc", "abc", 0},
      {u"", "", 0},
      {u"99999999999", "99999999999", static_cast<WPARAM>(INT32_MAX)},
  };
  vxtest::SetAutoNotify(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::u16string text = u"x<bookmark mark=\"" + std::u16string(c.mark) + u"\"/>";
    ULONG stream = 0;
    // A synchronous Speak has passed the bookmark when it returns, so the event can be counted
    // without waiting.
    ASSERT_EQ(voice_->Speak(text.c_str(), SPF_IS_XML, &stream), S_OK);
    EXPECT_EQ(vxtest::QueuedEventCount(), 1);
    std::vector<sapitest::Bookmark> events = Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].mark, c.text);
    EXPECT_EQ(events[0].wParam, c.number);
    EXPECT_EQ(events[0].stream, stream);
  }
  EXPECT_EQ(vxtest::QueuedEventCount(), 0);
}

// "Normally 1": numbers count up only while earlier texts are queued or
// being spoken, from the number given last, so they repeat over time.
TEST_F(VoiceTest, StreamNumbersCountOnlyWhileTextsAreOutstanding) {
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  auto speak = [&](const char16_t* text, DWORD flags) {
    // Starts at a number no case expects, so a Speak that left it unwritten would show, also where
    // 0 is the right answer.
    ULONG stream = 99;
    EXPECT_EQ(voice_->Speak(text, flags, &stream), S_OK);
    return stream;
  };
  EXPECT_EQ(speak(u"a", kAsync), 1u);  // idle
  // Without this wait "a" might still be in the queue, and the next line would not test the case
  // of a text that is being spoken with nothing queued behind it.
  ASSERT_TRUE(LogHas(1));              // "a" in progress, held at its end
  EXPECT_EQ(speak(u"b", kAsync), 2u);  // nothing queued, but "a" is being spoken
  EXPECT_EQ(speak(u"c", kAsync), 3u);
  vxtest::ReleasePoints(1);            // "a" ends; "b" in progress, "c" queued
  ASSERT_TRUE(LogHas(2));
  EXPECT_EQ(speak(u"d", kAsync), 4u);  // one more than the number given last, not a count
  // A text without bookmarks has a single point, its end, so three releases finish "b", "c" and
  // "d".
  vxtest::ReleasePoints(3);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(speak(u"e", kAsync), 1u);  // idle again: numbers repeat
  EXPECT_EQ(speak(u"f", kAsync), 2u);
  // "e" and "f" are both still outstanding here, held by OnCue; the purge has to drop the two of
  // them for the next text to get 1 again.
  EXPECT_EQ(speak(nullptr, kPurge), 0u);  // a purge alone starts no stream
  EXPECT_EQ(speak(u"g", kAsync), 1u);     // the purge left the voice idle
  EXPECT_EQ(speak(u"h", kPurge), 1u);     // a purge with a text: that text starts afresh
  // Lets "h" run to its end; otherwise the synchronous calls below would wait for points that
  // nobody releases.
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(speak(u"i", SPF_IS_XML), 1u);  // each synchronous Speak finds the voice idle
  EXPECT_EQ(speak(u"j", SPF_IS_XML), 1u);
  EXPECT_EQ(voice_->Speak(u"k", SPF_IS_XML, nullptr), S_OK);  // no place for the number
}

// Interest decides about notifying and the second mask about queuing, and the two are independent:
// "notified only" calls the sink although no event is stored. The sink's voice is left unset on
// purpose of the count: it records the call but drains nothing, so QueuedEventCount still shows
// what Speak queued.
TEST_F(VoiceTest, InterestDecidesWhatIsQueuedAndNotified) {
  RecordingSink sink;
  ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
  struct Case {
    const char* what;
    ULONGLONG interest, queued;
    int expectQueued;
    bool expectNotified;
  } cases[] = {
      {"both", kBookmarks, kBookmarks, 1, true},
      {"notified only", kBookmarks, SPFEI_FLAGCHECK, 0, true},
      {"none", 0, 0, 0, false},
      {"other events", SPFEI(SPEI_WORD_BOUNDARY), SPFEI(SPEI_WORD_BOUNDARY), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(voice_->SetInterest(c.interest, c.queued), S_OK);
    // The counter runs on through all cases, so each case compares with the value before its own
    // Speak.
    int before = sink.notifications;
    ASSERT_EQ(voice_->Speak(u"<bookmark mark=\"5\"/>", SPF_IS_XML, nullptr), S_OK);
    EXPECT_EQ(vxtest::QueuedEventCount(), c.expectQueued);
    EXPECT_EQ(sink.notifications > before, c.expectNotified);
    Drain();
  }
  // SPFEI adds the check bits to the event's bit; a mask without them is refused even though it
  // names a valid event.
  EXPECT_EQ(voice_->SetInterest(SPFEI(SPEI_TTS_BOOKMARK) & ~SPFEI_FLAGCHECK, 0), E_INVALIDARG);
  EXPECT_EQ(voice_->SetInterest(SPFEI(SPEI_WORD_BOUNDARY), kBookmarks), E_INVALIDARG);  // queued beyond interest
  // The sink is a local and the voice lives on until TearDown, so the voice must drop its pointer
  // before this function returns.
  ASSERT_EQ(voice_->SetNotifySink(nullptr), S_OK);
}

TEST_F(VoiceTest, GetEventsResults) {
  vxtest::SetAutoNotify(false);
  SPEVENT events[3] = {};
  ULONG fetched = 9;
  // An empty queue is S_FALSE, which is still a success code; loops over GetEvents have to compare
  // with S_OK.
  EXPECT_EQ(voice_->GetEvents(1, events, nullptr), S_FALSE);
  // The place for the fetched count may be null when a single event is asked for, but not for two
  // or more.
  EXPECT_EQ(voice_->GetEvents(2, events, nullptr), E_POINTER);
  EXPECT_EQ(voice_->GetEvents(1, nullptr, &fetched), E_POINTER);
  ASSERT_EQ(voice_->Speak(u"<bookmark mark=\"1\"/><bookmark mark=\"2\"/>", SPF_IS_XML, nullptr), S_OK);
  // Three events are asked for and two are there: the result is S_FALSE, yet two events were
  // handed over. A caller that looked only at the result would lose them and their strings.
  EXPECT_EQ(voice_->GetEvents(3, events, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(events[0].wParam, 1u);
  EXPECT_EQ(events[1].wParam, 2u);
  // Means "not greater": no text lies between the two bookmarks, so equal offsets are allowed.
  EXPECT_LT(events[0].ullAudioStreamOffset, events[1].ullAudioStreamOffset + 1);
  for (ULONG i = 0; i < fetched; ++i) CoTaskMemFree(reinterpret_cast<void*>(events[i].lParam));
}

TEST_F(VoiceTest, NotifyComesFromTheVoicesThread) {
  RecordingSink sink;
  sink.voice = voice_;
  ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
  // The sink's count starts at 0, so 1 is exactly the reference taken by SetNotifySink.
  EXPECT_EQ(sink.refs, 1);
  EXPECT_EQ(vxtest::CurrentSink(), &sink);
  ASSERT_EQ(voice_->Speak(u"a<bookmark mark=\"1\"/>b<bookmark mark=\"2\"/>c<bookmark mark=\"3\"/>", kAsync, nullptr),
            S_OK);
  // The marks are complete only once the voice is idle, because the sink is filled on another
  // thread.
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(sink.Marks(), (std::vector<std::string>{"1", "2", "3"}));
  {
    // Marks takes this same lock, and the mutex is not recursive, so it had to be called before
    // this block.
    std::lock_guard<std::mutex> guard(sink.lock);
    ASSERT_FALSE(sink.threads.empty());
    for (const auto& id : sink.threads) EXPECT_NE(id, std::this_thread::get_id());
  }
  ASSERT_EQ(voice_->SetNotifySink(nullptr), S_OK);
  EXPECT_EQ(sink.refs, 0);
  EXPECT_EQ(vxtest::CurrentSink(), nullptr);
}

TEST_F(VoiceTest, SinkReferences) {
  RecordingSink a, b;
  ASSERT_EQ(voice_->SetNotifySink(&a), S_OK);
  ASSERT_EQ(voice_->SetNotifySink(&b), S_OK);
  // Connecting a second sink gives back the reference to the first.
  EXPECT_EQ(a.refs, 0);
  EXPECT_EQ(b.refs, 1);
  EXPECT_EQ(vxtest::CurrentSink(), &b);
  voice_->Release();  // the last reference of the voice lets the sink go
  voice_ = nullptr;
  EXPECT_EQ(b.refs, 0);
  EXPECT_EQ(vxtest::CurrentSink(), nullptr);
}

TEST_F(VoiceTest, WithoutAutoNotifyTheTestNotifies) {
  vxtest::SetAutoNotify(false);
  RecordingSink sink;
  sink.voice = voice_;
  ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
  ASSERT_EQ(voice_->Speak(u"<bookmark mark=\"1\"/><bookmark mark=\"2\"/>", SPF_IS_XML, nullptr), S_OK);
  EXPECT_EQ(sink.notifications, 0);
  EXPECT_EQ(vxtest::QueuedEventCount(), 2);
  // Called on the test's thread. One notification stands for all that is queued, as the sink
  // drains until nothing is left: both marks arrive through this single call.
  ASSERT_EQ(vxtest::CurrentSink()->Notify(), S_OK);
  EXPECT_EQ(sink.Marks(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(vxtest::QueuedEventCount(), 0);
  ASSERT_EQ(voice_->SetNotifySink(nullptr), S_OK);
}

TEST_F(VoiceTest, ReleasingAVoiceFreesItsQueuedEvents) {
  vxtest::SetAutoNotify(false);
  long memory = vxtest::OutstandingTaskMem();
  ASSERT_EQ(voice_->Speak(u"<bookmark mark=\"1\"/><bookmark mark=\"22\"/>", SPF_IS_XML, nullptr), S_OK);
  // One block per event, whatever the length of the mark.
  EXPECT_EQ(vxtest::OutstandingTaskMem(), memory + 2);  // the strings come from the task allocator
  voice_->Release();
  // The reference is already given back; TearDown must not do it again.
  voice_ = nullptr;
  EXPECT_EQ(vxtest::OutstandingTaskMem(), memory);
  EXPECT_EQ(vxtest::QueuedEventCount(), 0);
}

TEST_F(VoiceTest, AsyncSpeakCopiesTheText) {
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  std::u16string buffer = u"Hello<bookmark mark=\"1\"/>World";
  ASSERT_EQ(voice_->Speak(buffer.c_str(), kAsync, nullptr), S_OK);
  // The voice is held before the bookmark at the latest, so "World" is still unspoken when the
  // buffer is overwritten. Had the voice kept the caller's pointer, the last log entry would show
  // X's instead.
  for (char16_t& c : buffer) c = u'X';
  // One point for the bookmark and one for the end of the text.
  vxtest::ReleasePoints(2);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  std::vector<std::string> log = vxtest::SpokenLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find("text=Hello"), std::string::npos);
  EXPECT_EQ(log[1], "bookmark=1");
  EXPECT_NE(log[2].find("text=World"), std::string::npos);
  vxtest::SetAutoNotify(false);
  Drain();
}

// This text has three points: two bookmarks and the end. The log grows from 1 entry to 3 and then
// 5, since each released bookmark adds its own entry and that of the text after it. The last
// release only ends the text and logs nothing.
TEST_F(VoiceTest, OnCueStopsBeforeEachPoint) {
  vxtest::SetAutoNotify(false);
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  ASSERT_EQ(voice_->Speak(u"a<bookmark mark=\"1\"/>b<bookmark mark=\"2\"/>c", kAsync, nullptr), S_OK);
  ASSERT_TRUE(LogHas(1));
  // A bookmark's event is queued when its point is released, not when the voice arrives there.
  EXPECT_EQ(vxtest::QueuedEventCount(), 0);
  vxtest::ReleasePoints(1);
  ASSERT_TRUE(LogHas(3));
  EXPECT_EQ(vxtest::SpokenLog()[1], "bookmark=1");
  EXPECT_EQ(vxtest::QueuedEventCount(), 1);
  vxtest::ReleasePoints(1);
  ASSERT_TRUE(LogHas(5));
  EXPECT_EQ(vxtest::QueuedEventCount(), 2);
  EXPECT_FALSE(vxtest::WaitSpeechIdle(0));  // the end of the text is a point too
  vxtest::ReleasePoints(1);
  EXPECT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(vxtest::SpokenLog().size(), 5u);
  Drain();
}

TEST_F(VoiceTest, SynchronousSpeakWaitsUntilSpoken) {
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  std::atomic<bool> returned{false};
  // The call needs a thread of its own, since it blocks until the test thread releases the point.
  std::thread speaker([&] {
    EXPECT_EQ(voice_->Speak(u"a", SPF_IS_XML, nullptr), S_OK);
    returned = true;
  });
  // Shows that the text is being spoken, so the check below meets a Speak that has started and not
  // one still on its way.
  ASSERT_TRUE(LogHas(1));
  EXPECT_FALSE(returned);  // held at the end of its text
  vxtest::ReleasePoints(1);
  speaker.join();
  EXPECT_TRUE(returned);
}

TEST_F(VoiceTest, PurgeDropsQueuedAndCurrentSpeech) {
  RecordingSink sink;
  sink.voice = voice_;
  ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  ASSERT_EQ(voice_->Speak(u"a<bookmark mark=\"1\"/>b", kAsync, nullptr), S_OK);
  ASSERT_EQ(voice_->Speak(u"c<bookmark mark=\"2\"/>d", kAsync, nullptr), S_OK);
  // Makes the log predictable: without the wait the purge could drop "a" before it was spoken and
  // logged.
  ASSERT_TRUE(LogHas(1));
  ASSERT_EQ(voice_->Speak(nullptr, kPurge, nullptr), S_OK);
  EXPECT_TRUE(vxtest::WaitSpeechIdle(5000));  // nothing left, though no point was released
  // Points released while nothing is held are kept for later. They show that the dropped texts do
  // not resume, and they let the synchronous Speak below pass its end, as no one releases a point
  // after it.
  vxtest::ReleasePoints(10);
  ASSERT_EQ(voice_->Speak(u"e", kPurge & ~SPF_ASYNC, nullptr), S_OK);  // purge, then speak
  std::vector<std::string> log = vxtest::SpokenLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[0].find("text=a"), std::string::npos);
  EXPECT_EQ(log[1], "purge");
  // The second entry comes from the purge flag of the Speak for "e", which is logged although
  // nothing was left to drop.
  EXPECT_EQ(log[2], "purge");
  EXPECT_NE(log[3].find("text=e"), std::string::npos);
  // "a" was held just before its bookmark and the second text never began, so neither mark was
  // reached.
  EXPECT_TRUE(sink.Marks().empty());
  EXPECT_EQ(vxtest::QueuedEventCount(), 0);
  ASSERT_EQ(voice_->SetNotifySink(nullptr), S_OK);
}

// At full speed the voice races the purge; whatever it reached before the
// purge stands, nothing of the dropped texts comes after it.
TEST_F(VoiceTest, NothingOfAPurgedTextFollowsThePurge) {
  vxtest::SetAutoNotify(false);
  std::u16string text;
  for (int i = 0; i < 50; ++i) text += u"word <bookmark mark=\"" + sapitest::U(std::to_string(i)) + u"\"/>";
  for (int round = 0; round < 20; ++round) {
    vxtest::ClearSpokenLog();
    ASSERT_EQ(voice_->Speak(text.c_str(), kAsync, nullptr), S_OK);
    ASSERT_EQ(voice_->Speak(text.c_str(), kAsync, nullptr), S_OK);
    ASSERT_EQ(voice_->Speak(nullptr, kPurge, nullptr), S_OK);
    // Drained before the idle wait, to split the events in time: these were queued before the
    // purge returned and are not removed by it. The Drain after the wait must then find nothing,
    // or the voice went on with a dropped text.
    size_t queued = Drain().size();
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    std::vector<std::string> log = vxtest::SpokenLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "purge");
    EXPECT_EQ(Drain().size(), 0u);
    size_t bookmarks = 0;
    // Adds 1 for each entry that begins with "bookmark=". If the voice got through three bookmarks
    // before the purge, the log holds three such entries and the first Drain must have found three
    // events.
    for (const auto& line : log) bookmarks += line.rfind("bookmark=", 0) == 0;
    EXPECT_EQ(bookmarks, queued);
  }
}

TEST_F(VoiceTest, SpeakArguments) {
  // A null text is refused here because the purge flag is missing; with kPurge the other tests
  // pass null and get S_OK.
  EXPECT_EQ(voice_->Speak(nullptr, SPF_ASYNC, nullptr), E_INVALIDARG);
  EXPECT_EQ(voice_->Speak(u"x", SPF_IS_XML | SPF_IS_NOT_XML, nullptr), E_INVALIDARG);
  EXPECT_EQ(voice_->Speak(u"x", 0x10000, nullptr), E_INVALIDARG);
  EXPECT_EQ(voice_->Speak(u"file.txt", SPF_IS_FILENAME, nullptr), E_NOTIMPL);
  // A refused call leaves no trace in the spoken log.
  EXPECT_TRUE(vxtest::SpokenLog().empty());
}

TEST_F(VoiceTest, CallsAreLogged) {
  RecordingSink sink;
  // The fixture has already made calls on the voice, SetInterest among them; clearing here lets
  // the expected list start with this test's own calls.
  vxtest::ClearSapiLog();
  ASSERT_EQ(voice_->SetOutput(nullptr, TRUE), S_OK);
  ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
  ASSERT_EQ(voice_->SetInterest(kBookmarks, kBookmarks), S_OK);
  ASSERT_EQ(voice_->Speak(u"<rate AbsSpeed=\"3\"/>Hello", kAsync, nullptr), S_OK);
  ASSERT_EQ(voice_->Speak(nullptr, kPurge, nullptr), S_OK);
  ASSERT_EQ(voice_->SetNotifySink(nullptr), S_OK);
  // The event masks are bit 4 for the bookmark plus the check bits 30 and 33, which gives
  // 0x240000010. Objects are logged only as set or null, so the entries do not depend on
  // addresses, and the text appears with its markup.
  EXPECT_EQ(vxtest::SapiLog(), (std::vector<std::string>{
                                   "ISpVoice::SetOutput output=null allowFormatChanges=1",
                                   "ISpVoice::SetNotifySink sink=set",
                                   "ISpVoice::SetInterest event=0x240000010 queued=0x240000010",
                                   "ISpVoice::Speak flags=41 text=<rate AbsSpeed=\"3\"/>Hello",
                                   "ISpVoice::Speak flags=43 text=(null)",
                                   "ISpVoice::SetNotifySink sink=null",
                               }));
}

TEST_F(VoiceTest, OutputObjectIsHeldUntilReplaced) {
  void* object = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_SpObjectToken, nullptr, 7, IID_IUnknown, &object), S_OK);
  auto* output = static_cast<IUnknown*>(object);
  ASSERT_EQ(voice_->SetOutput(output, TRUE), S_OK);
  // AddRef is used to read the count: one reference from the creation, one held by the voice and
  // this one make 3. The next line gives it back.
  EXPECT_EQ(output->AddRef(), 3u);
  output->Release();
  ASSERT_EQ(voice_->SetOutput(nullptr, TRUE), S_OK);
  // Reaches 0 only if replacing the output made the voice let go of its reference.
  EXPECT_EQ(output->Release(), 0u);
}

TEST_F(VoiceTest, VoiceFaultPoints) {
  const HRESULT kScripted = static_cast<HRESULT>(0x80045555);
  RecordingSink sink;
  SPEVENT e{};
  struct Point {
    const char* name;
    std::function<HRESULT()> call;
  } points[] = {
      {"ISpVoice::Speak", [&] { return voice_->Speak(u"x", SPF_IS_XML, nullptr); }},
      {"ISpVoice::SetOutput", [&] { return voice_->SetOutput(nullptr, TRUE); }},
      {"ISpVoice::SetNotifySink", [&] { return voice_->SetNotifySink(&sink); }},
      {"ISpVoice::SetInterest", [&] { return voice_->SetInterest(kBookmarks, kBookmarks); }},
      {"ISpVoice::GetEvents", [&] { return voice_->GetEvents(1, &e, nullptr); }},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    vxtest::ClearSpokenLog();
    // Arms a failure for the next call of that name only, so the same call made again below goes
    // through.
    vxtest::FailCall(p.name, 1, kScripted);
    EXPECT_EQ(p.call(), kScripted);
    // An injected failure of Speak must come before any speaking, not after it.
    EXPECT_TRUE(vxtest::SpokenLog().empty());
    EXPECT_EQ(sink.refs, 0);  // a failed SetNotifySink keeps no reference
    // Not compared with S_OK, because GetEvents on an empty queue answers S_FALSE.
    EXPECT_TRUE(SUCCEEDED(p.call()));
    // Brings the sink's count back to 0 after the round that connected it, as the next round
    // expects.
    ASSERT_EQ(voice_->SetNotifySink(nullptr), S_OK);
    Drain();
  }
  ASSERT_EQ(voice_->SetNotifySink(nullptr), S_OK);
}

TEST_F(VoiceTest, ResetKeepsLiveVoicesWorking) {
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  ASSERT_EQ(voice_->Speak(u"a", kAsync, nullptr), S_OK);
  ASSERT_TRUE(LogHas(1));
  long objects = vxtest::LiveComObjects();
  vxtest::Reset();  // back to Immediate: the held text goes on
  EXPECT_TRUE(vxtest::WaitSpeechIdle(5000));
  EXPECT_EQ(vxtest::LiveComObjects(), objects);
  ASSERT_EQ(voice_->Speak(u"b", SPF_IS_XML, nullptr), S_OK);
  std::vector<std::string> log = vxtest::SpokenLog();
  // "a" was logged before the Reset, which emptied the log, and its held end adds no entry when it
  // runs on. Only "b" is left.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("text=b"), std::string::npos);
}

// The driver's pattern: the voice's thread notifies a sink that drains the
// events while another thread keeps speaking and a third one purges.
TEST_F(VoiceTest, ConcurrentSpeakDrainAndPurge) {
  RecordingSink sink;
  sink.voice = voice_;
  ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
  std::thread speaker([&] {
    for (int i = 0; i < 200; ++i) {
      std::u16string text = u"t<bookmark mark=\"" + sapitest::U(std::to_string(i)) + u"\"/>";
      EXPECT_EQ(voice_->Speak(text.c_str(), kAsync, nullptr), S_OK);
    }
  });
  std::thread purger([&] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(voice_->Speak(nullptr, kPurge, nullptr), S_OK);
      std::this_thread::yield();
    }
  });
  speaker.join();
  purger.join();
  // Wait first, then disconnect: events that were still to come would otherwise stay in the queue
  // with no sink to drain them.
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  ASSERT_EQ(voice_->SetNotifySink(nullptr), S_OK);
  // Marks arrive in the order they were spoken.
  std::vector<std::string> marks = sink.Marks();
  // The speaker numbers its texts upwards and a purge only leaves gaps, so 0, 1, 5 is fine while
  // 5, 3 or a repeated number is not. With fewer than two marks there is nothing to compare.
  for (size_t i = 1; i < marks.size(); ++i) EXPECT_LT(std::stoi(marks[i - 1]), std::stoi(marks[i]));
  std::lock_guard<std::mutex> guard(sink.lock);
  EXPECT_EQ(sink.others, 0);
}

TEST_F(VoiceTest, DisconnectedSinkIsNeverCalledAgain) {
  // Marks the time spent inside Notify and yields in the middle of it, which makes it likelier
  // that the disconnect meets a running notification.
  struct SlowSink : RecordingSink {
    HRESULT STDMETHODCALLTYPE Notify() override {
      inside = true;
      std::this_thread::yield();
      HRESULT hr = RecordingSink::Notify();
      inside = false;
      return hr;
    }
    std::atomic<bool> inside{false};
  } sink;
  sink.voice = voice_;
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(voice_->Speak(u"<bookmark mark=\"1\"/>", kAsync, nullptr), S_OK);
    // In the default waiting mode this returns only when no notification is running any more. That
    // is why `inside` must be false and the counter can be read as final, although some of the
    // five texts may still be unspoken.
    ASSERT_EQ(voice_->SetNotifySink(nullptr), S_OK);
    EXPECT_FALSE(sink.inside);
    int calls = sink.notifications;
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    EXPECT_EQ(sink.notifications, calls);
    sink.voice = nullptr;
    vxtest::SetAutoNotify(false);
    // Texts spoken after the disconnect still queued their events; they are removed so that the
    // next round starts with an empty queue.
    Drain();
    vxtest::SetAutoNotify(true);
    sink.voice = voice_;
  }
}

TEST_F(VoiceTest, VoiceReleasedFromItsOwnNotification) {
  struct ReleasingSink : RecordingSink {
    HRESULT STDMETHODCALLTYPE Notify() override {
      // The exchange makes the first notification the only one that drains and releases; a later
      // one finds null and just counts.
      ISpVoice* v = voice.exchange(nullptr);
      if (v) {
        SPEVENT e{};
        while (v->GetEvents(1, &e, nullptr) == S_OK) CoTaskMemFree(reinterpret_cast<void*>(e.lParam));
        // Gives up the last reference while the voice's own thread is inside this call, so the
        // voice has to end without waiting for that thread.
        v->Release();
      }
      ++notifications;
      return S_OK;
    }
  } sink;
  sink.voice = voice_;
  ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
  ASSERT_EQ(voice_->Speak(u"<bookmark mark=\"1\"/>more text<bookmark mark=\"2\"/>", kAsync, nullptr), S_OK);
  voice_ = nullptr;  // the sink holds the last use
  // objects_ was counted before the voice was created, so being equal to it again means the voice
  // is gone. This has to be polled, as the voice may finish on its own thread after Notify has
  // returned.
  ASSERT_TRUE(Eventually([&] { return sink.notifications > 0 && vxtest::LiveComObjects() == objects_; }));
  // Also keeps the sink, a local, alive until the voice has let go of it.
  ASSERT_TRUE(Eventually([&] { return sink.refs == 0 && vxtest::OutstandingTaskMem() == memory_; }));
}

// By default a disconnect waits for the notification running on the voice's
// thread; in the non-waiting mode it returns while that notification is
// still inside, and the voice calls the sink no more.
TEST_F(VoiceTest, DisconnectWaitsForARunningNotificationOnlyInTheWaitingMode) {
  for (bool waits : {true, false}) {
    vxtest::SetNotifySinkWaits(waits);
    struct HeldSink : RecordingSink {
      HRESULT STDMETHODCALLTYPE Notify() override {
        {
          std::unique_lock<std::mutex> guard(gate);
          // Tells the test that the voice is inside Notify, then holds it there until the gate
          // opens. `open` stays true, so later notifications pass straight through. The ten-second
          // limit keeps a failed test from hanging.
          entered = true;
          changed.notify_all();
          changed.wait_for(guard, std::chrono::seconds(10), [&] { return open; });
        }
        inside = false;
        return RecordingSink::Notify();
      }
      std::mutex gate;
      std::condition_variable changed;
      bool entered = false;
      bool open = false;
      std::atomic<bool> inside{true};
    } sink;
    sink.voice = voice_;
    ASSERT_EQ(voice_->SetNotifySink(&sink), S_OK);
    ASSERT_EQ(voice_->Speak(u"<bookmark mark=\"1\"/>x<bookmark mark=\"2\"/>", kAsync, nullptr), S_OK);
    {
      std::unique_lock<std::mutex> guard(sink.gate);
      // The disconnect must start while the notification is running; begun earlier, it would have
      // nothing to wait for in either mode.
      ASSERT_TRUE(sink.changed.wait_for(guard, std::chrono::seconds(10), [&] { return sink.entered; }));
    }
    std::atomic<bool> disconnected{false};
    // Runs on its own thread because in the waiting mode it blocks until the gate opens, and it is
    // the test thread that opens it.
    std::thread disconnect([&] {
      voice_->SetNotifySink(nullptr);
      disconnected = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After the pause the disconnect must have returned in the non-waiting mode and must still be
    // blocked in the waiting one.
    EXPECT_EQ(!waits, disconnected.load()) << "waits=" << waits;
    {
      std::lock_guard<std::mutex> guard(sink.gate);
      sink.open = true;
    }
    sink.changed.notify_all();
    disconnect.join();
    if (waits) {
      EXPECT_FALSE(sink.inside) << "the disconnect returned before the notification ended";
    }
    // In the non-waiting mode the voice may still be using the sink after the disconnect. This
    // wait and the idle wait below keep the local sink alive until the voice is done with it.
    ASSERT_TRUE(Eventually([&] { return !sink.inside.load(); }));
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    // The second mark comes after the held notification; in the waiting mode
    // it may be notified before the disconnect takes hold, never after.
    if (!waits) {
      EXPECT_EQ(1, sink.notifications.load()) << "a notification after the disconnect";
    }
    sink.voice = nullptr;
    vxtest::SetAutoNotify(false);
    // In the non-waiting mode the second mark is queued without a notification, so its event may
    // still be here with its string.
    Drain();
    vxtest::SetAutoNotify(true);
  }
  vxtest::Reset();
}

TEST_F(VoiceTest, GetEventsHookRunsOnTheDrainingThreadBeforeAnEventIsTaken) {
  std::atomic<int> calls{0};
  std::atomic<int> queuedAtCall{-1};
  vxtest::SetAutoNotify(false);
  ASSERT_EQ(voice_->Speak(u"<bookmark mark=\"7\"/>", kAsync, nullptr), S_OK);
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  vxtest::OnGetEvents([&] {
    // Only the first call records the count. A value of 1 shows that the hook ran while the event
    // was still in the queue.
    if (calls++ == 0) queuedAtCall = vxtest::QueuedEventCount();
  });
  EXPECT_EQ(1u, Drain().size());
  EXPECT_EQ(1, queuedAtCall.load());
  EXPECT_EQ(2, calls.load());  // the event, then the empty queue
  // The hook refers to locals of this test, so it has to be removed before they go out of scope;
  // TearDown would be too late.
  vxtest::Reset();
  Drain();
  EXPECT_EQ(2, calls.load()) << "Reset removes the hook";
  vxtest::SetAutoNotify(true);
}

}  // namespace
