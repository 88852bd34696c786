// Description of a simulated machine: its SAPI voices and default voice, the
// operating-system facts (version, languages, code page, registry values)
// that the Win32 side of a stand-in applies, and where rendered speech goes. Plain C++, so that every stand-in
// of the platform can share it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vxsapi {

// Which bookmarks raise an event (the spoken log has every bookmark reached
// either way). SkipAdjacent: a bookmark directly followed by another one,
// with no spoken text between them, raises none, as some voices drop them.
enum class BookmarkEvents { All, SkipAdjacent, None };

struct MachineVoice {
  std::u16string id;  // token id
  // Token values by name; u"" is the key's default value. Names compare
  // without regard to case, as registry value names do.
  std::map<std::u16string, std::u16string> values;
  bool hasAttributes = true;  // an "Attributes" subkey exists
  bool hasName = true;        // it holds a "Name" value
  std::u16string name;        // the "Name" value
  bool creatable = true;      // the voice's object can be created
  // The kinds of server (CLSCTX bits) its class is registered as: a voice's
  // vendor may register it as a local server or in-process handler only.
  uint32_t servers = 0x1;   // CLSCTX_INPROC_SERVER
  long rate = 0;            // what the voice object reports as its rate
  std::string espeakVoice;  // the espeak-ng voice rendered audio uses; "" for "en"
  BookmarkEvents bookmarkEvents = BookmarkEvents::All;
  // The voice's own rendering format is 16-bit mono at this rate: what
  // ISpVoice::GetOutputStream reports for the default output.
  unsigned sampleRate = 22050;
  // Exact zeros before the first audio of every text (built-in voices on
  // Windows have about 100 ms at the normal rate).
  unsigned leadingSilenceMs = 0;
  // Model of SAPI's default audio output: each text on it starts sounding
  // this much later (measured 50-100 ms on Windows); 0 leaves it out.
  unsigned defaultOutputDelayMs = 0;
};

// The range of rates a voice may render at, and of the longest leading
// silence or default-output delay a machine may give it.
constexpr unsigned kLowestSampleRate = 8000;
constexpr unsigned kHighestSampleRate = 48000;
constexpr unsigned kLongestVoiceSettingMs = 10000;

enum class UiLanguageMode { Present, Missing, NoKernel32 };

struct RegistryValue {
  std::string root;  // "HKEY_USERS", "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT"
  std::string subKey;
  std::string name;   // "" is the key's default value
  std::string bytes;  // raw data as stored
  uint32_t type = 1;  // REG_SZ
};

struct Machine {
  std::vector<MachineVoice> voices;
  std::u16string defaultVoice;  // token id; empty: SAPI has no default voice
  uint32_t platformId = 2;      // VER_PLATFORM_WIN32_NT
  uint32_t major = 6;
  uint32_t minor = 1;
  uint16_t userLangId = 0x0409;
  UiLanguageMode uiMode = UiLanguageMode::Present;
  uint16_t uiLanguage = 0x0409;
  unsigned ansiCodePage = 1252;
  std::vector<RegistryValue> registry;
  std::string audioOutput;  // WAV file the voices render speech into; "" for none
};

// Two voices (Anna, the default, and Bert), NT 6.1, English (US), 1252.
Machine DefaultMachine();

// Parses the line-based text form (UTF-8). Lines left out keep the default
// machine's values, except that the voices are exactly those listed. On
// error returns false with "line N: what" in `error` and leaves `out` alone.
bool ParseMachine(const std::string& text, Machine* out, std::string* error);

// Finds a voice by token id, without regard to case; null when none.
const MachineVoice* FindVoiceById(const Machine& machine, const std::u16string& id);

}  // namespace vxsapi
