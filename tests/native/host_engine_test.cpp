// The speech engine through the table: worker and mailbox, the SAPI voice,
// every failure path of Initialize, and the end of the worker.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

constexpr UINT kMessage = WM_USER + 5;

vxtest::VoiceSpec Voice(const std::string& key, const std::string& description, const std::string& name,
                        long rate = 0) {
  vxtest::VoiceSpec v;
  v.id = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\" + key;
  v.values[""] = description;
  v.name = name;
  v.rate = rate;
  return v;
}

class EngineTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    vxtest::SetVoices({Voice("A", "Voice Alpha", "Alpha", 3), Voice("B", "Voice Beta", "Beta", -2)});
    vxtest::SetDefaultVoice(vxtest::Voices()[1].id);
    // The host window's own thread.
    baseThreads_ = vxtest::RunningThreads();
  }

  // Nothing of COM, SAPI or the worker is left behind.
  void ExpectNothingOutstanding() {
    EXPECT_EQ(0, vxtest::LiveComObjects());
    EXPECT_EQ(0, vxtest::OutstandingComRefs());
    EXPECT_EQ(0, vxtest::OutstandingTaskMem());
    EXPECT_EQ(0, vxtest::ComInitDepth());
    EXPECT_EQ(baseThreads_, vxtest::RunningThreads());
  }

  HostWindow window_;
  int baseThreads_ = 0;
};

// The driver makes its two mailbox events when it is loaded: automatic
// reset, not signalled, unnamed (a signalled one would wake the worker or the
// caller for nothing). A session borrows them and gives them back; unloading
// closes them.
TEST_F(EngineTest, TheDriverMakesTwoPlainEventsAtLoadAndClosesThemAtUnload) {
  const std::vector<vxtest::EventCreation> made = vxtest::EventsCreated();
  ASSERT_EQ(2u, made.size());
  for (const vxtest::EventCreation& event : made) {
    EXPECT_FALSE(event.manualReset);
    EXPECT_FALSE(event.initialState);
    EXPECT_FALSE(event.named);
  }
  const int open = vxtest::OpenEventCount();
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_EQ(0, T().Speak("words"));
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(2u, vxtest::EventsCreated().size()) << "the session used the driver's own pair";
  EXPECT_EQ(open, vxtest::OpenEventCount());
  module_.Unload();
  EXPECT_EQ(open - 2, vxtest::OpenEventCount());
}

TEST_F(EngineTest, InitializeCreatesTheVoiceAndSetsTheDefaults) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_STREQ("Vorlix", T().Text(kGetSynthesizerName));
  EXPECT_STREQ("Beta", T().Text(kGetDefaultVoiceName));
  EXPECT_STREQ("English", T().Text(kGetDefaultLanguage));
  const struct {
    int slot;
    bool word;
    int32_t expected;
  } cases[] = {
      {kGetMinWordsInClause, false, 10},
      {kGetMaxWordsInClause, false, 500},
      {kGetMaxIndexDiff, false, 500},
      {kGetWordsForceSpeak, true, 500},
      {kGetWordsAverageLength, true, 20},
      {kGetDefaultPunctuation, true, 1},
      {kGetUpperCasePitchIncrement, true, 50},
      {kGetSpeedIncrease, false, 1},
      {kGetPitchIncrease, true, 1},
      {kGetVolumeIncrease, false, 1},
      // Taken from the default voice by display-name lookup: "Beta" is a
      // token name, not a display name, so the lookups fall back.
      {kGetDefaultVolume, false, 50},
      {kGetDefaultSpeed, false, 10},
      {kGetDefaultPitch, true, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.word ? T().Word(c.slot) : T().Int(c.slot)) << c.slot;
  EXPECT_EQ(THREAD_PRIORITY_HIGHEST, vxtest::LastThreadPriority());
}

