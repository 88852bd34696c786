// The test SAPI itself, as COM hands it out in the prefix: that it is the
// server the test program controls, that its accounting sees a leak, that
// its voice raises bookmark events as SAPI does, that its late purge
// leaves the stopped text's last events to come from the voice's thread
// after the purge returned, and that a voice whose output is a stream
// object of ours writes into it as the native stand-in's does. The driver's
// tests lean on all of it.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "sapi_control.h"
#include "sapi_headers.h"
#include "test_stream.h"

extern "C" {
// These ids are only declared here, so their definitions have to come from what the test program
// links with.
extern const CLSID CLSID_SpVoice;
extern const IID IID_ISpVoice;
extern const CLSID CLSID_SpObjectTokenCategory;
extern const IID IID_ISpObjectTokenCategory;
extern const IID IID_ISpStreamFormat;
extern const GUID SPDFID_WaveFormatEx;
}

namespace {

// Declared in each test before the objects that use COM: locals are destroyed in reverse order, so
// every StreamVoice has released its voice by the time CoUninitialize runs.
struct Apartment {
  Apartment() { CoInitialize(nullptr); }
  ~Apartment() { CoUninitialize(); }
};

TEST(TestSapi, ComCreatesObjectsOfTheControlledServerAndCountsThem) {
  wt::TestSapi& sapi = wt::TestSapi::Get();
  sapi.Reset();
  Apartment apartment;
  // The counts are compared with this baseline instead of zero, so the test does not depend on
  // which objects the server already holds.
  const long before = sapi.LiveObjects();
  ISpObjectTokenCategory* category = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_SpObjectTokenCategory, nullptr, CLSCTX_ALL, IID_ISpObjectTokenCategory,
                         reinterpret_cast<void**>(&category)),
        S_OK);
  ASSERT_NE(category, nullptr);
  EXPECT_EQ(sapi.LiveObjects(), before + 1);
  EXPECT_EQ(sapi.CallCount("ClassFactory::SpObjectTokenCategory"), 1);
  EXPECT_EQ(category->SetId(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices", FALSE), S_OK);
  LPWSTR id = nullptr;
  EXPECT_EQ(category->GetDefaultTokenId(&id), S_OK);
  ASSERT_NE(id, nullptr);
  EXPECT_TRUE(lstrcmpW(id, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\VorlixAnna") == 0);
  // A text handed out and not yet freed is seen, and so is its freeing.
  EXPECT_EQ(sapi.OutstandingTaskMem(), 1);
  CoTaskMemFree(id);
  EXPECT_EQ(sapi.OutstandingTaskMem(), 0);
  category->Release();
  EXPECT_EQ(sapi.LiveObjects(), before);

  // A fault on the nth use, then normal again.
  sapi.FailCall("ClassFactory::SpObjectTokenCategory", 2, static_cast<long>(E_OUTOFMEMORY));
  // The creation above already counted as one call, yet the fault is expected at i == 2, so the
  // count towards the nth use runs from FailCall and not from Reset.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("creation " + std::to_string(i));
    category = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_SpObjectTokenCategory, nullptr, CLSCTX_ALL, IID_ISpObjectTokenCategory,
                                  reinterpret_cast<void**>(&category));
    EXPECT_EQ(hr, i == 2 ? E_OUTOFMEMORY : S_OK);
    if (category) category->Release();
  }
  // Covers the failed creation too: it must leave no half-made object behind.
  EXPECT_EQ(sapi.LiveObjects(), before);
}

TEST(TestSapi, VoiceRaisesBookmarkEventsWithTheMarkText) {
  wt::TestSapi& sapi = wt::TestSapi::Get();
  sapi.Reset();
  sapi.SetAutoNotify(0);
  Apartment apartment;
  ISpVoice* voice = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_SpVoice, nullptr, CLSCTX_ALL, IID_ISpVoice, reinterpret_cast<void**>(&voice)), S_OK);
  ASSERT_NE(voice, nullptr);
  // Only bookmarks are asked for, so the start and end of the stream stay out of the queue and the
  // two marks below make exactly two events.
  const ULONGLONG interest = SPFEI(SPEI_TTS_BOOKMARK);
  EXPECT_EQ(voice->SetInterest(interest, interest), S_OK);
  // Without SPF_ASYNC the call returns when the text is over, so both events are already queued
  // and need no waiting.
  EXPECT_EQ(voice->Speak(L"a<bookmark mark=\"5\"/>b<bookmark mark=\"12\"/>", SPF_IS_XML, nullptr), S_OK);
  EXPECT_EQ(sapi.QueuedEvents(), 2);
  const struct {
    WPARAM number;
    const wchar_t* text;
  } expected[] = {{5, L"5"}, {12, L"12"}};
  for (const auto& e : expected) {
    SPEVENT event = {};
    EXPECT_EQ(voice->GetEvents(1, &event, nullptr), S_OK);
    EXPECT_EQ(static_cast<int>(event.eEventId), static_cast<int>(SPEI_TTS_BOOKMARK));
    EXPECT_EQ(static_cast<int>(event.elParamType), static_cast<int>(SPET_LPARAM_IS_STRING));
    // SAPI gives a bookmark twice: wParam holds the mark's text read as a number, lParam the text
    // itself.
    EXPECT_EQ(event.wParam, e.number);
    EXPECT_TRUE(event.lParam != 0 && lstrcmpW(reinterpret_cast<LPCWSTR>(event.lParam), e.text) == 0);
    // The string belongs to whoever took the event out of the queue. Without this call the
    // OutstandingTaskMem check below would count it as a leak.
    CoTaskMemFree(reinterpret_cast<void*>(event.lParam));
  }
  SPEVENT none = {};
  // S_FALSE is how GetEvents says that the queue is empty; DrainingSink ends its loop on any
  // result other than S_OK.
  EXPECT_EQ(voice->GetEvents(1, &none, nullptr), S_FALSE);
  EXPECT_EQ(sapi.OutstandingTaskMem(), 0);
  // Starts at a value the voice would not report, so that the 0 below can only have been written
  // by GetRate.
  LONG rate = 99;
  EXPECT_EQ(voice->GetRate(&rate), S_OK);
  EXPECT_EQ(rate, 0L);
  voice->Release();
}

