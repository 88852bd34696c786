// Code page 65001 (UTF-8) as the ANSI code page, in a copy of the test
// program whose manifest asks for it: the voice table's texts are cut
// between whole characters, and the lookups and the voice tag work on them.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "host.h"
#include "sapi_control.h"
#include "utf8_samples.h"

namespace {

using wt::Module;
using wt::Session;

using namespace utf8samples;

TEST(CodePage65001, VoiceTableKeepsWholeCharacters) {
  ASSERT_EQ(GetACP(), 65001u);
  struct Row {
    const char* label;
    std::string text;    // description and name, as the machine gives them
    std::string stored;  // the longest prefix of whole characters within 127 bytes
  } rows[] = {
      {"2-byte after 1 byte, 127 whole", k1 + Repeat(k2, 70), k1 + Repeat(k2, 63)},
      {"2-byte, cut to 126", Repeat(k2, 70), Repeat(k2, 63)},
      {"3-byte, cut to 126", Repeat(k3, 50), Repeat(k3, 42)},
      {"3-byte after 2 bytes, cut to 125", Repeat(k1, 2) + Repeat(k3, 50), Repeat(k1, 2) + Repeat(k3, 41)},
      {"4-byte after 3 bytes, 127 whole", Repeat(k1, 3) + Repeat(k4, 40), Repeat(k1, 3) + Repeat(k4, 31)},
      {"4-byte after 4 bytes, cut to 124", Repeat(k1, 4) + Repeat(k4, 40), Repeat(k1, 4) + Repeat(k4, 30)},
      {"mixed widths", Repeat(k1 + k2 + k3 + k4, 13), Repeat(k1 + k2 + k3 + k4, 12) + k1 + k2 + k3},
      {"3-byte, short", Repeat(k3, 10), Repeat(k3, 10)},
  };
  std::string machine;
  int rate = 0;
  for (const Row& r : rows) {
    ++rate;
    machine += wt::VoiceLines("U" + std::to_string(rate), r.text, r.text, rate);
  }
  Session s(machine);
  Module& m = s.module;
  EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  std::vector<std::string> voices = m.Voices();
  EXPECT_EQ(voices.size(), sizeof rows / sizeof rows[0]);
  for (size_t i = 0; i < voices.size() && i < sizeof rows / sizeof rows[0]; ++i) {
    SCOPED_TRACE(rows[i].label);
    EXPECT_EQ(voices[i], rows[i].stored);
    // The token name is stored the same way; the voice tag carries it, and
    // the exact lookup finds the row by its stored display name.
    const char* name = voices[i].c_str();
    EXPECT_EQ(std::string(m.Text(wt::kMakeVoiceTag, {reinterpret_cast<uintptr_t>(name)})),
          "<voice required=\"Name=" + rows[i].stored + "\"/>");
    EXPECT_EQ(m.Int(wt::kGetVoiceDefaultSpeed, {reinterpret_cast<uintptr_t>(name)}), static_cast<int32_t>(i + 1));
  }
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

TEST(CodePage65001, NamesCompareAsTheirRoutinesDo) {
  ASSERT_EQ(GetACP(), 65001u);
  // The default voice, which an unmatched name falls back to, is neither.
  std::string machine = wt::VoiceLines("E", "Voix " + k2 + k3, "Eee", 3) + wt::VoiceLines("Z", "Third", "Zzz", 5) +
                        wt::VoiceLines("D", "Default", "Ddd", 7) +
                        "default-voice HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\D\n";
  Session s(machine);
  Module& m = s.module;
  EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  struct Row {
    const char* label;
    std::string name;
    int32_t speed;  // lstrcmpiA folds every letter's case
    bool tagged;    // _mbsicmp folds ASCII letters only (Wine's msvcrt too)
  } rows[] = {
      {"as listed", "Voix " + k2 + k3, 3, true},
      {"ASCII in capitals", "VOIX " + k2 + k3, 3, true},
      {"accented letter in capitals", "Voix \xC3\x89" + k3, 3, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(m.Int(wt::kGetVoiceDefaultSpeed, {reinterpret_cast<uintptr_t>(r.name.c_str())}), r.speed);
    const char* third = "Third";
    EXPECT_EQ(std::string(m.Text(wt::kMakeVoiceTag, {reinterpret_cast<uintptr_t>(third)})),
          std::string("<voice required=\"Name=Zzz\"/>"));
    const std::string tag = m.Text(wt::kMakeVoiceTag, {reinterpret_cast<uintptr_t>(r.name.c_str())});
    EXPECT_EQ(tag == "<voice required=\"Name=Eee\"/>", r.tagged);
  }
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

}  // namespace