TEST_F(EngineTest, SynthesizerNameIsTheArgumentOrVorlix) {
  const struct {
    const char* argument;
    std::string expected;
  } cases[] = {
      {nullptr, "Vorlix"},
      {"", "Vorlix"},
      {"X", "X"},
      {"My Reader", "My Reader"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, T().Initialize(c.argument, window_.Handle(), kMessage));
    EXPECT_EQ(c.expected, T().Text(kGetSynthesizerName));
    EXPECT_EQ(0, T().Shutdown());
  }
  // A name longer than the field is cut to its 127 bytes.
  const std::string longName(300, 's');
  ASSERT_EQ(0, T().Initialize(longName.c_str(), window_.Handle(), kMessage));
  EXPECT_EQ(longName.substr(0, 127), T().Text(kGetSynthesizerName));
}

TEST_F(EngineTest, TextsReachTheVoiceAsAsynchronousPersistentXml) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  vxtest::ClearSapiLog();
  EXPECT_EQ(0, T().Speak("<rate AbsSpeed=\"3\"/>Hello"));
  EXPECT_EQ(0, T().Speak(""));
  EXPECT_EQ(0, T().StopSpeaking());
  const std::vector<std::string> log = vxtest::SapiLog();
  std::vector<std::string> speaks;
  for (const std::string& line : log)
    if (line.rfind("ISpVoice::Speak", 0) == 0) speaks.push_back(line);
  ASSERT_EQ(2u, speaks.size());
  EXPECT_EQ("ISpVoice::Speak flags=41 text=<rate AbsSpeed=\"3\"/>Hello", speaks[0]);
  EXPECT_EQ("ISpVoice::Speak flags=43 text=(null)", speaks[1]);
}

TEST_F(EngineTest, InitializeSelectsTheDefaultVoiceWithTwoVoiceTags) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  int tags = 0;
  for (const std::string& line : vxtest::SapiLog())
    if (line == "ISpVoice::Speak flags=41 text=<voice required=\"Name=Beta\"/>") ++tags;
  EXPECT_EQ(2, tags);
}

TEST_F(EngineTest, TagStatePersistsIntoTheNextText) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  vxtest::ClearSpokenLog();
  ASSERT_EQ(0, T().Speak("<rate AbsSpeed=\"4\"/>first"));
  ASSERT_EQ(0, T().Speak("second"));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  std::vector<std::string> spoken = vxtest::SpokenLog();
  ASSERT_EQ(2u, spoken.size());
  EXPECT_NE(std::string::npos, spoken[0].find("rate=4")) << spoken[0];
  EXPECT_NE(std::string::npos, spoken[1].find("rate=4")) << spoken[1];
  EXPECT_NE(std::string::npos, spoken[1].find("text=second")) << spoken[1];
  EXPECT_NE(std::string::npos, spoken[1].find("voice=Beta")) << spoken[1];
}

TEST_F(EngineTest, StopSilencesSpeechAtOnceAndLaterTextsAreHeard) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  vxtest::SetSpeechPace(vxtest::SpeechPace::OnCue);
  vxtest::ClearSpokenLog();
  ASSERT_EQ(0, T().Speak("long text<bookmark mark=\"1\"/>never heard"));
  EXPECT_EQ(0, T().StopSpeaking());
  vxtest::SetSpeechPace(vxtest::SpeechPace::Immediate);
  ASSERT_EQ(0, T().Speak("after"));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
  const std::vector<std::string> spoken = vxtest::SpokenLog();
  bool heardAfter = false;
  for (const std::string& line : spoken) {
    EXPECT_EQ(std::string::npos, line.find("never heard")) << line;
    if (line.find("text=after") != std::string::npos) heardAfter = true;
  }
  EXPECT_TRUE(heardAfter);
  EXPECT_TRUE(window_.Received(kMessage).empty());
}

// A window that lives on the worker thread, made there when the worker
// starts COM.
std::atomic<DWORD> g_probeThread{0};
std::atomic<int> g_probeMessages{0};
std::atomic<HWND> g_probeWindow{nullptr};

