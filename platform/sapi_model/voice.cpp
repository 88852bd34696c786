#include "voice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "markup.h"
#include "text.h"

namespace vxsapi {

namespace voicedetail {

typedef std::chrono::steady_clock Clock;

struct Utterance {
  uint32_t stream = 0;  // as Speak gave it: numbers repeat over time
  uint64_t serial = 0;  // unique: which Speak a synchronous caller waits for
  uint32_t flags = 0;
  std::vector<SpeechItem> items;
  Clock::time_point queued;
};

struct SpeechState {
  std::u16string voice;
  std::string espeakVoice;
  BookmarkEvents bookmarkEvents = BookmarkEvents::All;  // of the voice speaking
  unsigned leadingSilenceMs = 0;                        // likewise
  unsigned defaultOutputDelayMs = 0;
  long rate = 0;
  long pitch = 0;
  long volume = 100;
};

// Audio for a stream: `zeros` frames of silence, then `samples` (in the
// stream's format).
struct Piece {
  uint64_t zeros = 0;
  std::vector<int16_t> samples;
};

// Where the speech of a text ended: the first item not done (a bookmark not
// yet reached, or the run after the one being spoken), with the markup state
// and the audio offset there (the events' offset: see Event), and on a
// stream the audio of the item being written that was not written yet.
struct Stop {
  size_t next = 0;
  SpeechState state;
  std::vector<SpeechState> scopes;
  uint64_t offset = 0;
  Piece pending;
};

// A stream object as the output of a voice, from one SetOutput on.
struct StreamTarget {
  std::shared_ptr<OutputStream> stream;
  PcmFormat format;
  uint64_t position = 0;  // bytes written; only the voice's thread touches it
};

// The audio side of one text, on the voice's thread.
struct TextAudio {
  std::shared_ptr<StreamTarget> target;  // null: the default output
  std::shared_ptr<SpeechEngine> engine;  // for a stream; null: synthetic speech
  bool synthetic = false;
  bool begun = false;   // its first audio (after the leading silence) has begun
  bool failed = false;  // a Write failed: no more audio for this text
  int threshold = 0;
  uint64_t chunkFrames = 1;
  AudioRecord record;
  // The default output's modelled device: when the audio given it so far
  // ends, and the bytes of the text it has played.
  Clock::time_point deviceClock;
  uint64_t deviceBytes = 0;
};

}  // namespace voicedetail

namespace {

using voicedetail::Clock;
using voicedetail::Piece;
using voicedetail::SpeechState;
using voicedetail::Stop;
using voicedetail::StreamTarget;
using voicedetail::TextAudio;
using voicedetail::Utterance;

int64_t Microseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

Clock::duration FramesTime(uint64_t frames, unsigned rate) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(frames * 1000000 / rate));
}

uint64_t PieceFrames(const Piece& p, unsigned channels) { return p.zeros + p.samples.size() / channels; }

long Clamp(long v, long lo, long hi) { return std::min(hi, std::max(lo, v)); }

bool AllSpace(const std::u16string& s) {
  return std::all_of(s.begin(), s.end(), [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); });
}

std::atomic<bool> g_notifyWaits{true};

// Whether the bookmark at `at` raises its event for a voice that behaves so:
// a skip-adjacent voice raises none when the next bookmark comes before any
// spoken text.
bool RaisesEvent(BookmarkEvents behaviour, const std::vector<SpeechItem>& items, size_t at) {
  if (behaviour == BookmarkEvents::None) return false;
  if (behaviour == BookmarkEvents::All) return true;
  for (size_t i = at + 1; i < items.size(); ++i) {
    if (items[i].kind == SpeechItem::Bookmark) return false;
    if (items[i].kind == SpeechItem::Text && !AllSpace(items[i].text)) return true;
  }
  return true;
}

// One silence element renders at most this long: a pause of days would
// otherwise fill the disk in the OnCue pace.
constexpr uint64_t kLongestSilenceMs = 60000;

}  // namespace

struct Voice::Core {
  Core(World& w, Allocator a) : world(w), allocator(a) {}

  ~Core() {
    long dropped = 0;
    for (Event& e : events) {
      if (e.lParamType == kLParamIsString && e.lParam) allocator.release(reinterpret_cast<void*>(e.lParam));
      ++dropped;
    }
    if (dropped) world.EventsQueued(-dropped);
    if (busy) world.VoiceBusy(false);
    world.SinkSet(this, nullptr);
  }

  bool Dropped(uint64_t gen) const { return stopping.load() || generation.load() != gen; }

