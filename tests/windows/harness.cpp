#include "harness.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace wt {
namespace {

struct Case {
  const char* group;
  const char* name;
  CaseFunction function;
};

struct CaseAborted {};

std::vector<Case>& Cases() {
  static std::vector<Case> cases;
  return cases;
}

std::vector<std::string>& Labels() {
  static std::vector<std::string> labels;
  return labels;
}

int CurrentFailures = 0;
const Case* Current = nullptr;

// A crash inside the module would otherwise end the process without saying
// where it happened.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* info) {
  std::printf("CRASH: exception 0x%08lX at %p in %s.%s\n",
              static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode), info->ExceptionRecord->ExceptionAddress,
              Current ? Current->group : "?", Current ? Current->name : "?");
  std::printf("0 passed, 1 failed\n");
  std::fflush(stdout);
  ExitProcess(3);
  return EXCEPTION_EXECUTE_HANDLER;
}

bool Selected(const Case& c, int argc, char** argv) {
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i) {
    std::string want = argv[i];
    if (want == "all" || want == c.group || want == std::string(c.group) + "." + c.name) return true;
  }
  return false;
}

}  // namespace

Registrar::Registrar(const char* group, const char* name, CaseFunction function) {
  Cases().push_back(Case{group, name, function});
}

void Fail(const char* file, int line, const std::string& what) {
  ++CurrentFailures;
  std::string where;
  for (const std::string& label : Labels()) where += "[" + label + "] ";
  const char* base = std::strrchr(file, '/');
  std::printf("  %s:%d: %s%s\n", base ? base + 1 : file, line, where.c_str(), what.c_str());
  std::fflush(stdout);
}

void Abort(const char* file, int line, const std::string& what) {
  Fail(file, line, what);
  throw CaseAborted();
}

Scope::Scope(const std::string& label) { Labels().push_back(label); }
Scope::~Scope() { Labels().pop_back(); }

int RunGroups(int argc, char** argv) {
  SetUnhandledExceptionFilter(ReportCrash);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  int passed = 0, failed = 0, run = 0;
  for (const Case& c : Cases()) {
    if (!Selected(c, argc, argv)) continue;
    ++run;
    Current = &c;
    CurrentFailures = 0;
    Labels().clear();
    std::printf("[ RUN  ] %s.%s\n", c.group, c.name);
    try {
      c.function();
    } catch (const CaseAborted&) {
    }
    Current = nullptr;
    if (CurrentFailures == 0) {
      ++passed;
      std::printf("[  OK  ] %s.%s\n", c.group, c.name);
    } else {
      ++failed;
      std::printf("[ FAIL ] %s.%s\n", c.group, c.name);
    }
  }
  if (run == 0) {
    std::printf("no case matches the groups given\n");
    failed = 1;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace wt
