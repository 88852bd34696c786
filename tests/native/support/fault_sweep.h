// A host session under one injected fault, and the sweep that runs it for
// every fault point the stand-in knows. Used by the fault-sweep test and by
// programs that want the same sessions (a stress run). Needs no test
// framework; a session that hangs is reported by a watchdog instead of
// hanging its caller.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vxsweep {

// The platform's bookkeeping that a session must leave as it found it is
// vxtest::Holdings (testctl.h), and the module's heap blocks
// (vxtest::ModuleHeapBlocks).

// The voice of a session: one that answers; one stuck inside the Speak of
// the session's text until Shutdown has returned; one that raises no
// bookmark events (the driver replays them at the text's end).
enum class SessionVoice { Answering, Stuck, NoBookmarkEvents };

struct SessionOptions {
  std::string modulePath;
  SessionVoice voice = SessionVoice::Answering;
  // The fault: `fault` fails on its `nth` use from the moment the host
  // window exists, the module's load included. An empty name runs the
  // session without a fault.
  std::string fault;
  int nth = 1;
  // A settings file the driver reads (LoadSettings) before Initialize; ""
  // for none.
  std::string settingsFile;
  // The voices speak with the stand-in's synthetic voice (fast and exact)
  // wherever they render audio.
  bool syntheticSpeech = false;
  // Real time a session may take before the watchdog calls it a hang.
  int watchdogMs = 30000;
  // How long to wait for the bookmarks of the spoken text; faults may keep
  // them from coming.
  int bookmarkWaitMs = 200;
  // How long the platform may take to give everything back after Shutdown
  // (a worker still leaving, the window's thread ending).
  int settleMs = 5000;
};

struct SessionResult {
  // Empty when the session ended with every counter back where it was.
  std::string problem;
  // What the four operations returned, and how many bookmarks arrived.
  int initialize = -1, speak = -1, stop = -1, shutdown = -1;
  int bookmarks = 0;
  int beeps = 0;
};

// What the watchdog does with a hung session; it must not return. The
// default prints the session to stderr and ends the process with status 3.
typedef void (*HangHandler)(const std::string& description);
void SetHangHandler(HangHandler handler);

// Resets the stand-in, opens a host window of class "QKR", arms the fault,
// loads the module, then: Initialize, Speak of a text with bookmarks (waiting
// a little for them), StopSpeaking, Shutdown; then disarms, unloads, closes
// the window and compares the platform's counters with those from before.
SessionResult RunSession(const SessionOptions& options);

struct SweepFailure {
  std::string fault;
  int nth = 0;
  std::string problem;
};

struct SweepReport {
  std::vector<std::string> faults;  // every fault point swept
  int sessions = 0;
  std::vector<SweepFailure> failures;
};

// One of `count` shards of a sweep, each run on its own (a test runner runs
// them side by side). Shard `index` sweeps every count-th of the fault
// points the clean session reaches, from the `index`th on in their sorted
// order, and every other fault point the process knows of: those its own
// sessions reach first under a fault (and any an earlier sweep in the same
// process reached). So the shards, each in a process of its own, sweep
// together at least what the whole sweep does.
struct SweepShard {
  int index = 0;
  int count = 1;
};

// Runs one clean session to learn the fault points a session reaches, then a
// session for each name (of the shard) and each of `nths`; names first
// reached under a fault join the sweep too. `progress` (may be empty) hears
// of each session.
SweepReport Sweep(const SessionOptions& base, const std::vector<int>& nths,
                  const std::function<void(const std::string&, int, const SessionResult&)>& progress = {},
                  SweepShard shard = {});

}  // namespace vxsweep
