// The driver's own audio path (settings file: [Audio] Output=Driver) on
// Wine's real winmm: the test SAPI's voice speaks its synthetic speech into
// the driver's stream, the driver plays it on the test's own sound server,
// and what is heard is recorded at the null sink's monitor (sound_harness.h)
// on the clock the host window notes its bookmarks by. What is checked is
// the heard audio's structure and the order of sound and messages; the few
// bounds are those a property needs, with margins from the harness's
// measured spreads (printed with each case).
#include <gtest/gtest.h>

#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "sapi_control.h"
#include "sound_harness.h"
#include "sound_test.h"

namespace {

using vxsound::Now;
using vxsound::Ms;
using vxsound::Recorder;
using vxsound::Server;
using wt::HostWindow;

// The synthetic voice: each unit of a spoken run is 10 ms of a 400 Hz tone
// of amplitude 8000; silence is exact zeros, and the idle monitor gives
// zeros too.
constexpr int kLoud = 500;
// A voice that puts 100 ms of silence before each text, as the built-in
// voices of Windows do.
const char kLeadingSilence[] = "leading-silence 100\n";
constexpr double kLeadingSilenceSeconds = 0.100;
// What the driver keeps of a text's leading silence before its first sound.
constexpr double kTrimMarginSeconds = 0.005;

std::string Units(char c, int count) { return std::string(static_cast<size_t>(count), c); }

std::string Mark(int number) { return "<bookmark mark=\"" + std::to_string(number) + "\"/>"; }

std::string Pause(int ms) { return "<silence msec=\"" + std::to_string(ms) + "\"/>"; }

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Machine() { return wt::VoiceLines("Lead", "Lead", "Lead") + kLeadingSilence; }

// Waits until sound at or after `after` has been heard and has then stopped
// for `quietSeconds`: the end of the last loud sample, or none.
std::optional<double> WaitHeardAndQuiet(const Recorder& recorder, double after, int timeoutMs,
                                        double quietSeconds = 0.15) {
  const double deadline = Now() + timeoutMs / 1000.0;
  const std::optional<double> onset = recorder.WaitForSound(after, kLoud, timeoutMs);
  if (!onset) return std::nullopt;
  for (;;) {
    const std::optional<double> end = recorder.SoundEnd(*onset, kLoud, quietSeconds);
    if (end) return end;
    if (Now() > deadline) return std::nullopt;
    Sleep(10);
  }
}

// One stretch of sound: a loud sample after at least `gap` without one, up
// to the last loud sample before the next such gap.
struct Burst {
  double start;
  double end;
};

// Wine leaves a blip of under half a millisecond a few milliseconds after
// a stream stops (seen with a bare device too): stretches that short are
// not sound of the voice's.
constexpr double kBlipSeconds = 0.001;

std::vector<Burst> Bursts(const Recorder& recorder, double from, double to, double gap) {
  std::vector<Burst> bursts;
  for (double onset : recorder.Onsets(from, to, kLoud, gap)) {
    const std::optional<double> end = recorder.SoundEnd(onset, kLoud, gap);
    const Burst burst = {onset, end ? std::min(*end, to) : to};
    if (burst.end - burst.start >= kBlipSeconds) bursts.push_back(burst);
  }
  return bursts;
}

std::vector<LPARAM> Numbers(const std::vector<HostWindow::Received>& got) {
  std::vector<LPARAM> numbers;
  for (const HostWindow::Received& r : got) numbers.push_back(r.lParam);
  return numbers;
}

// The driver loaded afresh over a reset test SAPI whose voice has leading
// silence, a host window, and the settings file the host reads before
// Initialize.
class DriverSession {
 public:
  DriverSession() : session_(Machine()), settings_(wt::TempPath("driver-audio.ini")) {}
  ~DriverSession() { End(); }

  wt::Module& M() { return session_.module; }
  wt::TestSapi& Sapi() { return session_.sapi; }
  HostWindow& Window() { return window_; }

