#include "driver_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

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

// Between two tests, whatever their fixture: what a test started has ended
// before the next one starts, so that no test sees what an earlier one left.
// A listener cannot fail the test it follows; the tests that left a thread
// running are named when the program ends.
std::vector<std::string>& Outlived() {
  static std::vector<std::string>* names = new std::vector<std::string>;
  return *names;
}

class NothingRunsAfterATest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { threads_ = vxtest::RunningThreads(); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const std::string left = LetDriverThreadsEnd(threads_);
    if (!left.empty()) {
      Outlived().push_back(std::string(info.test_suite_name()) + "." + info.name() + ": " + left);
      std::printf("a thread of %s.%s outlived it: %s\n", info.test_suite_name(), info.name(), left.c_str());
    }
  }
  int threads_ = 0;
};

// After the last test, before the program's exit: every thread made by
// _beginthreadex has ended.
class NothingRunsAtExit : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const std::string& name : Outlived()) ADD_FAILURE() << "a test left a thread running: " << name;
    const std::string left = LetDriverThreadsEnd(0);
    if (!left.empty()) ADD_FAILURE() << "after the last test: " << left;
  }
};

::testing::Environment* const g_nothingRunsAtExit = ::testing::AddGlobalTestEnvironment(new NothingRunsAtExit);
const bool g_listening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new NothingRunsAfterATest);
  return true;
}();

}  // namespace

}  // namespace vxtesting