LRESULT CALLBACK ProbeProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER + 77) {
    g_probeThread = GetCurrentThreadId();
    ++g_probeMessages;
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

TEST_F(EngineTest, IdleWorkerDispatchesItsWindowMessages) {
  WNDCLASSA probeClass = {};
  probeClass.lpfnWndProc = &ProbeProcedure;
  probeClass.lpszClassName = "WorkerProbe";
  RegisterClassA(&probeClass);
  std::atomic<DWORD> workerThread{0};
  vxtest::OnComInitialize([&] {
    workerThread = GetCurrentThreadId();
    g_probeWindow = CreateWindowExA(0, "WorkerProbe", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  });
  g_probeMessages = 0;
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_NE(nullptr, g_probeWindow.load());
  ASSERT_TRUE(PostMessageA(g_probeWindow, WM_USER + 77, 0, 0));
  ASSERT_TRUE(PostMessageA(g_probeWindow, WM_USER + 77, 0, 0));
  for (int i = 0; i < 500 && g_probeMessages < 2; ++i) Sleep(10);
  EXPECT_EQ(2, g_probeMessages.load());
  EXPECT_EQ(workerThread.load(), g_probeThread.load());
  EXPECT_NE(GetCurrentThreadId(), g_probeThread.load());
  // Commands still get through after the messages.
  EXPECT_EQ(0, T().Speak("after the messages"));
  EXPECT_EQ(0, T().Shutdown());
  UnregisterClassA("WorkerProbe", nullptr);
}

TEST_F(EngineTest, WithoutAWorkerMailboxOperationsReturnAtOnce) {
  // Before Initialize, after Shutdown, and after a worker that failed to
  // start: no command is sent, nothing waits.
  for (int state = 0; state < 3; ++state) {
    if (state == 1) {
      ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
      ASSERT_EQ(0, T().Shutdown());
    } else if (state == 2) {
      vxtest::FailCall("_beginthreadex");
      ASSERT_EQ(143, T().Initialize(nullptr, window_.Handle(), kMessage));
    }
    const int setEvents = vxtest::CallCount("SetEvent");
    EXPECT_EQ(4, T().Speak("text")) << state;
    EXPECT_EQ(0, T().Speak("")) << state;
    EXPECT_EQ(0, T().StopSpeaking()) << state;
    EXPECT_EQ(0, T().Shutdown()) << state;
    EXPECT_EQ(setEvents, vxtest::CallCount("SetEvent")) << state;
    EXPECT_EQ(0, vxtest::BeepCount()) << state;
  }
  ExpectNothingOutstanding();
}

TEST_F(EngineTest, ShutdownWithoutWorkerOrTwiceIsQuiet) {
  EXPECT_EQ(0, T().Shutdown());
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_EQ(0, T().Shutdown());
  const int waits = vxtest::CallCount("WaitForSingleObject");
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(waits, vxtest::CallCount("WaitForSingleObject"));
  EXPECT_EQ(0, vxtest::BeepCount());
  ExpectNothingOutstanding();
}

TEST_F(EngineTest, StateSurvivesShutdownAndASecondRunWorksTheSame) {
  ASSERT_EQ(0, T().Initialize("Reader", window_.Handle(), kMessage));
  const std::string name = T().Text(kGetDefaultVoiceName);
  ASSERT_EQ(0, T().Shutdown());
  EXPECT_STREQ("Reader", T().Text(kGetSynthesizerName));
  EXPECT_EQ(name, T().Text(kGetDefaultVoiceName));
  EXPECT_EQ(500, T().Int(kGetMaxWordsInClause));
  const char* names[50];
  uint16_t count = 0;
  T().EnumVoices(names, &count);
  EXPECT_EQ(2, count);
  ExpectNothingOutstanding();

  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_EQ(0, T().Speak("again"));
  EXPECT_EQ(0, T().Shutdown());
  ExpectNothingOutstanding();
}

TEST_F(EngineTest, SecondInitializeEndsTheRunningWorkerFirst) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_EQ(0, T().Initialize("Second", window_.Handle(), kMessage));
  EXPECT_EQ(baseThreads_ + 1, vxtest::RunningThreads());
  EXPECT_EQ(1, vxtest::ComInitDepth());
  EXPECT_STREQ("Second", T().Text(kGetSynthesizerName));
  EXPECT_EQ(0, T().Speak("still speaks"));
  EXPECT_EQ(0, T().Shutdown());
  ExpectNothingOutstanding();
}

TEST_F(EngineTest, ThreadThatCannotStartGives143) {
  vxtest::FailCall("_beginthreadex");
  EXPECT_EQ(143, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_EQ(0, vxtest::CallCount("CoInitialize"));
  EXPECT_STREQ("", T().Text(kGetSynthesizerName));
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
}

TEST_F(EngineTest, FailedWaitForTheAnswerGives1AndTheNextExchangeAnswersForItself) {
  // Without a voice, Speak answers 4 and StopSpeaking 0: a stale answer
  // shows.
  vxtest::FailCall("CoCreateInstance");
  ASSERT_EQ(4, T().Initialize(nullptr, window_.Handle(), kMessage));
  vxtest::FailCall("WaitForMultipleObjects");
  EXPECT_EQ(1, T().Speak("x"));
  // The worker still answers that command (4); the next exchange must not
  // take that answer for its own, nor write the mailbox under the worker.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(0, T().StopSpeaking()) << round;
    EXPECT_EQ(4, T().Speak("y")) << round;
  }
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::BeepCount());
  ExpectNothingOutstanding();
}

