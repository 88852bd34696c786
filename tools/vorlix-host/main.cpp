// vorlix-host: a stand-in for the host application. It loads a driver module
// by path, takes its two exports and calls the operation table by position,
// exactly as the host does, so the driver can be tried by hand.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "module_loader.h"
#include "raw_table.h"
#include "vorlix_version.h"

#ifndef _WIN32
#include "native/audio_device.h"
#include "native/testctl.h"
#include <unistd.h>
#endif

namespace {

using vxhost::RawTable;

// Message number the bookmark messages arrive with.
constexpr UINT kBookmarkMessage = WM_USER + 0x42;

// The project's version, from the same generated header as the module's
// version resource.
constexpr int kVersion[] = {VORLIX_VERSION_BINARY};

const char kUsage[] =
    "usage: vorlix-host [OPTIONS] COMMAND [ARGS]\n"
    "       vorlix-host --version | --help\n"
    "\n"
    "Loads the driver module the way the host does (its two exports, then the\n"
    "operation table by position) and runs one command:\n"
    "  info [--json]        Initialize, then the version, defaults, ranges, steps,\n"
    "                       tuning values and names the host sees\n"
    "  settings FILE        Initialize, LoadSettings(FILE), then info\n"
    "  tag KIND N           prints the tag the driver makes; KIND is speed, pitch,\n"
    "                       bookmark or blank\n"
    "  voices [--json]      Initialize, then lists the voices EnumVoices reports\n"
    "  say TEXT...          speaks each TEXT (SAPI XML tags allowed) and prints each\n"
    "                       bookmark as the host window receives it\n"
    "\n"
    "Options:\n"
    "  --module PATH        the driver module (default: the one beside this program)\n"
    "  --machine FILE       on the native build: the simulated machine to load\n"
    "                       (voices, OS version, languages, code page)\n"
    "  --play               say, native build: the voices speak for real (espeak-ng)\n"
    "                       and are heard, through the PulseAudio server (the default\n"
    "                       one, or PULSE_SERVER; PULSE_SINK picks the device)\n"
    "  --wav FILE           say, native build: the voices speak for real into the WAV\n"
    "                       file FILE, in real time; with --play, only when nothing can\n"
    "                       be played\n"
    "  --version            the project's version\n"
    "  --help               this text; COMMAND --help explains one command\n"
    "\n"
    "Exit status: 0 done; 1 the module, Initialize, Speak or a bookmark failed;\n"
    "2 wrong usage; 3 settings FILE could not be read (the driver was still asked\n"
    "to read it, and what it reports is printed).\n";

const char kInfoHelp[] =
    "usage: vorlix-host info [--json] [--before-initialize]\n"
    "Initializes the driver (no window), prints what it reports, and shuts it\n"
    "down: version, synthesizer name, default voice and language, defaults,\n"
    "ranges and steps, clause-tuning values. Exit status 1 when Initialize does\n"
    "not return 0 (the values are printed all the same).\n"
    "  --json               one JSON object instead of the table (texts converted\n"
    "                       from the ANSI code page, non-ASCII as \\u escapes)\n"
    "  --before-initialize  what a freshly loaded driver reports, before any\n"
    "                       Initialize (mostly zeros and empty names)\n";
const char kSettingsHelp[] =
    "usage: vorlix-host settings [--json] FILE\n"
    "Initializes the driver, has it read the settings file FILE (LoadSettings),\n"
    "prints what it then reports, as info does, and shuts it down. A FILE that\n"
    "cannot be read is said on standard error and gives exit status 3; the driver\n"
    "is asked to read it all the same (it keeps its values then).\n";
const char kTagHelp[] =
    "usage: vorlix-host tag speed|pitch|bookmark|blank N\n"
    "Prints the SAPI XML tag the driver makes for N: the rate tag (speed 0..20),\n"
    "the pitch tag (pitch 0..200), the bookmark tag (N's low 16 bits) or the\n"
    "blank tag. The driver's ranges are set first (ResetRanges), as Initialize\n"
    "would, so out-of-range values are clamped as they are for a host.\n";
const char kVoicesHelp[] =
    "usage: vorlix-host voices [--json]\n"
    "Initializes the driver, lists the voices that EnumVoices reports and the\n"
    "default voice, and shuts the driver down.\n"
    "  --json               {\"initialize\": N, \"default_voice\": ..., \"voices\": [...]}\n";
const char kSayHelp[] =
    "usage: vorlix-host say [--wait MS] [--output sapi|driver] TEXT...\n"
    "Creates a window of class \"QKR\" on a thread of its own, initializes the\n"
    "driver with it, speaks each TEXT (tags from 'vorlix-host tag' can be\n"
    "spliced in), prints each bookmark message as the window receives it, then\n"
    "shuts the driver down. It waits for as many bookmarks as the texts carry,\n"
    "at most MS milliseconds (default 10000).\n"
    "  --output sapi|driver  the audio path, given to the driver as its settings\n"
    "                       file's [Audio] Output before Initialize: SAPI's default\n"
    "                       output, or the driver's own (a stream it plays with wave\n"
    "                       output, the voice's leading silence trimmed)\n"
    "On the native build it prints, as \"first sound: N ms after Speak\", how long\n"
    "the first text took to be heard, on the simulated device's clock.\n"
    "On the native build the speech is rendered with espeak-ng when asked, and\n"
    "bookmarks arrive as the audio reaches them. The last line says where the\n"
    "audio went: \"audio: played on SERVER, sink SINK\" (--play), or\n"
    "\"audio: N.NN s in FILE\" (--wav FILE, or --play with --wav FILE when nothing\n"
    "could be played, with the reason).\n";

bool WantsHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

bool ParseNumber(const std::string& text, uint32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 0);
  if (*end != '\0') return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

// A text of the driver's (ANSI code page) as a JSON string: converted to
// UTF-16 as the driver itself would, then everything but printable ASCII
// written as \u escapes, so the output is plain ASCII whatever the code page.
std::string JsonText(const char* text) {
  std::string out = "\"";
  if (!text) text = "";
  std::vector<WCHAR> wide(std::strlen(text) + 1);
  const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), static_cast<int>(wide.size()));
  // A text the code page cannot convert keeps its bytes, each as U+00XX.
  std::vector<unsigned> codes;
  if (units > 0) {
    for (int i = 0; i + 1 < units; ++i) codes.push_back(static_cast<uint16_t>(wide[i]));
  } else {
    for (const char* c = text; *c; ++c) codes.push_back(static_cast<unsigned char>(*c));
  }
  for (unsigned c : codes) {
    char escaped[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
      out += escaped;
    }
  }
  return out + "\"";
}

