// The sound harness against Wine's winmm itself, before any driver: a bare
// waveOutWrite is heard at the null sink's monitor (the device floor the
// driver's own path is compared with), waveOutReset silences it, and what
// the device does when its sound server is taken away or hangs (the model
// the driver's watchdog relies on). Figures are printed; bounds are only
// against hangs and a broken harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sound_harness.h"
#include "sound_test.h"

namespace {

using vxsound::Now;
using vxsound::Player;
using vxsound::Ms;
using vxsound::Recorder;
using vxsound::Server;

constexpr int kVoiceRate = 22050;  // the voices' format
constexpr int kLoud = 500;         // tones here have amplitude 8000; the idle monitor gives zeros

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST(SoundDevice, WriteIsHeardAtTheMonitor) {
  REQUIRE_SOUND_SERVER();
  Recorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Start(&error)) << error;
  Sleep(100);
  Player player;
  ASSERT_EQ(player.Open(kVoiceRate), MMSYSERR_NOERROR);
  // Writes to the idle device at different points of Wine's period.
  const int kWrites = 8;
  std::vector<double> written;
  for (int k = 0; k < kWrites; ++k) {
    Sleep(200 + 3 * k);
    double at = 0;
    ASSERT_EQ(player.Write(vxsound::Tone(kVoiceRate, 60), &at), MMSYSERR_NOERROR);
    written.push_back(at);
    ASSERT_TRUE(player.WaitDone(2000)) << "write " << k << " never completed";
  }
  Sleep(150);
  recorder.Stop();
  const std::vector<double> done = player.Completions();
  ASSERT_EQ(done.size(), static_cast<size_t>(kWrites));

  std::vector<double> latency, doneAfterEnd, heard;
  for (int k = 0; k < kWrites; ++k) {
    SCOPED_TRACE("write " + std::to_string(k));
    // Searched from before the write: the recorder's clock must not put the
    // sound ahead of it.
    const std::optional<double> onset = recorder.FirstSound(written[k] - 0.1, kLoud);
    ASSERT_TRUE(onset.has_value()) << "not heard at the monitor";
    EXPECT_GE(*onset, written[k] - 0.001) << "heard before it was written: the recorder's clock is wrong";
    EXPECT_LT(*onset - written[k], 0.5);
    const std::optional<double> end = recorder.SoundEnd(*onset, kLoud, 0.05);
    ASSERT_TRUE(end.has_value());
    // The 60 ms heard as one sound. Wine converts 22050 Hz to the device's
    // rate itself, and the start of a write to an idle device loses or
    // repeats up to 10 ms in it (at 44100 Hz a write is heard whole).
    // One sound, not two. How much of it is heard is Wine's affair: on a
    // loaded machine (the native tests run beside these) its client runs
    // late and drops part of it, or stretches it with a gap.
    EXPECT_GT(recorder.LoudSeconds(*onset, *end, kLoud), 0.0);
    EXPECT_LE(*end - *onset, 0.3);
    latency.push_back(*onset - written[k]);
    heard.push_back(*end - *onset);
    doneAfterEnd.push_back(done[k] - *end);
  }
  std::printf("device floor: waveOutWrite to an idle device -> monitor: min %.1f ms, median %.1f ms, max %.1f ms\n",
              Ms(*std::min_element(latency.begin(), latency.end())), Ms(Median(latency)),
              Ms(*std::max_element(latency.begin(), latency.end())));
  std::printf("a 60 ms write heard for: min %.1f ms, median %.1f ms, max %.1f ms\n",
              Ms(*std::min_element(heard.begin(), heard.end())), Ms(Median(heard)),
              Ms(*std::max_element(heard.begin(), heard.end())));
  std::printf("WOM_DONE after the buffer's end at the monitor: median %.1f ms (min %.1f, max %.1f)\n",
              Ms(Median(doneAfterEnd)), Ms(*std::min_element(doneAfterEnd.begin(), doneAfterEnd.end())),
              Ms(*std::max_element(doneAfterEnd.begin(), doneAfterEnd.end())));
  std::printf("recorder: arrivals above the earliest median %.2f ms, max %.2f ms; samples per second / rate %.4f\n",
              Ms(recorder.ArrivalSpreadMedian()), Ms(recorder.ArrivalSpreadMax()), recorder.RateRatio());
  // The capture lost nothing and made nothing up: the clock holds.
  EXPECT_NEAR(recorder.RateRatio(), 1.0, 0.02);
  EXPECT_EQ(player.Close(), MMSYSERR_NOERROR);
}