// Drains the voice's events on the notifying thread; records each as
// "start 1", "bookmark 1 m=5", "end 1" with that thread's id.
class DrainingSink : public ISpNotifySink {
 public:
  // Keeps the pointer without a reference of its own, so the voice must stay alive for as long as
  // it can still notify this sink.
  explicit DrainingSink(ISpVoice* voice) : voice_(voice) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed counts, because the sink is a local of the test and no Release may delete it. The voice
  // must therefore be told to drop it before it goes out of scope.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // Reads until the queue is empty, so that nothing is missed when one notification stands for
  // several events.
  HRESULT STDMETHODCALLTYPE Notify() override {
    SPEVENT e = {};
    while (voice_->GetEvents(1, &e, nullptr) == S_OK) {
      std::string line = "event " + std::to_string(static_cast<int>(e.eEventId));
      const std::string stream = std::to_string(e.ulStreamNum);
      if (e.eEventId == SPEI_START_INPUT_STREAM) line = "start " + stream;
      if (e.eEventId == SPEI_END_INPUT_STREAM) line = "end " + stream;
      if (e.eEventId == SPEI_TTS_BOOKMARK) {
        line = "bookmark " + stream + " m=" + std::to_string(static_cast<int>(e.wParam));
        CoTaskMemFree(reinterpret_cast<void*>(e.lParam));
      }
      // Taken only around the two pushes, not around GetEvents, so the lock is never held while
      // calling into the voice. Pushing both under one lock keeps each line and its thread id at
      // the same index.
      std::lock_guard<std::mutex> guard(lock_);
      lines_.push_back(line);
      threads_.push_back(GetCurrentThreadId());
      e = SPEVENT{};
    }
    return S_OK;
  }
  // Returns a copy made under the lock, since the voice's thread may be adding lines while the
  // test reads them.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  std::vector<DWORD> Threads() {
    std::lock_guard<std::mutex> guard(lock_);
    return threads_;
  }

 private:
  ISpVoice* voice_;
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::vector<DWORD> threads_;
};