  // Reads `audio` as the settings file's Audio section, then Initialize.
  ::testing::AssertionResult Start(const std::string& audio) {
    wt::WriteFileBytes(settings_, "[Audio]\r\n" + audio);
    const int32_t loaded = M().LoadSettings(settings_.c_str());
    if (loaded != 0) return ::testing::AssertionFailure() << "LoadSettings returned " << loaded;
    const int32_t initialized = M().Initialize(nullptr, window_.Handle(), HostWindow::kMessage);
    if (initialized != 0) return ::testing::AssertionFailure() << "Initialize returned " << initialized;
    started_ = true;
    return ::testing::AssertionSuccess();
  }

  // Shutdown, and everything the driver had of the test SAPI given back.
  void End() {
    if (!started_) return;
    started_ = false;
    EXPECT_EQ(M().Shutdown(), 0);
    EXPECT_TRUE(session_.Released());
    DeleteFileA(settings_.c_str());
  }

  // Where the voice put each text that made a sound (Initialize's voice
  // tags make none): 1 into the driver's stream, 0 SAPI's default output.
  std::vector<int> ToStream() {
    std::vector<int> out;
    for (const TsAudioRecord& r : Sapi().AudioRecords())
      if (r.firstAudibleOffset != r.endOffset) out.push_back(r.toStream);
    return out;
  }

