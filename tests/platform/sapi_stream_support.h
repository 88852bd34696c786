// The native platform tests' stream object of the caller's, as a voice's
// output (ISpVoice::SetOutput): the shared recording stream, which here also
// notes at each Write how many events the stand-in's voices held. With the
// events, flags and voices these tests speak with.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "native/testctl.h"
#include "platform.h"
#include "test_stream.h"

namespace streamtest {

class TestStream : public RecordingStream {
 public:
  explicit TestStream(WAVEFORMATEX format = Pcm(22050, 1))
      : RecordingStream(format, std::chrono::seconds(10), [] { return vxtest::QueuedEventCount(); }) {}
};

const ULONGLONG kAll = SPFEI(SPEI_START_INPUT_STREAM) | SPFEI(SPEI_END_INPUT_STREAM) | SPFEI(SPEI_TTS_BOOKMARK);
const DWORD kAsync = SPF_ASYNC | SPF_IS_XML;
const DWORD kPurge = kAsync | SPF_PURGEBEFORESPEAK;

// A voice of that name, with its id, default value and name attribute.
inline vxtest::VoiceSpec NamedVoice(const std::string& name) {
  vxtest::VoiceSpec v;
  v.id = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\" + name;
  v.values[""] = name;
  v.name = name;
  return v;
}

// "start 1 @0", "bookmark 1 m=5 @440", "end 1 @880"; frees a bookmark's string.
inline std::string Describe(const SPEVENT& e) {
  const std::string tail = " " + std::to_string(e.ulStreamNum);
  const std::string at = " @" + std::to_string(e.ullAudioStreamOffset);
  switch (e.eEventId) {
    case SPEI_START_INPUT_STREAM:
      return "start" + tail + at;
    case SPEI_END_INPUT_STREAM:
      return "end" + tail + at;
    case SPEI_TTS_BOOKMARK: {
      std::string mark;
      for (LPWSTR p = reinterpret_cast<LPWSTR>(e.lParam); p && *p; ++p) mark += static_cast<char>(*p);
      CoTaskMemFree(reinterpret_cast<void*>(e.lParam));
      return "bookmark" + tail + " m=" + mark + at;
    }
    default:
      return "event " + std::to_string(e.eEventId);
  }
}

inline std::vector<std::string> Drain(ISpVoice* voice) { return DrainEvents(voice, Describe); }

}  // namespace streamtest
