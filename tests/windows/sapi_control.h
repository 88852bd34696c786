// The test program's side of the test SAPI: loads the server DLL by the same
// path COM loads it from, so that both see one server, and calls its
// controls.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsapi_control.h"

namespace wt {

struct TestSapi {
  // Loads the server on first use; fails the case when there is none.
  static TestSapi& Get();

  TsResetFunction Reset;
  TsSetMachineFunction SetMachineText;
  TsFailCallFunction FailCall;
  TsFailAlwaysFunction FailAlways;
  TsCallCountFunction CallCount;
  TsLiveObjectsFunction LiveObjects;
  TsOutstandingTaskMemFunction OutstandingTaskMem;
  TsSetPaceFunction SetPace;
  TsReleasePointsFunction ReleasePoints;
  TsWaitIdleFunction WaitIdle;
  TsSetAutoNotifyFunction SetAutoNotify;
  TsQueuedEventsFunction QueuedEvents;
  TsCurrentSinkFunction CurrentSink;
  TsLogFunction SpokenLogText;
  TsClearFunction ClearSpokenLog;
  TsLogFunction CallLogText;
  TsClearFunction ClearCallLog;
  TsThreadFunction CreateThreadId;
  TsThreadFunction NotifyThreadId;
  TsSetPurgeEndsStreamFunction SetPurgeEndsStream;
  TsSetLatePurgeFunction SetLatePurge;
  TsHoldSpeakOfFunction HoldSpeakOf;
  TsHoldPurgesFunction HoldPurges;
  TsHeldCallCountFunction HeldCallCount;
  TsWaitHeldCallsFunction WaitHeldCalls;
  TsReleaseHeldCallsFunction ReleaseHeldCalls;
  TsDelaySpeakOfFunction DelaySpeakOf;
  TsSetPurgeDelayFunction SetPurgeDelay;
  TsSetStreamChunkMsFunction SetStreamChunkMs;
  TsSetAudibleThresholdFunction SetAudibleThreshold;
  TsAudioRecordsFunction AudioRecordsInto;
  TsClearAudioRecordsFunction ClearAudioRecords;

  // Installs a machine description; fails the case when it does not parse.
  void SetMachine(const std::string& description);
  std::vector<std::string> SpokenLog();
  std::vector<std::string> CallLog();
  // Lines of the call log that start with `prefix`.
  std::vector<std::string> Calls(const std::string& prefix);
  std::vector<TsAudioRecord> AudioRecords();
};

}  // namespace wt

namespace wt {

class Module;

// A freshly loaded driver over a reset test SAPI (optionally with a machine
// description), remembering how many server objects were alive before.
struct Session {
  explicit Session(const std::string& machine = std::string());
  // After Shutdown: every server object the driver obtained is released and
  // every text the server handed out is freed. EXPECT_TRUE(s.Released()).
  ::testing::AssertionResult Released();

  Module& module;
  TestSapi& sapi;
  long objectsBefore;
};

// Machine description lines for one voice.
std::string VoiceLines(const std::string& key, const std::string& description, const std::string& name, int rate = 0);

}  // namespace wt
