// The end of a test: nothing of the driver may still run once it is over.
// On Linux `exit` runs static destructors (and unmaps what the loader
// unloads) while other threads still run, so a worker that a test left
// behind can crash the test program after every test has passed, or change
// what a later test in the same process sees.
#pragma once

#include <string>

namespace vxtesting {

// Lets go what may keep a thread made by _beginthreadex from ending (calls
// held in the voice, held thread exits, a stretched or frozen clock) and
// waits, in real time, until no more than `threads` of them run. Returns ""
// then, or what is still running after `waitMs`.
std::string LetDriverThreadsEnd(int threads, int waitMs = 5000);

}  // namespace vxtesting