TEST(SoundDevice, ResetSilencesTheMonitorAndReturnsEveryBuffer) {
  REQUIRE_SOUND_SERVER();
  Recorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Start(&error)) << error;
  Player player;
  ASSERT_EQ(player.Open(kVoiceRate), MMSYSERR_NOERROR);
  double first = 0;
  for (int k = 0; k < 20; ++k) ASSERT_EQ(player.Write(vxsound::Tone(kVoiceRate, 100), k == 0 ? &first : nullptr), 0u);
  const std::optional<double> heard = recorder.WaitForSound(first - 0.1, kLoud, 3000);
  ASSERT_TRUE(heard.has_value()) << "the tone was never heard";
  Sleep(300);
  const double called = Now();
  double returned = 0;
  ASSERT_EQ(player.Reset(&returned), MMSYSERR_NOERROR);
  // waveOutReset hands every buffer back marked done before it returns.
  EXPECT_EQ(player.Pending(), 0);
  Sleep(400);
  recorder.Stop();
  const std::optional<double> end = recorder.SoundEnd(called - 0.05, kLoud, 0.1);
  ASSERT_TRUE(end.has_value()) << "still sounding after waveOutReset";
  EXPECT_LT(*end - returned, 0.2);
  EXPECT_LT(recorder.Peak(*end, recorder.End()), kLoud) << "sound again after the reset";
  // Played up to the reset (less what the device held).
  EXPECT_GT(*end - *heard, 0.25);
  std::printf("waveOutReset: call %.2f ms; the monitor silent %.1f ms after it returned\n", Ms(returned - called),
              Ms(*end - returned));
  EXPECT_EQ(player.Close(), MMSYSERR_NOERROR);
}

// Playing steadily, 20 ms buffers kept about 100 ms ahead: where the device
// says it is (waveOutGetPosition) and where each WOM_DONE comes, against the
// monitor.
TEST(SoundDevice, PositionAndCompletionsAgainstTheMonitor) {
  REQUIRE_SOUND_SERVER();
  Recorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Start(&error)) << error;
  Player player;
  ASSERT_EQ(player.Open(kVoiceRate), MMSYSERR_NOERROR);
  const int kBufferMs = 20, kBuffers = 50, kAhead = 5;
  const size_t perBuffer = kVoiceRate * kBufferMs / 1000;
  double first = 0;
  struct Reading {
    double at;
    DWORD samples;
  };
  std::vector<Reading> readings;
  int written = 0;
  while (written < kBuffers || player.Pending() > 0) {
    while (written < kBuffers && player.Pending() < kAhead) {
      ASSERT_EQ(player.Write(vxsound::Tone(kVoiceRate, kBufferMs, 441), written == 0 ? &first : nullptr), 0u);
      ++written;
    }
    MMTIME position = {};
    position.wType = TIME_SAMPLES;
    ASSERT_EQ(waveOutGetPosition(player.Handle(), &position, sizeof position), MMSYSERR_NOERROR);
    ASSERT_EQ(position.wType, static_cast<UINT>(TIME_SAMPLES));
    readings.push_back({Now(), position.u.sample});
    Sleep(3);
    ASSERT_LT(Now() - first, 10.0) << "the buffers do not complete";
  }
  MMTIME position = {};
  position.wType = TIME_SAMPLES;
  ASSERT_EQ(waveOutGetPosition(player.Handle(), &position, sizeof position), MMSYSERR_NOERROR);
  // Everything written has been played.
  EXPECT_EQ(position.u.sample, static_cast<DWORD>(perBuffer * kBuffers));
  for (size_t i = 1; i < readings.size(); ++i) ASSERT_GE(readings[i].samples, readings[i - 1].samples);
  Sleep(150);
  recorder.Stop();
  const std::optional<double> onset = recorder.FirstSound(first - 0.1, kLoud);
  ASSERT_TRUE(onset.has_value());
  const std::optional<double> end = recorder.SoundEnd(*onset, kLoud, 0.05);
  ASSERT_TRUE(end.has_value());
  // One second of tone, heard as one sound. Whole on an idle machine; on a
  // loaded one Wine's client runs late and drops part of it (printed).
  const double loud = recorder.LoudSeconds(*onset, *end, kLoud);
  std::printf("a 1 s tone kept queued 100 ms ahead: %.0f ms of it heard, over %.0f ms\n", Ms(loud),
              Ms(*end - *onset));
  EXPECT_GT(loud, 0.0);
  EXPECT_LT(*end - *onset, 1.5);
  // The monitor's position at a time: seconds since the onset, in samples.
  std::vector<double> lead;
  for (const Reading& r : readings)
    if (r.at > *onset + 0.1 && r.at < *end - 0.1) lead.push_back(r.samples / double(kVoiceRate) - (r.at - *onset));
  const std::vector<double> done = player.Completions();
  ASSERT_EQ(done.size(), static_cast<size_t>(kBuffers));
  std::vector<double> late;
  for (int k = 0; k < kBuffers; ++k) late.push_back(done[k] - (*onset + (k + 1) * kBufferMs / 1000.0));
  std::printf("waveOutGetPosition ahead of the monitor: median %.1f ms (%zu readings)\n", Ms(Median(lead)),
              lead.size());
  std::printf("WOM_DONE after its buffer's end at the monitor: median %.1f ms, min %.1f, max %.1f\n", Ms(Median(late)),
              Ms(*std::min_element(late.begin(), late.end())), Ms(*std::max_element(late.begin(), late.end())));
  std::printf("first write -> monitor with an idle device: %.1f ms\n", Ms(*onset - first));
  EXPECT_EQ(player.Close(), MMSYSERR_NOERROR);
}