// What the host sees: `initialized` is Initialize's status, or null when
// it was not called.
void PrintInfo(const RawTable& t, int32_t version, const int32_t* initialized, bool json) {
  using namespace vxhost;
  // Each text is copied at once: a later operation may reuse the buffer.
  const std::string synthesizer = t.Text(kGetSynthesizerName) ? t.Text(kGetSynthesizerName) : "";
  const std::string voice = t.Text(kGetDefaultVoiceName) ? t.Text(kGetDefaultVoiceName) : "";
  const std::string language = t.Text(kGetDefaultLanguage) ? t.Text(kGetDefaultLanguage) : "";
  if (json) {
    std::printf("{\n");
    if (initialized) {
      std::printf("  \"initialize\": %d,\n", *initialized);
    } else {
      std::printf("  \"initialize\": null,\n");
    }
    std::printf("  \"interface_version\": %u,\n", static_cast<unsigned>(version));
    std::printf("  \"synthesizer_name\": %s,\n", JsonText(synthesizer.c_str()).c_str());
    std::printf("  \"default_voice\": %s,\n", JsonText(voice.c_str()).c_str());
    std::printf("  \"default_language\": %s,\n", JsonText(language.c_str()).c_str());
    std::printf("  \"default_speed\": %d,\n", t.Int(kGetDefaultSpeed));
    std::printf("  \"default_volume\": %d,\n", t.Int(kGetDefaultVolume));
    std::printf("  \"default_pitch\": %u,\n", t.Word(kGetDefaultPitch));
    std::printf("  \"punctuation\": %u,\n", t.Word(kGetDefaultPunctuation));
    std::printf("  \"capital_pitch_rise\": %u,\n", t.Word(kGetUpperCasePitchIncrement));
    std::printf("  \"speed\": {\"min\": %d, \"max\": %d, \"step\": %d},\n", t.Int(kGetMinSpeed), t.Int(kGetMaxSpeed),
                t.Int(kGetSpeedIncrease));
    std::printf("  \"pitch\": {\"min\": %u, \"max\": %u, \"step\": %u},\n", t.Word(kGetMinPitch), t.Word(kGetMaxPitch),
                t.Word(kGetPitchIncrease));
    std::printf("  \"volume\": {\"min\": %d, \"max\": %d, \"step\": %d},\n", t.Int(kGetMinVolume), t.Int(kGetMaxVolume),
                t.Int(kGetVolumeIncrease));
    std::printf("  \"words_in_clause\": {\"min\": %d, \"max\": %d},\n", t.Int(kGetMinWordsInClause),
                t.Int(kGetMaxWordsInClause));
    std::printf("  \"max_index_difference\": %d,\n", t.Int(kGetMaxIndexDiff));
    std::printf("  \"words_capacity\": %u,\n", t.Word(kGetWordsCapacity));
    std::printf("  \"words_force_speak\": %u,\n", t.Word(kGetWordsForceSpeak));
    std::printf("  \"words_average_length\": %u\n", t.Word(kGetWordsAverageLength));
    std::printf("}\n");
    return;
  }
  if (initialized) {
    std::printf("Initialize            %d\n", *initialized);
  } else {
    std::printf("Initialize            not called\n");
  }
  std::printf("interface version     0x%08X\n", static_cast<unsigned>(version));
  std::printf("synthesizer name      \"%s\"\n", synthesizer.c_str());
  std::printf("default voice         \"%s\"\n", voice.c_str());
  std::printf("default language      \"%s\"\n", language.c_str());
  std::printf("default speed         %d\n", t.Int(kGetDefaultSpeed));
  std::printf("default volume        %d\n", t.Int(kGetDefaultVolume));
  std::printf("default pitch         %u\n", t.Word(kGetDefaultPitch));
  std::printf("punctuation           %u\n", t.Word(kGetDefaultPunctuation));
  std::printf("capital pitch rise    %u\n", t.Word(kGetUpperCasePitchIncrement));
  std::printf("speed range           %d..%d step %d\n", t.Int(kGetMinSpeed), t.Int(kGetMaxSpeed),
              t.Int(kGetSpeedIncrease));
  std::printf("pitch range           %u..%u step %u\n", t.Word(kGetMinPitch), t.Word(kGetMaxPitch),
              t.Word(kGetPitchIncrease));
  std::printf("volume range          %d..%d step %d\n", t.Int(kGetMinVolume), t.Int(kGetMaxVolume),
              t.Int(kGetVolumeIncrease));
  std::printf("words in clause       %d..%d\n", t.Int(kGetMinWordsInClause), t.Int(kGetMaxWordsInClause));
  std::printf("max index difference  %d\n", t.Int(kGetMaxIndexDiff));
  std::printf("words capacity        %u\n", t.Word(kGetWordsCapacity));
  std::printf("words force speak     %u\n", t.Word(kGetWordsForceSpeak));
  std::printf("words average length  %u\n", t.Word(kGetWordsAverageLength));
}