// Polls until some logged line ends with the suffix and gives up after 5000 sleeps of 1 ms, that
// is after about five seconds or more. Matching the end lets a caller pass just "text=a" without
// the voice and rate that come before it in the line.
bool SpokenLogHas(wt::TestSapi& sapi, const std::string& suffix) {
  for (int i = 0; i < 5000; ++i) {
    for (const std::string& line : sapi.SpokenLog()) {
      // The length test has to come first: for a line shorter than the suffix the subtraction
      // would wrap round to a huge position and compare would throw.
      if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
      }
    }
    Sleep(1);
  }
  return false;
}

// 1 + 8 + 32 = 41; adding SPF_PURGEBEFORESPEAK, which is 2, gives the 43 below.
const DWORD kAsyncXml = SPF_ASYNC | SPF_IS_XML | SPF_PERSIST_XML;
const DWORD kPurge = kAsyncXml | SPF_PURGEBEFORESPEAK;  // 43, as the driver purges
const ULONGLONG kAllEvents = SPFEI(SPEI_START_INPUT_STREAM) | SPFEI(SPEI_END_INPUT_STREAM) | SPFEI(SPEI_TTS_BOOKMARK);

// The first text is caught before its first bookmark while a second one waits in the queue. After
// the purge the first still raises bookmark 1 and its end, the queued one raises nothing at all,
// and the next text follows with the numbering back at stream 1.
TEST(TestSapi, LatePurgeReturnsAtOnceAndTheStoppedTextEndsFromTheVoicesThreadBeforeTheNextStarts) {
  wt::TestSapi& sapi = wt::TestSapi::Get();
  sapi.Reset();
  Apartment apartment;
  const long before = sapi.LiveObjects();
  ISpVoice* voice = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_SpVoice, nullptr, CLSCTX_ALL, IID_ISpVoice, reinterpret_cast<void**>(&voice)), S_OK);
  DrainingSink sink(voice);
  ASSERT_EQ(voice->SetInterest(kAllEvents, kAllEvents), S_OK);
  ASSERT_EQ(voice->SetNotifySink(&sink), S_OK);
  sapi.SetLatePurge(100);
  sapi.SetPace(1);
  ULONG stream = 0;
  ASSERT_EQ(voice->Speak(L"a<bookmark mark=\"1\"/>b<bookmark mark=\"2\"/>", kAsyncXml, &stream), S_OK);
  EXPECT_EQ(stream, 1u);
  ASSERT_EQ(voice->Speak(L"queued<bookmark mark=\"3\"/>", kAsyncXml, &stream), S_OK);
  EXPECT_EQ(stream, 2u);
  // The purge must hit a text that is being spoken. Without this wait it could come before the
  // voice's thread had begun, and there would be no late events to see.
  ASSERT_TRUE(SpokenLogHas(sapi, "text=a"));  // waiting before bookmark 1
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(voice->Speak(nullptr, kPurge, nullptr), S_OK);
  sapi.SetPace(0);
  // Synchronous: returns once this text is over, which it begins only after
  // the stopped text's late events.
  ASSERT_EQ(voice->Speak(L"c<bookmark mark=\"4\"/>", SPF_IS_XML, &stream), S_OK);
  EXPECT_EQ(stream, 1u);
  // Counted from before the purge, so the 100 ms of the late purge must lie between the two calls'
  // start and the end of the new text.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(sapi.WaitIdle(10000), 1);
  // The sink is a local and ignores reference counts, so the voice has to let go of it here,
  // before either of them is gone.
  ASSERT_EQ(voice->SetNotifySink(nullptr), S_OK);
  EXPECT_EQ(sink.Lines(),
            (std::vector<std::string>{"start 1", "bookmark 1 m=1", "end 1", "start 1", "bookmark 1 m=4", "end 1"}));
  // Each event was drained on a thread other than this one, even though this thread made the purge
  // and the synchronous Speak.
  for (DWORD thread : sink.Threads()) EXPECT_NE(thread, GetCurrentThreadId());
  voice->Release();
  EXPECT_EQ(sapi.LiveObjects(), before);
  EXPECT_EQ(sapi.OutstandingTaskMem(), 0);
}