  // Under `lock`: a text was taken from the queue and has not been dropped.
  bool SpeakingLocked() const { return inProgress && currentGeneration == generation.load(); }
  bool IdleLocked() const { return queue.empty() && !SpeakingLocked(); }

  // Under `lock`: queues a stream event when both interests hold it; true when
  // the event interest holds it (the sink is then to be notified).
  bool QueueStreamEventLocked(uint16_t id, uint32_t stream, uint64_t offset) {
    const uint64_t bit = 1ull << id;
    if (!(eventInterest & bit)) return false;
    if (queuedInterest & bit) {
      Event e;
      e.id = id;
      e.lParamType = kLParamIsUndefined;
      e.streamNumber = stream;
      e.audioOffset = offset;
      events.push_back(e);
      world.EventsQueued(1);
    }
    return true;
  }

  // Under `lock`: drops the queue and the speech in progress.
  void PurgeLocked() {
    // The speaking thread notifies for an end raised here once it sees the
    // purge, so that every notification comes from that thread.
    if (SpeakingLocked() && world.PurgeEndsStream()) {
      const int lateMs = world.LatePurgeMs();
      if (lateMs > 0) {
        // The speaking thread raises them when they are due, before it takes
        // up the next text.
        latePending = true;
        lateDue = Clock::now() + std::chrono::milliseconds(lateMs);
        lateResets = world.Resets();
      } else if (writing) {
        // A Write into the stream is under way: the end follows its bytes,
        // raised by the speaking thread once the Write has returned.
        endAfterWrite = true;
      } else if (QueueStreamEventLocked(kEventEndInputStream, currentStream, offsetReached.load())) {
        endNotifyPending = true;
      }
    }
    ++generation;
    queue.clear();
    doneSerial = lastSerial;
    if (!active && busy) {
      busy = false;
      world.VoiceBusy(false);
    }
    world.AppendSpoken("purge");
    changed.notify_all();
  }

