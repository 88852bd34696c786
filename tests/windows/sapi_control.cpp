#include "sapi_control.h"

#include <windows.h>

#include <algorithm>

#include "host.h"

namespace wt {
namespace {

template <typename F>
void Resolve(HMODULE server, const char* name, F* out) {
  *out = As<F>(GetProcAddress(server, name));
  if (!*out) Abort(__FILE__, __LINE__, std::string("the test SAPI exports no ") + name);
}

std::vector<std::string> Lines(TsLogFunction function) {
  int size = function(nullptr, 0);
  std::string text(static_cast<size_t>(size) + 1, '\0');
  function(&text[0], size + 1);
  text.resize(static_cast<size_t>(size));
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

TestSapi& TestSapi::Get() {
  static TestSapi* sapi = nullptr;
  if (!sapi) {
    if (Options().server.empty()) Abort(__FILE__, __LINE__, "no test SAPI given (--server=)");
    HMODULE server = LoadLibraryA(Options().server.c_str());
    if (!server) Abort(__FILE__, __LINE__, "cannot load the test SAPI " + Options().server);
    auto* s = new TestSapi;
    Resolve(server, "TsReset", &s->Reset);
    Resolve(server, "TsSetMachine", &s->SetMachineText);
    Resolve(server, "TsFailCall", &s->FailCall);
    Resolve(server, "TsFailAlways", &s->FailAlways);
    Resolve(server, "TsCallCount", &s->CallCount);
    Resolve(server, "TsLiveObjects", &s->LiveObjects);
    Resolve(server, "TsOutstandingTaskMem", &s->OutstandingTaskMem);
    Resolve(server, "TsSetPace", &s->SetPace);
    Resolve(server, "TsReleasePoints", &s->ReleasePoints);
    Resolve(server, "TsWaitIdle", &s->WaitIdle);
    Resolve(server, "TsSetAutoNotify", &s->SetAutoNotify);
    Resolve(server, "TsQueuedEvents", &s->QueuedEvents);
    Resolve(server, "TsCurrentSink", &s->CurrentSink);
    Resolve(server, "TsSpokenLog", &s->SpokenLogText);
    Resolve(server, "TsClearSpokenLog", &s->ClearSpokenLog);
    Resolve(server, "TsCallLog", &s->CallLogText);
    Resolve(server, "TsClearCallLog", &s->ClearCallLog);
    Resolve(server, "TsCreateThread", &s->CreateThreadId);
    Resolve(server, "TsNotifyThread", &s->NotifyThreadId);
    Resolve(server, "TsSetPurgeEndsStream", &s->SetPurgeEndsStream);
    Resolve(server, "TsSetLatePurge", &s->SetLatePurge);
    Resolve(server, "TsHoldSpeakOf", &s->HoldSpeakOf);
    Resolve(server, "TsHoldPurges", &s->HoldPurges);
    Resolve(server, "TsHeldCallCount", &s->HeldCallCount);
    Resolve(server, "TsWaitHeldCalls", &s->WaitHeldCalls);
    Resolve(server, "TsReleaseHeldCalls", &s->ReleaseHeldCalls);
    Resolve(server, "TsDelaySpeakOf", &s->DelaySpeakOf);
    Resolve(server, "TsSetPurgeDelay", &s->SetPurgeDelay);
    Resolve(server, "TsSetStreamChunkMs", &s->SetStreamChunkMs);
    Resolve(server, "TsSetAudibleThreshold", &s->SetAudibleThreshold);
    Resolve(server, "TsAudioRecords", &s->AudioRecordsInto);
    Resolve(server, "TsClearAudioRecords", &s->ClearAudioRecords);
    sapi = s;
  }
  return *sapi;
}

void TestSapi::SetMachine(const std::string& description) {
  char error[200] = "";
  if (!SetMachineText(description.c_str(), error, sizeof error)) {
    Abort(__FILE__, __LINE__, std::string("machine description: ") + error);
  }
}

std::vector<std::string> TestSapi::SpokenLog() { return Lines(SpokenLogText); }
std::vector<std::string> TestSapi::CallLog() { return Lines(CallLogText); }

std::vector<std::string> TestSapi::Calls(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : CallLog()) {
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  }
  return out;
}

std::vector<TsAudioRecord> TestSapi::AudioRecords() {
  std::vector<TsAudioRecord> records(static_cast<size_t>(AudioRecordsInto(nullptr, 0)));
  const int count = AudioRecordsInto(records.data(), static_cast<int>(records.size()));
  records.resize(std::min(records.size(), static_cast<size_t>(count)));
  return records;
}

}  // namespace wt

namespace wt {

Session::Session(const std::string& machine) : module(Module::Reload()), sapi(TestSapi::Get()) {
  sapi.Reset();
  if (!machine.empty()) sapi.SetMachine(machine);
  objectsBefore = sapi.LiveObjects();
}

::testing::AssertionResult Session::Released() {
  // Every finding, not only the first: a leak and a voice still busy often
  // come together.
  std::string findings;
  if (!sapi.WaitIdle(10000)) findings += "\n  the test SAPI's voices did not become idle";
  const long objects = sapi.LiveObjects();
  if (objects != objectsBefore) {
    findings += "\n  server objects alive: " + std::to_string(objects) +
                ", before the driver ran: " + std::to_string(objectsBefore);
  }
  const long blocks = sapi.OutstandingTaskMem();
  if (blocks != 0) findings += "\n  task-memory blocks of the server not freed: " + std::to_string(blocks);
  if (findings.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the driver left behind:" << findings;
}

std::string VoiceLines(const std::string& key, const std::string& description, const std::string& name, int rate) {
  std::string lines = "voice HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\" + key + "\n";
  lines += "value (default) = " + description + "\n";
  if (!name.empty()) lines += "name " + name + "\n";
  lines += "rate " + std::to_string(rate) + "\n";
  return lines;
}

}  // namespace wt