 private:
  wt::Session session_;
  std::string settings_;
  HostWindow window_;
  bool started_ = false;
};

// ---- Leading silence ----------------------------------------------------------------

// Two texts sent together play as one stretch of audio: the gap between the
// first text's sound and the second's is the second text's leading silence
// as played, measured in the monitor's samples. The first text's own is
// seen side by side: its first sound comes that much later after Speak.
TEST(DriverAudio, EachTextsLeadingSilenceIsTrimmedUnlessTheSettingsSayNot) {
  REQUIRE_SOUND_SERVER();
  Recorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Start(&error)) << error;
  struct Row {
    const char* audio;
    bool trimmed;
    double firstLatency = 1e9;  // the shortest Speak-to-first-sound
  };
  Row rows[] = {{"Output=Driver\r\n", true}, {"Output=Driver\r\nTrimLeadingSilence=0\r\n", false},
                {"Output=Driver\r\nTrimLeadingSilence=1\r\n", true}};
  const int kTexts = 3;
  // A loaded machine may feed the device late, and Wine then drops audio
  // (a gap inside a text): such a pair says nothing of the leading silence
  // and is sent again, a few times at most.
  const int kDropoutsAllowed = 8;
  for (Row& row : rows) {
    SCOPED_TRACE(row.audio);
    DriverSession s;
    ASSERT_TRUE(s.Start(row.audio));
    std::vector<double> gaps, latencies;
    int dropouts = 0;
    std::string heard;
    while (static_cast<int>(gaps.size()) < kTexts) {
      // The first text is long enough that the voice has written the
      // second one's start long before its sound is due.
      ASSERT_EQ(s.M().Speak(Units('a', 40).c_str()), 0);
      const double sent = Now();
      ASSERT_EQ(s.M().Speak(Units('b', 20).c_str()), 0);
      const std::optional<double> end = WaitHeardAndQuiet(recorder, sent, 5000);
      ASSERT_TRUE(end.has_value()) << "not heard at the monitor";
      // Sounds apart by 2.5 ms of quiet: the trimmed gap is the 5 ms margin.
      const std::vector<Burst> bursts = Bursts(recorder, sent - 0.05, *end + 0.001, 0.0025);
      // Two sounds, each text whole: 400 ms and 200 ms of tone.
      bool whole = bursts.size() == 2 && std::fabs(bursts[0].end - bursts[0].start - 0.400) < 0.005 &&
                   std::fabs(bursts[1].end - bursts[1].start - 0.200) < 0.005;
      // Nothing of the sound is cut: the gap is at least what the path
      // keeps. A longer one is a late feed on a loaded machine (Wine plays
      // silence while it starves), and the pair is sent again.
      const double kept = row.trimmed ? kTrimMarginSeconds : kLeadingSilenceSeconds;
      if (whole) {
        const double gap = bursts[1].start - bursts[0].end;
        EXPECT_GE(gap, kept - 0.002) << "the second text's sound was cut";
        if (gap > kept + 0.010) {
          whole = false;
          heard += " (a gap of " + std::to_string(Ms(gap)) + " ms)";
        }
      }
      if (!whole) {
        for (const Burst& b : bursts) heard += " [" + std::to_string(Ms(b.end - b.start)) + " ms]";
        heard += ";";
        ASSERT_LT(++dropouts, kDropoutsAllowed + 1)
            << "the two texts are not heard as two whole sounds with the silence kept between them:" << heard;
        continue;
      }
      gaps.push_back(bursts[1].start - bursts[0].end);
      latencies.push_back(bursts[0].start - sent);
    }
    if (dropouts > 0) std::printf("%d pairs sent again after a dropout:%s\n", dropouts, heard.c_str());
    for (size_t k = 0; k < gaps.size(); ++k) {
      SCOPED_TRACE("texts " + std::to_string(k));
      if (row.trimmed) {
        // Cut to the margin before the sound.
        EXPECT_GE(gaps[k], kTrimMarginSeconds - 0.002);
        EXPECT_LE(gaps[k], kTrimMarginSeconds + 0.010);
      } else {
        EXPECT_GE(gaps[k], kLeadingSilenceSeconds - 0.002);
        EXPECT_LE(gaps[k], kLeadingSilenceSeconds + 0.010);
      }
    }
    row.firstLatency = *std::min_element(latencies.begin(), latencies.end());
    std::printf("%s: between two texts %.1f / %.1f / %.1f ms of silence; Speak to the first sound %.1f / %.1f / %.1f ms\n",
                row.trimmed ? "trimmed" : "untrimmed", Ms(gaps[0]), Ms(gaps[1]), Ms(gaps[2]), Ms(latencies[0]),
                Ms(latencies[1]), Ms(latencies[2]));
  }
  const double played = rows[1].firstLatency - std::max(rows[0].firstLatency, rows[2].firstLatency);
  std::printf("first text: its leading silence adds %.1f ms before the first sound when not trimmed\n", Ms(played));
  EXPECT_GE(played, kLeadingSilenceSeconds - kTrimMarginSeconds - 0.030);
  EXPECT_LE(played, kLeadingSilenceSeconds + 0.030);
}

// ---- StopSpeaking ---------------------------------------------------------------------

// The monitor's silence after a bare waveOutReset, measured as
// sound_device_test.cpp measures it: the allowance for the driver's stop.
std::optional<double> BareResetSilence(const Recorder& recorder) {
  vxsound::Player player;
  if (player.Open(22050) != MMSYSERR_NOERROR) return std::nullopt;
  double first = 0;
  for (int k = 0; k < 10; ++k) player.Write(vxsound::Tone(22050, 100), k == 0 ? &first : nullptr);
  if (!recorder.WaitForSound(first - 0.1, kLoud, 3000)) return std::nullopt;
  Sleep(200);
  const double called = Now();
  double returned = 0;
  if (player.Reset(&returned) != MMSYSERR_NOERROR) return std::nullopt;
  Sleep(200);
  const std::optional<double> end = recorder.SoundEnd(called - 0.05, kLoud, 0.1);
  player.Close();
  if (!end) return std::nullopt;
  return *end - returned;
}

