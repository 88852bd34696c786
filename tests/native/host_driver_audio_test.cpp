// The driver's own audio path (the settings file's [Audio] Output=Driver):
// the voice writes into the driver's stream, the driver plays it on the
// stand-in's wave device. What sounded, and when, is the device's record;
// when the host got each bookmark is the window's.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace vxhosttest {
namespace {

using namespace vxhost;

constexpr UINT kMessage = 0x8000 + 7;  // WM_APP + 7
// The synthetic voice's tone is 8000 at its peak; its silence exact zeros.
constexpr int kAudible = 1000;

long long NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One stretch of sound on the device's clock.
struct Burst {
  long long startUs;
  long long endUs;
};

// The sound the device played, as bursts of audible samples separated by at
// least `gapMs` of silence.
std::vector<Burst> Bursts(int gapMs = 40) {
  std::vector<Burst> bursts;
  for (const vxtest::WaveSpan& span : vxtest::WavePlayed()) {
    const unsigned rate = span.format.nSamplesPerSec;
    const unsigned block = span.format.nBlockAlign;
    for (size_t at = 0; at + 1 < span.data.size(); at += block) {
      const int16_t sample = static_cast<int16_t>(span.data[at] | (span.data[at + 1] << 8));
      if (std::abs(sample) <= kAudible) continue;
      const long long t = span.startUs + static_cast<long long>(at / block) * 1000000 / rate;
      if (bursts.empty() || t - bursts.back().endUs > gapMs * 1000LL) {
        bursts.push_back({t, t});
      } else {
        bursts.back().endUs = t;
      }
    }
  }
  return bursts;
}

// Milliseconds of silence the device played before the first audible sample
// of its first span.
double SilenceBeforeFirstSound() {
  const std::vector<vxtest::WaveSpan> spans = vxtest::WavePlayed();
  if (spans.empty()) return -1;
  const vxtest::WaveSpan& span = spans.front();
  const unsigned block = span.format.nBlockAlign;
  for (size_t at = 0; at + 1 < span.data.size(); at += block) {
    const int16_t sample = static_cast<int16_t>(span.data[at] | (span.data[at + 1] << 8));
    if (std::abs(sample) > 64) return 1000.0 * (at / block) / span.format.nSamplesPerSec;
  }
  return -1;
}

// Until the voice is idle and the device has played everything it was
// given: the voice writes far ahead of playback.
bool WaitHeard(int timeoutMs = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!vxtest::WaitSpeechIdle(timeoutMs)) return false;
  int quiet = 0;
  while (std::chrono::steady_clock::now() < until) {
    quiet = vxtest::QueuedWaveBuffers() == 0 ? quiet + 1 : 0;
    if (quiet >= 10) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class DriverAudioTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    vxtest::UseSyntheticSpeech(true);
    std::vector<vxtest::VoiceSpec> voices = vxtest::Voices();
    for (vxtest::VoiceSpec& voice : voices) {
      voice.leadingSilenceMs = 100;
      voice.defaultOutputDelayMs = 75;
    }
    vxtest::SetVoices(voices);
    vxtest::ClearWaveRecords();
  }

  void TearDown() override {
    HostTest::TearDown();
    EXPECT_EQ(0, vxtest::OpenWaveHandleCount()) << "a wave handle outlived the driver";
    EXPECT_EQ(0, vxtest::QueuedWaveBuffers());
  }

  // Reads `audio` as the settings file's Audio section, then Initialize.
  void Start(const std::string& audio = "Output=Driver\r\n") {
    TempFile file("[Audio]\r\n" + audio);
    ASSERT_EQ(0, T().LoadSettings(file.Path()));
    ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  }

  // The bookmarks the window got, from the `from`th on.
  std::vector<LPARAM> Marks(size_t from = 0) const {
    std::vector<LPARAM> marks;
    const std::vector<ReceivedMessage> got = window_.Received(kMessage);
    for (size_t k = from; k < got.size(); ++k) marks.push_back(got[k].lParam);
    return marks;
  }

  // Where the voice put each text that made a sound (Initialize's voice
  // tags make none): into the driver's stream or SAPI's own output.
  static std::vector<bool> ToStream() {
    std::vector<bool> out;
    for (const vxtest::AudioRecord& r : vxtest::AudioRecords()) {
      if (r.firstAudibleUs >= 0) out.push_back(r.toStream);
    }
    return out;
  }

