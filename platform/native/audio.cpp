// Rendered speech: the espeak-ng engine behind the simulated voices' audio
// output, the sound server it can play on (PulseAudio, through libpulse), and
// its test control.
#include "../sapi_model/audio.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "audio_device.h"
#include "internal.h"
#include "sapi_world.h"
#include "testctl.h"

#if VORLIX_HAVE_ESPEAK
#include <espeak-ng/speak_lib.h>
#endif
#if VORLIX_HAVE_PULSE
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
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

#if VORLIX_HAVE_PULSE

// What a sound server says about itself and where it plays.
struct ServerFacts {
  std::string server;  // the address the connection used
  std::string name, version;
  std::string sink, sinkDescription;
};

// Asks the server (null: libpulse's default one) who it is and which sink it
// plays on, without starting a server when none runs: a server that libpulse
// spawned for us would play into a placeholder, which is not being heard.
bool ProbeServer(const char* server, ServerFacts* facts, std::string* error) {
  struct Answers {
    ServerFacts* facts;
    bool server = false, sink = false;
  } answers{facts};
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = loop ? pa_context_new(pa_mainloop_get_api(loop), "vorlix stand-in") : nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Runs the loop until `done` or the deadline; 20 ms at most per poll.
  auto runUntil = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (pa_mainloop_prepare(loop, 20000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) break;
    }
    return done();
  };
  auto wait = [&](pa_operation* op) {
    if (!op) return false;
    const bool done = runUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_unref(op);
    return done;
  };
  bool ok = false;
  if (!context) {
    *error = "libpulse could not start";
  } else if (pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 || !runUntil([context] {
               return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ||
                      pa_context_get_state(context) == PA_CONTEXT_READY;
             }) ||
             pa_context_get_state(context) != PA_CONTEXT_READY) {
    *error = std::string("no sound server answered (") + pa_strerror(pa_context_errno(context)) + ")";
  } else {
    facts->server = pa_context_get_server(context) ? pa_context_get_server(context) : "";
    wait(pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* i, void* user) {
          Answers* a = static_cast<Answers*>(user);
          if (i) {
            a->facts->name = i->server_name ? i->server_name : "";
            a->facts->version = i->server_version ? i->server_version : "";
            a->facts->sink = i->default_sink_name ? i->default_sink_name : "";
          }
          a->server = true;
        },
        &answers));
    // libpulse's own choice of device, which an explicit sink would override.
    const char* wanted = std::getenv("PULSE_SINK");
    if (wanted && *wanted) facts->sink = wanted;
    if (answers.server && !facts->sink.empty()) {
      wait(pa_context_get_sink_info_by_name(
          context, facts->sink.c_str(),
          [](pa_context*, const pa_sink_info* i, int eol, void* user) {
            Answers* a = static_cast<Answers*>(user);
            if (i && i->description) a->facts->sinkDescription = i->description;
            if (eol) a->sink = true;
          },
          &answers));
    }
    if (!answers.server) {
      *error = "the sound server at " + facts->server + " did not describe itself";
    } else if (facts->sink.empty() || facts->sink == "auto_null") {
      // auto_null is what PulseAudio plays into when it has no device at all.
      *error = "the sound server at " + facts->server + " has no output device";
    } else {
      ok = true;
    }
  }
  if (context) {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  if (loop) pa_mainloop_free(loop);
  return ok;
}