// Takes "--json" (and the other given flags) out of `args`.
bool TakeFlag(std::vector<std::string>* args, const char* flag) {
  for (auto it = args->begin(); it != args->end(); ++it) {
    if (*it == flag) {
      args->erase(it);
      return true;
    }
  }
  return false;
}

// info and settings: Initialize (unless asked not to), optionally
// LoadSettings, print, Shutdown.
int CommandInfo(const RawTable& t, int32_t version, std::vector<std::string> args, bool settings) {
  const bool json = TakeFlag(&args, "--json");
  const bool before = !settings && TakeFlag(&args, "--before-initialize");
  if (args.size() != (settings ? 1u : 0u)) {
    std::fputs(settings ? kSettingsHelp : kInfoHelp, stderr);
    return 2;
  }
  if (before) {
    PrintInfo(t, version, nullptr, json);
    return 0;
  }
  int exitCode = 0;
  const int32_t status = t.Initialize(nullptr, nullptr, kBookmarkMessage);
  if (status != 0) exitCode = 1;
  if (settings) {
    // The driver ignores a file it cannot read; a person trying one wants
    // to know.
    std::FILE* file = std::fopen(args[0].c_str(), "rb");
    if (file) {
      std::fclose(file);
    } else {
      std::fprintf(stderr, "vorlix-host: cannot read %s: %s (the driver keeps its values)\n", args[0].c_str(),
                   std::strerror(errno));
      exitCode = 3;
    }
    const int32_t loaded = t.LoadSettings(args[0].c_str());
    if (!json) std::printf("LoadSettings: %d\n", loaded);
  }
  PrintInfo(t, version, &status, json);
  t.Shutdown();
  if (status != 0) std::fprintf(stderr, "vorlix-host: Initialize returned %d\n", status);
  return exitCode;
}