// A fault in the exchange itself: each operation returns, none waits for an
// answer that cannot come, and the worker, the voice and COM are all given
// back by the Shutdown at the end.
struct ExchangeFaultCase {
  const char* name;
  const char* call;
  int nth;  // counted from just before Initialize
  int32_t initialize, speak, stop, speakAgain;
};

void PrintTo(const ExchangeFaultCase& c, std::ostream* out) { *out << c.name; }

// The operation that first meets a worker on its way out answers 1 (it saw
// the thread end) or as without a worker (it saw the worker gone before it
// sent anything); which one depends on timing.
constexpr int32_t kOneOrWithoutWorker = -100;
// Or, for a worker that ran the command before it left, its answer: 0.
constexpr int32_t kAnsweredOneOrWithoutWorker = -101;

void ExpectStatus(int32_t expected, int32_t withoutWorker, int32_t actual, const char* operation) {
  if (expected == kOneOrWithoutWorker) {
    EXPECT_TRUE(actual == 1 || actual == withoutWorker) << operation << " returned " << actual;
  } else if (expected == kAnsweredOneOrWithoutWorker) {
    EXPECT_TRUE(actual == 0 || actual == 1 || actual == withoutWorker) << operation << " returned " << actual;
  } else {
    EXPECT_EQ(expected, actual) << operation;
  }
}

class ExchangeFaultTest : public EngineTest, public ::testing::WithParamInterface<ExchangeFaultCase> {};