// A playback stream on a sound server. Append blocks while the server's
// buffer is full; the buffer is kept short (200 ms, playing from 60 ms) so
// that what the voices write is heard about when they write it and a
// bookmark raised after some audio comes about when that audio is heard.
class PulseStream : public vxsapi::SampleSink {
 public:
  // Null with `error` set when no server answers or it has nowhere to play.
  static std::shared_ptr<PulseStream> Open(const std::string& server, unsigned rate, std::string* device,
                                           std::string* error) {
    ServerFacts facts;
    if (!ProbeServer(server.empty() ? nullptr : server.c_str(), &facts, error)) return nullptr;
    pa_sample_spec spec = {};
    spec.format = PA_SAMPLE_S16NE;
    spec.rate = rate;
    spec.channels = 1;
    const uint32_t bytesPerMs = rate * 2 / 1000;
    pa_buffer_attr buffer;
    buffer.maxlength = static_cast<uint32_t>(-1);
    buffer.tlength = 200 * bytesPerMs;
    buffer.prebuf = 60 * bytesPerMs;
    buffer.minreq = 20 * bytesPerMs;
    buffer.fragsize = static_cast<uint32_t>(-1);
    int failure = 0;
    // The address and sink the probe found, so that no other server is tried.
    pa_simple* stream = pa_simple_new(facts.server.c_str(), "vorlix stand-in", PA_STREAM_PLAYBACK, facts.sink.c_str(),
                                      "speech", &spec, nullptr, &buffer, &failure);
    if (!stream) {
      *error = "the sound server at " + facts.server + " refused a stream (" + pa_strerror(failure) + ")";
      return nullptr;
    }
    *device = facts.name + " " + facts.version + " at " + facts.server + ", sink " + facts.sink;
    if (!facts.sinkDescription.empty()) *device += " (" + facts.sinkDescription + ")";
    return std::shared_ptr<PulseStream>(new PulseStream(stream));
  }

  // What was written is played to its end first.
  ~PulseStream() override {
    int failure = 0;
    pa_simple_drain(stream_, &failure);
    pa_simple_free(stream_);
  }

  bool Append(const int16_t* samples, size_t count) override {
    std::lock_guard<std::mutex> guard(lock_);
    int failure = 0;
    return count == 0 || pa_simple_write(stream_, samples, count * sizeof(int16_t), &failure) >= 0;
  }

 private:
  explicit PulseStream(pa_simple* stream) : stream_(stream) {}
  std::mutex lock_;
  pa_simple* const stream_;
};

#endif

struct AudioState {
  std::mutex lock;
  std::string path;
  std::string problem;
  std::string device;  // what the speech plays on, when it plays
};

AudioState& State() {
  static AudioState* state = new AudioState;  // outlives voices that end at exit
  return *state;
}

const bool kResetRegistered = (OnReset([] { vxtest::SetAudioOutput(""); }), true);

}  // namespace

std::shared_ptr<vxsapi::SpeechEngine> RenderingEngine() {
#if VORLIX_HAVE_ESPEAK
  return EspeakEngine::Get(nullptr);
#else
  return nullptr;
#endif
}

}  // namespace vxstandin

namespace vxtest {

// `target` is a WAV file's path, or kPlayOnSoundServer with an optional
// server address after it.
void SetAudioOutput(const std::string& target) {
  vxstandin::AudioState& state = vxstandin::State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.path = target;
  state.problem.clear();
  state.device.clear();
  // A stream given up here plays what it holds to its end first.
  vxstandin::SapiWorld().SetAudio(nullptr);
  if (target.empty()) return;
#if VORLIX_HAVE_ESPEAK
  std::shared_ptr<vxstandin::EspeakEngine> engine = vxstandin::EspeakEngine::Get(&state.problem);
  if (!engine) return;
  std::shared_ptr<vxsapi::SampleSink> sink;
  const size_t prefix = std::char_traits<char>::length(kPlayOnSoundServer);
  if (target.compare(0, prefix, kPlayOnSoundServer) == 0) {
#if VORLIX_HAVE_PULSE
    sink = vxstandin::PulseStream::Open(target.substr(prefix), engine->SampleRate(), &state.device, &state.problem);
#else
    state.problem = "built without libpulse (VORLIX_PULSE=OFF): speech cannot be played";
#endif
    if (!sink) return;
  } else {
    auto file = std::make_shared<vxsapi::WavFile>();
    if (!file->Create(target, engine->SampleRate())) {
      state.problem = "cannot write " + target;
      return;
    }
    sink = file;
  }
  auto audio = std::make_shared<vxsapi::AudioOutput>();
  audio->engine = engine;
  audio->file = sink;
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

std::string AudioDevice() {
  vxstandin::AudioState& state = vxstandin::State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.device;
}

bool CanPlayAudio() { return VORLIX_HAVE_ESPEAK != 0 && VORLIX_HAVE_PULSE != 0; }

}  // namespace vxtest