TEST(DriverAudio, StopSpeakingSilencesTheDeviceBeforeItReturnsAndTheNextTextIsHeard) {
  REQUIRE_SOUND_SERVER();
  Recorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Start(&error)) << error;
  const std::optional<double> bare = BareResetSilence(recorder);
  ASSERT_TRUE(bare.has_value()) << "the bare device did not play or stop";
  DriverSession s;
  ASSERT_TRUE(s.Start("Output=Driver\r\n"));
  // Three seconds of speech, with a bookmark at its start, middle and end.
  const std::string text = Mark(1) + Units('a', 150) + Mark(2) + Units('b', 150) + Mark(3);
  const double sent = Now();
  ASSERT_EQ(s.M().Speak(text.c_str()), 0);
  ASSERT_TRUE(recorder.WaitForSound(sent, kLoud, 5000).has_value()) << "not heard at the monitor";
  ASSERT_EQ(s.Window().WaitFor(1, 5000).size(), 1u);
  Sleep(400);
  const double called = Now();
  EXPECT_EQ(s.M().StopSpeaking(), 0);
  const double returned = Now();
  Sleep(400);
  const double next = Now();
  ASSERT_EQ(s.M().Speak((Mark(9) + Units('c', 20)).c_str()), 0);
  const std::optional<double> end = WaitHeardAndQuiet(recorder, next, 5000);
  ASSERT_TRUE(end.has_value()) << "the next text was not heard";
  Sleep(300);
  recorder.Stop();

  const std::optional<double> stopped = recorder.SoundEnd(called - 0.05, kLoud, 0.1);
  ASSERT_TRUE(stopped.has_value());
  std::printf("bare waveOutReset: the monitor silent %.1f ms after it returned; the driver's StopSpeaking: call %.2f "
              "ms, silent %.1f ms after it returned\n",
              Ms(*bare), Ms(returned - called), Ms(*stopped - returned));
  EXPECT_GT(*stopped, called - 0.05) << "the text was not playing when it was stopped";
  // The driver's stop is the same waveOutReset, on the host's thread: the
  // bare figure, and one period of Wine's (10 ms) for the sink's delivery
  // between two resets.
  EXPECT_LE(*stopped - returned, std::max(*bare, 0.0) + 0.010) << "sound after StopSpeaking returned";
  EXPECT_LT(recorder.Peak(*stopped, next), kLoud) << "sound again after the stop";
  // After the stop: the next text's 200 ms and nothing else.
  const std::vector<Burst> after = Bursts(recorder, next, *end + 0.001, 0.005);
  ASSERT_EQ(after.size(), 1u);
  // Counted in loud samples: the tone is above the threshold 96% of the
  // time, and Wine's blip after a stream stops may join the burst.
  EXPECT_NEAR(recorder.LoudSeconds(next, *end + 0.001), 0.200 * 0.96, 0.006);
  // None of the stopped text's bookmarks after the one already played; the
  // next text's once.
  Sleep(100);
  EXPECT_EQ(Numbers(s.Window().Messages()), (std::vector<LPARAM>{1, 9}));
  EXPECT_EQ(s.ToStream(), (std::vector<int>{1, 1}));
}

// ---- Bookmarks ------------------------------------------------------------------------

