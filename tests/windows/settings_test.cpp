// The settings file read through Wine's own private-profile functions: a
// table of INI files, each loaded over a known state, with what the driver
// then reports. The results are also written to wine-ini-results.tsv in the
// output folder, so that the native stand-in's reading can be compared with
// Wine's line by line.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host.h"
#include "ini_cases.h"

namespace {

using wt::Module;

using vxini::Field;
using vxini::IniCase;
using vxini::kBaseline;
using vxini::kFields;
using vxini::Printable;

std::string Report(Module& m, const Field& f) {
  switch (f.kind) {
    case Field::Int:
      return std::to_string(m.Int(f.slot));
    case Field::Word:
      return std::to_string(m.Word(f.slot));
    default:
      return m.Text(f.slot);
  }
}

// Reads every case of the table made for `codePage` and writes what the
// driver reported to `tsv` in the output folder.
void ReadCases(unsigned codePage, const char* tsv) {
  Module& m = Module::Reload();
  const std::string baselinePath = wt::TempPath("baseline.ini");
  const std::string path = wt::TempPath("case.ini");

  std::string table = "case\tfield\tvalue\tchanged\n";
  for (const IniCase& c : vxini::Cases()) {
    if (c.codePage != codePage) continue;
    SCOPED_TRACE(c.name);
    wt::WriteFileBytes(baselinePath, c.baseline.empty() ? std::string(kBaseline) : c.baseline);
    EXPECT_EQ(m.LoadSettings(baselinePath.c_str()), 0);
    std::vector<std::string> before;
    for (const Field& f : kFields) before.push_back(Report(m, f));
    const bool missing = std::string(c.name) == "missing file";
    DeleteFileA(path.c_str());
    if (!missing) wt::WriteFileBytes(path, c.bytes);
    EXPECT_EQ(m.LoadSettings(path.c_str()), 0);

    std::string changed;
    for (size_t i = 0; i < sizeof kFields / sizeof kFields[0]; ++i) {
      std::string now = Report(m, kFields[i]);
      table += std::string(c.name) + "\t" + kFields[i].name + "\t" + Printable(now) + "\t" +
               (now == before[i] ? "no" : "yes") + "\n";
      if (now != before[i])
        changed += (changed.empty() ? "" : "|") + std::string(kFields[i].name) + "=" + Printable(now);
    }
    EXPECT_EQ(changed, c.changed);
  }
  DeleteFileA(path.c_str());
  DeleteFileA(baselinePath.c_str());

  const std::string out = wt::Options().output + "\\" + tsv;
  wt::WriteFileBytes(out, table);
  std::printf("  results written to %s\n", out.c_str());
}

TEST(Settings, IniFilesReadByWine) { ReadCases(0, "wine-ini-results.tsv"); }

// The cases whose texts are double-byte, read with Wine's ANSI code page 932.
TEST(CodePage932, IniFilesReadByWine) {
  ASSERT_EQ(GetACP(), 932u);
  ReadCases(932, "wine-ini-results-932.tsv");
}

// The cases of code page 65001, read by a copy of the program whose manifest
// asks for UTF-8 as its ANSI code page (Wine 8 honours it, as Windows 10
// 1903 and later do).
TEST(CodePage65001, IniFilesReadByWine) {
  ASSERT_EQ(GetACP(), 65001u);
  ReadCases(65001, "wine-ini-results-65001.tsv");
}

}  // namespace