  HostWindow window_;
};

TEST_F(DriverAudioTest, TheOutputKeyChoosesThePathAndSapiStaysTheDefault) {
  const struct {
    const char* audio;
    bool driver;
  } cases[] = {
      {"", false},
      {"Output=SAPI\r\n", false},
      {"Output=Speakers\r\n", false},
      {"Output=Driver\r\n", true},
      {"Output=driver\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audio);
    Reload();
    vxtest::ClearAudioRecords();
    vxtest::ClearSapiLog();
    Start(c.audio);
    ASSERT_EQ(0, T().Speak("hello"));
    ASSERT_TRUE(WaitHeard());
    EXPECT_EQ(std::vector<bool>{c.driver}, ToStream());
    // The path of SAPI's output is the one it always was: the default
    // output with format changes allowed, and nothing else.
    const std::vector<std::string> log = vxtest::SapiLog();
    const long outputs = std::count_if(log.begin(), log.end(),
                                       [](const std::string& l) { return l.rfind("ISpVoice::SetOutput", 0) == 0; });
    EXPECT_EQ(c.driver ? 2 : 1, outputs);
    T().Shutdown();
  }
}

TEST_F(DriverAudioTest, TheVoicesLeadingSilenceIsTrimmedUnlessTheSettingsSayNot) {
  const struct {
    const char* audio;
    double minMs, maxMs;
  } cases[] = {
      {"Output=Driver\r\n", 4.5, 5.5},
      {"Output=Driver\r\nTrimLeadingSilence=1\r\n", 4.5, 5.5},
      {"Output=Driver\r\nTrimLeadingSilence=0\r\n", 99.5, 100.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audio);
    Reload();
    vxtest::ClearWaveRecords();
    Start(c.audio);
    ASSERT_EQ(0, T().Speak("hello there"));
    ASSERT_TRUE(WaitHeard());
    T().Shutdown();
    const double silence = SilenceBeforeFirstSound();
    EXPECT_GE(silence, c.minMs);
    EXPECT_LE(silence, c.maxMs);
  }
}

TEST_F(DriverAudioTest, SilenceInsideATextAndEveryTextsStartArePlayedAsTheVoiceMadeThem) {
  Start();
  // Two texts: each one's leading silence goes, the pause inside stays.
  ASSERT_EQ(0, T().Speak("abcde<silence msec=\"200\"/>fghij"));
  ASSERT_EQ(0, T().Speak("klmno"));
  ASSERT_TRUE(WaitHeard());
  T().Shutdown();
  const std::vector<Burst> bursts = Bursts(40);
  ASSERT_EQ(2u, bursts.size()) << "the second text follows the first without a pause of its own";
  EXPECT_GE(bursts[1].startUs - bursts[0].endUs, 195000);
  EXPECT_LE(bursts[1].startUs - bursts[0].endUs, 260000);
  // The whole of the audio: five units of 10 ms, 200 ms, ten units.
  EXPECT_NEAR(bursts[1].endUs - bursts[0].startUs, 50000 + 200000 + 100000, 15000);
}

// Wine's wave output stops its audio client as soon as its queue runs
// empty, and the last 10-15 ms it was given then sound only at the next
// write, before that write's own audio: the end of every text would be
// heard at the start of the next. So each stretch the device plays ends in
// silence; texts that follow on play without it between them.
TEST_F(DriverAudioTest, EveryStretchTheDevicePlaysEndsWithSilenceAfterTheLastSound) {
  Start();
  ASSERT_EQ(0, T().Speak("hello"));
  ASSERT_TRUE(WaitHeard());
  ASSERT_EQ(0, T().Speak("abcdefghijklmnopqrst"));
  ASSERT_EQ(0, T().Speak("uvwxy"));
  ASSERT_TRUE(WaitHeard());
  T().Shutdown();
  const std::vector<vxtest::WaveSpan> spans = vxtest::WavePlayed();
  ASSERT_EQ(2u, spans.size());
  for (const vxtest::WaveSpan& span : spans) {
    const unsigned block = span.format.nBlockAlign;
    size_t last = 0;  // one past the last audible frame
    for (size_t at = 0; at + 1 < span.data.size(); at += block) {
      const int16_t sample = static_cast<int16_t>(span.data[at] | (span.data[at + 1] << 8));
      if (std::abs(sample) > kAudible) last = at / block + 1;
    }
    ASSERT_GT(last, 0u);
    const double trailingMs = 1000.0 * (span.data.size() / block - last) / span.format.nSamplesPerSec;
    // One buffer of silence (the synthetic voice ends on its last sound).
    EXPECT_GE(trailingMs, 15.0);
    EXPECT_LE(trailingMs, 30.0);
  }
  // The two texts sent together: 200 ms and 50 ms, the second's leading
  // silence trimmed to its 5 ms margin, and no more silence between them.
  const std::vector<Burst> bursts = Bursts(15);
  ASSERT_EQ(2u, bursts.size());
  EXPECT_NEAR(bursts[1].endUs - bursts[1].startUs, 255000, 2000);
}

TEST_F(DriverAudioTest, EachBookmarkIsPostedWhenItsSoundPlays) {
  Start();
  // A pause before each bookmark marks its sound in the device's record.
  const std::string text =
      "<bookmark mark=\"1\"/>abcde<silence msec=\"150\"/><bookmark mark=\"2\"/>fghij<silence msec=\"150\"/>"
      "<bookmark mark=\"3\"/>klmno";
  ASSERT_EQ(0, T().Speak(text.c_str()));
  ASSERT_TRUE(window_.WaitFor(kMessage, 3));
  ASSERT_TRUE(WaitHeard());
  T().Shutdown();
  const std::vector<Burst> bursts = Bursts(100);
  ASSERT_EQ(3u, bursts.size());
  const std::vector<ReceivedMessage> got = window_.Received(kMessage);
  ASSERT_EQ(3u, got.size());
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(static_cast<LPARAM>(k + 1), got[k].lParam);
    // The voice wrote the whole text long before it sounded: a mark posted
    // as the voice raised it would be hundreds of ms early. Posted when the
    // buffer before its own is done, and its own buffer begins with it (a
    // buffer is cut there unless that leaves it under 5 ms): within a few
    // ms of it.
    EXPECT_GE(got[k].atUs, bursts[k].startUs - 8000);
    EXPECT_LE(got[k].atUs, bursts[k].startUs + 100000);
  }
}