TEST_P(ExchangeFaultTest, NoOperationWaitsForEverAndNothingIsLeftBehind) {
  const ExchangeFaultCase& c = GetParam();
  const int handles = vxtest::OpenHandleCount();
  vxtest::FailCall(c.call, c.nth);
  ExpectStatus(c.initialize, 4, T().Initialize(nullptr, window_.Handle(), kMessage), "Initialize");
  ExpectStatus(c.speak, 4, T().Speak("text"), "Speak");
  ExpectStatus(c.stop, 0, T().StopSpeaking(), "StopSpeaking");
  ExpectStatus(c.speakAgain, 4, T().Speak("more text"), "Speak again");
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(0, vxtest::BeepCount());
  ExpectNothingOutstanding();
  EXPECT_EQ(handles, vxtest::OpenHandleCount()) << "the worker's handle is closed";

  // The driver starts afresh.
  vxtest::ClearFaults();
  EXPECT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_EQ(0, T().Speak("text"));
  EXPECT_EQ(0, T().Shutdown());
  ExpectNothingOutstanding();
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, ExchangeFaultTest,
    ::testing::Values(
        // The worker's first wait fails: it leaves, having run Initialize's
        // command if it found it before; later operations answer as without
        // a worker.
        ExchangeFaultCase{"WorkerWaitFailsAtOnce", "MsgWaitForMultipleObjects", 1, kAnsweredOneOrWithoutWorker,
                          kAnsweredOneOrWithoutWorker, kAnsweredOneOrWithoutWorker, kAnsweredOneOrWithoutWorker},
        // Its wait after Initialize fails: it leaves with the voice given back.
        // (The worker looks at its session before its first wait, so which
        // command comes before the failing wait depends on timing.)
        ExchangeFaultCase{"WorkerWaitFailsAfterInitialize", "MsgWaitForMultipleObjects", 2, 0,
                          kAnsweredOneOrWithoutWorker, kAnsweredOneOrWithoutWorker, kAnsweredOneOrWithoutWorker},
        // A command whose signal fails reaches the worker through its
        // message queue.
        ExchangeFaultCase{"InitializeNotSignalled", "SetEvent", 1, 0, 0, 0, 0},
        // The worker cannot signal its answer: the answer is read all the
        // same once its thread has ended, and later operations answer as
        // without a worker.
        ExchangeFaultCase{"InitializeAnswerNotSignalled", "SetEvent", 2, 0, 4, 0, 4},
        ExchangeFaultCase{"SpeakNotSignalled", "SetEvent", 3, 0, 0, 0, 0},
        ExchangeFaultCase{"SpeakAnswerNotSignalled", "SetEvent", 4, 0, 0, 0, 4},
        // Initialize's wait fails: that worker is given up; later
        // operations answer as without a worker.
        ExchangeFaultCase{"InitializeWaitFails", "WaitForMultipleObjects", 1, 1, 4, 0, 4},
        // Speak's wait fails: its answer is left for nobody.
        ExchangeFaultCase{"SpeakWaitFails", "WaitForMultipleObjects", 2, 0, 1, 0, 0}),
    [](const ::testing::TestParamInfo<ExchangeFaultCase>& info) { return std::string(info.param.name); });

TEST_F(EngineTest, ShutdownWhoseCommandCannotBeSignalledStillEndsTheWorker) {
  for (const char* call : {"SetEvent", "WaitForMultipleObjects"}) {
    ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
    if (std::string(call) == "WaitForMultipleObjects") {
      // An answer left untaken, whose wait fails again at Shutdown: the
      // shutdown command cannot be sent either.
      vxtest::FailCall(call, 1);
      vxtest::FailCall(call, 2);
      EXPECT_EQ(1, T().Speak("text")) << call;
    } else {
      vxtest::FailCall(call, 1);
    }
    EXPECT_EQ(0, T().Shutdown()) << call;
    EXPECT_EQ(0, vxtest::BeepCount()) << call;
    ExpectNothingOutstanding();
  }
}

// A window on the worker's thread whose procedure keeps the worker busy
// until the test lets it go: commands wait in the mailbox meanwhile.
constexpr UINT kHoldWorker = WM_USER + 78;
std::atomic<HWND> g_holdWindow{nullptr};
HANDLE g_holdEntered = nullptr;
HANDLE g_holdRelease = nullptr;

