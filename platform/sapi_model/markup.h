// SAPI XML as the simulated voice reads it: a text becomes a list of speech
// items (plain-text runs, bookmarks, state changes, scopes). Unknown or
// malformed markup is dropped, as SAPI drops it.
#pragma once

#include <string>
#include <vector>

namespace vxsapi {

struct SpeechItem {
  enum Kind {
    Text,         // text: a plain-text run, entities resolved
    Bookmark,     // text: the mark
    SetRate,      // value: absolute rate
    AdjustRate,   // value: relative rate
    SetPitch,     // value: absolute middle pitch
    AdjustPitch,  // value: relative middle pitch
    SetVolume,    // value: level 0..100
    SelectVoice,  // text: the required voice name
    Silence,      // value: milliseconds
    PushScope,    // a container element opens: remember the state
    PopScope,     // it closes: restore the state
  };
  Kind kind;
  std::u16string text;
  long value = 0;
};

std::vector<SpeechItem> ParseSpeechMarkup(const std::u16string& text);

// The whole text as one plain run (texts that are not parsed as XML).
std::vector<SpeechItem> PlainSpeech(const std::u16string& text);

}  // namespace vxsapi