TEST_F(DriverAudioTest, AVoiceThatReportsNoBookmarksHasThemAllAtTheEndOfItsAudio) {
  std::vector<vxtest::VoiceSpec> voices = vxtest::Voices();
  for (vxtest::VoiceSpec& voice : voices) voice.bookmarkEvents = vxtest::BookmarkEvents::None;
  vxtest::SetVoices(voices);
  Start();
  ASSERT_EQ(0, T().Speak("<bookmark mark=\"1\"/>abcdefghij<bookmark mark=\"2\"/>klmnopqrst<bookmark mark=\"3\"/>"));
  ASSERT_TRUE(window_.WaitFor(kMessage, 3));
  ASSERT_TRUE(WaitHeard());
  T().Shutdown();
  EXPECT_EQ((std::vector<LPARAM>{1, 2, 3}), Marks());
  const std::vector<Burst> bursts = Bursts();
  ASSERT_FALSE(bursts.empty());
  for (const ReceivedMessage& m : window_.Received(kMessage)) EXPECT_GE(m.atUs, bursts.back().endUs - 15000);
}

TEST_F(DriverAudioTest, StopSpeakingSilencesTheDeviceBeforeItReturns) {
  Start();
  // Four seconds of speech, of which the voice has written much ahead.
  const std::string text = "<bookmark mark=\"1\"/>" + std::string(200, 'a') + "<bookmark mark=\"2\"/>" +
                           std::string(200, 'b') + "<bookmark mark=\"3\"/>";
  ASSERT_EQ(0, T().Speak(text.c_str()));
  ASSERT_TRUE(window_.WaitFor(kMessage, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(0, T().StopSpeaking());
  const long long returned = NowUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  for (const vxtest::WaveSpan& span : vxtest::WavePlayed()) EXPECT_LE(span.endUs, returned);
  EXPECT_EQ(std::vector<LPARAM>{1}, Marks());
  // The next text is heard, with its bookmark.
  vxtest::ClearWaveRecords();
  ASSERT_EQ(0, T().Speak("<bookmark mark=\"9\"/>hello"));
  ASSERT_TRUE(window_.WaitFor(kMessage, 2));
  ASSERT_TRUE(WaitHeard());
  EXPECT_EQ((std::vector<LPARAM>{1, 9}), Marks());
  EXPECT_EQ(1u, Bursts().size());
}

TEST_F(DriverAudioTest, AStopWhileTheWorkerIsStuckInItsVoiceStillSilencesAtOnce) {
  Start();
  ASSERT_EQ(0, T().Speak((std::string(300, 'a') + "<bookmark mark=\"1\"/>").c_str()));
  // The worker is held inside the next Speak: the stop cannot reach it.
  vxtest::HoldSpeakOf("held");
  T().Speak("held");  // its answer does not come
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_FALSE(vxtest::WavePlayed().empty() && vxtest::WaveWrites().empty());
  const long long called = NowUs();
  T().StopSpeaking();
  // The worker did not answer; the device fell silent during the call all
  // the same, long before the call's wait ended.
  for (const vxtest::WaveSpan& span : vxtest::WavePlayed()) EXPECT_LE(span.endUs, called + 50000);
  vxtest::ReleaseHeldCalls();
  ASSERT_TRUE(WaitHeard());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Marks().empty());
}

TEST_F(DriverAudioTest, AStoppedTextsLateAudioIsNeverPlayedAndTheNextTextIsHeardWhole) {
  // The purge returns at once; the stopped text goes on writing for a while.
  vxtest::SetLatePurge(60);
  Start();
  ASSERT_EQ(0, T().Speak((std::string(150, 'a') + "<bookmark mark=\"1\"/>" + std::string(150, 'b')).c_str()));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(0, T().StopSpeaking());
  const long long returned = NowUs();
  ASSERT_EQ(0, T().Speak("<bookmark mark=\"2\"/>abcdefghij<bookmark mark=\"3\"/>"));
  ASSERT_TRUE(window_.WaitFor(kMessage, 2));
  ASSERT_TRUE(WaitHeard());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ((std::vector<LPARAM>{2, 3}), Marks());
  // After the stop: the next text's 100 ms and nothing else. From the first
  // sound after the return to the last, so that the stopped text's sound
  // just before it (the device starts the next one 15 ms later) is no part.
  long long first = -1;
  long long last = -1;
  for (const Burst& b : Bursts(1)) {
    if (b.endUs <= returned) continue;
    if (first < 0) first = std::max(b.startUs, returned);
    last = b.endUs;
  }
  ASSERT_GE(first, 0) << "nothing was heard after the stop";
  EXPECT_NEAR(last - first, 100000, 15000);
}

TEST_F(DriverAudioTest, ADeviceThatCannotBeOpenedLeavesTheSessionOnSapisOutput) {
  const struct {
    const char* what;
    bool noDevices;
    long failure;
  } cases[] = {
      {"no device at all", true, 0},
      {"waveOutOpen fails", false, MMSYSERR_NODRIVER},
      {"waveOutOpen fails", false, MMSYSERR_ALLOCATED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reload();
    vxtest::ClearAudioRecords();
    vxtest::SetWaveDevices(c.noDevices ? std::vector<std::string>{} : std::vector<std::string>{"Stand-in Speakers"});
    if (c.failure) vxtest::FailCall("waveOutOpen", 1, c.failure);
    Start();
    ASSERT_EQ(0, T().Speak("<bookmark mark=\"4\"/>hello<bookmark mark=\"5\"/>"));
    ASSERT_TRUE(WaitHeard());
    EXPECT_EQ(std::vector<bool>{false}, ToStream());
    T().Shutdown();
    vxtest::ClearFaults();
  }
  EXPECT_TRUE(vxtest::WavePlayed().empty());
}

// A Driver session with the module's Nth allocation refused, for every N it
// reaches: nothing crashes or hangs, a text spoken on either path has its
// bookmark, and no device is left open.
TEST_F(DriverAudioTest, EachRefusedBlockOfADriverSessionIsAnsweredCleanly) {
  auto session = [&](int nth) {
    Reload();
    vxtest::ClearAudioRecords();
    const size_t before = window_.Received(kMessage).size();
    TempFile file("[Audio]\r\nOutput=Driver\r\n");
    EXPECT_EQ(0, T().LoadSettings(file.Path()));
    const int start = vxtest::ModuleAllocationCount();
    if (nth > 0) vxtest::FailModuleAllocation(nth);
    const int32_t initialized = T().Initialize(nullptr, window_.Handle(), kMessage);
    if (initialized == 0 && T().Speak("<bookmark mark=\"1\"/>hello") == 0) {
      EXPECT_TRUE(WaitHeard());
      // A refused copy of the text leaves nothing to speak; a text spoken,
      // on either path, has its bookmark.
      if (!ToStream().empty()) {
        EXPECT_TRUE(window_.WaitFor(kMessage, before + 1)) << "the bookmark never came";
      }
    }
    T().Shutdown();
    vxtest::ClearFaults();
    EXPECT_EQ(0, vxtest::OpenWaveHandleCount());
    return vxtest::ModuleAllocationCount() - start;
  };
  const int blocks = session(0);
  ASSERT_EQ((std::vector<bool>{true}), ToStream());
  ASSERT_GT(blocks, 0);
  for (int nth = 1; nth <= blocks; ++nth) {
    SCOPED_TRACE("block " + std::to_string(nth));
    session(nth);
  }
}

TEST_F(DriverAudioTest, ADeviceThatFailsOrFallsSilentWhileSpeakingFallsBackForTheSession) {
  const struct {
    const char* what;
    vxtest::WaveDeviceState state;
    const char* failingCall;
  } cases[] = {
      {"unplugged", vxtest::WaveDeviceState::Unplugged, nullptr},
      {"silent", vxtest::WaveDeviceState::Silent, nullptr},
      {"a write fails", vxtest::WaveDeviceState::Working, "waveOutWrite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reload();
    vxtest::ClearAudioRecords();
    vxtest::SetWaveDevices({"Stand-in Speakers"});
    const size_t before = window_.Received(kMessage).size();
    Start();
    const std::string text = "<bookmark mark=\"1\"/>" + std::string(100, 'a') + "<bookmark mark=\"2\"/>" +
                             std::string(100, 'b') + "<bookmark mark=\"3\"/>";
    ASSERT_EQ(0, T().Speak(text.c_str()));
    // Sent before the fault, begun after it: not heard, its mark posted.
    ASSERT_EQ(0, T().Speak("<bookmark mark=\"4\"/>queued"));
    ASSERT_TRUE(window_.WaitFor(kMessage, before + 1));
    if (c.failingCall) {
      vxtest::FailCall(c.failingCall, 1, MMSYSERR_NODRIVER);
    } else {
      ASSERT_TRUE(vxtest::SetWaveDeviceState(0, c.state));
    }
    // What the text still had to say is lost, its bookmarks are not, within
    // the device's watch.
    ASSERT_TRUE(window_.WaitFor(kMessage, before + 4, 3000));
    EXPECT_EQ((std::vector<LPARAM>{1, 2, 3, 4}), Marks(before));
    ASSERT_TRUE(WaitHeard());
    const std::vector<vxtest::WaveSpan> played = vxtest::WavePlayed();
    // The next text goes to SAPI's own output and is heard there.
    ASSERT_EQ(0, T().Speak("<bookmark mark=\"5\"/>hello"));
    ASSERT_TRUE(window_.WaitFor(kMessage, before + 5));
    ASSERT_TRUE(WaitHeard());
    EXPECT_EQ((std::vector<bool>{true, true, false}), ToStream());
    EXPECT_EQ(played.size(), vxtest::WavePlayed().size()) << "the device played again after its fault";
    T().Shutdown();
    vxtest::ClearFaults();
    vxtest::SetWaveDevices({"Stand-in Speakers"});
  }
}

// A wave call that does not return until the test lets it, as Wine's winmm
// blocks while its sound server hangs.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int held = 0;
  void Hold() {
    std::unique_lock<std::mutex> guard(lock);
    ++held;
    changed.notify_all();
    changed.wait_for(guard, std::chrono::seconds(20), [this] { return open; });
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [this] { return held > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    changed.notify_all();
  }
};

TEST_F(DriverAudioTest, ADeviceWhoseCallsBlockNeverHoldsTheHost) {
  const struct {
    const char* call;
    bool openBeforeShutdown;  // else after: the player closes the device
  } cases[] = {{"waveOutReset", true}, {"waveOutWrite", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    Reload();
    vxtest::ClearAudioRecords();
    const size_t before = window_.Received(kMessage).size();
    Start();
    ASSERT_EQ(0, T().Speak(("<bookmark mark=\"1\"/>" + std::string(300, 'a') + "<bookmark mark=\"2\"/>").c_str()));
    ASSERT_TRUE(window_.WaitFor(kMessage, before + 1));
    auto gate = std::make_shared<Gate>();
    vxtest::OnCall(c.call, [gate] { gate->Hold(); });
    // Declared before the opener, so that a stop still held when the test
    // fails is let go before its future waits for it.
    std::future<int> stopped;
    struct Opener {
      std::shared_ptr<Gate> gate;
      const char* call;
      ~Opener() {
        gate->Open();
        vxtest::OnCall(call, nullptr);
      }
    } opener{gate, c.call};
    // The player tops its queue up every few ms: it is held in its write.
    if (std::string(c.call) == "waveOutWrite") {
      ASSERT_TRUE(gate->WaitHeld());
    }
    stopped = std::async(std::launch::async, [this] { return T().StopSpeaking(); });
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(5)))
        << "StopSpeaking waits for a device that does not answer";
    EXPECT_EQ(0, stopped.get());
    // The device is given up: the next text is heard through SAPI's output.
    ASSERT_EQ(0, T().Speak("<bookmark mark=\"3\"/>hello"));
    ASSERT_TRUE(window_.WaitFor(kMessage, before + 2));
    EXPECT_EQ((std::vector<LPARAM>{1, 3}), Marks(before));
    ASSERT_TRUE(vxtest::WaitSpeechIdle(10000));
    EXPECT_EQ((std::vector<bool>{true, false}), ToStream());
    if (c.openBeforeShutdown) gate->Open();
    T().Shutdown();
    gate->Open();
    // Let go, the player ends and the device is closed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (vxtest::OpenWaveHandleCount() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(0, vxtest::OpenWaveHandleCount()) << "the device was left open";
  }
}

TEST_F(DriverAudioTest, TheDeviceTheSettingsNameIsTheOneThatPlays) {
  // The system cuts a name to 31 characters; the settings may give it whole.
  const std::string longName = "Line Out (High Definition Audio Device)";
  // The preferred device (what the mapper opens) is not the first, so that
  // a name that picks the first is seen to.
  const struct {
    std::string device;
    unsigned expected;
  } cases[] = {
      {"", 2},
      {"Speakers", 0},
      {"Headphones", 1},
      {"HEADPHONES", 1},
      {"X", 3},
      {longName, 4},
      {longName.substr(0, 31), 4},
      {longName.substr(0, 30), 2},
      {"Nowhere", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    Reload();
    vxtest::SetWaveDevices({"Speakers", "Headphones", "Preferred", "X", longName});
    vxtest::SetWavePreferredDevice(2);
    vxtest::ClearWaveRecords();
    Start(std::string("Output=Driver\r\nDevice=") + c.device + "\r\n");
    ASSERT_EQ(0, T().Speak("hello"));
    ASSERT_TRUE(WaitHeard());
    T().Shutdown();
    const std::vector<vxtest::WaveSpan> spans = vxtest::WavePlayed();
    ASSERT_FALSE(spans.empty());
    for (const vxtest::WaveSpan& span : spans) EXPECT_EQ(c.expected, span.device);
  }
  vxtest::SetWavePreferredDevice(0);
}

TEST_F(DriverAudioTest, TheStreamAsksForTheVoicesOwnRate) {
  // From the lowest of SAPI's formats to the highest.
  for (unsigned rate : {8000u, 16000u, 22050u, 44100u, 48000u}) {
    SCOPED_TRACE(rate);
    Reload();
    std::vector<vxtest::VoiceSpec> voices = vxtest::Voices();
    for (vxtest::VoiceSpec& voice : voices) voice.sampleRate = rate;
    vxtest::SetVoices(voices);
    vxtest::ClearWaveRecords();
    Start();
    ASSERT_EQ(0, T().Speak("hello"));
    ASSERT_TRUE(WaitHeard());
    T().Shutdown();
    const std::vector<vxtest::WaveSpan> spans = vxtest::WavePlayed();
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(rate, spans.front().format.nSamplesPerSec);
    EXPECT_EQ(16, spans.front().format.wBitsPerSample);
    EXPECT_EQ(1, spans.front().format.nChannels);
  }
}

TEST_F(DriverAudioTest, AVoiceWhoseFormatCannotBeLearntIsPlayedAt22050HzMono) {
  const struct {
    const char* what;
    bool empty;  // S_OK with no stream, else a failure
  } cases[] = {{"GetOutputStream fails", false}, {"GetOutputStream hands out nothing", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reload();
    std::vector<vxtest::VoiceSpec> voices = vxtest::Voices();
    for (vxtest::VoiceSpec& voice : voices) voice.sampleRate = 16000;
    vxtest::SetVoices(voices);
    vxtest::ClearWaveRecords();
    if (c.empty) {
      vxtest::SucceedEmpty("ISpVoice::GetOutputStream");
    } else {
      vxtest::FailCall("ISpVoice::GetOutputStream");
    }
    Start();
    ASSERT_EQ(0, T().Speak("hello"));
    ASSERT_TRUE(WaitHeard());
    T().Shutdown();
    vxtest::ClearFaults();
    const std::vector<vxtest::WaveSpan> spans = vxtest::WavePlayed();
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(22050u, spans.front().format.nSamplesPerSec);
    EXPECT_EQ(1, spans.front().format.nChannels);
  }
}

TEST_F(DriverAudioTest, AChangeOfTheSettingsTakesEffectWithTheNextInitialize) {
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  TempFile file("[Audio]\r\nOutput=Driver\r\n");
  ASSERT_EQ(0, T().LoadSettings(file.Path()));
  ASSERT_EQ(0, T().Speak("one"));
  ASSERT_TRUE(WaitHeard());
  ASSERT_EQ(0, T().Initialize(nullptr, window_.Handle(), kMessage));
  ASSERT_EQ(0, T().Speak("two"));
  ASSERT_TRUE(WaitHeard());
  EXPECT_EQ((std::vector<bool>{false, true}), ToStream());
}

TEST_F(DriverAudioTest, PlayingTakesNoMemoryPerBufferAndHoldsABoundedAmountOfAudio) {
  Start();
  // Six seconds of speech: a voice that could write it all at once.
  ASSERT_EQ(0, T().Speak(std::string(600, 'a').c_str()));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int allocations = vxtest::ModuleAllocationCount();
  const long blocks = vxtest::ModuleHeapBlocks();
  // When the voice has written its last byte.
  long long voiceDoneUs = -1;
  while (voiceDoneUs < 0 && NowUs() < vxtest::WaveClockMicros() + 10000000) {
    const std::vector<vxtest::AudioRecord> records = vxtest::AudioRecords();
    if (!records.empty() && records.back().ended) voiceDoneUs = NowUs();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WaitHeard());
  EXPECT_EQ(allocations, vxtest::ModuleAllocationCount());
  EXPECT_LE(vxtest::ModuleHeapBlocks(), blocks);  // the text's record goes at its end
  const std::vector<Burst> bursts = Bursts();
  ASSERT_EQ(1u, bursts.size());
  // The voice's writes waited for the player: it ended as much ahead of the
  // sound as the driver holds (500 ms) and queues (at most 120 ms), no more.
  const long long aheadUs = bursts.back().endUs - voiceDoneUs;
  EXPECT_LE(aheadUs, 500000 + 120000 + 40000);
  EXPECT_GE(aheadUs, 300000) << "the voice was not let write ahead";
}

TEST_F(DriverAudioTest, AWorkerGivenUpPlaysNothingIntoTheNextSession) {
  Start();
  ASSERT_EQ(0, T().Speak(std::string(100, 'a').c_str()));
  vxtest::HoldSpeakOf("held");
  T().Speak("held");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  vxtest::SetTimeoutScale(0.05);
  T().Shutdown();  // gives the stuck worker up
  vxtest::SetTimeoutScale(1.0);
  const long long givenUp = NowUs();
  vxtest::ClearAudioRecords();
  Start();
  ASSERT_EQ(0, T().Speak("abcde"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  vxtest::ReleaseHeldCalls();
  ASSERT_TRUE(WaitHeard());
  // After the give-up: the new session's 50 ms, nothing of the old one's.
  long long after = 0;
  for (const Burst& b : Bursts()) {
    if (b.endUs > givenUp) after += b.endUs - std::max(b.startUs, givenUp);
  }
  EXPECT_NEAR(after, 50000, 15000);
}

}  // namespace
}  // namespace vxhosttest