// The same set-up is ended in two ways: by releasing the voice while the late events are
// outstanding, or by a Reset first, with the voice still alive. In both cases the server must
// become idle within seconds although the events are due in an hour.
TEST(TestSapi, LatePurgeEventsStillToComeAreDroppedWithTheVoiceOrAtReset) {
  wt::TestSapi& sapi = wt::TestSapi::Get();
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "voice released");
    sapi.Reset();
    sapi.SetAutoNotify(0);
    Apartment apartment;
    const long before = sapi.LiveObjects();
    ISpVoice* voice = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SpVoice, nullptr, CLSCTX_ALL, IID_ISpVoice, reinterpret_cast<void**>(&voice)),
              S_OK);
    ASSERT_EQ(voice->SetInterest(kAllEvents, kAllEvents), S_OK);
    sapi.SetLatePurge(3600 * 1000);  // never, in this case's time
    sapi.SetPace(1);
    ASSERT_EQ(voice->Speak(L"a<bookmark mark=\"1\"/>b", kAsyncXml, nullptr), S_OK);
    ASSERT_TRUE(SpokenLogHas(sapi, "text=a"));
    ASSERT_EQ(voice->Speak(nullptr, kPurge, nullptr), S_OK);  // returns although they are an hour away
    EXPECT_EQ(sapi.QueuedEvents(), 1);                        // the start only
    EXPECT_EQ(sapi.WaitIdle(0), 0);                           // busy until they have come
    if (reset) {
      sapi.Reset();
      sapi.SetAutoNotify(0);
      EXPECT_EQ(sapi.WaitIdle(10000), 1);
      // Reset cancels what was still to come but leaves the voice's queue alone: the start event
      // is still in it.
      EXPECT_EQ(sapi.QueuedEvents(), 1);
    }
    voice->Release();
    // Idle within ten seconds is possible only if the late events were dropped and not waited for.
    EXPECT_EQ(sapi.WaitIdle(10000), 1);
    EXPECT_EQ(sapi.QueuedEvents(), 0);
    EXPECT_EQ(sapi.LiveObjects(), before);
    EXPECT_EQ(sapi.OutstandingTaskMem(), 0);
  }
}

// ---- Output to a stream object ------------------------------------------------------

using streamtest::Join;
using streamtest::NowUs;
using streamtest::Pcm;
using streamtest::Tone;

// The shared recording stream, waited for longer: Wine is slower to
// schedule the voice's thread.
class TestStream : public streamtest::RecordingStream {
 public:
  // The default of 22050 Hz, mono, 16 bits sets the numbers in the tests below: a spoken letter is
  // 10 ms, which is 22050 / 100 = 220 samples or 440 bytes, so most offsets are multiples of 440.
  explicit TestStream(WAVEFORMATEX format = Pcm(22050, 1)) : RecordingStream(format, std::chrono::seconds(20)) {}
};

// Writes an event as its kind, stream number and byte offset, for example "bookmark m=1 1 @880".
// It also frees a bookmark's string, so it may be called only once for each event.
std::string Describe(const SPEVENT& e) {
  const std::string tail = " " + std::to_string(e.ulStreamNum) + " @" + std::to_string(e.ullAudioStreamOffset);
  switch (e.eEventId) {
    case SPEI_START_INPUT_STREAM:
      return "start" + tail;
    case SPEI_END_INPUT_STREAM:
      return "end" + tail;
    case SPEI_TTS_BOOKMARK:
      CoTaskMemFree(reinterpret_cast<void*>(e.lParam));
      return "bookmark m=" + std::to_string(static_cast<int>(e.wParam)) + tail;
    default:
      return "event " + std::to_string(static_cast<int>(e.eEventId));
  }
}

typedef std::vector<std::string> Lines;

// Builds the machine description of one voice whose description and name are the same word. The
// extra lines are put after it and bring their own line ends, as in "leading-silence 100\n".
std::string Voice(const std::string& name, const std::string& extra) {
  return "voice HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\" + name +
         "\nvalue (default) = " + name + "\nname " + name + "\n" + extra;
}