TEST(DriverAudio, EachBookmarkComesOnceInOrderAndNotBeforeItsSoundIsHeard) {
  REQUIRE_SOUND_SERVER();
  Recorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Start(&error)) << error;
  DriverSession s;
  ASSERT_TRUE(s.Start("Output=Driver\r\n"));
  // Three bursts of 200 ms with 200 ms of silence between them; a bookmark
  // before each and one at the end.
  const std::string text = Mark(1) + Units('a', 20) + Pause(200) + Mark(2) + Units('b', 20) + Pause(200) + Mark(3) +
                           Units('c', 20) + Mark(4);
  const double sent = Now();
  ASSERT_EQ(s.M().Speak(text.c_str()), 0);
  const std::optional<double> end = WaitHeardAndQuiet(recorder, sent, 5000, 0.3);
  ASSERT_TRUE(end.has_value()) << "not heard at the monitor";
  s.Window().WaitFor(4, 3000);
  Sleep(300);  // nothing more comes
  recorder.Stop();
  const std::vector<HostWindow::Received> got = s.Window().Messages();
  ASSERT_EQ(Numbers(got), (std::vector<LPARAM>{1, 2, 3, 4}));
  const std::vector<Burst> bursts = Bursts(recorder, sent, *end + 0.001, 0.1);
  ASSERT_EQ(bursts.size(), 3u);
  std::string figures;
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE("bookmark " + std::to_string(k + 1));
    // Its own sound: the burst after it, or for the last the end of the
    // text's sound.
    const double sound = k < 3 ? bursts[k].start : bursts[2].end;
    char line[96];
    std::snprintf(line, sizeof line, " %zu: %+.1f ms", k + 1, Ms(got[k].at - sound));
    figures += line;
    // A bookmark is posted when the buffer before its own is done: up to a
    // buffer (20 ms) before its sample, and Wine's buffer-done comes up to
    // 15 ms before the buffer's end is heard (sound_device_test.cpp).
    EXPECT_GE(got[k].at, sound - 0.035);
    // A bookmark between two bursts comes after the first was heard, and
    // before the second.
    if (k > 0 && k < 3) {
      EXPECT_GT(got[k].at, bursts[k - 1].end);
    }
    if (k < 2) {
      EXPECT_LT(got[k].at, bursts[k + 1].start);
    }
  }
  std::printf("bookmark messages against their own sound at the monitor:%s\n", figures.c_str());
}

// ---- Faults ---------------------------------------------------------------------------

struct Fault {
  const char* name;
  const char* action;  // of sound-server.sh control
  bool stop;           // StopSpeaking right after it
  const char* undo;    // the action that ends it before the session ends, or none
};

class DriverAudioFault : public ::testing::TestWithParam<Fault> {};

// The server goes away (or hangs: its calls block) while the driver plays:
// the host's calls are answered, the text's bookmarks come, and the session
// goes on through SAPI's default output.
TEST_P(DriverAudioFault, TheSessionFallsBackToSapisOutputAndTheNextTextIsSpoken) {
  REQUIRE_SOUND_SERVER();
  const Fault fault = GetParam();
  Recorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Start(&error)) << error;
  DriverSession s;
  ASSERT_TRUE(s.Start("Output=Driver\r\n"));
  // Seconds long, so that the fault still meets it playing on a loaded
  // machine.
  const std::string text = Mark(1) + Units('a', 300) + Mark(2) + Units('b', 300) + Mark(3);
  const double sent = Now();
  ASSERT_EQ(s.M().Speak(text.c_str()), 0);
  ASSERT_TRUE(recorder.WaitForSound(sent, kLoud, 5000).has_value()) << "not heard at the monitor";
  ASSERT_EQ(s.Window().WaitFor(1, 5000).size(), 1u);
  Sleep(200);
  ASSERT_TRUE(Server::Control(fault.action, nullptr, &error)) << error;
  const double gone = Now();
  // Calls meet the device while it is gone: each is answered by the worker
  // (1 would be a call that waited out its bound).
  if (fault.stop) {
    EXPECT_EQ(s.M().StopSpeaking(), 0);
  }
  EXPECT_EQ(s.M().Speak((Mark(5) + Units('d', 10)).c_str()), 0);
  const std::vector<LPARAM> expected = fault.stop ? std::vector<LPARAM>{1, 5} : std::vector<LPARAM>{1, 2, 3, 5};
  const std::vector<HostWindow::Received> marks = s.Window().WaitFor(expected.size(), 5000);
  EXPECT_EQ(Numbers(marks), expected);
  const double marksIn = marks.empty() ? 0 : marks.back().at - gone;
  // The next text is spoken, through SAPI's default output.
  EXPECT_EQ(s.M().Speak((Mark(9) + Units('e', 10)).c_str()), 0);
  std::vector<LPARAM> all = expected;
  all.push_back(9);
  EXPECT_EQ(Numbers(s.Window().WaitFor(all.size(), 5000)), all);
  ASSERT_TRUE(s.Sapi().WaitIdle(5000));
  const std::vector<int> outputs = s.ToStream();
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.front(), 1);
  EXPECT_EQ(outputs.back(), 0) << "the text after the fault did not go to SAPI's default output";
  std::printf("%s: the last bookmark of the texts sent before it %.0f ms after it\n", fault.name, Ms(marksIn));
  if (fault.undo) {
    EXPECT_TRUE(Server::Control(fault.undo, nullptr, &error)) << error;
  }
  s.End();
}

