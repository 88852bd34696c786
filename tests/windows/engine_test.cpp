// The speech engine on Wine's threads, events and COM, against the test
// SAPI: Initialize, Speak, StopSpeaking and Shutdown through the mailbox, the
// voice's set-up and release, and what the driver leaves behind.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "host.h"
#include "sapi_control.h"

namespace {

using wt::Module;
using wt::Session;

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += "\n    " + l;
  return all;
}

WT_CASE(engine, initialize_sets_up_the_voice_and_the_defaults) {
  Session s;
  Module& m = s.module;
  wt::HostWindow window;
  WT_EQ(m.Initialize(nullptr, window.Handle(), wt::HostWindow::kMessage), 0);

  // The voice: default output, our sink, bookmark events only.
  std::vector<std::string> calls = s.sapi.CallLog();
  WT_CHECK(Contains(calls, "ISpVoice::SetOutput output=null allow=1"));
  WT_CHECK(Contains(calls, "ISpVoice::SetNotifySink sink=set"));
  WT_CHECK(Contains(calls, "ISpVoice::SetInterest event=0x240000010 queued=0x240000010"));
  WT_CHECK(Contains(calls,
                    "ISpObjectTokenCategory::SetId id=HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices "
                    "create=0"));
  WT_CHECK(s.sapi.CreateThreadId() != 0 && s.sapi.CreateThreadId() != GetCurrentThreadId());

  // The defaults of a successful Initialize; the default voice is Anna.
  WT_STREQ(m.Text(wt::kGetSynthesizerName), "Vorlix");
  WT_STREQ(m.Text(wt::kGetDefaultVoiceName), "Anna");
  WT_STREQ(m.Text(wt::kGetDefaultLanguage), "English");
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
    wt::Scope scope(wt::SlotName(r.slot));
    WT_EQ(r.word ? static_cast<int32_t>(m.Word(r.slot)) : m.Int(r.slot), r.value);
  }
  std::vector<std::string> voices = m.Voices();
  WT_EQ(voices.size(), 2u);
  if (voices.size() == 2) {
    WT_EQ(voices[0], std::string("Vorlix Test Anna"));
    WT_EQ(voices[1], std::string("Vorlix Test Bert"));
  }
  // The two lookups that select the voice spoke its tag.
  std::vector<std::string> speaks = s.sapi.Calls("ISpVoice::Speak ");
  WT_EQ(std::count(speaks.begin(), speaks.end(), "ISpVoice::Speak flags=41 text=<voice required=\"Name=Anna\"/>"), 2);

  WT_EQ(m.Shutdown(), 0);
  WT_CHECK(Contains(s.sapi.CallLog(), "ISpVoice::SetNotifySink sink=null"));
  WT_CHECK_RELEASED(s);
  // Shutdown keeps the state.
  WT_STREQ(m.Text(wt::kGetSynthesizerName), "Vorlix");
  WT_EQ(m.Int(wt::kGetMaxWordsInClause), 500);
  WT_EQ(m.Voices().size(), 2u);
  WT_EQ(m.Shutdown(), 0);
}

WT_CASE(engine, synthesizer_name) {
  struct Row {
    const char* given;
    const char* expected;
  } rows[] = {{nullptr, "Vorlix"}, {"", "Vorlix"}, {"X", "X"}, {"Other synthesizer", "Other synthesizer"}};
  Session s;
  for (const Row& r : rows) {
    wt::Scope scope(wt::Show(r.given));
    WT_EQ(s.module.Initialize(r.given, nullptr, 0), 0);
    WT_STREQ(s.module.Text(wt::kGetSynthesizerName), r.expected);
    WT_EQ(s.module.Shutdown(), 0);
  }
  WT_CHECK_RELEASED(s);
}

WT_CASE(engine, speak_and_stop_reach_the_voice_as_the_host_gave_them) {
  Session s;
  Module& m = s.module;
  WT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  s.sapi.ClearCallLog();
  WT_EQ(m.Speak("Hello there"), 0);
  WT_EQ(m.Speak(""), 0);
  // A character of the ANSI code page beyond ASCII (1252: e acute).
  WT_EQ(m.Speak("caf\xE9"), 0);
  WT_EQ(m.StopSpeaking(), 0);
  std::vector<std::string> speaks = s.sapi.Calls("ISpVoice::Speak ");
  const std::vector<std::string> expected = {
      "ISpVoice::Speak flags=41 text=Hello there",
      "ISpVoice::Speak flags=41 text=caf\xC3\xA9",
      "ISpVoice::Speak flags=43 text=(null)",
  };
  WT_CHECK(speaks == expected);
  if (speaks != expected) std::printf("  calls:%s\n", Joined(speaks).c_str());
  WT_EQ(m.Shutdown(), 0);
  WT_CHECK_RELEASED(s);
}

