// The voice table on Wine's COM and code pages, filled from the test SAPI:
// the order and names of the rows, the default voice, and every failure the
// server can be made to give.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host.h"
#include "sapi_control.h"

namespace {

using wt::Module;
using wt::Session;
using wt::VoiceLines;

const char kTokens[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\";

std::string ThreeVoices(const std::string& defaultKey) {
  std::string m = VoiceLines("X", "Voice Ex", "Xname", 1) + VoiceLines("Y", "Voice Why", "Yname", -2) +
                  VoiceLines("Z", "Voice Zed", "Zname", 3);
  if (!defaultKey.empty()) m += "default-voice " + std::string(kTokens) + defaultKey + "\n";
  return m;
}

void CheckVoices(Module& m, const std::vector<std::string>& expected) {
  std::vector<std::string> got = m.Voices();
  EXPECT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size() && i < expected.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    EXPECT_EQ(got[i], expected[i]);
  }
}

TEST(Voices, RowsInEnumerationOrderAndTheDefaultVoice) {
  Session s(ThreeVoices("Y"));
  Module& m = s.module;
  EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  CheckVoices(m, {"Voice Ex", "Voice Why", "Voice Zed"});
  EXPECT_STREQ(m.Text(wt::kGetDefaultVoiceName), "Yname");
  // Per-voice numbers: the rate each voice reports, pitch 10, volume 0.
  struct Row {
    const char* name;
    int32_t speed;
  } rows[] = {{"Voice Ex", 1}, {"voice why", -2}, {"VOICE ZED", 3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(m.Int(wt::kGetVoiceDefaultSpeed, {reinterpret_cast<uintptr_t>(r.name)}), r.speed);
    EXPECT_EQ(m.Int(wt::kGetVoiceDefaultVolume, {reinterpret_cast<uintptr_t>(r.name)}), 0);
    EXPECT_EQ(m.Word(wt::kGetVoiceDefaultPitch, {reinterpret_cast<uintptr_t>(r.name)}), 10);
  }
  // The voice tag carries the token's name, once per change of voice.
  EXPECT_STREQ(m.Text(wt::kMakeVoiceTag, {reinterpret_cast<uintptr_t>("voice zed")}), "<voice required=\"Name=Zname\"/>");
  EXPECT_STREQ(m.Text(wt::kMakeVoiceTag, {reinterpret_cast<uintptr_t>("Voice Zed")}), "");
  EXPECT_STREQ(m.Text(wt::kMakeVoiceTag, {reinterpret_cast<uintptr_t>("Nobody")}), "<voice required=\"Name=Yname\"/>");
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

TEST(Voices, DescriptionByLanguageValueOrDefault) {
  // Wine's UI language here is 0x0409: the "409" value wins where there is
  // one, the default value elsewhere.
  std::string machine = VoiceLines("A", "A default", "A") + "value 409 = A in English\nvalue 407 = A auf Deutsch\n" +
                        VoiceLines("B", "B default", "B") + "value 407 = B auf Deutsch\n";
  Session s(machine);
  EXPECT_EQ(s.module.Initialize(nullptr, nullptr, 0), 0);
  CheckVoices(s.module, {"A in English", "B default"});
  std::vector<std::string> reads = s.sapi.Calls("ISpObjectToken::GetStringValue");
  const std::vector<std::string> expected = {"ISpObjectToken::GetStringValue name=409",
                                             "ISpObjectToken::GetStringValue name=409",
                                             "ISpObjectToken::GetStringValue name=(null)"};
  EXPECT_EQ(reads, expected);
  EXPECT_EQ(s.module.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

TEST(Voices, BoundedTexts) {
  std::string longDescription(200, 'd');
  std::string longName(150, 'n');
  Session s(VoiceLines("Long", longDescription, longName));
  EXPECT_EQ(s.module.Initialize(nullptr, nullptr, 0), 0);
  CheckVoices(s.module, {std::string(127, 'd')});
  EXPECT_EQ(std::string(s.module.Text(wt::kGetDefaultVoiceName)), std::string(127, 'n'));
  EXPECT_STREQ(s.module.Text(wt::kGetDefaultLanguage), "English");
  EXPECT_EQ(s.module.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

TEST(Voices, MoreVoicesThanRows) {
  std::string machine;
  for (int i = 0; i < 55; ++i) machine += VoiceLines("V" + std::to_string(i), "Voice " + std::to_string(i), "N");
  Session s(machine);
  EXPECT_EQ(s.module.Initialize(nullptr, nullptr, 0), 0);
  std::vector<std::string> got = s.module.Voices();
  EXPECT_EQ(got.size(), 50u);
  if (got.size() == 50) {
    EXPECT_EQ(got[49], std::string("Voice 49"));
  }
  EXPECT_EQ(s.module.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

// Failure paths of the build, each with what must be left behind.
TEST(Voices, FailuresOfTheCatalogue) {
  struct Row {
    const char* label;
    std::string machine;
    const char* fault;  // fails always; null: none
    int32_t status;
    std::vector<std::string> rows;
    const char* voiceName;  // after Initialize
  } rows[] = {
      {"no voices", "# a machine without voices\n", nullptr, 4, {}, ""},
      {"category SetId fails", ThreeVoices("Y"), "ISpObjectTokenCategory::SetId", 4, {}, ""},
      {"EnumTokens fails", ThreeVoices("Y"), "ISpObjectTokenCategory::EnumTokens", 4, {}, ""},
      {"GetCount fails", ThreeVoices("Y"), "IEnumSpObjectTokens::GetCount", 4, {}, ""},
      {"description unreadable", ThreeVoices("Y"), "ISpObjectToken::GetStringValue", 4, {}, ""},
      {"Attributes unreadable", ThreeVoices("Y"), "ISpObjectToken::OpenKey", 4, {}, ""},
      {"Name unreadable", ThreeVoices("Y"), "ISpDataKey::GetStringValue", 4, {}, ""},
      {"no default voice",
       ThreeVoices("") + "default-voice none\n",
       nullptr,
       0,
       {"Voice Ex", "Voice Why", "Voice Zed"},
       "Xname"},
      {"default voice id unreadable",
       ThreeVoices("Z"),
       "ISpObjectTokenCategory::GetDefaultTokenId",
       0,
       {"Voice Ex", "Voice Why", "Voice Zed"},
       "Xname"},
      {"default token cannot be made",
       ThreeVoices("Z"),
       "ClassFactory::SpObjectToken",
       0,
       {"Voice Ex", "Voice Why", "Voice Zed"},
       "Xname"},
      {"default token unknown",
       ThreeVoices("") + "default-voice " + kTokens + "Gone\n",
       nullptr,
       0,
       {"Voice Ex", "Voice Why", "Voice Zed"},
       "Xname"},
      {"voice object cannot be made",
       VoiceLines("Q", "Voice Que", "Qname", 4) + "not-creatable\n",
       nullptr,
       0,
       {"Voice Que"},
       "Qname"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Session s(r.machine);
    Module& m = s.module;
    if (r.fault) s.sapi.FailAlways(r.fault, 0);
    EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), r.status);
    CheckVoices(m, r.rows);
    EXPECT_STREQ(m.Text(wt::kGetDefaultVoiceName), r.voiceName);
    // Steps after a failed build are skipped; the voice is still there.
    EXPECT_STREQ(m.Text(wt::kGetDefaultLanguage), r.status == 0 ? "English" : "");
    EXPECT_EQ(m.Speak("still a voice"), 0);
    EXPECT_EQ(m.Shutdown(), 0);
    EXPECT_TRUE(s.Released());
  }
  // A voice whose object cannot be made gets the fallback speed.
  Session s(VoiceLines("Q", "Voice Que", "Qname", 4) + "not-creatable\n");
  EXPECT_EQ(s.module.Initialize(nullptr, nullptr, 0), 0);
  EXPECT_EQ(s.module.Int(wt::kGetVoiceDefaultSpeed, {reinterpret_cast<uintptr_t>("Voice Que")}), 10);
  EXPECT_EQ(s.module.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

TEST(Voices, ATokenWithoutAttributesStopsTheBuild) {
  std::string machine = VoiceLines("X", "Voice Ex", "Xname") + VoiceLines("Y", "Voice Why", "") + "no-attributes\n" +
                        VoiceLines("Z", "Voice Zed", "Zname");
  Session s(machine);
  Module& m = s.module;
  EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), 4);
  CheckVoices(m, {"Voice Ex"});
  EXPECT_STREQ(m.Text(wt::kGetDefaultVoiceName), "");
  // The second row holds the description read, though absent: the driver's
  // lookups read absent rows.
  EXPECT_EQ(m.Int(wt::kGetVoiceDefaultSpeed, {reinterpret_cast<uintptr_t>("Voice Why")}), 0);
  EXPECT_EQ(m.Int(wt::kGetVoiceDefaultSpeed, {reinterpret_cast<uintptr_t>("Voice Zed")}), 10);
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

TEST(Voices, HostRebuildsFromAThreadWithCom) {
  Session s(ThreeVoices("X") + VoiceLines("P", "Voice Pe", "P") + VoiceLines("R", "Voice Ar", "R"));
  Module& m = s.module;
  CoInitialize(nullptr);
  EXPECT_EQ(m.Int(wt::kBuildVoiceTable), 0);
  CheckVoices(m, {"Voice Ex", "Voice Why", "Voice Zed", "Voice Pe", "Voice Ar"});
  s.sapi.SetMachine(ThreeVoices("X"));
  EXPECT_EQ(m.Int(wt::kBuildVoiceTable), 0);
  CheckVoices(m, {"Voice Ex", "Voice Why", "Voice Zed", "Voice Pe", "Voice Ar"});
  CoUninitialize();
  EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  CheckVoices(m, {"Voice Ex", "Voice Why", "Voice Zed"});
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

// Voice names holding XML's special characters: the driver's tag carries
// them as entities, which the test SAPI's XML reader turns back into the
// name, so the voice is selected and nothing of the name is spoken or
// becomes markup. The name from the issue tried to speak words of its own
// and post a bookmark.
TEST(Voices, NamesHoldingMarkupCharacters) {
  const struct {
    const char* label;
    const char* name;
    const char* inTag;
  } rows[] = {
      {"double quotes", "Say \"Hi\"", "Say &quot;Hi&quot;"},
      {"apostrophe", "O'Brien", "O'Brien"},
      {"ampersand", "Smith & Jones", "Smith &amp; Jones"},
      {"angle brackets", "<b>Bold</b>", "&lt;b&gt;Bold&lt;/b&gt;"},
      {"the hostile name", "x\"/>other words<bookmark mark=\"7\"/><voice required=\"Name=x",
       "x&quot;/&gt;other words&lt;bookmark mark=&quot;7&quot;/&gt;&lt;voice required=&quot;Name=x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Session s(VoiceLines("P", "Plain", "Plain") + VoiceLines("S", r.name, r.name) + "default-voice " + kTokens + "P\n");
    Module& m = s.module;
    EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
    EXPECT_TRUE(s.sapi.WaitIdle(10000));
    s.sapi.ClearSpokenLog();
    const std::string tag = m.Text(wt::kMakeVoiceTag, {reinterpret_cast<uintptr_t>(r.name)});
    EXPECT_EQ(tag, std::string("<voice required=\"Name=") + r.inTag + "\"/>");
    EXPECT_EQ(m.Speak((tag + "one").c_str()), 0);
    EXPECT_EQ(m.Speak("<voice required=\"Name=Plain\"/>two"), 0);
    // The lookups speak the same tag for the name as given.
    m.Int(wt::kGetVoiceDefaultSpeed, {reinterpret_cast<uintptr_t>(r.name)});
    EXPECT_EQ(m.Speak("three"), 0);
    EXPECT_TRUE(s.sapi.WaitIdle(10000));
    const std::string voice = std::string("voice=") + r.name + " rate=0 pitch=0 volume=100 text=";
    const std::vector<std::string> expected = {voice + "one", "voice=Plain rate=0 pitch=0 volume=100 text=two",
                                               voice + "three"};
    const std::vector<std::string> spoken = s.sapi.SpokenLog();
    EXPECT_EQ(spoken, expected);
    // The last tagged voice is the name itself: no second tag.
    EXPECT_STREQ(m.Text(wt::kMakeVoiceTag, {reinterpret_cast<uintptr_t>(r.name)}), "");
    EXPECT_EQ(m.Shutdown(), 0);
    EXPECT_TRUE(s.Released());
  }
}

}  // namespace
