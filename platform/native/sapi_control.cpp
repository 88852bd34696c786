// Test control of the simulated SAPI machine and of speech.
#include <fstream>
#include <sstream>

#include "../sapi_model/text.h"
#include "internal.h"
#include "sapi_world.h"
#include "testctl.h"

namespace vxstandin {
namespace {

vxsapi::MachineVoice FromSpec(const vxtest::VoiceSpec& spec) {
  vxsapi::MachineVoice v;
  v.id = Utf16(spec.id);
  for (const auto& value : spec.values) v.values[Utf16(value.first)] = Utf16(value.second);
  v.hasAttributes = spec.hasAttributes;
  v.hasName = spec.hasName;
  v.name = Utf16(spec.name);
  v.creatable = spec.creatable;
  v.servers = spec.servers;
  v.rate = spec.rate;
  v.espeakVoice = spec.espeakVoice;
  v.sampleRate = spec.sampleRate;
  v.leadingSilenceMs = spec.leadingSilenceMs;
  v.defaultOutputDelayMs = spec.defaultOutputDelayMs;
  v.bookmarkEvents = spec.bookmarkEvents == vxtest::BookmarkEvents::None           ? vxsapi::BookmarkEvents::None
                     : spec.bookmarkEvents == vxtest::BookmarkEvents::SkipAdjacent ? vxsapi::BookmarkEvents::SkipAdjacent
                                                                                   : vxsapi::BookmarkEvents::All;
  return v;
}

vxtest::VoiceSpec ToSpec(const vxsapi::MachineVoice& v) {
  vxtest::VoiceSpec spec;
  spec.id = vxsapi::ToUtf8(v.id);
  for (const auto& value : v.values) spec.values[vxsapi::ToUtf8(value.first)] = vxsapi::ToUtf8(value.second);
  spec.hasAttributes = v.hasAttributes;
  spec.hasName = v.hasName;
  spec.name = vxsapi::ToUtf8(v.name);
  spec.creatable = v.creatable;
  spec.servers = v.servers;
  spec.rate = v.rate;
  spec.espeakVoice = v.espeakVoice;
  spec.sampleRate = v.sampleRate;
  spec.leadingSilenceMs = v.leadingSilenceMs;
  spec.defaultOutputDelayMs = v.defaultOutputDelayMs;
  spec.bookmarkEvents = v.bookmarkEvents == vxsapi::BookmarkEvents::None           ? vxtest::BookmarkEvents::None
                        : v.bookmarkEvents == vxsapi::BookmarkEvents::SkipAdjacent ? vxtest::BookmarkEvents::SkipAdjacent
                                                                                   : vxtest::BookmarkEvents::All;
  return spec;
}

HKEY RootKey(const std::string& root) {
  if (root == "HKEY_CLASSES_ROOT") return HKEY_CLASSES_ROOT;
  if (root == "HKEY_CURRENT_USER") return HKEY_CURRENT_USER;
  if (root == "HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
  return HKEY_USERS;
}

// The operating-system half of a machine goes to the Win32 side of the
// stand-in; its audio output to the renderer.
void ApplySystem(const vxsapi::Machine& m) {
  vxtest::SetVersion(m.platformId, m.major, m.minor);
  vxtest::SetUserDefaultLangID(m.userLangId);
  vxtest::UiLanguage mode = m.uiMode == vxsapi::UiLanguageMode::Present   ? vxtest::UiLanguage::Present
                            : m.uiMode == vxsapi::UiLanguageMode::Missing ? vxtest::UiLanguage::Missing
                                                                          : vxtest::UiLanguage::NoKernel32;
  vxtest::SetUiLanguage(mode, m.uiLanguage);
  vxtest::SetAnsiCodePage(m.ansiCodePage);
  vxtest::ClearRegistry();
  for (const auto& r : m.registry) vxtest::SetRegistryValue(RootKey(r.root), r.subKey, r.name, r.bytes, r.type);
  vxtest::SetAudioOutput(m.audioOutput);
}

const bool kResetRegistered = (OnReset([] { SapiWorld().Reset(); }), true);

}  // namespace
}  // namespace vxstandin

namespace vxtest {

void SetVoices(const std::vector<VoiceSpec>& voices) {
  std::vector<vxsapi::MachineVoice> converted;
  for (const auto& spec : voices) converted.push_back(vxstandin::FromSpec(spec));
  vxstandin::SapiWorld().SetVoices(converted);
}

std::vector<VoiceSpec> Voices() {
  std::vector<VoiceSpec> specs;
  for (const auto& v : vxstandin::SapiWorld().GetMachine().voices) specs.push_back(vxstandin::ToSpec(v));
  return specs;
}

void SetDefaultVoice(const std::string& tokenId) { vxstandin::SapiWorld().SetDefaultVoice(vxstandin::Utf16(tokenId)); }

void UseDefaultMachine() {
  vxsapi::Machine m = vxsapi::DefaultMachine();
  vxstandin::SapiWorld().SetMachine(m);
  vxstandin::ApplySystem(m);
}

bool LoadMachine(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  vxsapi::Machine m;
  std::string why;
  if (!vxsapi::ParseMachine(text.str(), &m, &why)) {
    if (error) *error = path + ": " + why;
    return false;
  }
  vxstandin::SapiWorld().SetMachine(m);
  vxstandin::ApplySystem(m);
  return true;
}

void SetSpeechPace(SpeechPace pace) {
  vxstandin::SapiWorld().SetPace(pace == SpeechPace::OnCue ? vxsapi::Pace::OnCue : vxsapi::Pace::Immediate);
}

void ReleasePoints(int count) { vxstandin::SapiWorld().ReleasePoints(count); }

bool WaitSpeechIdle(int timeoutMs) { return vxstandin::SapiWorld().WaitIdle(timeoutMs); }

void SetAutoNotify(bool enabled) { vxstandin::SapiWorld().SetAutoNotify(enabled); }

ISpNotifySink* CurrentSink() { return static_cast<ISpNotifySink*>(vxstandin::SapiWorld().CurrentSink()); }

int QueuedEventCount() { return static_cast<int>(vxstandin::SapiWorld().QueuedEvents()); }

std::vector<std::string> SpokenLog() { return vxstandin::SapiWorld().Spoken(); }

void ClearSpokenLog() { vxstandin::SapiWorld().ClearSpoken(); }

}  // namespace vxtest

namespace vxtest {

void SetPurgeEndsStream(bool ends) { vxstandin::SapiWorld().SetPurgeEndsStream(ends); }

void SetLatePurge(int ms) { vxstandin::SapiWorld().SetLatePurge(ms); }

void HoldSpeakOf(const std::string& fragment) { vxstandin::SapiWorld().HoldSpeakOf(fragment); }

void HoldPurges(bool hold) { vxstandin::SapiWorld().HoldPurges(hold); }

int HeldCallCount() { return vxstandin::SapiWorld().HeldCalls(); }

bool WaitHeldCalls(int count, int timeoutMs) { return vxstandin::SapiWorld().WaitHeldCalls(count, timeoutMs); }

void ReleaseHeldCalls() { vxstandin::SapiWorld().ReleaseHeldCalls(); }

void ReleaseHeldCallsOf(const std::string& fragment) { vxstandin::SapiWorld().ReleaseHeldCallsOf(fragment); }

void DelaySpeakOf(const std::string& fragment, int ms) { vxstandin::SapiWorld().DelaySpeakOf(fragment, ms); }

void SetPurgeDelay(int ms) { vxstandin::SapiWorld().SetPurgeDelay(ms); }

}  // namespace vxtest

namespace vxtest {

void UseSyntheticSpeech(bool synthetic) { vxstandin::SapiWorld().SetSyntheticSpeech(synthetic); }

void SetStreamChunkMs(int ms) { vxstandin::SapiWorld().SetStreamChunkMs(ms); }

void SetAudibleThreshold(int amplitude) { vxstandin::SapiWorld().SetAudibleThreshold(amplitude); }

std::vector<AudioRecord> AudioRecords() {
  std::vector<AudioRecord> out;
  for (const vxsapi::AudioRecord& r : vxstandin::SapiWorld().AudioRecords()) {
    AudioRecord a;
    a.stream = r.stream;
    a.toStream = r.toStream;
    a.speakUs = r.speakUs;
    a.startUs = r.startUs;
    a.firstAudibleUs = r.firstAudibleUs;
    a.startOffset = r.startOffset;
    a.firstAudibleOffset = r.firstAudibleOffset;
    a.endOffset = r.endOffset;
    a.ended = r.ended;
    a.writeFailed = r.writeFailed;
    out.push_back(a);
  }
  return out;
}

void ClearAudioRecords() { vxstandin::SapiWorld().ClearAudioRecords(); }

}  // namespace vxtest