LRESULT CALLBACK HoldProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kHoldWorker) {
    SetEvent(g_holdEntered);
    WaitForSingleObject(g_holdRelease, 10000);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

TEST_F(EngineTest, TheWorkerNeverReadsTheCallersTextAfterTheCallReturned) {
  WNDCLASSA holdClass = {};
  holdClass.lpfnWndProc = &HoldProcedure;
  holdClass.lpszClassName = "WorkerHold";
  RegisterClassA(&holdClass);
  g_holdEntered = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  g_holdRelease = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  vxtest::OnComInitialize(
      [] { g_holdWindow = CreateWindowExA(0, "WorkerHold", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr); });
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_NE(nullptr, g_holdWindow.load());
  ASSERT_TRUE(PostMessageA(g_holdWindow, kHoldWorker, 0, 0));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_holdEntered, 10000));

  // The worker is busy, so Speak's wait failing returns before the worker
  // has looked at the text; the host then reuses its buffer.
  char buffer[] = "the words first given";
  vxtest::FailCall("WaitForMultipleObjects");
  EXPECT_EQ(1, T().Speak(buffer));
  std::memset(buffer, 'Z', sizeof buffer - 1);
  vxtest::ClearSpokenLog();
  SetEvent(g_holdRelease);
  EXPECT_EQ(0, T().Speak("and then these"));
  ASSERT_TRUE(vxtest::WaitSpeechIdle(10000));
  std::string spoken;
  for (const std::string& line : vxtest::SpokenLog()) spoken += line + "\n";
  EXPECT_NE(std::string::npos, spoken.find("text=the words first given")) << spoken;
  EXPECT_EQ(std::string::npos, spoken.find("ZZZ")) << spoken;
  EXPECT_EQ(0, T().Shutdown());
  ExpectNothingOutstanding();
  CloseHandle(g_holdEntered);
  CloseHandle(g_holdRelease);
  UnregisterClassA("WorkerHold", nullptr);
}

