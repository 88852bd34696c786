// The speech engine on Wine's threads, events and COM, against the test
// SAPI: Initialize, Speak, StopSpeaking and Shutdown through the mailbox, the
// voice's set-up and release, and what the driver leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host.h"
#include "sapi_control.h"

namespace {

using ::testing::Contains;
using wt::Module;
using wt::Session;

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += "\n    " + l;
  return all;
}

TEST(Engine, InitializeSetsUpTheVoiceAndTheDefaults) {
  Session s;
  Module& m = s.module;
  wt::HostWindow window;
  EXPECT_EQ(m.Initialize(nullptr, window.Handle(), wt::HostWindow::kMessage), 0);

  // The voice: default output, our sink, bookmark events only.
  std::vector<std::string> calls = s.sapi.CallLog();
  EXPECT_THAT(calls, Contains("ISpVoice::SetOutput output=null allow=1"));
  EXPECT_THAT(calls, Contains("ISpVoice::SetNotifySink sink=set"));
  EXPECT_THAT(calls, Contains("ISpVoice::SetInterest event=0x240000016 queued=0x240000016"));
  EXPECT_THAT(calls, Contains("ISpObjectTokenCategory::SetId id=HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices "
                              "create=0"));
  EXPECT_NE(s.sapi.CreateThreadId(), 0u);
  EXPECT_NE(s.sapi.CreateThreadId(), GetCurrentThreadId());

  // The defaults of a successful Initialize; the default voice is Anna.
  EXPECT_STREQ(m.Text(wt::kGetSynthesizerName), "Vorlix");
  EXPECT_STREQ(m.Text(wt::kGetDefaultVoiceName), "Anna");
  EXPECT_STREQ(m.Text(wt::kGetDefaultLanguage), "English");
  struct Row {
    int slot;
    int32_t value;
    bool word;
  } rows[] = {
      {wt::kGetMinWordsInClause, 10, false},
      {wt::kGetMaxWordsInClause, 500, false},
      {wt::kGetMaxIndexDiff, 500, false},
      {wt::kGetWordsForceSpeak, 500, true},
      {wt::kGetWordsAverageLength, 20, true},
      {wt::kGetSpeedIncrease, 1, false},
      {wt::kGetVolumeIncrease, 1, false},
      {wt::kGetPitchIncrease, 1, true},
      {wt::kGetDefaultPunctuation, 1, true},
      {wt::kGetUpperCasePitchIncrement, 50, true},
      // "Anna" is a token name, not a display name: the lookups fall back.
      {wt::kGetDefaultVolume, 50, false},
      {wt::kGetDefaultSpeed, 10, false},
      {wt::kGetDefaultPitch, 10, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(wt::SlotName(r.slot));
    EXPECT_EQ(r.word ? static_cast<int32_t>(m.Word(r.slot)) : m.Int(r.slot), r.value);
  }
  std::vector<std::string> voices = m.Voices();
  EXPECT_EQ(voices.size(), 2u);
  if (voices.size() == 2) {
    EXPECT_EQ(voices[0], std::string("Vorlix Test Anna"));
    EXPECT_EQ(voices[1], std::string("Vorlix Test Bert"));
  }
  // The two lookups that select the voice spoke its tag.
  std::vector<std::string> speaks = s.sapi.Calls("ISpVoice::Speak ");
  EXPECT_EQ(std::count(speaks.begin(), speaks.end(), "ISpVoice::Speak flags=41 text=<voice required=\"Name=Anna\"/>"), 2);

  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_THAT(s.sapi.CallLog(), Contains("ISpVoice::SetNotifySink sink=null"));
  EXPECT_TRUE(s.Released());
  // Shutdown keeps the state.
  EXPECT_STREQ(m.Text(wt::kGetSynthesizerName), "Vorlix");
  EXPECT_EQ(m.Int(wt::kGetMaxWordsInClause), 500);
  EXPECT_EQ(m.Voices().size(), 2u);
  EXPECT_EQ(m.Shutdown(), 0);
}

TEST(Engine, SynthesizerName) {
  struct Row {
    const char* given;
    const char* expected;
  } rows[] = {{nullptr, "Vorlix"}, {"", "Vorlix"}, {"X", "X"}, {"Other synthesizer", "Other synthesizer"}};
  Session s;
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.given));
    EXPECT_EQ(s.module.Initialize(r.given, nullptr, 0), 0);
    EXPECT_STREQ(s.module.Text(wt::kGetSynthesizerName), r.expected);
    EXPECT_EQ(s.module.Shutdown(), 0);
  }
  EXPECT_TRUE(s.Released());
}

