#include "machine.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "text.h"

namespace vxsapi {

namespace {

const char16_t kTokens[] = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\";

MachineVoice MakeVoice(const std::u16string& key, const std::u16string& description, const std::u16string& name,
                       long rate) {
  MachineVoice v;
  v.id = kTokens + key;
  v.values[u""] = description;
  v.values[u"409"] = description;
  v.name = name;
  v.rate = rate;
  return v;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// Decimal or 0x-prefixed hexadecimal; the whole text must be the number.
bool ParseNumber(const std::string& text, long long lo, long long hi, long long* value) {
  if (text.empty()) return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  int base = (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
  long long v = std::strtoll(begin, &end, base);
  if (errno != 0 || end == begin || *end != '\0' || v < lo || v > hi) return false;
  *value = v;
  return true;
}

std::vector<std::string> SplitPipes(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    parts.push_back(Trim(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return parts;
}

bool ParseHexBytes(const std::string& text, std::string* bytes) {
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes->push_back(static_cast<char>(std::strtol(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return true;
}

}  // namespace

Machine DefaultMachine() {
  Machine m;
  m.voices.push_back(MakeVoice(u"VorlixAnna", u"Vorlix Test Anna", u"Anna", 0));
  m.voices.push_back(MakeVoice(u"VorlixBert", u"Vorlix Test Bert", u"Bert", 2));
  m.voices[1].values.erase(u"409");  // Bert has only its default description
  m.defaultVoice = m.voices[0].id;
  return m;
}

const MachineVoice* FindVoiceById(const Machine& machine, const std::u16string& id) {
  for (const MachineVoice& v : machine.voices) {
    if (EqualsNoCase(v.id, id)) return &v;
  }
  return nullptr;
}

bool ParseMachine(const std::string& text, Machine* out, std::string* error) {
  Machine m = DefaultMachine();
  m.voices.clear();
  bool defaultGiven = false;
  MachineVoice* voice = nullptr;
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  auto fail = [&](const std::string& what) {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + what;
    return false;
  };
  while (std::getline(in, raw)) {
    ++lineNo;
    std::string line = Trim(raw);
    if (lineNo == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line = Trim(line.substr(3));
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.find_first_of(" \t");
    std::string keyword = LowerAscii(line.substr(0, space));
    std::string rest = space == std::string::npos ? "" : Trim(line.substr(space));
    long long n = 0;

    if (keyword == "voice") {
      if (rest.empty()) return fail("voice needs a token id");
      std::u16string id = FromUtf8(rest);
      if (FindVoiceById(m, id)) return fail("voice '" + rest + "' is listed twice");
      m.voices.emplace_back();
      voice = &m.voices.back();
      voice->id = id;
      voice->hasName = false;
    } else if (keyword == "value" || keyword == "name" || keyword == "rate" || keyword == "no-attributes" ||
               keyword == "not-creatable" || keyword == "espeak-voice" || keyword == "bookmark-events" ||
               keyword == "sample-rate" || keyword == "leading-silence" || keyword == "default-output-delay") {
      if (!voice) return fail("'" + keyword + "' before any 'voice' line");
      if (keyword == "value") {
        size_t eq = rest.find('=');
        if (eq == std::string::npos) return fail("value needs '<name> = <text>'");
        std::string name = Trim(rest.substr(0, eq));
        if (name == "(default)") name.clear();
        voice->values[FromUtf8(name)] = FromUtf8(Trim(rest.substr(eq + 1)));
      } else if (keyword == "name") {
        voice->hasName = true;
        voice->name = FromUtf8(rest);
      } else if (keyword == "espeak-voice") {
        if (rest.empty() || rest.find_first_of(" \t") != std::string::npos) {
          return fail("espeak-voice needs one voice name such as en-us");
        }
        voice->espeakVoice = rest;
      } else if (keyword == "bookmark-events") {
        std::string mode = LowerAscii(rest);
        if (mode == "all") {
          voice->bookmarkEvents = BookmarkEvents::All;
        } else if (mode == "skip-adjacent") {
          voice->bookmarkEvents = BookmarkEvents::SkipAdjacent;
        } else if (mode == "none") {
          voice->bookmarkEvents = BookmarkEvents::None;
        } else {
          return fail("bookmark-events needs 'all', 'skip-adjacent' or 'none'");
        }
      } else if (keyword == "rate") {
        if (!ParseNumber(rest, -10, 10, &n)) return fail("rate needs a number from -10 to 10");
        voice->rate = static_cast<long>(n);
      } else if (keyword == "sample-rate") {
        if (!ParseNumber(rest, kLowestSampleRate, kHighestSampleRate, &n)) {
          return fail("sample-rate needs a number of samples per second from 8000 to 48000");
        }
        voice->sampleRate = static_cast<unsigned>(n);
      } else if (keyword == "leading-silence" || keyword == "default-output-delay") {
        if (!ParseNumber(rest, 0, kLongestVoiceSettingMs, &n)) {
          return fail(keyword + " needs a number of milliseconds from 0 to 10000");
        }
        (keyword == "leading-silence" ? voice->leadingSilenceMs : voice->defaultOutputDelayMs) =
            static_cast<unsigned>(n);
      } else {
        if (!rest.empty()) return fail("'" + keyword + "' takes no argument");
        if (keyword == "no-attributes") {
          voice->hasAttributes = false;
        } else {
          voice->creatable = false;
        }
      }
    } else if (keyword == "default-voice") {
      if (rest.empty()) return fail("default-voice needs a token id or 'none'");
      m.defaultVoice = LowerAscii(rest) == "none" ? u"" : FromUtf8(rest);
      defaultGiven = true;
    } else if (keyword == "os") {
      std::istringstream parts(rest);
      std::string family, version, extra;
      parts >> family >> version >> extra;
      family = LowerAscii(family);
      if (family == "nt") {
        m.platformId = 2;
      } else if (family == "9x") {
        m.platformId = 1;
      } else if (family == "win32s") {
        m.platformId = 0;
      } else {
        return fail("os needs 'nt', '9x' or 'win32s' and a version such as 6.1");
      }
      size_t dot = version.find('.');
      long long major = 0, minor = 0;
      if (dot == std::string::npos || !extra.empty() || !ParseNumber(version.substr(0, dot), 0, 255, &major) ||
          !ParseNumber(version.substr(dot + 1), 0, 255, &minor)) {
        return fail("os needs a version such as 6.1");
      }
      m.major = static_cast<uint32_t>(major);
      m.minor = static_cast<uint32_t>(minor);
    } else if (keyword == "user-langid") {
      if (!ParseNumber(rest, 0, 0xFFFF, &n)) return fail("user-langid needs a number such as 0x0409");
      m.userLangId = static_cast<uint16_t>(n);
    } else if (keyword == "ui-language") {
      std::string mode = LowerAscii(rest);
      if (mode == "missing") {
        m.uiMode = UiLanguageMode::Missing;
      } else if (mode == "no-kernel32") {
        m.uiMode = UiLanguageMode::NoKernel32;
      } else if (ParseNumber(rest, 0, 0xFFFF, &n)) {
        m.uiMode = UiLanguageMode::Present;
        m.uiLanguage = static_cast<uint16_t>(n);
      } else {
        return fail("ui-language needs a number such as 0x0407, 'missing' or 'no-kernel32'");
      }
    } else if (keyword == "ansi-codepage") {
      if (!ParseNumber(rest, 0, 65535, &n) || (n != 1252 && n != 932)) {
        return fail("ansi-codepage needs 1252 or 932");
      }
      m.ansiCodePage = static_cast<unsigned>(n);
    } else if (keyword == "audio-output") {
      if (rest.empty()) return fail("audio-output needs a file path");
      m.audioOutput = rest;
    } else if (keyword == "registry") {
      std::vector<std::string> parts = SplitPipes(rest);
      if (parts.size() != 5) return fail("registry needs '<root> | <subkey> | <value name> | <type> | <data>'");
      RegistryValue r;
      r.root = parts[0];
      if (r.root != "HKEY_USERS" && r.root != "HKEY_LOCAL_MACHINE" && r.root != "HKEY_CURRENT_USER" &&
          r.root != "HKEY_CLASSES_ROOT") {
        return fail("unknown registry root '" + r.root + "'");
      }
      r.subKey = parts[1];
      r.name = parts[2];
      std::string type = LowerAscii(parts[3]);
      if (type == "sz") {
        r.type = 1;
        r.bytes = parts[4] + '\0';
      } else if (type == "sz-unterminated") {
        r.type = 1;
        r.bytes = parts[4];
      } else if (type == "binary") {
        r.type = 3;
        if (!ParseHexBytes(parts[4], &r.bytes)) return fail("binary data needs pairs of hexadecimal digits");
      } else if (type == "dword") {
        if (!ParseNumber(parts[4], 0, 0xFFFFFFFFLL, &n)) return fail("dword data needs a number");
        r.type = 4;
        for (int i = 0; i < 4; ++i) r.bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
      } else {
        return fail("registry type must be sz, sz-unterminated, binary or dword");
      }
      m.registry.push_back(r);
    } else {
      return fail("unknown keyword '" + keyword + "'");
    }
  }
  if (!defaultGiven) m.defaultVoice = m.voices.empty() ? u"" : m.voices.front().id;
  *out = m;
  return true;
}

}  // namespace vxsapi
