// The SAPI voice: its creation and connection, speaking and purging, its
// release, and the work of CMD_INITIALIZE.
#include <cstring>

#include "engine/sapi_voice_driver.h"
#include "support/holders.h"
#include "support/text.h"

namespace vorlix {

namespace {

constexpr DWORD kClassContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;
constexpr ULONGLONG kBookmarkInterest = SPFEI(SPEI_TTS_BOOKMARK);
static_assert(kBookmarkInterest == 0x0000000240000010ull, "event interest");
const char kDefaultSynthesizerName[] = "Vorlix";

}  // namespace

bool SapiVoiceDriver::StartVoice() {
  if (FAILED(CoInitialize(nullptr))) return false;
  ISpVoice* voice = nullptr;
  const HRESULT created =
      CoCreateInstance(CLSID_SpVoice, nullptr, kClassContext, IID_ISpVoice, reinterpret_cast<void**>(&voice));
  if (FAILED(created) || voice == nullptr) {
    if (voice) voice->Release();
    CoUninitialize();
    return false;
  }
  Voice = voice;
  // Default audio output, format changes allowed; only bookmarks are wanted.
  voice->SetOutput(nullptr, TRUE);
  voice->SetNotifySink(static_cast<BookmarkSink*>(this));
  voice->SetInterest(kBookmarkInterest, kBookmarkInterest);
  return true;
}

int32_t SapiVoiceDriver::EndVoice() {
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
  if (ISpVoice* voice = Voice.exchange(nullptr)) {
    voice->SetNotifySink(nullptr);
    while (NotifiersInside_.load() != 0) Sleep(1);
    voice->Release();
    CoUninitialize();
  }
  return kStatusOk;
}

int32_t SapiVoiceDriver::SpeakNow(const char* text) {
  ISpVoice* voice = Voice.load();
  if (voice == nullptr) return kStatusNoVoice;
  if (text == nullptr) {
    voice->Speak(nullptr, kPurgeFlags, nullptr);
    return kStatusOk;
  }
  // One UTF-16 unit per byte of the text, plus the terminator, is always
  // enough; the copy lives only for the Speak call, which does not keep it.
  const size_t bytes = std::strlen(text);
  HeapArray<vx_wchar> wide(bytes + 1);
  static const vx_wchar kEmpty[1] = {0};
  const vx_wchar* spoken = kEmpty;
  if (wide) {
    wide[0] = 0;
    const int units = static_cast<int>(bytes + 1 > 0x7FFFFFFF ? 0x7FFFFFFF : bytes + 1);
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, reinterpret_cast<LPWSTR>(wide.Get()), units) == 0) wide[0] = 0;
    wide[bytes] = 0;
    spoken = wide.Get();
  }
  voice->Speak(reinterpret_cast<LPCWSTR>(spoken), kSpeakFlags, nullptr);
  return kStatusOk;
}

int32_t SapiVoiceDriver::InitializeWork(const char* synthesizerName) {
  if (!StartVoice()) return kStatusNoVoice;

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

  for (VoiceEntry& row : VoiceTable) row.Present = 0;

  // The driver's own operations go through the table.
  TTSInterface* table = this;
  const int32_t built = table->BuildVoiceTable();
  if (built != 0) return built;

  Volume = table->GetVoiceDefaultVolume(VoiceName);
  Speed = table->GetVoiceDefaultSpeed(VoiceName);
  Pitch = static_cast<int32_t>(static_cast<uint32_t>(table->GetVoiceDefaultPitch(VoiceName)));

  Punctuation = 1;
  UpperCasePitchIncrement = 50;
  StoreBoundedAnsi(Language, "English");
  table->ResetRanges();
  return kStatusOk;
}

}  // namespace vorlix