WT_CASE(engine, stop_silences_speech_at_once_and_later_text_is_heard) {
  Session s;
  Module& m = s.module;
  WT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  s.sapi.SetPace(1);
  s.sapi.ClearSpokenLog();
  WT_EQ(m.Speak("first part<bookmark mark=\"1\"/>second part"), 0);
  WT_EQ(m.StopSpeaking(), 0);
  s.sapi.SetPace(0);
  WT_EQ(m.Speak("after the stop"), 0);
  WT_CHECK(s.sapi.WaitIdle(10000));
  std::vector<std::string> spoken = s.sapi.SpokenLog();
  bool second = false, after = false, purge = false;
  for (const std::string& line : spoken) {
    if (line.find("text=second part") != std::string::npos) second = true;
    if (line.find("text=after the stop") != std::string::npos) after = true;
    if (line == "purge") purge = true;
  }
  WT_CHECK(purge);
  WT_CHECK(!second);
  WT_CHECK(after);
  if (second || !after) std::printf("  spoken:%s\n", Joined(spoken).c_str());
  WT_EQ(m.Shutdown(), 0);
  WT_CHECK_RELEASED(s);
}

WT_CASE(engine, a_rate_tag_carries_into_the_next_text) {
  Session s;
  Module& m = s.module;
  WT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  WT_EQ(m.Int(wt::kResetRanges), 0);
  std::string tag = m.Text(wt::kMakeSpeedTag, {13});  // rate 3
  WT_EQ(m.Speak((tag + "tagged").c_str()), 0);
  WT_EQ(m.Speak("untagged"), 0);
  WT_CHECK(s.sapi.WaitIdle(10000));
  std::vector<std::string> spoken = s.sapi.SpokenLog();
  WT_CHECK(Contains(spoken, "voice=Anna rate=3 pitch=0 volume=100 text=tagged"));
  WT_CHECK(Contains(spoken, "voice=Anna rate=3 pitch=0 volume=100 text=untagged"));
  WT_EQ(m.Shutdown(), 0);
  WT_CHECK_RELEASED(s);
}

WT_CASE(engine, no_voice_can_be_created) {
  Session s;
  Module& m = s.module;
  s.sapi.FailAlways("ClassFactory::SpVoice", 0);
  WT_EQ(m.Initialize("Named", nullptr, 0), 4);
  // Nothing of the later steps ran.
  WT_STREQ(m.Text(wt::kGetSynthesizerName), "");
  WT_EQ(m.Int(wt::kGetMaxWordsInClause), 0);
  WT_EQ(m.Voices().size(), 0u);
  WT_EQ(m.Speak("Hello"), 4);
  WT_EQ(m.Speak(""), 0);
  WT_EQ(m.StopSpeaking(), 0);
  WT_EQ(m.Shutdown(), 0);
  WT_EQ(s.sapi.CallCount("ISpVoice::Speak"), 0);
  WT_CHECK_RELEASED(s);
}

WT_CASE(engine, initialize_again_after_shutdown_and_without_it) {
  Session s;
  Module& m = s.module;
  for (int round = 0; round < 3; ++round) {
    wt::Scope scope("round " + wt::Show(round));
    WT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
    WT_EQ(m.Speak("again"), 0);
    WT_EQ(m.Shutdown(), 0);
    WT_CHECK_RELEASED(s);
  }
  // A second Initialize while a worker runs: one worker and one voice remain.
  WT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  WT_EQ(m.Initialize(nullptr, nullptr, 0), 0);
  WT_EQ(m.Speak("still speaking"), 0);
  WT_EQ(m.Shutdown(), 0);
  WT_CHECK_RELEASED(s);
  // The module goes away once the worker is gone: nothing still pins it.
  Module::Reload();
}

// The driver's worker dispatches messages posted to it while idle.
WT_CASE(engine, notify_runs_on_a_thread_of_the_voice) {
  Session s;
  Module& m = s.module;
  wt::HostWindow window;
  WT_EQ(m.Initialize(nullptr, window.Handle(), wt::HostWindow::kMessage), 0);
  std::string tag = m.Text(wt::kMakeBookmarkTag, {9});
  WT_EQ(m.Speak(("x" + tag).c_str()), 0);
  WT_EQ(window.WaitFor(1, 10000).size(), 1u);
  DWORD notifyThread = s.sapi.NotifyThreadId();
  WT_CHECK(notifyThread != 0);
  WT_CHECK(notifyThread != GetCurrentThreadId());
  WT_CHECK(notifyThread != s.sapi.CreateThreadId());
  WT_EQ(m.Shutdown(), 0);
  WT_CHECK_RELEASED(s);
}

}  // namespace