// A voice of the test SAPI with its events queued, not notified.
class StreamVoice {
 public:
  // The order matters: Reset clears the server first, the machine is set before the voice is made,
  // and the baseline is taken before creation so that the destructor's check covers the voice as
  // well. COM must already be initialized on this thread.
  explicit StreamVoice(wt::TestSapi& sapi, const std::string& machine = std::string()) : sapi_(sapi) {
    sapi.Reset();
    if (!machine.empty()) sapi.SetMachine(machine);
    sapi.SetAutoNotify(0);
    before_ = sapi.LiveObjects();
    EXPECT_EQ(CoCreateInstance(CLSID_SpVoice, nullptr, CLSCTX_ALL, IID_ISpVoice, reinterpret_cast<void**>(&voice)),
              S_OK);
    if (voice) {
      EXPECT_EQ(voice->SetInterest(kAllEvents, kAllEvents), S_OK);
    }
  }
  // Waits for the voice's thread to finish before touching anything, then drains, which frees the
  // strings of unread bookmarks, and only then releases and compares the counts. A stream still
  // set as output must outlive this object, so tests either declare it earlier or unset it first.
  ~StreamVoice() {
    EXPECT_EQ(sapi_.WaitIdle(20000), 1);
    if (voice) {
      Drain();
      voice->Release();
    }
    EXPECT_EQ(sapi_.LiveObjects(), before_);
    EXPECT_EQ(sapi_.OutstandingTaskMem(), 0);
  }
  Lines Drain() { return streamtest::DrainEvents(voice, Describe); }
  // Synchronous unless flags say otherwise. The 99 shows up in a comparison if Speak never writes
  // the stream number; a purge with no text gives 0.
  ULONG Speak(const wchar_t* text, DWORD flags = SPF_IS_XML) {
    ULONG stream = 99;
    EXPECT_EQ(voice->Speak(text, flags, &stream), S_OK);
    return stream;
  }

  // Stays null if creation failed, which the destructor allows for.
  ISpVoice* voice = nullptr;

 private:
  wt::TestSapi& sapi_;
  long before_ = 0;
};

