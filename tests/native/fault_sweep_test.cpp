// Every fault point of the stand-in, failing on its 1st, 2nd and 3rd use in
// a host session (Initialize, Speak with bookmarks, StopSpeaking, Shutdown):
// no operation hangs or crashes, and the platform's counters come back.
#include "fault_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "native/testctl.h"
#include "temp_dir.h"

namespace {

vxsweep::SessionOptions Options() {
  vxsweep::SessionOptions options;
  options.modulePath = VORLIX_MODULE_PATH;
  return options;
}

TEST(FaultSweep, ACleanSessionSpeaksItsBookmarksAndLeavesNothing) {
  const vxsweep::SessionResult result = vxsweep::RunSession(Options());
  EXPECT_EQ("", result.problem);
  EXPECT_EQ(0, result.initialize);
  EXPECT_EQ(0, result.speak);
  EXPECT_EQ(0, result.stop);
  EXPECT_EQ(2, result.bookmarks);
  EXPECT_EQ(0, result.beeps);
}

TEST(FaultSweep, AFaultThatLeavesSomethingBehindIsReported) {
  // A handle opened inside the session and never closed must show.
  const vxtest::Holdings before = vxtest::CurrentHoldings();
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const std::string differences = vxtest::HoldingsDifferences(before, vxtest::CurrentHoldings());
  CloseHandle(event);
  EXPECT_NE(std::string::npos, differences.find("handles")) << differences;
  EXPECT_NE(std::string::npos, differences.find("events")) << differences;
  EXPECT_EQ("", vxtest::HoldingsDifferences(before, vxtest::CurrentHoldings()));
}

TEST(FaultSweep, ACleanSessionWithAStuckVoiceReturnsAndLeavesNothing) {
  vxsweep::SessionOptions options = Options();
  options.voice = vxsweep::SessionVoice::Stuck;
  const vxsweep::SessionResult result = vxsweep::RunSession(options);
  EXPECT_EQ("", result.problem);
  EXPECT_EQ(0, result.initialize);
  EXPECT_EQ(1, result.speak);
  EXPECT_EQ(1, result.stop);
  EXPECT_EQ(0, result.bookmarks) << "the stopped text's bookmarks never come";
  EXPECT_EQ(1, result.beeps);
}

TEST(FaultSweep, AFaultIsArmedBeforeTheModuleLoads) {
  // The driver's events are made as the module loads: without one of them
  // no worker starts.
  vxsweep::SessionOptions options = Options();
  options.fault = "CreateEventA";
  const vxsweep::SessionResult result = vxsweep::RunSession(options);
  EXPECT_EQ("", result.problem);
  EXPECT_EQ(143, result.initialize);
  EXPECT_EQ(4, result.speak);
  EXPECT_EQ(0, result.stop);
}

// One test per use number, so that CTest runs them side by side.
class FaultSweepByUse : public ::testing::TestWithParam<int> {};

TEST_P(FaultSweepByUse, NoHangNoCrashNothingLeftBehind) {
  const vxsweep::SweepReport report = vxsweep::Sweep(Options(), {GetParam()});
  // The sweep reaches the calls of every step of a session.
  for (const char* call : {"CreateEventA", "_beginthreadex", "MsgWaitForMultipleObjects", "WaitForMultipleObjects",
                           "SetEvent", "CoInitialize", "CoCreateInstance", "ISpVoice::Speak", "ISpVoice::GetEvents",
                           "PostMessageA", "WaitForSingleObject", "CloseHandle", "malloc"}) {
    EXPECT_NE(report.faults.end(), std::find(report.faults.begin(), report.faults.end(), call)) << call;
  }
  EXPECT_EQ(static_cast<int>(report.faults.size()) + 1, report.sessions);
  std::printf("%zu fault points swept on use %d in %d sessions\n", report.faults.size(), GetParam(), report.sessions);
  for (const vxsweep::SweepFailure& failure : report.failures) {
    ADD_FAILURE() << failure.fault << " failing on use " << failure.nth << ": " << failure.problem;
  }
}

// The sessions again with the voices that misbehave: one stuck inside the
// Speak of the session's text (every operation returns, Shutdown leaves the
// worker, which gives everything back once let go), one without bookmark
// events (the driver replays them). A stuck session waits out Shutdown's
// bound, so that sweep is cut into shards that CTest runs side by side.
struct MisbehavingSweep {
  vxsweep::SessionVoice voice;
  int use;
  vxsweep::SweepShard shard;
};

void PrintTo(const MisbehavingSweep& sweep, std::ostream* out) {
  *out << (sweep.voice == vxsweep::SessionVoice::Stuck ? "stuck" : "no bookmark events") << ", use " << sweep.use
       << ", shard " << sweep.shard.index + 1 << " of " << sweep.shard.count;
}

constexpr int kStuckShards = 8;

std::vector<MisbehavingSweep> MisbehavingSweeps() {
  std::vector<MisbehavingSweep> sweeps;
  for (int use : {1, 2}) {
    for (int index = 0; index < kStuckShards; ++index)
      sweeps.push_back({vxsweep::SessionVoice::Stuck, use, {index, kStuckShards}});
  }
  for (int use : {1, 2}) sweeps.push_back({vxsweep::SessionVoice::NoBookmarkEvents, use, {}});
  return sweeps;
}

class FaultSweepMisbehavingVoice : public ::testing::TestWithParam<MisbehavingSweep> {};

TEST_P(FaultSweepMisbehavingVoice, NoHangNoCrashNothingLeftBehind) {
  vxsweep::SessionOptions options = Options();
  options.voice = GetParam().voice;
  const vxsweep::SweepReport report = vxsweep::Sweep(options, {GetParam().use}, {}, GetParam().shard);
  EXPECT_FALSE(report.faults.empty()) << "a shard with no fault point of its own";
  EXPECT_EQ(static_cast<int>(report.faults.size()) + 1, report.sessions);
  std::printf("%zu fault points swept in %d sessions:", report.faults.size(), report.sessions);
  for (const std::string& fault : report.faults) std::printf(" %s", fault.c_str());
  std::printf("\n");
  for (const vxsweep::SweepFailure& failure : report.failures) {
    ADD_FAILURE() << failure.fault << " failing on use " << failure.nth << ": " << failure.problem;
  }
}

INSTANTIATE_TEST_SUITE_P(Voices, FaultSweepMisbehavingVoice, ::testing::ValuesIn(MisbehavingSweeps()),
                         [](const ::testing::TestParamInfo<MisbehavingSweep>& info) {
                           const MisbehavingSweep& sweep = info.param;
                           std::string name = sweep.voice == vxsweep::SessionVoice::Stuck ? "Stuck" : "NoBookmarkEvents";
                           name += "Use" + std::to_string(sweep.use);
                           if (sweep.shard.count > 1) {
                             name += "Shard" + std::to_string(sweep.shard.index + 1) + "of" +
                                     std::to_string(sweep.shard.count);
                           }
                           return name;
                         });

// The sessions again on the driver's own audio path: the stream the voice
// writes into, the player and its wave device are swept too.
struct AudioPathSweep {
  int use;
  vxsweep::SweepShard shard;
};

void PrintTo(const AudioPathSweep& sweep, std::ostream* out) {
  *out << "use " << sweep.use << ", shard " << sweep.shard.index + 1 << " of " << sweep.shard.count;
}

constexpr int kAudioPathShards = 4;

std::vector<AudioPathSweep> AudioPathSweeps() {
  std::vector<AudioPathSweep> sweeps;
  for (int use : {1, 2}) {
    for (int index = 0; index < kAudioPathShards; ++index) sweeps.push_back({use, {index, kAudioPathShards}});
  }
  return sweeps;
}

class FaultSweepDriverAudio : public ::testing::TestWithParam<AudioPathSweep> {};

TEST_P(FaultSweepDriverAudio, NoHangNoCrashNothingLeftBehind) {
  const std::string settings = vxtesting::TempDir() + "driver-audio.ini";
  {
    std::ofstream out(settings, std::ios::binary);
    out << "[Audio]\r\nOutput=Driver\r\n";
  }
  vxsweep::SessionOptions options = Options();
  options.settingsFile = settings;
  options.syntheticSpeech = true;
  const vxsweep::SweepReport report = vxsweep::Sweep(options, {GetParam().use}, {}, GetParam().shard);
  std::remove(settings.c_str());
  EXPECT_FALSE(report.faults.empty()) << "a shard with no fault point of its own";
  std::printf("%zu fault points swept in %d sessions:", report.faults.size(), report.sessions);
  for (const std::string& fault : report.faults) std::printf(" %s", fault.c_str());
  std::printf("\n");
  for (const vxsweep::SweepFailure& failure : report.failures) {
    ADD_FAILURE() << failure.fault << " failing on use " << failure.nth << ": " << failure.problem;
  }
}

INSTANTIATE_TEST_SUITE_P(AudioPath, FaultSweepDriverAudio, ::testing::ValuesIn(AudioPathSweeps()),
                         [](const ::testing::TestParamInfo<AudioPathSweep>& info) {
                           return "Use" + std::to_string(info.param.use) + "Shard" +
                                  std::to_string(info.param.shard.index + 1) + "of" +
                                  std::to_string(info.param.shard.count);
                         });

INSTANTIATE_TEST_SUITE_P(Uses, FaultSweepByUse, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) { return "Use" + std::to_string(info.param); });

}  // namespace
