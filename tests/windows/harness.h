// A small self-contained test harness for the Windows-build tests, which run
// under Wine where GoogleTest is not available. Cases are grouped; the
// program runs the groups named on its command line and ends with the line
// "N passed, N failed", exiting non-zero when any case failed.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace wt {

typedef void (*CaseFunction)();

struct Registrar {
  Registrar(const char* group, const char* name, CaseFunction function);
};

// Records a failed check of the running case.
void Fail(const char* file, int line, const std::string& what);
// Ends the running case at once (after recording the failure).
[[noreturn]] void Abort(const char* file, int line, const std::string& what);

// Labels the checks made while it lives, e.g. with the row of a table.
class Scope {
 public:
  explicit Scope(const std::string& label);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

template <typename T>
std::string Show(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
inline std::string Show(const char* value) { return value ? "\"" + std::string(value) + "\"" : "(null)"; }
inline std::string Show(char* value) { return Show(static_cast<const char*>(value)); }
inline std::string Show(const std::string& value) { return "\"" + value + "\""; }
inline std::string Show(unsigned char value) { return Show(static_cast<unsigned>(value)); }
inline std::string Show(signed char value) { return Show(static_cast<int>(value)); }
inline std::string Show(std::nullptr_t) { return "(null)"; }

// Runs the cases of the named groups ("all" for every group); returns the
// process exit code.
int RunGroups(int argc, char** argv);

}  // namespace wt

#define WT_CAT2(a, b) a##b
#define WT_CAT(a, b) WT_CAT2(a, b)
#define WT_CASE(group, name)                                                       \
  static void WT_CAT(case_, WT_CAT(group, WT_CAT(_, name)))();                     \
  static const ::wt::Registrar WT_CAT(registrar_, WT_CAT(group, WT_CAT(_, name)))( \
      #group, #name, &WT_CAT(case_, WT_CAT(group, WT_CAT(_, name))));              \
  static void WT_CAT(case_, WT_CAT(group, WT_CAT(_, name)))()

#define WT_CHECK(cond)                                               \
  do {                                                               \
    if (!(cond)) ::wt::Fail(__FILE__, __LINE__, "CHECK(" #cond ")"); \
  } while (0)

#define WT_REQUIRE(cond)                                                \
  do {                                                                  \
    if (!(cond)) ::wt::Abort(__FILE__, __LINE__, "REQUIRE(" #cond ")"); \
  } while (0)

#define WT_EQ(actual, expected)                                                                                  \
  do {                                                                                                           \
    const auto& wt_a = (actual);                                                                                 \
    const auto& wt_e = (expected);                                                                               \
    if (!(wt_a == wt_e))                                                                                         \
      ::wt::Fail(                                                                                                \
          __FILE__, __LINE__,                                                                                    \
          std::string(#actual " == " #expected ": got ") + ::wt::Show(wt_a) + ", expected " + ::wt::Show(wt_e)); \
  } while (0)

#define WT_NE(actual, other)                                                                               \
  do {                                                                                                     \
    const auto& wt_a = (actual);                                                                           \
    const auto& wt_o = (other);                                                                            \
    if (wt_a == wt_o)                                                                                      \
      ::wt::Fail(__FILE__, __LINE__, std::string(#actual " != " #other ": both are ") + ::wt::Show(wt_a)); \
  } while (0)

// Texts compared by content; a null pointer never equals a text.
#define WT_STREQ(actual, expected)                                                                               \
  do {                                                                                                           \
    const char* wt_a = (actual);                                                                                 \
    const char* wt_e = (expected);                                                                               \
    if (wt_a == nullptr || wt_e == nullptr || std::strcmp(wt_a, wt_e) != 0)                                      \
      ::wt::Fail(                                                                                                \
          __FILE__, __LINE__,                                                                                    \
          std::string(#actual " == " #expected ": got ") + ::wt::Show(wt_a) + ", expected " + ::wt::Show(wt_e)); \
  } while (0)