// At 22050 Hz mono a unit is 220 samples, the silence 441 and a block 2 bytes: bookmark 1 falls at
// 440, the first text ends at (3 * 220 + 441) * 2 = 2202 and the second at 2642. At 16000 Hz
// stereo the same places are 640, 3200 and 3840.
TEST(TestSapiStream, EventsCarryTheByteOffsetsOfWhatWasWrittenInTheStreamsFormat) {
  wt::TestSapi& sapi = wt::TestSapi::Get();
  Apartment apartment;
  struct Format {
    DWORD rate;
    WORD channels;
  } formats[] = {{22050, 1}, {16000, 2}, {44100, 2}};
  for (const Format& f : formats) {
    SCOPED_TRACE(std::to_string(f.rate) + " x" + std::to_string(f.channels));
    // Outside the inner block, so that it outlives the voice and its reference count can be read
    // after the voice is gone.
    TestStream stream(Pcm(f.rate, f.channels));
    {
      StreamVoice v(sapi);
      ASSERT_EQ(v.voice->SetOutput(&stream, FALSE), S_OK);
      EXPECT_EQ(stream.refs, 1);
      // Whole samples in integer arithmetic: 22050 / 100 drops the half sample and gives 220, and
      // the offsets rely on that same rounding.
      const size_t unit = f.rate / 100, silence = 20 * f.rate / 1000, block = 2 * f.channels;
      v.Speak(L"a<bookmark mark=\"1\"/>bc<silence msec=\"20\"/><bookmark mark=\"2\"/>");
      v.Speak(L"d");
      const size_t end1 = (3 * unit + silence) * block, end2 = end1 + unit * block;
      // The second text starts at the offset where the first ended, because offsets count through
      // the whole stream. Its number is 1 again, as the first text was already over when it was
      // spoken.
      EXPECT_EQ(v.Drain(), (Lines{"start 1 @0", "bookmark m=1 1 @" + std::to_string(unit * block),
                                  "bookmark m=2 1 @" + std::to_string(end1), "end 1 @" + std::to_string(end1),
                                  "start 1 @" + std::to_string(end1), "end 1 @" + std::to_string(end2)}));
      EXPECT_EQ(stream.Samples(), Join({Tone(3, f.rate, f.channels), std::vector<int16_t>(silence * f.channels, 0),
                                        Tone(1, f.rate, f.channels)}));
      // 10 ms a Write, each run and silence on its own.
      const std::vector<size_t> sizes = stream.Sizes();
      ASSERT_FALSE(sizes.empty());
      EXPECT_EQ(sizes.front(), unit * block);
      // Writes come from the voice's own thread even for a synchronous Speak.
      for (const auto& c : stream.Calls()) EXPECT_NE(c.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(stream.refs, 0) << "released with the voice";
  }
}

// With the stream closed each Write waits for a permit, which lets the test stop the voice at a
// known byte. Two permits let "a" and "b" through, 880 bytes, and the purge arrives while "c" is
// inside the third Write.
TEST(TestSapiStream, ABlockingWritePacesTheVoiceAndAPurgeDoesNotWaitForIt) {
  wt::TestSapi& sapi = wt::TestSapi::Get();
  Apartment apartment;
  TestStream stream;
  StreamVoice v(sapi);
  ASSERT_EQ(v.voice->SetOutput(&stream, TRUE), S_OK);
  stream.Close();
  // Has to be asynchronous: a synchronous Speak would wait for Writes that only this thread can
  // permit.
  v.Speak(L"ab<bookmark mark=\"1\"/>cd", kAsyncXml);
  for (size_t write = 1; write <= 2; ++write) {
    SCOPED_TRACE(write);
    ASSERT_TRUE(stream.WaitBlocked(write));
    EXPECT_EQ(stream.ByteCount(), 440 * (write - 1));
    EXPECT_EQ(sapi.QueuedEvents(), 1);  // the start only: the bookmark follows the audio before it
    stream.Permit(1);
  }
  ASSERT_TRUE(stream.WaitBlocked(3));  // "c": the bookmark is raised
  EXPECT_EQ(sapi.QueuedEvents(), 2);
  EXPECT_EQ(v.Speak(nullptr, kPurge), 0u);  // returns while the voice's thread is inside Write
  // No end event yet, because the voice's thread is still held in Write and has not noticed the
  // purge.
  EXPECT_EQ(v.Drain(), (Lines{"start 1 @0", "bookmark m=1 1 @880"}));
  stream.Open();
  EXPECT_EQ(sapi.WaitIdle(20000), 1);
  // The Write under way is completed and counted, 3 * 440 = 1320, while "d" is never written.
  EXPECT_EQ(v.Drain(), (Lines{"end 1 @1320"}));  // after the Write it was in, nothing more
  EXPECT_EQ(stream.ByteCount(), 1320u);
  ASSERT_EQ(v.voice->SetOutput(nullptr, TRUE), S_OK);
  EXPECT_EQ(stream.refs, 0);
}

// Four letters make 1760 bytes and the 10 ms silence adds 220 samples, so the marks fall at 1760
// and 2200. The final "b" is cut off, the stopped text ends at 2200, and "c" takes the stream on
// to 2640.
TEST(TestSapiStream, ALatePurgeLeavesTheStoppedTextToWriteAndRaiseWhatItHadComing) {
  wt::TestSapi& sapi = wt::TestSapi::Get();
  Apartment apartment;
  TestStream stream;
  StreamVoice v(sapi);
  ASSERT_EQ(v.voice->SetOutput(&stream, TRUE), S_OK);
  sapi.SetLatePurge(50);
  stream.Close();
  v.Speak(L"aaaa<bookmark mark=\"1\"/><silence msec=\"10\"/><bookmark mark=\"2\"/>b", kAsyncXml);
  ASSERT_TRUE(stream.WaitBlocked(1));
  stream.Permit(1);
  ASSERT_TRUE(stream.WaitBlocked(2));
  const long long purgeUs = NowUs();
  v.Speak(nullptr, kPurge);
  // Right after the purge only the start is there; both bookmarks and the end are still to come.
  EXPECT_EQ(v.Drain(), (Lines{"start 1 @0"}));
  stream.Open();
  v.Speak(L"c");  // begins after the stopped text's last events
  EXPECT_EQ(v.Drain(), (Lines{"bookmark m=1 1 @1760", "bookmark m=2 1 @2200", "end 1 @2200", "start 1 @2200",
                              "end 1 @2640"}));
  EXPECT_EQ(stream.Samples(), Join({Tone(4, 22050, 1), std::vector<int16_t>(220, 0), Tone(1, 22050, 1)}));
  const auto calls = stream.Calls();
  ASSERT_GT(calls.size(), 2u);
  // Calls 0 and 1 were entered before the purge, so call 2 is the first that the late purge's 50
  // ms must hold back.
  EXPECT_GE(calls[2].atUs, purgeUs + 50000);  // the rest is written when due
  ASSERT_EQ(v.voice->SetOutput(nullptr, TRUE), S_OK);
}

// With a lead of 100 ms there are 2205 zero samples, so the first text ends at 2 * (2205 + 440) =
// 5290 bytes; without a lead it ends at 880. The bookmark in front of the text is at 0 in both
// cases, ahead of the silence.
TEST(TestSapiStream, LeadingSilenceAndTheFirstAudibleRecordsOnTheSameClock) {
  wt::TestSapi& sapi = wt::TestSapi::Get();
  Apartment apartment;
  for (int lead : {0, 100}) {
    SCOPED_TRACE(lead);
    TestStream stream;
    StreamVoice v(sapi, Voice("Lead", "leading-silence " + std::to_string(lead) + "\n"));
    ASSERT_EQ(v.voice->SetOutput(&stream, TRUE), S_OK);
    const size_t zeros = static_cast<size_t>(lead) * 22050 / 1000;
    const long long before = NowUs();
    v.Speak(L"<bookmark mark=\"0\"/>ab");
    v.Speak(L"<bookmark mark=\"1\"/>");  // no audio, no leading silence
    const long long after = NowUs();
    const std::string e1 = std::to_string(2 * (zeros + 440));
    EXPECT_EQ(v.Drain(), (Lines{"start 1 @0", "bookmark m=0 1 @0", "end 1 @" + e1, "start 1 @" + e1,
                                "bookmark m=1 1 @" + e1, "end 1 @" + e1}));
    EXPECT_EQ(stream.Samples(), Join({std::vector<int16_t>(zeros, 0), Tone(2, 22050, 1)}));
    const std::vector<TsAudioRecord> records = sapi.AudioRecords();
    ASSERT_EQ(records.size(), 2u);
    const TsAudioRecord& r = records[0];
    EXPECT_EQ(r.toStream, 1);
    EXPECT_EQ(r.ended, 1);
    EXPECT_EQ(r.firstAudibleOffset, 2 * zeros);
    EXPECT_EQ(r.endOffset, 2 * (zeros + 440));
    // The server's times are this program's steady clock.
    EXPECT_LE(before, r.speakUs);
    EXPECT_LE(r.speakUs, r.startUs);
    EXPECT_LE(r.startUs, r.firstAudibleUs);
    EXPECT_LE(r.firstAudibleUs, after);
    // A text without audio still gets a record, with -1 for a moment that never came.
    EXPECT_EQ(records[1].firstAudibleUs, -1);
    ASSERT_EQ(v.voice->SetOutput(nullptr, TRUE), S_OK);
  }
}

// Without a stream set, the output reports the rate configured for the voice, always mono and 16
// bits. With one set, the caller gets that very object back.
TEST(TestSapiStream, GetOutputStreamGivesTheStreamOrTheDefaultOutputInTheVoicesOwnFormat) {
  wt::TestSapi& sapi = wt::TestSapi::Get();
  Apartment apartment;
  for (DWORD rate : {22050ul, 16000ul, 44100ul}) {
    SCOPED_TRACE(rate);
    StreamVoice v(sapi, Voice("Rated", "sample-rate " + std::to_string(rate) + "\n"));
    ISpStreamFormat* out = nullptr;
    ASSERT_EQ(v.voice->GetOutputStream(&out), S_OK);
    ASSERT_NE(out, nullptr);
    GUID id = {};
    WAVEFORMATEX* format = nullptr;
    ASSERT_EQ(out->GetFormat(&id, &format), S_OK);
    ASSERT_NE(format, nullptr);
    EXPECT_TRUE(IsEqualGUID(id, SPDFID_WaveFormatEx));
    EXPECT_EQ(format->wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(format->nChannels, 1);
    EXPECT_EQ(format->nSamplesPerSec, rate);
    EXPECT_EQ(format->wBitsPerSample, 16);
    EXPECT_EQ(format->nBlockAlign, 2);
    EXPECT_EQ(format->nAvgBytesPerSec, 2 * rate);
    // GetFormat hands over a block that the caller frees.
    CoTaskMemFree(format);
    out->Release();
    TestStream stream;
    ASSERT_EQ(v.voice->SetOutput(&stream, TRUE), S_OK);
    ASSERT_EQ(v.voice->GetOutputStream(&out), S_OK);
    EXPECT_EQ(out, static_cast<ISpStreamFormat*>(&stream));
    // One reference is the voice's and one came with the pointer just handed out.
    EXPECT_EQ(stream.refs, 2);
    out->Release();
    // This stream is declared after the voice and so is destroyed before it; the voice must drop
    // it while it still exists.
    ASSERT_EQ(v.voice->SetOutput(nullptr, TRUE), S_OK);
    EXPECT_EQ(stream.refs, 0);
  }
  StreamVoice v(sapi);
  ISpStreamFormat* out = nullptr;
  sapi.FailCall("ISpVoice::GetOutputStream", 1, static_cast<long>(E_OUTOFMEMORY));
  EXPECT_EQ(v.voice->GetOutputStream(&out), E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
  // A call made to fail is counted like any other.
  EXPECT_EQ(sapi.CallCount("ISpVoice::GetOutputStream"), 1);
  // A format the voice cannot render is refused and not held.
  TestStream threeChannels(Pcm(22050, 3));
  EXPECT_EQ(v.voice->SetOutput(&threeChannels, TRUE), E_INVALIDARG);
  EXPECT_EQ(threeChannels.refs, 0);
}

// The delay and the leading silence add up to 75 + 100 = 175 ms before the first sound. The
// leading silence is 2205 samples, so the first audible byte is at 4410.
TEST(TestSapiStream, TheDefaultOutputsDelayHoldsEachTextBackAndLeadingSilenceGoesIntoAStream) {
  wt::TestSapi& sapi = wt::TestSapi::Get();
  Apartment apartment;
  StreamVoice v(sapi, Voice("Delayed", "default-output-delay 75\nleading-silence 100\n"));
  v.Speak(L"a");
  v.Speak(L"a");
  std::vector<TsAudioRecord> records = sapi.AudioRecords();
  ASSERT_EQ(records.size(), 2u);
  for (const TsAudioRecord& r : records) {
    EXPECT_EQ(r.toStream, 0);
    EXPECT_GE(r.firstAudibleUs, r.startUs + 175000);  // the delay, then the leading silence
    EXPECT_EQ(r.firstAudibleOffset, 2u * 2205);
  }
  EXPECT_GE(records[1].startUs, records[0].startUs + 75000);
  // On the default output each text's offsets begin at 0 again, while on a stream they carry on
  // from the text before.
  EXPECT_EQ(v.Drain(), (Lines{"start 1 @0", "end 1 @202", "start 1 @0", "end 1 @202"}));
  // On a stream the same voice's leading silence is bytes of the stream.
  TestStream stream;
  sapi.ClearAudioRecords();
  ASSERT_EQ(v.voice->SetOutput(&stream, TRUE), S_OK);
  v.Speak(L"<bookmark mark=\"1\"/>a");
  // 4410 bytes of leading silence and 440 of "a" make 4850.
  EXPECT_EQ(v.Drain(), (Lines{"start 1 @0", "bookmark m=1 1 @0", "end 1 @4850"}));
  records = sapi.AudioRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].toStream, 1);
  EXPECT_EQ(records[0].firstAudibleOffset, 2u * 2205);
  ASSERT_EQ(v.voice->SetOutput(nullptr, TRUE), S_OK);
}

// The first "a" is written, 440 bytes, and the second Write fails. That text ends at 440 without
// its bookmark, and the next goes on from there to 880. The failure shows in the audio record
// only, since Speak itself still returns S_OK.
TEST(TestSapiStream, AFailedWriteEndsThatTextAndTheNextGoesOn) {
  wt::TestSapi& sapi = wt::TestSapi::Get();
  Apartment apartment;
  TestStream stream;
  stream.failCall = 2;
  StreamVoice v(sapi);
  ASSERT_EQ(v.voice->SetOutput(&stream, TRUE), S_OK);
  v.Speak(L"aaa<bookmark mark=\"1\"/>b");
  v.Speak(L"c<bookmark mark=\"2\"/>");
  EXPECT_EQ(v.Drain(), (Lines{"start 1 @0", "end 1 @440", "start 1 @440", "bookmark m=2 1 @880", "end 1 @880"}));
  const std::vector<TsAudioRecord> records = sapi.AudioRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].writeFailed, 1);
  EXPECT_EQ(records[1].writeFailed, 0);
  ASSERT_EQ(v.voice->SetOutput(nullptr, TRUE), S_OK);
  EXPECT_EQ(stream.refs, 0);
}

}  // namespace
