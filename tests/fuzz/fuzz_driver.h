// What every fuzz target shares: the driver loaded once per process as the
// host loads it, failure reports that stop the run, the code page of the
// simulated machine, and the platform's accounting of what was given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "native/testctl.h"
#include "raw_table.h"

namespace vxfuzz {

// Prints what did not hold, with the detail, and aborts: libFuzzer then keeps
// the input as a crash.
[[noreturn]] void Fail(const char* condition, const std::string& detail, const char* file, int line);

#define VXF_CHECK(condition, detail)                                            \
  do {                                                                          \
    if (!(condition)) ::vxfuzz::Fail(#condition, (detail), __FILE__, __LINE__); \
  } while (0)

// The driver object, from the module loaded by path and its exports. The
// module stays loaded until the process ends: its coverage counters must
// outlive every run.
const vxhost::RawTable& Driver();

// The code pages the driver's texts may be in; a selector picks one. Returns
// the code page now in effect (the stand-in may not offer every one).
unsigned SelectCodePage(uint8_t selector);
unsigned CurrentCodePage();

// True when a terminator lies within the first `field` bytes.
bool TerminatedWithin(const char* text, size_t field);
// The text's bytes, readable in a report: printable ASCII as is, the rest as \xNN.
std::string Show(const std::string& text);
std::string Show(const char* text);

// In code page 932: where each character starts, a lead byte taking the byte
// after it (the bounded-copy rule of the multibyte text functions).
bool IsLead932(unsigned char c);
bool IsCharacterBoundary932(const std::string& text, size_t position);

// In UTF-8 (code page 65001): false when `position` lies inside a
// well-formed multibyte character of the text.
bool IsCharacterBoundaryUtf8(const std::string& text, size_t position);

// A well-formed voice-selection tag: "<voice required=\"Name=VALUE\"/>" where
// VALUE holds no raw '"' or '<' and every '&' starts an entity reference.
// Sets `problem` when it is not.
bool IsWellFormedVoiceTag(const std::string& tag, std::string* problem);

// A folder made with mkdtemp the first time it is asked for, removed with its
// files when the process ends.
const std::string& TempFolder();
// Writes `bytes` to the file `name` in TempFolder() and returns its path.
std::string WriteTempFile(const std::string& name, const uint8_t* bytes, size_t size);

// What the platform counts as held (threads, handles, COM objects and
// references, task memory, registry keys, windows, module references, ...).
using vxtest::CurrentHoldings;
using vxtest::DescribeHoldings;
using vxtest::Holdings;
using vxtest::HoldingsDifferences;

// The host's main window: class "QKR", made on the calling thread, whose
// queue that thread empties with TakeMessages.
HWND MakeHostWindow();
// Removes the messages numbered `message` from the calling thread's queue
// and returns their lParam values in order; waits up to `timeoutMs` for
// `expected` of them to arrive.
std::vector<LPARAM> TakeMessages(UINT message, size_t expected, int timeoutMs);

// Runs `check` when the process ends normally (after the last run), and
// ends the process with a failure when it reports a problem.
void AtExit(std::string (*check)());

}  // namespace vxfuzz
