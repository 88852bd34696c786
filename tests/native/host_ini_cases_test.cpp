// The settings files that the Windows build's tests read through Wine's own
// private-profile functions, read here through the stand-in's: both must
// give the driver the same values.
#include "host_fixture.h"
#include "ini_cases.h"

namespace vxhosttest {
namespace {

class IniCasesTest : public HostTest {
 protected:
  std::string Report(const vxini::Field& f) {
    switch (f.kind) {
      case vxini::Field::Int:
        return std::to_string(T().Int(f.slot));
      case vxini::Field::Word:
        return std::to_string(T().Word(f.slot));
      default:
        return T().Text(f.slot);
    }
  }
};

// Every case, each in its own code page: the stand-in models 932 and 65001
// as well as 1252.
TEST_F(IniCasesTest, StandInReadsEveryFileAsWineDoes) {
  for (const vxini::IniCase& c : vxini::Cases()) {
    vxtest::SetAnsiCodePage(c.codePage ? c.codePage : 1252);
    TempFile baseline(c.baseline.empty() ? std::string(vxini::kBaseline) : c.baseline, "baseline.ini");
    ASSERT_EQ(0, T().LoadSettings(baseline.Path()));
    std::vector<std::string> before;
    for (const vxini::Field& f : vxini::kFields) before.push_back(Report(f));
    const bool missing = std::string(c.name) == "missing file";
    TempFile file(c.bytes, "case.ini");
    EXPECT_EQ(0, T().LoadSettings(missing ? "/nonexistent/case.ini" : file.Path()));
    std::string changed;
    size_t i = 0;
    for (const vxini::Field& f : vxini::kFields) {
      const std::string now = Report(f);
      if (now != before[i++])
        changed += (changed.empty() ? "" : "|") + std::string(f.name) + "=" + vxini::Printable(now);
    }
    EXPECT_EQ(c.changed, changed) << c.name;
  }
}

}  // namespace
}  // namespace vxhosttest