  void CallNotify() {
    NotifyFunction function;
    void* context;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!notify || !world.AutoNotify()) return;
      function = notify;
      context = notifyContext;
      notifying = true;
    }
    function(context);
    {
      std::lock_guard<std::mutex> guard(lock);
      notifying = false;
    }
    changed.notify_all();
  }

  // Under `lock`: queues a bookmark event when both interests hold it; true
  // when the event interest holds it (the sink is then to be notified).
  bool QueueBookmarkLocked(uint32_t stream, const std::u16string& mark, uint64_t offset) {
    const uint64_t bit = 1ull << kEventBookmark;
    if (!(eventInterest & bit)) return false;
    if (queuedInterest & bit) {
      Event e;
      e.id = kEventBookmark;
      e.lParamType = kLParamIsString;
      e.streamNumber = stream;
      e.audioOffset = offset;
      e.wParam = static_cast<uintptr_t>(static_cast<intptr_t>(ReadLong(mark)));
      size_t bytes = (mark.size() + 1) * sizeof(char16_t);
      void* copy = allocator.allocate(bytes);
      if (copy) std::memcpy(copy, mark.c_str(), bytes);
      e.lParam = reinterpret_cast<intptr_t>(copy);
      events.push_back(e);
      world.EventsQueued(1);
    }
    return true;
  }

  // Logs the bookmark as reached; with `raise`, raises its event. False when
  // the speech was dropped first (the bookmark is not reached).
  bool RaiseBookmark(const Utterance& u, uint64_t gen, const std::u16string& mark, uint64_t offset, bool raise) {
    bool wanted;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (Dropped(gen)) return false;
      world.AppendSpoken("bookmark=" + ToUtf8(mark));
      wanted = raise && QueueBookmarkLocked(u.stream, mark, offset);
    }
    if (wanted) CallNotify();
    return true;
  }

  // ---- Audio ----------------------------------------------------------------

  // Before a text's first audio, on the speaking thread: what it renders
  // with, and its record.
  void BeginText(const Utterance& u, TextAudio& ta) {
    ta.synthetic = world.SyntheticSpeech();
    if (ta.target && !ta.synthetic) ta.engine = world.StreamEngine();
    ta.threshold = world.AudibleThreshold();
    const unsigned rate = ta.target ? ta.target->format.rate : sampleRate;
    ta.chunkFrames = std::max<uint64_t>(1, static_cast<uint64_t>(world.StreamChunkMs()) * rate / 1000);
    AudioRecord& r = ta.record;
    r.serial = world.NextAudioSerial();
    r.stream = u.stream;
    r.toStream = ta.target != nullptr;
    r.speakUs = Microseconds(u.queued);
    r.startUs = Microseconds(Clock::now());
    r.startOffset = r.endOffset = ta.target ? ta.target->position : 0;
    world.UpdateAudioRecord(r);
  }

  // The default output's modelled device plays `frames` more of the text at
  // `rate` (two bytes each), the first audible one at `audible` (-1: none):
  // it starts them when the ones before have played, or now when it has run
  // dry.
  void DevicePlays(TextAudio& ta, uint64_t frames, int64_t audible, unsigned rate) {
    const Clock::time_point base = std::max(Clock::now(), ta.deviceClock);
    const bool first = audible >= 0 && ta.record.firstAudibleUs < 0;
    if (first) {
      ta.record.firstAudibleUs = Microseconds(base + FramesTime(static_cast<uint64_t>(audible), rate));
      ta.record.firstAudibleOffset = ta.deviceBytes + 2 * static_cast<uint64_t>(audible);
    }
    ta.deviceClock = base + FramesTime(frames, rate);
    ta.deviceBytes += 2 * frames;
    ta.record.endOffset = ta.deviceBytes;
    if (first) world.UpdateAudioRecord(ta.record);
  }

  // Plays samples on the default output as a sound device would. In the
  // Immediate pace at the audio's own speed, 20 ms at a time, so that a
  // purge silences it at once and a bookmark after it is raised when the
  // audio reaches it; in the OnCue pace, where the points set the pace, all
  // at once. `samples` null plays silence. False when the speech was dropped.
  bool Play(const AudioOutput& audio, const int16_t* samples, uint64_t count, uint64_t gen, TextAudio& ta) {
    auto dropped = [this, gen] { return Dropped(gen); };
    const bool realTime = world.CurrentPace() == Pace::Immediate;
    const uint64_t rate = audio.SampleRate();
    const uint64_t chunk = std::max<uint64_t>(1, rate / 50);
    const std::vector<int16_t> zeros(samples ? 0 : chunk, 0);
    const auto start = Clock::now();
    for (uint64_t at = 0; at < count; at += chunk) {
      const size_t n = static_cast<size_t>(std::min(chunk, count - at));
      {
        // Under the lock a purge takes: nothing is written once it is done.
        std::lock_guard<std::mutex> guard(lock);
        if (dropped()) return false;
        const int16_t* data = samples ? samples + at : zeros.data();
        audio.file->Append(data, n);
        const int64_t audible = ta.record.firstAudibleUs < 0 ? FirstAudibleFrame(data, n, 1, ta.threshold) : -1;
        DevicePlays(ta, n, audible, static_cast<unsigned>(rate));
      }
      if (realTime && !world.PauseUntil(start + std::chrono::microseconds((at + n) * 1000000 / rate), dropped)) {
        return false;
      }
    }
    return true;
  }

  bool PlayText(const AudioOutput& audio, const std::u16string& text, const SpeechState& state, uint64_t gen,
                TextAudio& ta) {
    std::vector<int16_t> samples;
    if (ta.synthetic) {
      PcmFormat mono;
      mono.rate = audio.SampleRate();
      AppendSyntheticSpeech(text.size(), mono, &samples);
    } else {
      audio.engine->Synthesize(ToUtf8(text), Sound(state), &samples);
    }
    return Play(audio, samples.data(), samples.size(), gen, ta);
  }

  static RunSound Sound(const SpeechState& state) {
    RunSound sound;
    sound.engineVoice = state.espeakVoice;
    sound.rate = state.rate;
    sound.pitch = state.pitch;
    sound.volume = state.volume;
    return sound;
  }

  // A run's samples in the stream's format: the engine's speech converted,
  // or the synthetic voice.
  std::vector<int16_t> StreamSamples(const TextAudio& ta, const std::u16string& text, const SpeechState& state) {
    const PcmFormat& format = ta.target->format;
    std::vector<int16_t> samples;
    if (ta.engine) {
      std::vector<int16_t> mono;
      ta.engine->Synthesize(ToUtf8(text), Sound(state), &mono);
      samples = ConvertMono(mono, ta.engine->SampleRate(), format);
    } else {
      AppendSyntheticSpeech(text.size(), format, &samples);
    }
    return samples;
  }

  // What is left of `piece` from frame `at` on.
  static Piece Remainder(const Piece& piece, uint64_t at, unsigned channels) {
    Piece rest;
    if (at < piece.zeros) {
      rest.zeros = piece.zeros - at;
      rest.samples = piece.samples;
    } else {
      const size_t from = static_cast<size_t>((at - piece.zeros) * channels);
      rest.samples.assign(piece.samples.begin() + static_cast<std::ptrdiff_t>(std::min(from, piece.samples.size())),
                          piece.samples.end());
    }
    return rest;
  }

  // Writes `piece` into the text's stream, chunkFrames at a time, each Write
  // outside every lock and as soon as the one before returned. Between
  // writes it looks for a purge (`late`: the text was stopped already and
  // only the voice's end counts), leaving in `rest` what it did not write.
  // False when it stopped so, or when the stream refused a Write
  // (ta.failed).
  bool WriteStream(TextAudio& ta, const Piece& piece, uint64_t gen, bool late, Piece* rest) {
    StreamTarget& t = *ta.target;
    const unsigned channels = t.format.channels;
    const size_t block = t.format.BlockAlign();
    const uint64_t total = PieceFrames(piece, channels);
    std::vector<int16_t> chunk;
    for (uint64_t at = 0; at < total;) {
      const uint64_t n = std::min(ta.chunkFrames, total - at);
      {
        std::lock_guard<std::mutex> guard(lock);
        if (late ? stopping.load() : Dropped(gen)) {
          if (rest) *rest = Remainder(piece, at, channels);
          return false;
        }
        writing = true;
      }
      chunk.assign(static_cast<size_t>(n * channels), 0);
      for (uint64_t f = std::max(at, piece.zeros); f < at + n; ++f) {
        const size_t from = static_cast<size_t>((f - piece.zeros) * channels);
        std::copy_n(piece.samples.begin() + static_cast<std::ptrdiff_t>(from), channels,
                    chunk.begin() + static_cast<std::ptrdiff_t>((f - at) * channels));
      }
      const int64_t audible =
          ta.record.firstAudibleUs < 0 ? FirstAudibleFrame(chunk.data(), static_cast<size_t>(n), channels, ta.threshold)
                                       : -1;
      // PCM is little-endian, as this machine's int16_t is.
      const unsigned char* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
      const size_t size = static_cast<size_t>(n) * block;
      const Clock::time_point handed = Clock::now();
      size_t done = 0;
      bool ok = true;
      while (ok && done < size) {
        size_t took = 0;
        ok = t.stream->Write(bytes + done, size - done, &took);
        // A stream that takes nothing and says it succeeded would be asked
        // forever: that is a failure too.
        if (ok && took == 0) ok = false;
        done += std::min(took, size - done);
      }
      {
        std::lock_guard<std::mutex> guard(lock);
        writing = false;
        const uint64_t before = t.position;
        t.position += done;
        offsetReached = t.position;
        AudioRecord& r = ta.record;
        r.endOffset = t.position;
        bool changed = false;
        if (audible >= 0 && done >= (static_cast<size_t>(audible) + 1) * block) {
          r.firstAudibleUs = Microseconds(handed);
          r.firstAudibleOffset = before + static_cast<uint64_t>(audible) * block;
          changed = true;
        }
        if (!ok) {
          ta.failed = r.writeFailed = true;
          changed = true;
        }
        if (changed) world.UpdateAudioRecord(r);
      }
      if (!ok) return false;
      at += n;
    }
    return true;
  }

  // The audio of a spoken run (`run`) or of a silence element of `silenceMs`
  // (`run` null), preceded, when it is the text's first, by the voice's
  // leading silence. Keeps the events' offset in `stop`. False when the text
  // was dropped meanwhile (what was not written stays in stop->pending), or
  // when its stream refused a Write (ta.failed).
  bool SpeakAudio(TextAudio& ta, const std::u16string* run, uint64_t silenceMs, const SpeechState& state, uint64_t gen,
                  Stop* stop) {
    const uint64_t lead = ta.begun ? 0 : state.leadingSilenceMs;
    ta.begun = true;
    const uint64_t ms = std::min(silenceMs, kLongestSilenceMs);
    if (ta.target) {
      const PcmFormat& format = ta.target->format;
      Piece piece;
      piece.zeros = format.FramesFor(lead) + (run ? 0 : format.FramesFor(ms));
      if (run) piece.samples = StreamSamples(ta, *run, state);
      const bool ok = WriteStream(ta, piece, gen, false, &stop->pending);
      stop->offset = ta.target->position;
      return ok;
    }
    stop->offset += 2 * lead + (run ? 2 * run->size() : 2 * silenceMs);
    offsetReached = stop->offset;
    std::shared_ptr<AudioOutput> audio = world.Audio();
    if (audio) {
      if (lead && !Play(*audio, nullptr, audio->SamplesFor(lead), gen, ta)) return false;
      return run ? PlayText(*audio, *run, state, gen, ta) : Play(*audio, nullptr, audio->SamplesFor(ms), gen, ta);
    }
    // Nothing renders: the device plays what the synthetic voice would.
    PcmFormat own;
    own.rate = sampleRate;
    DevicePlays(ta, own.FramesFor(lead), -1, own.rate);
    if (run) {
      const uint64_t frames = SyntheticFrames(run->size(), own);
      DevicePlays(ta, frames, frames > 0 && ta.threshold < kSyntheticAmplitude ? 0 : -1, own.rate);
    } else {
      DevicePlays(ta, own.FramesFor(ms), -1, own.rate);
    }
    return true;
  }

  // ---- Speaking ---------------------------------------------------------------

  // The markup's changes of how the text is spoken: rate, pitch, volume, the
  // voice, and the scopes that put them back. Any other item changes nothing.
  void ApplyMarkup(const SpeechItem& item, SpeechState* state, std::vector<SpeechState>* scopes) {
    switch (item.kind) {
      case SpeechItem::SetRate:
        state->rate = Clamp(item.value, -10, 10);
        break;
      case SpeechItem::AdjustRate:
        state->rate = Clamp(state->rate + Clamp(item.value, -20, 20), -10, 10);
        break;
      case SpeechItem::SetPitch:
        state->pitch = Clamp(item.value, -10, 10);
        break;
      case SpeechItem::AdjustPitch:
        state->pitch = Clamp(state->pitch + Clamp(item.value, -20, 20), -10, 10);
        break;
      case SpeechItem::SetVolume:
        state->volume = Clamp(item.value, 0, 100);
        break;
      case SpeechItem::SelectVoice: {
        // A voice whose engine cannot be created cannot be switched to.
        MachineVoice v;
        if (world.FindVoiceByName(item.text, &v) && v.creatable) {
          state->voice = v.name;
          state->espeakVoice = v.espeakVoice;
          state->bookmarkEvents = v.bookmarkEvents;
          state->leadingSilenceMs = v.leadingSilenceMs;
          state->defaultOutputDelayMs = v.defaultOutputDelayMs;
        }
        break;
      }
      case SpeechItem::PushScope:
        scopes->push_back(*state);
        break;
      case SpeechItem::PopScope:
        if (!scopes->empty()) {
          *state = scopes->back();
          scopes->pop_back();
        }
        break;
      default:
        break;
    }
  }

  // On the speaking thread, once the late events of a text a purge stopped
  // are due: what it still had coming up to its next spoken run, which an
  // engine that looks for a purge only before its next write reaches before
  // it looks. On a stream it writes the rest of the audio it was writing and
  // of the silences there; its bookmarks raise their events as the voice
  // speaking there would; then its end, each queued and notified as the
  // interests say. Nothing more once the voice is destroyed.
  void RaiseLate(const Utterance& u, const Stop& stop, TextAudio& ta) {
    // Default output: the end carries the offset of the last bookmark, else
    // where the speech stopped; a stream's carries the bytes written.
    uint64_t offset = stop.offset;
    uint64_t endOffset = offset;
    // Writes a piece of the stopped text; false when nothing more comes.
    auto write = [&](const Piece& piece) {
      if (ta.failed) return true;
      const bool ok = WriteStream(ta, piece, 0, true, nullptr);
      offset = endOffset = ta.target->position;
      return ok || ta.failed;
    };
    if (ta.target && !write(stop.pending)) return;
    SpeechState state = stop.state;
    std::vector<SpeechState> scopes = stop.scopes;
    for (size_t at = stop.next; at < u.items.size() && !ta.failed; ++at) {
      const SpeechItem& item = u.items[at];
      if (item.kind == SpeechItem::Text && !AllSpace(item.text)) break;
      switch (item.kind) {
        case SpeechItem::Bookmark: {
          const bool raise = RaisesEvent(state.bookmarkEvents, u.items, at);
          bool wanted;
          {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) return;
            wanted = raise && QueueBookmarkLocked(u.stream, item.text, offset);
          }
          endOffset = offset;
          if (wanted) CallNotify();
          break;
        }
        case SpeechItem::Silence:
          if (ta.target) {
            const PcmFormat& format = ta.target->format;
            Piece piece;
            piece.zeros = format.FramesFor(ta.begun ? 0 : state.leadingSilenceMs) +
                          format.FramesFor(std::min(static_cast<uint64_t>(item.value), kLongestSilenceMs));
            ta.begun = true;
            if (!write(piece)) return;
          } else {
            offset += 2 * static_cast<uint64_t>(item.value);
          }
          break;
        default:
          ApplyMarkup(item, &state, &scopes);  // here the voice's bookmark events and leading silence count
          break;
      }
    }
    bool wanted;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (stopping) return;
      offsetReached = endOffset;
      wanted = QueueStreamEventLocked(kEventEndInputStream, u.stream, endOffset);
    }
    if (wanted) CallNotify();
  }

  // Speaks the text until its end, until it is dropped or until its stream
  // refuses a Write; `stop` tells where it ended.
  void SpeakOne(const Utterance& u, uint64_t gen, TextAudio& ta, Stop* stop) {
    auto dropped = [this, gen] { return Dropped(gen); };
    const bool persist = (u.flags & kSpeakPersistXml) != 0;
    SpeechState& state = stop->state;
    std::vector<SpeechState>& scopes = stop->scopes;
    size_t& at = stop->next;
    state = persistent;
    stop->offset = ta.target ? ta.target->position : 0;
    at = 0;
    if (!ta.target && state.defaultOutputDelayMs > 0) {
      // A model of SAPI's default audio output, not a behaviour of ours: it
      // serialises output across voices and processes (ISpAudio), and
      // Windows was measured to take 50-100 ms from Speak to the first audio
      // on it. Every text waits that long before it begins.
      if (!world.PauseUntil(Clock::now() + std::chrono::milliseconds(state.defaultOutputDelayMs), dropped)) return;
    }
    ta.deviceClock = Clock::now();
    for (; at < u.items.size(); ++at) {
      const SpeechItem& item = u.items[at];
      if (dropped()) return;
      switch (item.kind) {
        case SpeechItem::Text: {
          if (AllSpace(item.text)) break;
          {
            std::lock_guard<std::mutex> guard(lock);
            if (dropped()) return;
            world.AppendSpoken("voice=" + ToUtf8(state.voice) + " rate=" + std::to_string(state.rate) +
                               " pitch=" + std::to_string(state.pitch) + " volume=" + std::to_string(state.volume) +
                               " text=" + ToUtf8(item.text));
          }
          if (!SpeakAudio(ta, &item.text, 0, state, gen, stop)) {
            ++at;  // the run was begun
            if (!ta.failed) return;
          }
          break;
        }
        case SpeechItem::Bookmark:
          if (!world.PassPoint(dropped)) return;
          if (!RaiseBookmark(u, gen, item.text, stop->offset, RaisesEvent(state.bookmarkEvents, u.items, at))) return;
          break;
        case SpeechItem::Silence:
          if (!SpeakAudio(ta, nullptr, static_cast<uint64_t>(item.value), state, gen, stop)) {
            ++at;
            if (!ta.failed) return;
          }
          break;
        default:
          ApplyMarkup(item, &state, &scopes);
          break;
      }
      if (persist) persistent = state;  // what was spoken before a purge stays in force
      // The stream refused the text's audio: the rest of it is not spoken
      // (SAPI does not say what it does; ours ends the text there).
      if (ta.failed) break;
    }
    world.PassPoint(dropped);  // the end of the text is a point too
  }

  static void Run(std::shared_ptr<Core> c) {
    std::unique_lock<std::mutex> guard(c->lock);
    for (;;) {
      c->changed.wait(guard, [&] { return c->stopping.load() || !c->queue.empty(); });
      if (c->stopping) return;
      Utterance u = std::move(c->queue.front());
      c->queue.pop_front();
      c->active = c->inProgress = true;
      c->currentStream = u.stream;
      // The text goes into the output in force now, to its end.
      TextAudio ta;
      ta.target = c->output;
      const uint64_t startOffset = ta.target ? ta.target->position : 0;
      c->offsetReached = startOffset;
      const uint64_t gen = c->currentGeneration = c->generation.load();
      // Taken from the queue and started under one lock: a purge drops the
      // text either before it starts or as the text in progress.
      bool notify = c->QueueStreamEventLocked(kEventStartInputStream, u.stream, startOffset);
      guard.unlock();
      c->BeginText(u, ta);
      if (notify) c->CallNotify();
      Stop stop;
      c->SpeakOne(u, gen, ta, &stop);
      guard.lock();
      c->inProgress = false;
      if (c->latePending) {
        // Stopped by a purge that returned at once: the text's last events
        // come when due, from here, outside every lock, and before the next
        // text starts.
        c->latePending = false;
        const auto due = c->lateDue;
        const uint64_t resets = c->lateResets;
        guard.unlock();
        if (c->world.AwaitLateEvents(due, resets, [&c] { return c->stopping.load(); })) c->RaiseLate(u, stop, ta);
        guard.lock();
      }
      notify = c->endNotifyPending;
      c->endNotifyPending = false;
      if (c->endAfterWrite) {
        c->endAfterWrite = false;
        if (c->QueueStreamEventLocked(kEventEndInputStream, u.stream, c->offsetReached.load())) notify = true;
      }
      if (!c->Dropped(gen) && c->QueueStreamEventLocked(kEventEndInputStream, u.stream, c->offsetReached.load())) {
        notify = true;
      }
      ta.record.ended = true;
      c->world.UpdateAudioRecord(ta.record);
      if (notify) {
        // The text is over (a Speak now starts again at stream 1), but a
        // synchronous Speak of it returns, and the voice becomes idle, only
        // once its last event has been notified.
        guard.unlock();
        c->CallNotify();
        guard.lock();
      }
      if (ta.target) {
        // Let go before the text counts as done, outside the lock: a caller
        // that waited for the voice to be idle holds the last reference.
        std::shared_ptr<StreamTarget> target = std::move(ta.target);
        guard.unlock();
        target.reset();
        guard.lock();
      }
      c->doneSerial = std::max(c->doneSerial, u.serial);
      c->active = false;
      if (c->queue.empty() && c->busy) {
        c->busy = false;
        c->world.VoiceBusy(false);
      }
      c->changed.notify_all();
    }
  }

  World& world;
  const Allocator allocator;
  long baseRate = 0;
  unsigned sampleRate = 22050;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<Utterance> queue;
  uint32_t lastStream = 0;  // the stream number Speak gave last
  uint64_t lastSerial = 0;
  uint64_t doneSerial = 0;  // every text up to this one is spoken or purged
  bool inProgress = false;  // a text has been taken from the queue and is not over
  bool active = false;      // the thread is busy with a text, its last notification included
  uint32_t currentStream = 0;
  uint64_t currentGeneration = 0;
  bool endNotifyPending = false;  // a purge raised the end of the text in progress
  bool writing = false;           // the speaking thread is inside the stream's Write
  bool endAfterWrite = false;     // a purge came meanwhile: the end follows that Write
  // A purge stopped the text in progress and left its last events to come
  // late: due then, unless a Reset comes first (the count it waits past).
  bool latePending = false;
  Clock::time_point lateDue;
  uint64_t lateResets = 0;
  // The events' offset in the text in progress (a stream's: its position).
  std::atomic<uint64_t> offsetReached{0};
  bool busy = false;
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> stopping{false};
  std::deque<Event> events;
  uint64_t eventInterest = 0;
  uint64_t queuedInterest = 0;
  NotifyFunction notify = nullptr;
  void* notifyContext = nullptr;
  bool notifying = false;
  std::thread thread;
  std::thread::id threadId;
  std::shared_ptr<StreamTarget> output;  // null: the default output

  // Markup state that carries from text to text; only the speaking thread
  // touches it once the thread runs.
  SpeechState persistent;
};