// The copy of a text is the driver's only while its command is in the
// mailbox: once the command is over it is freed, not kept until the next
// command (a long text would hold its memory for as long as the host is
// quiet). However the command ends: its answer taken, its signal not given,
// the worker gone before it answered, or run by the worker after its caller
// stopped waiting. The voice's own work for a text is over once speech is
// idle.
TEST_F(EngineTest, TheCopyOfATextIsFreedOnceItsCommandIsOver) {
  struct Case {
    const char* what;
    const char* text;
    std::function<void()> arm;
    int32_t status;
    std::function<void()> after;
  };
  const Case cases[] = {
      {"its answer is taken", "words the driver copies", nullptr, 0, nullptr},
      {"its signal could not be given", "words the worker is woken for", [] { vxtest::FailCall("SetEvent"); }, 0,
       nullptr},
      {"nothing could wake the worker", "words nobody waits for",
       [] {
         vxtest::FailCall("SetEvent");
         vxtest::FailCall("PostThreadMessageA");
         vxtest::SetTimeoutScale(0.001);
       },
       1,
       [this] {
         vxtest::SetTimeoutScale(1.0);
         // Kept behind the first: its signal wakes the worker, which runs both.
         EXPECT_EQ(1, T().Speak("wake"));
       }},
      {"the worker left once it had answered", "", [] { vxtest::FailCall("SetEvent", 2); }, 0, nullptr},
      {"the worker ran it after its caller stopped waiting", "held words",
       [] {
         vxtest::HoldSpeakOf("held");
         vxtest::SetTimeoutScale(0.001);
       },
       1,
       [] {
         vxtest::SetTimeoutScale(1.0);
         ASSERT_TRUE(vxtest::WaitHeldCalls(1, 5000));
         vxtest::ReleaseHeldCalls();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int waits = vxtest::CallCount("MsgWaitForMultipleObjects");
    ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    // The new worker is back in its wait (its second) after Initialize's
    // command: only a signal or a post wakes it now.
    for (int i = 0; i < 1000 && vxtest::CallCount("MsgWaitForMultipleObjects") < waits + 2; ++i) Sleep(5);
    const long before = vxtest::ModuleHeapBlocks();
    if (c.arm) c.arm();
    EXPECT_EQ(c.status, T().Speak(c.text));
    if (c.after) c.after();
    ASSERT_TRUE(vxtest::WaitSpeechIdle(5000));
    for (int i = 0; i < 1000 && vxtest::ModuleHeapBlocks() != before; ++i) Sleep(5);
    EXPECT_EQ(before, vxtest::ModuleHeapBlocks());
    EXPECT_EQ(0, T().Shutdown());
    vxtest::ClearFaults();
  }
}

// Initialize's wait fails: the worker is given up within what is left of
// Initialize's bound (it ends at once, not stuck: no beep); nothing it
// found is kept, and the name the host changes afterwards is never read.
TEST_F(EngineTest, AnInitializeWhoseWaitFailedKeepsNothingOfThatWorker) {
  char name[] = "Narrator";
  vxtest::FailCall("WaitForMultipleObjects");
  EXPECT_EQ(1, T().Initialize(name, window_.Handle(), kMessage));
  std::memcpy(name, "Changed", 8);
  EXPECT_EQ(0, vxtest::BeepCount());
  EXPECT_EQ(4, T().Speak("text"));
  EXPECT_STREQ("", T().Text(kGetSynthesizerName));
  EXPECT_EQ(0, T().Shutdown());
  ExpectNothingOutstanding();
}

TEST_F(EngineTest, WorkerThatDoesNotEndInTimeBeepsOnceAndShutdownReturns) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  vxtest::SetTimeoutScale(0.001);  // the 10000 ms wait lasts 10 ms
  vxtest::HoldThreadExits(true);
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(1, vxtest::BeepCount());
  EXPECT_EQ(1u, vxtest::LastBeepType());
  vxtest::HoldThreadExits(false);
  vxtest::ReleaseThreadExits();
  vxtest::SetTimeoutScale(1.0);
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(1, vxtest::BeepCount());
  // The handle was closed all the same; a new worker starts normally.
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_EQ(0, T().Shutdown());
  EXPECT_EQ(1, vxtest::BeepCount());
}

TEST_F(EngineTest, NoVoiceMeansSpeak4AndStop0) {
  vxtest::FailCall("CoCreateInstance");
  EXPECT_EQ(4, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_EQ(4, T().Speak("text"));
  EXPECT_EQ(0, T().Speak(""));
  EXPECT_EQ(0, T().StopSpeaking());
  EXPECT_STREQ("", T().Text(kGetSynthesizerName));
  EXPECT_EQ(0, T().Int(kGetMaxWordsInClause));
  EXPECT_EQ(0, T().Shutdown());
  ExpectNothingOutstanding();
}

// Each fallible call of Initialize, failing in turn.
struct FailureCase {
  const char* call;
  int nth;
  long result;
  int32_t status;
  bool voiceReady;        // Speak of a text returns 0 afterwards
  int presentRows;        // what EnumVoices reports
  const char* voiceName;  // GetDefaultVoiceName afterwards
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.call << " #" << c.nth; }

class InitializeFailureTest : public EngineTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InitializeFailureTest, GivesItsStatusLeavesNothingBehindAndRecovers) {
  const FailureCase& c = GetParam();
  vxtest::FailCall(c.call, c.nth, c.result);
  EXPECT_EQ(c.status, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_EQ(c.voiceReady ? 0 : 4, T().Speak("text"));
  const char* names[50];
  uint16_t count = 99;
  T().EnumVoices(names, &count);
  EXPECT_EQ(c.presentRows, count);
  EXPECT_STREQ(c.voiceName, T().Text(kGetDefaultVoiceName));
  EXPECT_EQ(0, T().Shutdown());
  ExpectNothingOutstanding();

  vxtest::ClearFaults();
  EXPECT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  EXPECT_STREQ("Beta", T().Text(kGetDefaultVoiceName));
  EXPECT_EQ(0, T().Speak("text"));
  EXPECT_EQ(0, T().Shutdown());
  ExpectNothingOutstanding();
}

INSTANTIATE_TEST_SUITE_P(EachCall, InitializeFailureTest,
                         ::testing::Values(FailureCase{"CoInitialize", 1, 0, 4, false, 0, ""},
                                           FailureCase{"CoCreateInstance", 1, 0, 4, false, 0, ""},
                                           FailureCase{"CoCreateInstance", 2, 0, 4, true, 0, ""},
                                           FailureCase{"ISpObjectTokenCategory::SetId", 1, 0, 4, true, 0, ""},
                                           FailureCase{"ISpObjectTokenCategory::EnumTokens", 1, 0, 4, true, 0, ""},
                                           FailureCase{"IEnumSpObjectTokens::GetCount", 1, 0, 4, true, 0, ""},
                                           // The enumerator ends at once: no row, and the default voice step
                                           // still names the voice.
                                           FailureCase{"IEnumSpObjectTokens::Next", 1, 0, 0, true, 0, "Beta"},
                                           FailureCase{"IEnumSpObjectTokens::Next", 2, 0, 0, true, 1, "Beta"},
                                           // Each token is read for "409" first (not found), then its default.
                                           FailureCase{"ISpObjectToken::GetStringValue", 1, 0, 4, true, 0, ""},
                                           FailureCase{"ISpObjectToken::GetStringValue", 2, 0, 4, true, 0, ""},
                                           FailureCase{"ISpObjectToken::GetStringValue", 3, 0, 4, true, 1, ""},
                                           FailureCase{"ISpObjectToken::OpenKey", 1, 0, 4, true, 0, ""},
                                           FailureCase{"ISpDataKey::GetStringValue", 1, 0, 4, true, 0, ""},
                                           FailureCase{"ISpDataKey::GetStringValue", 2, 0, 4, true, 1, ""},
                                           // The voice object cannot be made: no failure, speed 10.
                                           FailureCase{"ISpObjectToken::CreateInstance", 1, 0, 0, true, 2, "Beta"},
                                           // The default-voice lookup: category, default id, token.
                                           FailureCase{"CoCreateInstance", 3, 0, 0, true, 2, "Alpha"},
                                           FailureCase{"ISpObjectTokenCategory::SetId", 2, 0, 0, true, 2, "Alpha"},
                                           FailureCase{"ISpObjectTokenCategory::GetDefaultTokenId", 1, 0, 0, true, 2,
                                                       "Alpha"},
                                           FailureCase{"ISpObjectToken::SetId", 1, 0, 0, true, 2, "Alpha"},
                                           // The default token's "Attributes" and "Name": the table is complete
                                           // and VoiceName keeps its value.
                                           FailureCase{"ISpObjectToken::OpenKey", 3, 0, 4, true, 2, ""},
                                           FailureCase{"ISpDataKey::GetStringValue", 3, 0, 4, true, 2, ""}));

TEST_F(EngineTest, NoVoiceInstalledGives4AndAnEmptyTable) {
  vxtest::SetVoices({});
  EXPECT_EQ(4, T().Initialize(nullptr, window_.Handle(), kMessage));
  const char* names[50];
  for (auto& n : names) n = nullptr;
  uint16_t count = 99;
  EXPECT_EQ(0, T().EnumVoices(names, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, names[0]);
  EXPECT_STREQ("", T().Text(kGetDefaultVoiceName));
  EXPECT_EQ(0, T().Speak("the voice itself works"));
  EXPECT_EQ(0, T().Shutdown());
  ExpectNothingOutstanding();
}

TEST_F(EngineTest, OverlappingMailboxOperationsAreSerialised) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (T().Speak("x") != 0) ++failures;
        if (T().StopSpeaking() != 0) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, T().Shutdown());
  ExpectNothingOutstanding();
}

TEST_F(EngineTest, UnloadingWithoutShutdownKeepsTheWorkerSafe) {
  ASSERT_EQ(0, T().Initialize("Pinned", window_.Handle(), kMessage));
  // The worker holds the module: unloading does not pull it away.
  module_.Unload();
  EXPECT_EQ(baseThreads_ + 1, vxtest::RunningThreads());
  std::string error;
  ASSERT_TRUE(module_.Load(VORLIX_MODULE_PATH, &error)) << error;
  table_ = module_.Table();
  EXPECT_STREQ("Pinned", T().Text(kGetSynthesizerName));
  EXPECT_EQ(0, T().Speak("still here"));
  EXPECT_EQ(0, T().Shutdown());
  ExpectNothingOutstanding();
  // With the worker gone, unloading really unloads.
  Reload();
  EXPECT_STREQ("", T().Text(kGetSynthesizerName));
}

}  // namespace
}  // namespace vxhosttest