TEST(Engine, SpeakAndStopReachTheVoiceAsTheHostGaveThem) {
  Session s;
  Module& m = s.module;
  EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  s.sapi.ClearCallLog();
  EXPECT_EQ(m.Speak("Hello there"), 0);
  EXPECT_EQ(m.Speak(""), 0);
  // A character of the ANSI code page beyond ASCII (1252: e acute).
  EXPECT_EQ(m.Speak("caf\xE9"), 0);
  EXPECT_EQ(m.StopSpeaking(), 0);
  std::vector<std::string> speaks = s.sapi.Calls("ISpVoice::Speak ");
  const std::vector<std::string> expected = {
      "ISpVoice::Speak flags=41 text=Hello there",
      "ISpVoice::Speak flags=41 text=caf\xC3\xA9",
      "ISpVoice::Speak flags=43 text=(null)",
  };
  EXPECT_EQ(speaks, expected);
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

TEST(Engine, StopSilencesSpeechAtOnceAndLaterTextIsHeard) {
  Session s;
  Module& m = s.module;
  EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  s.sapi.SetPace(1);
  s.sapi.ClearSpokenLog();
  EXPECT_EQ(m.Speak("first part<bookmark mark=\"1\"/>second part"), 0);
  EXPECT_EQ(m.StopSpeaking(), 0);
  s.sapi.SetPace(0);
  EXPECT_EQ(m.Speak("after the stop"), 0);
  EXPECT_TRUE(s.sapi.WaitIdle(10000));
  std::vector<std::string> spoken = s.sapi.SpokenLog();
  bool second = false, after = false, purge = false;
  for (const std::string& line : spoken) {
    if (line.find("text=second part") != std::string::npos) second = true;
    if (line.find("text=after the stop") != std::string::npos) after = true;
    if (line == "purge") purge = true;
  }
  EXPECT_TRUE(purge);
  EXPECT_FALSE(second) << "spoken:" << Joined(spoken);
  EXPECT_TRUE(after) << "spoken:" << Joined(spoken);
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

TEST(Engine, ARateTagCarriesIntoTheNextText) {
  Session s;
  Module& m = s.module;
  EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  EXPECT_EQ(m.Int(wt::kResetRanges), 0);
  std::string tag = m.Text(wt::kMakeSpeedTag, {13});  // rate 3
  EXPECT_EQ(m.Speak((tag + "tagged").c_str()), 0);
  EXPECT_EQ(m.Speak("untagged"), 0);
  EXPECT_TRUE(s.sapi.WaitIdle(10000));
  std::vector<std::string> spoken = s.sapi.SpokenLog();
  EXPECT_THAT(spoken, Contains("voice=Anna rate=3 pitch=0 volume=100 text=tagged"));
  EXPECT_THAT(spoken, Contains("voice=Anna rate=3 pitch=0 volume=100 text=untagged"));
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

TEST(Engine, NoVoiceCanBeCreated) {
  Session s;
  Module& m = s.module;
  s.sapi.FailAlways("ClassFactory::SpVoice", 0);
  EXPECT_EQ(m.Initialize("Named", nullptr, 0), 4);
  // Nothing of the later steps ran.
  EXPECT_STREQ(m.Text(wt::kGetSynthesizerName), "");
  EXPECT_EQ(m.Int(wt::kGetMaxWordsInClause), 0);
  EXPECT_EQ(m.Voices().size(), 0u);
  EXPECT_EQ(m.Speak("Hello"), 4);
  EXPECT_EQ(m.Speak(""), 0);
  EXPECT_EQ(m.StopSpeaking(), 0);
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_EQ(s.sapi.CallCount("ISpVoice::Speak"), 0);
  EXPECT_TRUE(s.Released());
}

TEST(Engine, InitializeAgainAfterShutdownAndWithoutIt) {
  Session s;
  Module& m = s.module;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
    EXPECT_EQ(m.Speak("again"), 0);
    EXPECT_EQ(m.Shutdown(), 0);
    EXPECT_TRUE(s.Released());
  }
  // A second Initialize while a worker runs: one worker and one voice remain.
  EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  EXPECT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  EXPECT_EQ(m.Speak("still speaking"), 0);
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
  // The module goes away once the worker is gone: nothing still pins it.
  Module::Reload();
}

// The driver's worker dispatches messages posted to it while idle.
TEST(Engine, NotifyRunsOnAThreadOfTheVoice) {
  Session s;
  Module& m = s.module;
  wt::HostWindow window;
  EXPECT_EQ(m.Initialize(nullptr, window.Handle(), wt::HostWindow::kMessage), 0);
  std::string tag = m.Text(wt::kMakeBookmarkTag, {9});
  EXPECT_EQ(m.Speak(("x" + tag).c_str()), 0);
  EXPECT_EQ(window.WaitFor(1, 10000).size(), 1u);
  DWORD notifyThread = s.sapi.NotifyThreadId();
  EXPECT_NE(notifyThread, 0u);
  EXPECT_NE(notifyThread, GetCurrentThreadId());
  EXPECT_NE(notifyThread, s.sapi.CreateThreadId());
  EXPECT_EQ(m.Shutdown(), 0);
  EXPECT_TRUE(s.Released());
}

}  // namespace
