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

}  // namespace

bool SapiVoiceDriver::StartVoice(WorkerSession* session) {
  if (FAILED(CoInitialize(nullptr))) return false;
  ISpVoice* voice = nullptr;
  const HRESULT created =
      CoCreateInstance(CLSID_SpVoice, nullptr, kClassContext, IID_ISpVoice, reinterpret_cast<void**>(&voice));
  bool current = false;
  if (SUCCEEDED(created) && voice != nullptr) {
    SessionLock lock(session);
    current = !session->abandoned;
    if (current) {
      session->voice = voice;
      Voice = voice;
    }
  }
  if (!current) {
    // No voice, or one made too late for a driver that has moved on.
    if (voice) voice->Release();
    CoUninitialize();
    return false;
  }
  Bookmarks.Reset();
  // Default audio output, format changes allowed; the events the relay needs.
  voice->SetOutput(nullptr, TRUE);
  voice->SetNotifySink(static_cast<BookmarkSink*>(this));
  voice->SetInterest(kEventInterest, kEventInterest);
  return true;
}

int32_t SapiVoiceDriver::EndVoice(WorkerSession* session) {
  // Clear Voice first: a notification that comes in from now on finds no
  // voice and ends at once. Then disconnect the sink. SAPI does not promise
  // that SetNotifySink(NULL) waits for a Notify already running on its
  // thread, so the voice is released only once no notification is inside.
  //
  // Why that wait is enough: RelayBookmarks adds itself to NotifiersInside_
  // before it loads Voice, and this thread clears Voice before it loads the
  // count, all sequentially consistent. In their single order either the
  // notification's load comes after the exchange (it sees null and touches
  // nothing), or its increment comes before this thread's load of the count
  // (so the count is seen non-zero and the wait lasts until the notification
  // has left, its decrement publishing everything it did with the voice).
  // Nothing is held while waiting that SAPI's thread could need.
  //
  // Only the worker's own voice is released, on its own thread; Voice is
  // cleared only while it still names that voice (a worker left behind may
  // end long after a newer one took its place).
  if (ISpVoice* voice = std::exchange(session->voice, nullptr)) {
    ISpVoice* expected = voice;
    Voice.compare_exchange_strong(expected, nullptr);
    voice->SetNotifySink(nullptr);
    while (NotifiersInside_.load() != 0) Sleep(1);
    voice->Release();
    CoUninitialize();
  }
  return kStatusOk;
}

void SapiVoiceDriver::PurgeOn(ISpVoice* voice) {
  if (voice == nullptr) return;
  voice->Speak(nullptr, kPurgeFlags, nullptr);
  // Events of the purged texts still queued are dropped here, so that none
  // is taken for one of a later text. SAPI queues a voice's events in the
  // order they happen: one that a purged text raises after this drain (its
  // end, should SAPI raise it late) still comes before the next text's
  // start, and the tracker lets no event touch a text it has not seen begin.
  for (;;) {
    SPEVENT event = {};
    if (voice->GetEvents(1, &event, nullptr) != S_OK) break;
    FreeEventParameter(event);
  }
}

int32_t SapiVoiceDriver::SpeakOn(ISpVoice* voice, const char* text, bool scan) {
  if (voice == nullptr) return kStatusNoVoice;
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
  const uint32_t record = Bookmarks.Add(&marks);
  ULONG stream = 0;
  const HRESULT spokenResult = voice->Speak(reinterpret_cast<LPCWSTR>(spoken), kSpeakFlags, &stream);
  if (FAILED(spokenResult)) {
    Bookmarks.Forget(record);  // SAPI did not take it: no events will come
  } else {
    Bookmarks.SetStream(record, stream);
  }
  return kStatusOk;
}

int32_t SapiVoiceDriver::InitializeWork(WorkerSession* session, const char* synthesizerName) {
  if (!StartVoice(session)) return kStatusNoVoice;

  // What this worker finds is written into the driver's state under the
  // session's lock, and only while the driver still owns the worker: one
  // that Shutdown gave up on (its voice slow to answer) comes back after the
  // host has moved on, maybe loaded its settings or started a new session,
  // and must overwrite none of it.
  struct Found {
    VoiceEntry table[kVoiceTableRows];
    char voiceName[kTextField];
  };
  static_assert(sizeof(Found) < 64 * 1024, "kept on the worker's stack");
  Found found;
  std::memcpy(found.table, VoiceTable, sizeof found.table);
  std::memcpy(found.voiceName, VoiceName, sizeof found.voiceName);
  for (VoiceEntry& row : found.table) row.Present = 0;
  const int32_t built = BuildVoiceTableInto(found.table, found.voiceName);
  {
    SessionLock lock(session);
    if (session->abandoned) return kStatusNoVoice;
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
  }
  if (built != 0) return built;

  // The defaults of the default voice as its volume and speed lookups give
  // them, each speaking its tag (which selects the voice for what the host
  // speaks first, and may take the voice a while), then the rest, again only
  // while still owned. The tags go to this worker's own voice: one given up
  // meanwhile is no longer the driver's worker, and the mailbox would hand
  // them to the next session's voice.
  SpeakVoiceTagOn(session->voice, VoiceName);
  const int32_t volume = DefaultVolumeOf(VoiceName);
  SpeakVoiceTagOn(session->voice, VoiceName);
  const int32_t speed = DefaultSpeedOf(VoiceName);
  const int32_t pitch = static_cast<int32_t>(static_cast<uint32_t>(GetVoiceDefaultPitch(VoiceName)));
  SessionLock lock(session);
  if (session->abandoned) return kStatusNoVoice;
  Volume = volume;
  Speed = speed;
  Pitch = pitch;
  Punctuation = 1;
  UpperCasePitchIncrement = 50;
  StoreBoundedAnsi(Language, "English");
  ResetRanges();
  return kStatusOk;
}

}  // namespace vorlix
