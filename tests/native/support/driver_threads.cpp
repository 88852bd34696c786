#include "driver_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "native/testctl.h"

namespace vxtesting {

std::string LetDriverThreadsEnd(int threads, int waitMs) {
  vxtest::SetTimeoutScale(1.0);
  vxtest::FreezeTickCount(false);
  vxtest::ReleaseHeldCalls();
  vxtest::HoldThreadExits(false);
  vxtest::ReleaseThreadExits();
  // Real time: the platform's own clock and waits are what tests bend.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (vxtest::RunningThreads() > threads && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const int running = vxtest::RunningThreads();
  if (running <= threads) return std::string();
  return std::to_string(running - threads) + " thread(s) of _beginthreadex still running " + std::to_string(waitMs) +
         " ms after the end (expected at most " + std::to_string(threads) + " running, " + std::to_string(running) +
         " are)";
}

namespace {

// After the last test, before the program's exit: every thread made by
// _beginthreadex has ended, whichever fixture the tests used.
class NothingRunsAtExit : public ::testing::Environment {
 public:
  void TearDown() override {
    const std::string left = LetDriverThreadsEnd(0);
    if (!left.empty()) ADD_FAILURE() << "after the last test: " << left;
  }
};

::testing::Environment* const g_nothingRunsAtExit = ::testing::AddGlobalTestEnvironment(new NothingRunsAtExit);

}  // namespace

}  // namespace vxtesting
