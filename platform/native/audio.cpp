// Rendered speech: the espeak-ng engine behind the simulated voices' audio
// output, and its test control.
#include "../sapi_model/audio.h"

#include <mutex>

#include "internal.h"
#include "sapi_world.h"
#include "testctl.h"

#if VORLIX_HAVE_ESPEAK
#include <espeak-ng/speak_lib.h>
#endif

namespace vxstandin {
namespace {

#if VORLIX_HAVE_ESPEAK

// espeak-ng keeps one global state, so there is one engine per process and
// every synthesis is serialised. Synchronous output: the samples come back
// through the callback on the calling thread, before espeak_Synth returns.
class EspeakEngine : public vxsapi::SpeechEngine {
 public:
  // Initialises espeak-ng on first use; null with `error` set when it
  // cannot start (no voice data, say).
  static std::shared_ptr<EspeakEngine> Get(std::string* error) {
    // Never destroyed: voices still speaking at exit keep using it.
    static Start* start = new Start;
    std::lock_guard<std::mutex> guard(start->lock);
    std::shared_ptr<EspeakEngine>& engine = start->engine;
    std::string& failure = start->failure;
    if (!engine && failure.empty()) {
      // DONT_EXIT: without it a missing data directory ends the process.
      const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
      if (rate <= 0) {
        failure = "espeak-ng could not be initialised (is espeak-ng-data installed?)";
      } else {
        espeak_SetSynthCallback(&EspeakEngine::Collect);
        engine.reset(new EspeakEngine(static_cast<unsigned>(rate)));
      }
    }
    if (!engine && error) *error = failure;
    return engine;
  }

  unsigned SampleRate() const override { return rate_; }

  bool Synthesize(const std::string& utf8, const vxsapi::RunSound& sound, std::vector<int16_t>* samples) override {
    std::lock_guard<std::mutex> guard(lock_);
    // An unknown voice falls back to espeak-ng's English rather than silence.
    const std::string voice = sound.engineVoice.empty() ? "en" : sound.engineVoice;
    if (espeak_SetVoiceByName(voice.c_str()) != EE_OK && espeak_SetVoiceByName("en") != EE_OK) return false;
    espeak_SetParameter(espeakRATE, vxsapi::EngineWordsPerMinute(sound.rate), 0);
    espeak_SetParameter(espeakPITCH, vxsapi::EnginePitch(sound.pitch), 0);
    espeak_SetParameter(espeakVOLUME, vxsapi::EngineAmplitude(sound.volume), 0);
    const size_t before = samples->size();
    target_ = samples;
    const espeak_ERROR result =
        espeak_Synth(utf8.c_str(), utf8.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    target_ = nullptr;
    return result == EE_OK && samples->size() > before;
  }

 private:
  struct Start {
    std::mutex lock;
    std::shared_ptr<EspeakEngine> engine;
    std::string failure;
  };

  explicit EspeakEngine(unsigned rate) : rate_(rate) {}

  static int Collect(short* wave, int count, espeak_EVENT*) {
    if (wave && count > 0 && target_) target_->insert(target_->end(), wave, wave + count);
    return 0;  // go on
  }

  const unsigned rate_;
  std::mutex lock_;
  static std::vector<int16_t>* target_;  // guarded by lock_
};

std::vector<int16_t>* EspeakEngine::target_ = nullptr;

#endif

struct AudioState {
  std::mutex lock;
  std::string path;
  std::string problem;
};

AudioState& State() {
  static AudioState* state = new AudioState;  // outlives voices that end at exit
  return *state;
}

const bool kResetRegistered = (OnReset([] { vxtest::SetAudioOutput(""); }), true);

}  // namespace
}  // namespace vxstandin

namespace vxtest {

void SetAudioOutput(const std::string& wavPath) {
  vxstandin::AudioState& state = vxstandin::State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.path = wavPath;
  state.problem.clear();
  vxstandin::SapiWorld().SetAudio(nullptr);
  if (wavPath.empty()) return;
#if VORLIX_HAVE_ESPEAK
  std::shared_ptr<vxstandin::EspeakEngine> engine = vxstandin::EspeakEngine::Get(&state.problem);
  if (!engine) return;
  auto file = std::make_shared<vxsapi::WavFile>();
  if (!file->Create(wavPath, engine->SampleRate())) {
    state.problem = "cannot write " + wavPath;
    return;
  }
  auto audio = std::make_shared<vxsapi::AudioOutput>();
  audio->engine = engine;
  audio->file = file;
  vxstandin::SapiWorld().SetAudio(audio);
#else
  state.problem = "built without espeak-ng (VORLIX_ESPEAK=OFF): no audio is rendered";
#endif
}

std::string AudioOutput() {
  vxstandin::AudioState& state = vxstandin::State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.path;
}

std::string AudioProblem() {
  vxstandin::AudioState& state = vxstandin::State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.problem;
}

bool CanRenderAudio() { return VORLIX_HAVE_ESPEAK != 0; }

}  // namespace vxtest