INSTANTIATE_TEST_SUITE_P(Sound, DriverAudioFault,
                         ::testing::Values(Fault{"ServerKilled", "kill", false, nullptr},
                                           Fault{"SinkUnloaded", "unload-sink", false, nullptr},
                                           Fault{"ServerKilledThenStop", "kill", true, nullptr},
                                           Fault{"ServerHung", "freeze", false, "thaw"},
                                           Fault{"ServerHungThenStop", "freeze", true, "thaw"}),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// ---- The device the settings name ---------------------------------------------------

// A second null sink, there before the process's first wave call so that
// Wine lists it: its monitor tells whether the driver played on it.
const char kSecondSink[] = "vorlix_second";
const char kSecondDescription[] = "Vorlix Second Test Speakers With A Long Name";

TEST(DriverAudio, TheDeviceTheSettingsNameIsTheOneThatPlays) {
  REQUIRE_SOUND_SERVER();
  std::string error;
  ASSERT_TRUE(Server::Control("add-sink", {kSecondSink, kSecondDescription}, nullptr, &error)) << error;
  std::vector<std::string> names;
  const UINT count = waveOutGetNumDevs();
  std::string listed;
  for (UINT id = 0; id < count; ++id) {
    WAVEOUTCAPSA caps = {};
    ASSERT_EQ(waveOutGetDevCapsA(id, &caps, sizeof caps), MMSYSERR_NOERROR);
    names.push_back(caps.szPname);
    listed += " \"" + names.back() + "\"";
  }
  std::printf("wave output devices:%s\n", listed.c_str());
  // Wine names a device by its sink's description, cut to the field.
  std::string second;
  for (const std::string& name : names) {
    if (!name.empty() && std::string(kSecondDescription).compare(0, name.size(), name) == 0) second = name;
  }
  ASSERT_FALSE(second.empty()) << "Wine lists no device for the second sink:" << listed;

  Recorder heardDefault, heardSecond;
  ASSERT_TRUE(heardDefault.Start(&error)) << error;
  Recorder::Options options;
  options.source = std::string(kSecondSink) + ".monitor";
  ASSERT_TRUE(heardSecond.Start(options, &error)) << error;
  const struct {
    std::string device;
    bool onSecond;
  } rows[] = {
      {"", false},
      {"No Device Has This Name", false},
      {second, true},
      {Upper(second), true},
      {kSecondDescription, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("Device=" + row.device);
    DriverSession s;
    ASSERT_TRUE(s.Start("Output=Driver\r\nDevice=" + row.device + "\r\n"));
    const double sent = Now();
    ASSERT_EQ(s.M().Speak(Units('a', 20).c_str()), 0);
    const Recorder& on = row.onSecond ? heardSecond : heardDefault;
    const Recorder& off = row.onSecond ? heardDefault : heardSecond;
    const std::optional<double> end = WaitHeardAndQuiet(on, sent, 5000);
    ASSERT_TRUE(end.has_value()) << "not heard on the " << (row.onSecond ? "second" : "default") << " device";
    EXPECT_NEAR(on.LoudSeconds(sent, *end), 0.2 * 0.96, 0.01);
    EXPECT_LT(off.Peak(sent - 0.05, *end + 0.1), kLoud) << "heard on the other device too";
    s.End();
  }
}

}  // namespace
