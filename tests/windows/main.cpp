// The Windows-build test program: loads the module as the host does and runs
// its GoogleTest cases under Wine. CTest runs each case in a process of its
// own (--gtest_filter=Suite.Case); see CMakeLists.txt.
//   vorlix-wine-tests --module=Z:\...\vorlix.tvz [--server=Z:\...\testsapi.dll]
//                     [--output=Z:\...\folder] [GoogleTest flags]
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "host.h"

namespace {

// The running case, kept where the crash filter can read it without taking
// GoogleTest's lock: a crash may come from the driver's worker thread.
const ::testing::TestInfo* volatile Running = nullptr;

class RunningCase : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override { Running = &info; }
  void OnTestEnd(const ::testing::TestInfo&) override { Running = nullptr; }
};

// A crash inside the module would otherwise end the process without saying
// where it happened. GoogleTest catches no structured exceptions when built
// by gcc, so this also covers the case's own thread.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* info) {
  const ::testing::TestInfo* running = Running;
  std::printf("CRASH: exception 0x%08lX at %p in %s.%s\n",
              static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode), info->ExceptionRecord->ExceptionAddress,
              running ? running->test_suite_name() : "?", running ? running->name() : "?");
  std::fflush(stdout);
  ExitProcess(3);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--module=", 0) == 0) {
      wt::Options().module = a.substr(9);
    } else if (a.rfind("--server=", 0) == 0) {
      wt::Options().server = a.substr(9);
    } else if (a.rfind("--output=", 0) == 0) {
      wt::Options().output = a.substr(9);
    } else {
      std::fprintf(stderr, "vorlix-wine-tests: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  SetUnhandledExceptionFilter(ReportCrash);
  ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  unit.listeners().Append(new RunningCase);

  const int result = RUN_ALL_TESTS();
  // A filter that matches nothing passes in GoogleTest; here it means that a
  // case CTest knows by name is gone.
  if (result == 0 && !GTEST_FLAG_GET(list_tests) && unit.test_to_run_count() == 0) {
    std::printf("no case matches the filter\n");
    return 1;
  }
  return result;
}