Voice::Voice(World& world, const MachineVoice* initial, Allocator allocator)
    : core_(std::make_shared<Core>(world, allocator)) {
  if (initial) {
    core_->baseRate = initial->rate;
    core_->sampleRate = initial->sampleRate;
    core_->persistent.espeakVoice = initial->espeakVoice;
    core_->persistent.bookmarkEvents = initial->bookmarkEvents;
    core_->persistent.leadingSilenceMs = initial->leadingSilenceMs;
    core_->persistent.defaultOutputDelayMs = initial->defaultOutputDelayMs;
    if (initial->hasAttributes && initial->hasName) core_->persistent.voice = initial->name;
  }
  core_->persistent.rate = Clamp(core_->baseRate, -10, 10);
}

Voice::~Voice() {
  std::thread thread;
  bool self;
  {
    std::lock_guard<std::mutex> guard(core_->lock);
    core_->stopping = true;
    core_->changed.notify_all();
    thread = std::move(core_->thread);
    self = core_->threadId == std::this_thread::get_id();
  }
  core_->world.Wake();
  if (thread.joinable()) {
    // Released from within its own notification: the thread holds the core
    // and ends by itself once the notification returns.
    if (self) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::shared_ptr<voicedetail::StreamTarget> output;
  {
    std::lock_guard<std::mutex> guard(core_->lock);
    output = std::move(core_->output);
  }
}

int32_t Voice::Speak(const std::u16string* text, uint32_t flags, uint32_t* streamNumber) {
  const uint32_t known = kSpeakAsync | kSpeakPurgeBeforeSpeak | kSpeakIsFileName | kSpeakIsXml | kSpeakIsNotXml |
                         kSpeakPersistXml | kSpeakNlpSpeakPunctuation;
  if ((flags & ~known) || ((flags & kSpeakIsXml) && (flags & kSpeakIsNotXml))) return kInvalidArgument;
  if (!text && !(flags & kSpeakPurgeBeforeSpeak)) return kInvalidArgument;
  if (text && (flags & kSpeakIsFileName)) return kNotImplemented;

  Utterance u;
  if (text) {
    bool xml = (flags & kSpeakIsXml) != 0;
    if (!(flags & (kSpeakIsXml | kSpeakIsNotXml))) {  // autodetect: markup when it starts with a tag
      size_t first = text->find_first_not_of(u" \t\r\n");
      xml = first != std::u16string::npos && (*text)[first] == u'<';
    }
    u.items = xml ? ParseSpeechMarkup(*text) : PlainSpeech(*text);
    u.flags = flags;
  }

  // A held call may outlive the object it was made on: it keeps the core.
  std::shared_ptr<Core> core = core_;
  Core& c = *core;
  const bool purge = (flags & kSpeakPurgeBeforeSpeak) != 0;
  const std::string utf8 = text ? ToUtf8(*text) : std::string();
  if (!c.world.HoldOrDelaySpeak(text ? &utf8 : nullptr, purge, [&c] { return c.stopping.load(); })) return kAborted;

  std::unique_lock<std::mutex> guard(c.lock);
  if (c.stopping) return kAborted;
  if (purge) c.PurgeLocked();
  uint32_t stream = 0;
  uint64_t serial = 0;
  if (text) {
    stream = u.stream = c.IdleLocked() ? 1 : c.lastStream + 1;
    c.lastStream = stream;
    serial = u.serial = ++c.lastSerial;
    u.queued = Clock::now();
    c.queue.push_back(std::move(u));
    if (!c.busy) {
      c.busy = true;
      c.world.VoiceBusy(true);
    }
    if (!c.thread.joinable()) {
      c.thread = std::thread(&Core::Run, core_);
      c.threadId = c.thread.get_id();
    }
    c.changed.notify_all();
  }
  if (streamNumber) *streamNumber = stream;
  bool onSpeakingThread = c.threadId == std::this_thread::get_id();
  if (text && !(flags & kSpeakAsync) && !onSpeakingThread) {
    c.changed.wait(guard, [&] { return c.doneSerial >= serial || c.stopping.load(); });
  }
  guard.unlock();
  if (purge) c.world.Wake();  // a voice waiting at a point sees the purge
  return kOk;
}

int32_t Voice::SetInterest(uint64_t eventInterest, uint64_t queuedInterest) {
  auto valid = [](uint64_t mask) { return mask == 0 || (mask & kInterestFlagCheck) == kInterestFlagCheck; };
  if (!valid(eventInterest) || !valid(queuedInterest) || (queuedInterest & ~eventInterest)) return kInvalidArgument;
  std::lock_guard<std::mutex> guard(core_->lock);
  core_->eventInterest = eventInterest;
  core_->queuedInterest = queuedInterest;
  return kOk;
}

bool Voice::TakeEvent(Event* event) {
  std::lock_guard<std::mutex> guard(core_->lock);
  if (core_->events.empty()) return false;
  *event = core_->events.front();
  core_->events.pop_front();
  core_->world.EventsQueued(-1);
  return true;
}

long Voice::Rate() const { return core_->baseRate; }

unsigned Voice::SampleRate() const { return core_->sampleRate; }

int32_t Voice::SetOutput(std::shared_ptr<OutputStream> stream, const WaveFormat& format,
                         std::shared_ptr<OutputStream>* previous) {
  std::shared_ptr<StreamTarget> target;
  if (stream) {
    PcmFormat pcm;
    if (!ToPcmFormat(format, &pcm)) return kInvalidArgument;
    target = std::make_shared<StreamTarget>();
    target->stream = std::move(stream);
    target->format = pcm;
  }
  std::shared_ptr<StreamTarget> old;
  {
    std::lock_guard<std::mutex> guard(core_->lock);
    old = std::move(core_->output);
    core_->output = std::move(target);
  }
  if (previous) *previous = old ? old->stream : nullptr;
  return kOk;
}

std::shared_ptr<OutputStream> Voice::Output() const {
  std::lock_guard<std::mutex> guard(core_->lock);
  return core_->output ? core_->output->stream : nullptr;
}

void* Voice::SetNotify(NotifyFunction function, void* context) {
  Core& c = *core_;
  std::unique_lock<std::mutex> guard(c.lock);
  if (g_notifyWaits && c.threadId != std::this_thread::get_id()) c.changed.wait(guard, [&] { return !c.notifying; });
  void* previous = c.notifyContext;
  c.notify = function;
  c.notifyContext = function ? context : nullptr;
  c.world.SinkSet(&c, c.notifyContext);
  return previous;
}

void Voice::SetNotifyWaits(bool waits) { g_notifyWaits = waits; }

}  // namespace vxsapi