// ---- The server taken away ---------------------------------------------------------

struct Loss {
  const char* name;
  const char* action;  // of sound-server.sh control
  bool playing;        // the device plays when it happens; else it is open and idle
};

class SoundServerLoss : public ::testing::TestWithParam<Loss> {};

// Keeps `ahead` buffers of 20 ms queued for `seconds`; returns the results of
// the writes it made.
std::vector<MMRESULT> Feed(Player& player, double seconds, int ahead) {
  std::vector<MMRESULT> results;
  for (const double until = Now() + seconds; Now() < until;) {
    while (player.Pending() < ahead) results.push_back(player.Write(vxsound::Tone(kVoiceRate, 20, 441)));
    Sleep(2);
  }
  return results;
}

DWORD Position(const Player& player, MMRESULT* result) {
  MMTIME position = {};
  position.wType = TIME_SAMPLES;
  *result = waveOutGetPosition(player.Handle(), &position, sizeof position);
  return position.u.sample;
}

TEST_P(SoundServerLoss, CompletionsStopAndWritesStillSucceed) {
  REQUIRE_SOUND_SERVER();
  const Loss loss = GetParam();
  Player player;
  ASSERT_EQ(player.Open(kVoiceRate), MMSYSERR_NOERROR);
  if (loss.playing) {
    for (MMRESULT r : Feed(player, 0.5, 5)) ASSERT_EQ(r, MMSYSERR_NOERROR);
  } else {
    ASSERT_EQ(player.Write(vxsound::Tone(kVoiceRate, 20)), MMSYSERR_NOERROR);
    ASSERT_TRUE(player.WaitDone(2000));
  }
  const size_t before = player.Completions().size();
  std::string error;
  ASSERT_TRUE(Server::Control(loss.action, nullptr, &error)) << error;
  const double gone = Now();

  // Writes after it: accepted, never completed.
  Sleep(100);
  std::vector<double> writeCall;
  for (int k = 0; k < 3; ++k) {
    const double at = Now();
    EXPECT_EQ(player.Write(vxsound::Tone(kVoiceRate, 20)), MMSYSERR_NOERROR) << "write " << k << " after it";
    writeCall.push_back(Now() - at);
  }
  MMRESULT positionResult = 0;
  const DWORD position1 = Position(player, &positionResult);
  EXPECT_EQ(positionResult, MMSYSERR_NOERROR);
  Sleep(1000);
  const DWORD position2 = Position(player, &positionResult);
  const std::vector<double> done = player.Completions();
  size_t lateCompletions = 0;
  for (double at : done)
    if (at > gone + 0.1) ++lateCompletions;
  EXPECT_EQ(lateCompletions, 0u) << "buffers still completed after the server went away";
  EXPECT_GT(player.Pending(), 0);
  EXPECT_EQ(position2, position1) << "the position still moves";

  // waveOutReset fails at once and hands nothing back; the handle closes.
  const double resetCalled = Now();
  double resetReturned = 0;
  const MMRESULT reset = player.Reset(&resetReturned);
  const int stillQueued = player.Pending();
  EXPECT_NE(reset, MMSYSERR_NOERROR);
  EXPECT_LT(resetReturned - resetCalled, 1.0);
  const UINT devices = waveOutGetNumDevs();
  const int written = player.Written();
  const MMRESULT closed = player.Close();
  EXPECT_EQ(closed, MMSYSERR_NOERROR);
  // A new handle cannot be had.
  Player again;
  const double openCalled = Now();
  const MMRESULT reopened = again.Open(kVoiceRate);
  const double openTook = Now() - openCalled;
  EXPECT_NE(reopened, MMSYSERR_NOERROR);
  std::printf("%s: completions %zu before, %zu within 100 ms after, %zu later; writes after it returned 0 "
              "(calls took at most %.2f ms); position %lu then %lu (result %u); waveOutReset %u in %.2f ms, %d of "
              "%d buffers still queued; waveOutClose %u; devices %u; waveOutOpen again %u in %.1f ms\n",
              loss.name, before, done.size() - before - lateCompletions, lateCompletions,
              Ms(*std::max_element(writeCall.begin(), writeCall.end())), static_cast<unsigned long>(position1),
              static_cast<unsigned long>(position2), positionResult, reset, Ms(resetReturned - resetCalled),
              stillQueued, written, closed, devices, reopened, Ms(openTook));
}

