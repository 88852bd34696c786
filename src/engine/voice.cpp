// The SAPI voice: its creation and connection, speaking and purging, its
// release, and the work of CMD_INITIALIZE.
#include <cstring>
#include <utility>

#include "engine/sapi_voice_driver.h"
#include "engine/worker_session.h"
#include "support/holders.h"
#include "support/text.h"

namespace vorlix {

namespace {

constexpr DWORD kClassContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;
// Bookmarks, and the input stream's start and end, which SAPI raises for
// every text whatever the voice supports: they tell the relay where each
// text's bookmarks begin and end.
constexpr ULONGLONG kEventInterest =
    SPFEI(SPEI_TTS_BOOKMARK) | SPFEI(SPEI_START_INPUT_STREAM) | SPFEI(SPEI_END_INPUT_STREAM);
static_assert(kEventInterest == 0x0000000240000016ull, "event interest");
const char kDefaultSynthesizerName[] = "Vorlix";

// The voice's own rendering format, as SAPI's default output takes it with
// format changes allowed: the driver's stream asks for the same rate and
// channels in 16-bit PCM, so that SAPI need not convert. 22050 Hz mono
// (the common rate of SAPI voices) when the voice does not say.
void LearnVoiceFormat(ISpVoice* voice, DWORD* samplesPerSec, WORD* channels) {
  *samplesPerSec = 22050;
  *channels = 1;
  ISpStreamFormat* output = nullptr;
  if (FAILED(voice->GetOutputStream(&output)) || output == nullptr) return;
  GUID formatId;
  WAVEFORMATEX* format = nullptr;
  if (SUCCEEDED(output->GetFormat(&formatId, &format)) && format != nullptr) {
    if (formatId == SPDFID_WaveFormatEx && format->nSamplesPerSec != 0) {
      *samplesPerSec = format->nSamplesPerSec;
      *channels = format->nChannels == 2 ? 2 : 1;
    }
  }
  CoTaskMemFree(format);
  output->Release();
}

}  // namespace

bool SapiVoiceDriver::StartVoice(WorkerSession* session) {
  if (FAILED(CoInitialize(nullptr))) return false;
  ISpVoice* voice = nullptr;
  const HRESULT created =
      CoCreateInstance(CLSID_SpVoice, nullptr, kClassContext, IID_ISpVoice, reinterpret_cast<void**>(&voice));
  if (FAILED(created) || voice == nullptr) {
    CoUninitialize();
    return false;
  }
  session->voice = voice;
  // Default audio output, format changes allowed; the session's own sink;
  // the events the relay needs.
  voice->SetOutput(nullptr, TRUE);
  if (session->audio.driverOutput) StartAudioPath(session, voice);
  voice->SetNotifySink(session->sink);
  voice->SetInterest(kEventInterest, kEventInterest);
  return true;
}

void SapiVoiceDriver::StartAudioPath(WorkerSession* session, ISpVoice* voice) {
  DWORD samplesPerSec;
  WORD channels;
  LearnVoiceFormat(voice, &samplesPerSec, &channels);
  AudioPath* path = AudioPath::Open(session->audio, samplesPerSec, channels);
  // No device: the voice keeps SAPI's default output for the session.
  if (path == nullptr) return;
  if (FAILED(voice->SetOutput(static_cast<ISpStreamFormat*>(path), FALSE))) {
    voice->SetOutput(nullptr, TRUE);
    path->Close();
    path->Release();
    return;
  }
  session->bookmarks.SetOutlet(path);
  session->path = path;
}

int32_t SapiVoiceDriver::EndVoice(WorkerSession* session) {
  // Clear the voice first: a notification that comes in from now on finds
  // none and ends at once. Then disconnect the sink. SAPI does not promise
  // that SetNotifySink(NULL) waits for a Notify already running on its
  // thread, so the voice is released only once no notification is inside.
  //
  // Why that wait is enough: the sink's Notify adds itself to `inside`
  // before it loads the voice, and this thread clears the voice before it
  // loads the count, all sequentially consistent. In their single order
  // either the notification's load comes after the exchange (it sees null
  // and touches nothing), or its increment comes before this thread's load
  // of the count (so the count is seen non-zero and the wait lasts until the
  // notification has left, its decrement publishing everything it did with
  // the voice). Nothing is held while waiting that SAPI's thread could need.
  if (ISpVoice* voice = session->voice.exchange(nullptr)) {
    voice->SetNotifySink(nullptr);
    while (session->sink->inside.load() != 0) Sleep(1);
    voice->Release();
    CoUninitialize();
  }
  // The voice writes no more: the player ends and the device closes. The
  // path itself stays with the session until the session is freed, since
  // host threads may still be stopping it.
  if (AudioPath* path = session->path.load()) path->Close();
  return kStatusOk;
}

void SapiVoiceDriver::PurgeOn(WorkerSession* session) {
  ISpVoice* voice = session->voice.load();
  if (voice == nullptr) return;
  voice->Speak(nullptr, kPurgeFlags, nullptr);
  // What the voice queued before the purge returned is of stopped texts:
  // dropped here, so that none is taken for one of a later text. Then the
  // tracker learns that the texts not started never will; what the text
  // being spoken still raises (SAPI's purge returns before the engine has
  // stopped) comes before the next text's start and is dropped as the
  // stopped text's.
  for (;;) {
    SPEVENT event = {};
    if (voice->GetEvents(1, &event, nullptr) != S_OK) break;
    FreeEventParameter(event);
  }
  session->bookmarks.Purged();
}

int32_t SapiVoiceDriver::SpeakOn(WorkerSession* session, const char* text, bool scan, uint32_t stopsWhenSent) {
  ISpVoice* voice = session->voice.load();
  if (voice == nullptr) return kStatusNoVoice;
  // The driver's device failed: the rest of the session speaks through
  // SAPI's default output, from this text on.
  AudioPath* path = session->path.load();
  if (path != nullptr && path->Faulted() && !session->backOnDefaultOutput) {
    session->backOnDefaultOutput = true;
    voice->SetOutput(nullptr, TRUE);
  }
  // One UTF-16 unit per byte of the text, plus the terminator, is always
  // enough; the copy lives only for the Speak call, which does not keep it.
  const size_t bytes = std::strlen(text);
  HeapArray<vx_wchar> wide(bytes + 1);
  static const vx_wchar kEmpty[1] = {0};
  const vx_wchar* spoken = kEmpty;
  size_t units = 0;
  if (wide) {
    wide[0] = 0;
    const int room = static_cast<int>(bytes + 1 > 0x7FFFFFFF ? 0x7FFFFFFF : bytes + 1);
    const int converted = MultiByteToWideChar(CP_ACP, 0, text, -1, reinterpret_cast<LPWSTR>(wide.Get()), room);
    if (converted == 0) wide[0] = 0;
    wide[bytes] = 0;
    units = converted > 0 ? static_cast<size_t>(converted - 1) : 0;
    spoken = wide.Get();
  }
  // Every text is tracked, bookmarks or not: the relay ties the stream
  // events to the texts by their order.
  MarkList marks;
  if (scan) ScanBookmarks(spoken, units, &marks);
  BookmarkTracker& bookmarks = session->bookmarks;
  const uint32_t record = bookmarks.Add(&marks, stopsWhenSent);
  ULONG stream = 0;
  const HRESULT spokenResult = voice->Speak(reinterpret_cast<LPCWSTR>(spoken), kSpeakFlags, &stream);
  if (FAILED(spokenResult)) {
    bookmarks.Forget(record);  // SAPI did not take it: no events will come
  } else {
    bookmarks.SetStream(record, stream);
  }
  return kStatusOk;
}

int32_t SapiVoiceDriver::InitializeWork(WorkerSession* session, const char*) {
  // Everything found goes into the session: the host thread that waited for
  // the answer copies it into the driver's state (ApplyFindings). A worker
  // given up meanwhile writes only into its own session.
  InitializeFindings& found = session->found;
  if (!StartVoice(session)) return kStatusNoVoice;
  for (VoiceEntry& row : found.table) row.Present = 0;
  const int32_t built = BuildVoiceTableInto(found.table, found.voiceName);
  found.reached = InitializeFindings::Reached::Table;
  if (built != 0) return built;

  // The defaults of the default voice as its volume and speed lookups give
  // them, each speaking its tag (which selects the voice for what the host
  // speaks first), on this worker's own voice.
  SpeakVoiceTagOn(session, found.voiceName);
  found.volume = DefaultVolumeIn(found.table, found.voiceName);
  SpeakVoiceTagOn(session, found.voiceName);
  found.speed = DefaultSpeedIn(found.table, found.voiceName);
  found.pitch = static_cast<int32_t>(static_cast<uint32_t>(DefaultPitchIn(found.table, found.voiceName)));
  found.reached = InitializeFindings::Reached::Everything;
  return kStatusOk;
}

void SapiVoiceDriver::ApplyFindings(const InitializeFindings& found, const char* synthesizerName) {
  if (found.reached == InitializeFindings::Reached::Nothing) return;
  // A longer name is cut to the field's 127 bytes, never splitting a
  // double-byte character.
  const char* name = (synthesizerName && synthesizerName[0]) ? synthesizerName : kDefaultSynthesizerName;
  StoreBoundedAnsi(SynthesizerName, name);
  MaxWordsInClause = 500;
  MaxIndexDiff = 500;
  WordsForceSpeak = 500;
  MinWordsInClause = 10;
  WordsAverageLength = 20;
  SpeedIncrease = 1;
  VolumeIncrease = 1;
  PitchIncrease = 1;
  std::memcpy(VoiceTable, found.table, sizeof VoiceTable);
  std::memcpy(VoiceName, found.voiceName, sizeof VoiceName);
  if (found.reached != InitializeFindings::Reached::Everything) return;
  Volume = found.volume;
  Speed = found.speed;
  Pitch = found.pitch;
  Punctuation = 1;
  UpperCasePitchIncrement = 50;
  StoreBoundedAnsi(Language, "English");
  TTSInterface* self = this;
  self->ResetRanges();
}

}  // namespace vorlix