int CommandTag(const RawTable& t, const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fputs(kTagHelp, stderr);
    return 2;
  }
  uint32_t n = 0;
  if (!ParseNumber(args[1], &n)) {
    std::fprintf(stderr, "vorlix-host: '%s' is not a number\n", args[1].c_str());
    return 2;
  }
  t.ResetRanges();
  const char* tag = nullptr;
  if (args[0] == "speed") {
    tag = t.Text(vxhost::kMakeSpeedTag, n);
  } else if (args[0] == "pitch") {
    tag = t.Text(vxhost::kMakePitchTag, n);
  } else if (args[0] == "bookmark") {
    tag = t.Text(vxhost::kMakeBookmarkTag, n);
  } else if (args[0] == "blank") {
    tag = t.Text(vxhost::kMakeBlankTagA, static_cast<int32_t>(n));
  } else {
    std::fprintf(stderr, "vorlix-host: unknown tag kind '%s'\n%s", args[0].c_str(), kTagHelp);
    return 2;
  }
  std::printf("%s\n", tag ? tag : "");
  return 0;
}

int CommandVoices(const RawTable& t, std::vector<std::string> args) {
  const bool json = TakeFlag(&args, "--json");
  if (!args.empty()) {
    std::fputs(kVoicesHelp, stderr);
    return 2;
  }
  const int32_t status = t.Initialize(nullptr, nullptr, kBookmarkMessage);
  if (status != 0) {
    std::fprintf(stderr, "vorlix-host: Initialize returned %d\n", status);
    t.Shutdown();
    return 1;
  }
  const char* names[50] = {};
  uint16_t count = 0;
  t.EnumVoices(names, &count);
  // The names are fields of the driver's voice table; copy them before the
  // next operation all the same.
  std::vector<std::string> voices;
  for (uint16_t i = 0; i < count && i < 50; ++i) voices.push_back(names[i] ? names[i] : "");
  const char* defaultName = t.Text(vxhost::kGetDefaultVoiceName);
  const std::string defaultVoice = defaultName ? defaultName : "";
  if (json) {
    std::printf("{\n  \"initialize\": %d,\n  \"default_voice\": %s,\n  \"voices\": [", status,
                JsonText(defaultVoice.c_str()).c_str());
    for (size_t i = 0; i < voices.size(); ++i) {
      std::printf("%s\n    %s", i ? "," : "", JsonText(voices[i].c_str()).c_str());
    }
    std::printf("%s]\n}\n", voices.empty() ? "" : "\n  ");
  } else {
    std::printf("%u voice(s); default voice \"%s\"\n", count, defaultVoice.c_str());
    for (size_t i = 0; i < voices.size(); ++i) std::printf("  %2zu  %s\n", i + 1, voices[i].c_str());
  }
  t.Shutdown();
  return 0;
}

// The host window: a window of class "QKR" on a thread of its own, with its
// message loop, printing each bookmark message as it arrives.
struct HostWindowThread {
  HANDLE ready = nullptr;
  HANDLE bookmarkArrived = nullptr;
  HWND window = nullptr;
  DWORD threadId = 0;
  std::atomic<long> received{0};
};

HostWindowThread* g_host = nullptr;

LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kBookmarkMessage && g_host) {
    std::printf("bookmark %ld (wParam %lu)\n", static_cast<long>(lParam), static_cast<unsigned long>(wParam));
    std::fflush(stdout);
    ++g_host->received;
    SetEvent(g_host->bookmarkArrived);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

unsigned __stdcall HostWindowMain(void* argument) {
  HostWindowThread* host = static_cast<HostWindowThread*>(argument);
  host->threadId = GetCurrentThreadId();
  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = &HostWindowProc;
  windowClass.lpszClassName = "QKR";
  RegisterClassA(&windowClass);
  host->window = CreateWindowExA(0, "QKR", "vorlix-host", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  SetEvent(host->ready);
  if (!host->window) return 1;
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  DestroyWindow(host->window);
  UnregisterClassA("QKR", nullptr);
  return 0;
}

#ifndef _WIN32
// Seconds of audio in a PCM WAV file, from its header; negative when the file
// is not one.
double WavSeconds(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return -1;
  uint32_t bytesPerSecond = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = le(at + 4, 4);
    if (bytes.compare(at, 4, "fmt ") == 0 && size >= 16 && at + 24 <= bytes.size()) bytesPerSecond = le(at + 16, 4);
    if (bytes.compare(at, 4, "data") == 0) return bytesPerSecond ? static_cast<double>(size) / bytesPerSecond : -1;
    at += 8 + size + (size & 1);
  }
  return -1;
}
#endif

#ifndef _WIN32
// Why --play did not play, when it did not.
std::string g_notPlayed;
bool g_play = false;

// Says where the speech went, once it has all been played or written; false
// when the WAV file written is not one.
bool ReportAudio(bool driverPath, bool play) {
  if (driverPath && !vxtest::WavePlayed().empty()) {
    double seconds = 0;
    unsigned device = 0;
    for (const vxtest::WaveSpan& span : vxtest::WavePlayed()) {
      seconds += static_cast<double>(span.data.size()) / span.format.nAvgBytesPerSec;
      device = span.device;
    }
    const std::string problem = vxtest::WavePlaybackProblem();
    std::printf("audio: %.2f s played by the driver on the stand-in's wave device %u (by its own clock)%s\n", seconds,
                device,
                !play ? "" : problem.empty() ? ", heard on the sound server" : (" (not heard: " + problem + ")").c_str());
    return true;
  }
  const std::string device = vxtest::AudioDevice();
  const std::string target = vxtest::AudioOutput();
  if (!device.empty()) {
    vxtest::SetAudioOutput("");  // what the server still holds plays to its end
    std::printf("audio: played on %s\n", device.c_str());
    return true;
  }
  const std::string why = g_notPlayed.empty() ? "" : " (not played: " + g_notPlayed + ")";
  if (target.empty() || !vxtest::AudioProblem().empty()) {
    if (!why.empty()) std::printf("audio: none%s\n", why.c_str());
    return true;
  }
  const double seconds = WavSeconds(target);
  if (seconds < 0) {
    std::printf("audio: %s is not a readable WAV file\n", target.c_str());
    return false;
  }
  std::printf("audio: %.2f s in %s%s\n", seconds, target.c_str(), why.c_str());
  return true;
}
#endif

#ifndef _WIN32
long long NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When the first text, spoken at `speakUs`, was first heard, and where.
void ReportFirstSound(long long speakUs, bool driverPath) {
  long long heardUs = -1;
  long long writtenUs = -1;
  std::string where;
  bool toStream = false;
  for (const vxtest::AudioRecord& r : vxtest::AudioRecords()) {
    if (r.speakUs < speakUs || r.firstAudibleUs < 0) continue;
    toStream = r.toStream;
    writtenUs = r.firstAudibleUs;
    if (!r.toStream) {
      heardUs = r.firstAudibleUs;
      where = "SAPI's default output";
    }
    break;
  }
  if (toStream) {
    // The device's record: the first sample above the voice's quiet.
    for (const vxtest::WaveSpan& span : vxtest::WavePlayed()) {
      const unsigned block = span.format.nBlockAlign;
      for (size_t at = 0; heardUs < 0 && at + 1 < span.data.size(); at += block) {
        const int16_t sample = static_cast<int16_t>(span.data[at] | (span.data[at + 1] << 8));
        if (sample > 1000 || sample < -1000) {
          heardUs = span.startUs + static_cast<long long>(at / block) * 1000000 / span.format.nSamplesPerSec;
        }
      }
      if (heardUs >= 0) {
        where = "the driver's own output, wave device " + std::to_string(span.device);
        break;
      }
    }
  } else if (driverPath) {
    where += " (the driver's device could not play: it fell back)";
  }
  if (heardUs < 0) {
    std::printf("first sound: none heard\n");
  } else {
    std::printf("first sound: %.1f ms after Speak, through %s", (heardUs - speakUs) / 1000.0, where.c_str());
    if (toStream) std::printf(" (the voice wrote it into the stream %.1f ms after Speak)", (writtenUs - speakUs) / 1000.0);
    std::printf("\n");
  }
}
#endif

// A settings file that gives the driver its audio path; "" when none could
// be written. Removed by the caller.
std::string WriteAudioSettings(const std::string& output) {
#ifdef _WIN32
  char folder[MAX_PATH];
  char path[MAX_PATH];
  if (GetTempPathA(MAX_PATH, folder) == 0 || GetTempFileNameA(folder, "vxh", 0, path) == 0) return "";
  std::string made = path;
#else
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorlix-host-XXXXXX";
  const int fd = mkstemp(&pattern[0]);
  if (fd < 0) return "";
  close(fd);
  std::string made = pattern;
#endif
  std::ofstream out(made, std::ios::binary | std::ios::trunc);
  out << "[Audio]\r\nOutput=" << (output == "driver" ? "Driver" : "SAPI") << "\r\n";
  return out ? made : "";
}

int CountBookmarks(const std::string& text) {
  int count = 0;
  for (size_t at = text.find("<bookmark"); at != std::string::npos; at = text.find("<bookmark", at + 1)) ++count;
  return count;
}

int CommandSay(const RawTable& t, std::vector<std::string> args) {
  DWORD waitMs = 10000;
  std::string output;
  while (args.size() >= 2 && (args[0] == "--wait" || args[0] == "--output")) {
    if (args[0] == "--output") {
      output = args[1];
      if (output != "sapi" && output != "driver") {
        std::fputs(kSayHelp, stderr);
        return 2;
      }
    } else {
      uint32_t ms = 0;
      if (!ParseNumber(args[1], &ms)) {
        std::fputs(kSayHelp, stderr);
        return 2;
      }
      waitMs = ms;
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::fputs(kSayHelp, stderr);
    return 2;
  }
  HostWindowThread host;
  host.ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  host.bookmarkArrived = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  g_host = &host;
  HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &HostWindowMain, &host, 0, nullptr));
  if (!thread) {
    std::fputs("vorlix-host: cannot start the window thread\n", stderr);
    return 1;
  }
  WaitForSingleObject(host.ready, INFINITE);
  int exitCode = 0;
  if (!host.window) {
    std::fputs("vorlix-host: cannot create the host window\n", stderr);
    exitCode = 1;
  } else {
    if (!output.empty()) {
      // The path is the session's: read before Initialize.
      const std::string settings = WriteAudioSettings(output);
      if (settings.empty()) {
        std::fputs("vorlix-host: cannot write a settings file for --output\n", stderr);
        exitCode = 1;
      } else {
        t.LoadSettings(settings.c_str());
        std::remove(settings.c_str());
        std::printf("audio path: %s\n", output == "driver" ? "the driver's own output" : "SAPI's default output");
      }
    }
    const int32_t status = t.Initialize(nullptr, host.window, kBookmarkMessage);
    std::printf("Initialize: %d (voice \"%s\")\n", status, t.Text(vxhost::kGetDefaultVoiceName));
    if (status != 0) exitCode = 1;
    int expected = 0;
#ifndef _WIN32
    const long long speakUs = NowUs();
#endif
    for (const std::string& text : args) {
      expected += CountBookmarks(text);
      const int32_t spoke = t.Speak(text.c_str());
      if (spoke != 0) {
        std::printf("Speak: %d\n", spoke);
        exitCode = 1;
      }
    }
    // Wait for the bookmarks the texts carry, or until nothing more comes.
    while (host.received < expected) {
      if (WaitForSingleObject(host.bookmarkArrived, waitMs) != WAIT_OBJECT_0) {
        std::printf("timed out: %ld of %d bookmark(s) arrived\n", host.received.load(), expected);
        exitCode = 1;
        break;
      }
    }
#ifndef _WIN32
    vxtest::WaitSpeechIdle(static_cast<int>(waitMs));
    // The driver's device plays on after the voice is done.
    for (int quiet = 0, k = 0; quiet < 10 && k < 2000; ++k) {
      quiet = vxtest::QueuedWaveBuffers() == 0 ? quiet + 1 : 0;
      Sleep(10);
    }
    for (const std::string& line : vxtest::SpokenLog()) std::printf("spoken: %s\n", line.c_str());
    ReportFirstSound(speakUs, output == "driver");
    if (!ReportAudio(output == "driver", g_play)) exitCode = 1;
#endif
    t.Shutdown();
  }
  PostThreadMessageA(host.threadId, WM_QUIT, 0, 0);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  g_host = nullptr;
  CloseHandle(host.ready);
  CloseHandle(host.bookmarkArrived);
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string modulePath = vxhost::DefaultModulePath(argc > 0 ? argv[0] : nullptr);
  std::string machine;
  std::string wav;
  bool play = false;
  while (!args.empty() && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--help" || args[0] == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (args[0] == "--version") {
      std::printf("vorlix-host %d.%d.%d\n", kVersion[0], kVersion[1], kVersion[2]);
      return 0;
    }
    if (args[0] == "--play") {
      play = true;
      args.erase(args.begin());
      continue;
    }
    if ((args[0] == "--module" || args[0] == "--machine" || args[0] == "--wav") && args.size() >= 2) {
      (args[0] == "--module" ? modulePath : args[0] == "--machine" ? machine : wav) = args[1];
      args.erase(args.begin(), args.begin() + 2);
      continue;
    }
    std::fprintf(stderr, "vorlix-host: unknown option '%s'\n%s", args[0].c_str(), kUsage);
    return 2;
  }
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = args[0];
  args.erase(args.begin());

  struct {
    const char* name;
    const char* help;
  } const commands[] = {
      {"info", kInfoHelp}, {"settings", kSettingsHelp}, {"tag", kTagHelp}, {"voices", kVoicesHelp}, {"say", kSayHelp}};
  const char* help = nullptr;
  for (const auto& c : commands)
    if (command == c.name) help = c.help;
  if (!help) {
    std::fprintf(stderr, "vorlix-host: unknown command '%s'\n%s", command.c_str(), kUsage);
    return 2;
  }
  if (WantsHelp(args)) {
    std::fputs(help, stdout);
    return 0;
  }

  if (!machine.empty()) {
#ifdef _WIN32
    std::fputs("vorlix-host: --machine applies to the native build only; ignored\n", stderr);
#else
    std::string error;
    if (!vxtest::LoadMachine(machine, &error)) {
      std::fprintf(stderr, "vorlix-host: %s\n", error.c_str());
      return 2;
    }
#endif
  }
  if ((play || !wav.empty()) && command == "say") {
#ifdef _WIN32
    std::fputs("vorlix-host: --play and --wav apply to the native build only; ignored\n", stderr);
#else
    // Before the driver loads, so that its first text is rendered too.
    if (play) {
      g_play = true;
      vxtest::SetWavePlayback(vxtest::kPlayOnSoundServer);
      vxtest::SetAudioOutput(vxtest::kPlayOnSoundServer);
      g_notPlayed = vxtest::AudioProblem();
      if (!g_notPlayed.empty()) {
        std::fprintf(stderr, "vorlix-host: note: cannot play the speech: %s%s\n", g_notPlayed.c_str(),
                     wav.empty() ? "" : ("; writing " + wav + " instead").c_str());
      }
    }
    if (!wav.empty() && (!play || !g_notPlayed.empty())) {
      vxtest::SetAudioOutput(wav);
      const std::string problem = vxtest::AudioProblem();
      if (!problem.empty()) std::fprintf(stderr, "vorlix-host: note: no audio: %s\n", problem.c_str());
    }
#endif
  }

  vxhost::DriverModule module;
  std::string error;
  if (!module.Load(modulePath, &error)) {
    std::fprintf(stderr, "vorlix-host: %s\n", error.c_str());
    return 1;
  }
  const int32_t version = module.GetTTSInterfaceVersion()();
  const RawTable table = module.Table();

  int result = 0;
  if (command == "info" || command == "settings") {
    result = CommandInfo(table, version, args, command == "settings");
  } else if (command == "tag") {
    result = CommandTag(table, args);
  } else if (command == "voices") {
    result = CommandVoices(table, args);
  } else if (command == "say") {
    result = CommandSay(table, args);
  }
  return result;
}