INSTANTIATE_TEST_SUITE_P(Sound, SoundServerLoss,
                         ::testing::Values(Loss{"ServerKilledWhilePlaying", "kill", true},
                                           Loss{"ServerKilledWhileIdle", "kill", false},
                                           Loss{"SinkUnloadedWhilePlaying", "unload-sink", true}),
                         [](const ::testing::TestParamInfo<Loss>& info) { return std::string(info.param.name); });

struct ResetCall {
  Player* player;
  MMRESULT result;
  double returned;
};

DWORD WINAPI CallReset(void* argument) {
  ResetCall* call = static_cast<ResetCall*>(argument);
  call->result = call->player->Reset(&call->returned);
  return 0;
}

// A server that hangs (stopped, not gone): completions stop as if it were
// gone, but waveOutReset waits for the server, returning once it answers
// again (libpulse gives up after about 30 s).
TEST(SoundServerHang, CompletionsStopAndResetWaitsForTheServer) {
  REQUIRE_SOUND_SERVER();
  Player player;
  ASSERT_EQ(player.Open(kVoiceRate), MMSYSERR_NOERROR);
  for (MMRESULT r : Feed(player, 0.5, 5)) ASSERT_EQ(r, MMSYSERR_NOERROR);
  std::string error;
  ASSERT_TRUE(Server::Control("freeze", nullptr, &error)) << error;
  const double frozen = Now();
  Sleep(100);
  const double writeCalled = Now();
  EXPECT_EQ(player.Write(vxsound::Tone(kVoiceRate, 20)), MMSYSERR_NOERROR);
  const double writeTook = Now() - writeCalled;
  Sleep(900);
  size_t late = 0;
  for (double at : player.Completions())
    if (at > frozen + 0.1) ++late;
  EXPECT_EQ(late, 0u) << "buffers still completed while the server hung";

  ResetCall call = {&player, 99, 0};
  const double resetCalled = Now();
  HANDLE thread = CreateThread(nullptr, 0, &CallReset, &call, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  const DWORD blocked = WaitForSingleObject(thread, 1000);
  EXPECT_EQ(blocked, static_cast<DWORD>(WAIT_TIMEOUT)) << "waveOutReset returned while the server hung";
  const bool thawed = Server::Control("thaw", nullptr, &error);
  const double thawedAt = Now();
  EXPECT_TRUE(thawed) << error;
  // Bound against a hang only: libpulse's own time-out is about 30 s.
  ASSERT_EQ(WaitForSingleObject(thread, 40000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(thread);
  EXPECT_EQ(call.result, MMSYSERR_NOERROR);
  EXPECT_EQ(player.Pending(), 0);
  std::printf("hung server: waveOutWrite took %.2f ms and returned 0; no completion; waveOutReset blocked %.0f ms, "
              "returned %u %.1f ms after the server went on\n",
              Ms(writeTook), Ms(call.returned - resetCalled), call.result, Ms(call.returned - thawedAt));
  // The device plays again.
  double at = 0;
  ASSERT_EQ(player.Write(vxsound::Tone(kVoiceRate, 20), &at), MMSYSERR_NOERROR);
  EXPECT_TRUE(player.WaitDone(2000));
  EXPECT_EQ(player.Close(), MMSYSERR_NOERROR);
}

}  // namespace
