// Speak with fuzzed texts on the initialised driver and the stand-in voice,
// whose SAPI XML reader takes every text. The first byte picks the code page
// and what follows the text: nothing, StopSpeaking, the same text again, or
// a new session (Shutdown, then Initialize with the text as the synthesizer
// name).
//
// Checks: Speak answers 0; an empty text reaches no SAPI call, any other
// exactly one asynchronous XML Speak; StopSpeaking answers 0 and purges;
// speech always ends; every event is taken from the voice's queue; every
// bookmark reached arrives at the host's window with its number; each run
// gives back every COM reference and task-memory block (the counts return
// to what the session itself holds), and after Shutdown nothing is held;
// the synthesizer name is the given one, cut to whole characters within its
// 128-byte field, or "Vorlix" for an empty one.
#include <string>
#include <vector>

#include "fuzz_driver.h"

namespace {

using namespace vxhost;
using vxfuzz::Show;

vxfuzz::Holdings g_baseline;
constexpr UINT kBookmarkMessage = WM_USER + 17;

// The number a bookmark message carries for a mark of plain decimal digits.
bool PlainNumber(const std::string& mark, LPARAM* number) {
  if (mark.empty() || mark.size() > 9) return false;
  for (char c : mark) {
    if (c < '0' || c > '9') return false;
  }
  *number = static_cast<LPARAM>(std::stol(mark));
  return true;
}

int CountLines(const char* prefix) {
  const std::string p = prefix;
  int n = 0;
  for (const std::string& line : vxtest::SapiLog()) n += line.compare(0, p.size(), p) == 0 ? 1 : 0;
  return n;
}

HWND g_window = nullptr;

// Everything is given back at Shutdown, and a new session with the text as
// its synthesizer name holds what the first one did.
void Restart(const RawTable& t, const std::string& name) {
  VXF_CHECK(t.Shutdown() == 0, "Shutdown did not answer 0");
  VXF_CHECK(vxtest::LiveComObjects() == 0 && vxtest::OutstandingTaskMem() == 0 && vxtest::RunningThreads() == 0,
            "after Shutdown still held: " + vxfuzz::DescribeHoldings(vxfuzz::CurrentHoldings()));
  vxfuzz::TakeMessages(kBookmarkMessage, 0, 0);
  VXF_CHECK(t.Initialize(name.c_str(), g_window, kBookmarkMessage) == 0, "Initialize(" + Show(name) + ") failed");
  const char* reported = t.Text(kGetSynthesizerName);
  VXF_CHECK(vxfuzz::TerminatedWithin(reported, 128), "synthesizer name unterminated");
  const std::string stored = reported;
  const std::string given = name.c_str();
  const std::string detail = "Initialize(" + Show(given) + ") named the synthesizer " + Show(stored);
  if (given.empty()) {
    VXF_CHECK(stored == "Vorlix", detail);
  } else {
    // Whole characters only: a double-byte character cut at the field's end,
    // or a lone lead byte before the terminator, is left out.
    const unsigned codePage = vxfuzz::CurrentCodePage();
    const size_t room = given.size() < 127 ? given.size() : 127;
    const size_t slack = codePage == 932 ? 1 : codePage == 65001 ? 3 : 0;
    VXF_CHECK(given.compare(0, stored.size(), stored) == 0 && stored.size() + slack >= room, detail);
    if (codePage == 932) VXF_CHECK(vxfuzz::IsCharacterBoundary932(given, stored.size()), "split character: " + detail);
    if (codePage == 65001) VXF_CHECK(vxfuzz::IsCharacterBoundaryUtf8(given, stored.size()), "split: " + detail);
  }
  vxtest::ClearSapiLog();
}

std::string CheckShutdown() {
  const RawTable& t = vxfuzz::Driver();
  if (t.Shutdown() != 0) return "Shutdown did not answer 0";
  if (vxtest::LiveComObjects() != 0 || vxtest::OutstandingComRefs() != 0 || vxtest::OutstandingTaskMem() != 0 ||
      vxtest::RunningThreads() != 0 || vxtest::ComInitDepth() != 0) {
    return "after Shutdown still held: " + vxfuzz::DescribeHoldings(vxfuzz::CurrentHoldings()) + ", running threads " +
           std::to_string(vxtest::RunningThreads()) + ", COM initialisations " + std::to_string(vxtest::ComInitDepth());
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxtest::Reset();
  const RawTable& t = vxfuzz::Driver();
  g_window = vxfuzz::MakeHostWindow();
  if (t.Initialize("Fuzz", g_window, kBookmarkMessage) != 0)
    vxfuzz::Fail("Initialize", "did not answer 0", __FILE__, __LINE__);
  vxtest::WaitSpeechIdle(10000);
  g_baseline = vxfuzz::CurrentHoldings();
  vxfuzz::AtExit(CheckShutdown);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const RawTable& t = vxfuzz::Driver();
  vxfuzz::SelectCodePage(data[0]);
  // 1 stop, 2 again, 3 a new session (slow, so rarer), anything else nothing.
  int then = (data[0] / 3) % 16;
  if (then > 3) then = 0;
  // The host's texts end at their terminator.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* spoken = text.c_str();
  const std::string detail = "Speak(" + Show(spoken) + ")";
  vxtest::ClearSapiLog();
  vxtest::ClearSpokenLog();

  VXF_CHECK(t.Speak(spoken) == 0, detail + " did not answer 0");
  const int speaks = CountLines("ISpVoice::Speak flags=41 ");
  VXF_CHECK(speaks == (spoken[0] ? 1 : 0), detail + " made " + std::to_string(speaks) + " Speak calls");
  if (then == 1) {
    VXF_CHECK(t.StopSpeaking() == 0, "StopSpeaking after " + detail + " did not answer 0");
    VXF_CHECK(CountLines("ISpVoice::Speak flags=43 ") == 1, "StopSpeaking made no purge");
  } else if (then == 2) {
    VXF_CHECK(t.Speak(spoken) == 0, detail + " again did not answer 0");
  } else if (then == 3) {
    Restart(t, text);
  }
  VXF_CHECK(vxtest::WaitSpeechIdle(10000), "speech did not end after " + detail);
  std::vector<std::string> marks;
  for (const std::string& line : vxtest::SpokenLog()) {
    const bool known = line.compare(0, 6, "voice=") == 0 || line.compare(0, 9, "bookmark=") == 0 || line == "purge";
    VXF_CHECK(known, "unexpected spoken-log line " + Show(line) + " after " + detail);
    if (line.compare(0, 9, "bookmark=") == 0) marks.push_back(line.substr(9));
  }
  // Every bookmark reached becomes one message to the host's window, in
  // order, unless a purge dropped its event first.
  // The voice posts them before it goes idle; the wait only gives a late one
  // its chance where every bookmark must arrive.
  const bool all = then == 0 || then == 2;
  const std::vector<LPARAM> messages = vxfuzz::TakeMessages(kBookmarkMessage, marks.size(), all ? 2000 : 0);
  if (all) {
    VXF_CHECK(messages.size() == marks.size(), std::to_string(marks.size()) + " bookmarks reached, " +
                                                   std::to_string(messages.size()) + " messages after " + detail);
    for (size_t i = 0; i < marks.size(); ++i) {
      LPARAM number = 0;
      if (PlainNumber(marks[i], &number)) {
        VXF_CHECK(messages[i] == number,
                  "bookmark " + Show(marks[i]) + " arrived as " + std::to_string(messages[i]) + " after " + detail);
      }
    }
  } else if (then == 1) {
    VXF_CHECK(messages.size() <= marks.size(), "more bookmark messages than bookmarks after " + detail);
  }
  VXF_CHECK(vxtest::QueuedEventCount() == 0, "events left in the voice's queue after " + detail);
  const vxfuzz::Holdings now = vxfuzz::CurrentHoldings();
  VXF_CHECK(
      vxfuzz::HoldingsDifferences(g_baseline, now).empty(),
      "after " + detail + ", changed from what the session holds: " + vxfuzz::HoldingsDifferences(g_baseline, now));
  return 0;
}
