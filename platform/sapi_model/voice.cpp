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

struct Utterance {
  uint32_t stream = 0;  // as Speak gave it: numbers repeat over time
  uint64_t serial = 0;  // unique: which Speak a synchronous caller waits for
  uint32_t flags = 0;
  std::vector<SpeechItem> items;
};

struct SpeechState {
  std::u16string voice;
  std::string espeakVoice;
  BookmarkEvents bookmarkEvents = BookmarkEvents::All;  // of the voice speaking
  long rate = 0;
  long pitch = 0;
  long volume = 100;
};

// Where the speech of a text ended: the first item not done (a bookmark not
// yet reached, or the run after the one being spoken), with the markup state
// and the audio offset there.
struct Stop {
  size_t next = 0;
  SpeechState state;
  std::vector<SpeechState> scopes;
  uint64_t offset = 0;
};

// A bookmark that a stopped text raises late.
struct LateMark {
  std::u16string mark;
  uint64_t offset = 0;
  bool raise = false;  // as the voice's bookmark behaviour says
};

}  // namespace voicedetail

namespace {

using voicedetail::LateMark;
using voicedetail::SpeechState;
using voicedetail::Stop;
using voicedetail::Utterance;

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
  typedef voicedetail::Utterance Utterance;
  typedef voicedetail::SpeechState SpeechState;
  typedef voicedetail::Stop Stop;
  typedef voicedetail::LateMark LateMark;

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
  bool QueueStreamEventLocked(uint16_t id, uint32_t stream) {
    const uint64_t bit = 1ull << id;
    if (!(eventInterest & bit)) return false;
    if (queuedInterest & bit) {
      Event e;
      e.id = id;
      e.lParamType = kLParamIsUndefined;
      e.streamNumber = stream;
      e.audioOffset = id == kEventEndInputStream ? offsetReached.load() : 0;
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
        lateDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(lateMs);
        lateResets = world.Resets();
      } else if (QueueStreamEventLocked(kEventEndInputStream, currentStream)) {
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

  // The bookmarks a text stopped at `stop` still reaches: those up to its
  // next spoken run, which an engine that looks for a purge only before its
  // next write reaches before it looks. Each raises its event or not as the
  // voice speaking there would.
  std::vector<LateMark> LateMarks(const Utterance& u, Stop stop) const {
    std::vector<LateMark> marks;
    for (size_t at = stop.next; at < u.items.size(); ++at) {
      const SpeechItem& item = u.items[at];
      if (item.kind == SpeechItem::Text && !AllSpace(item.text)) break;
      switch (item.kind) {
        case SpeechItem::Bookmark: {
          LateMark m;
          m.mark = item.text;
          m.offset = stop.offset;
          m.raise = RaisesEvent(stop.state.bookmarkEvents, u.items, at);
          marks.push_back(m);
          break;
        }
        case SpeechItem::SelectVoice: {
          MachineVoice v;
          if (world.FindVoiceByName(item.text, &v) && v.creatable) stop.state.bookmarkEvents = v.bookmarkEvents;
          break;
        }
        case SpeechItem::Silence:
          stop.offset += 2 * static_cast<uint64_t>(item.value);
          break;
        case SpeechItem::PushScope:
          stop.scopes.push_back(stop.state);
          break;
        case SpeechItem::PopScope:
          if (!stop.scopes.empty()) {
            stop.state = stop.scopes.back();
            stop.scopes.pop_back();
          }
          break;
        default:
          break;
      }
    }
    return marks;
  }

  // On the speaking thread, once the late events of a text a purge stopped
  // are due: its remaining bookmarks (above), then its end, each queued and
  // notified as the interests say. Nothing more once the voice is destroyed.
  void RaiseLate(const Utterance& u, const Stop& stop) {
    uint64_t offset = stop.offset;
    for (const LateMark& m : LateMarks(u, stop)) {
      bool wanted;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) return;
        wanted = m.raise && QueueBookmarkLocked(u.stream, m.mark, m.offset);
      }
      offset = m.offset;
      if (wanted) CallNotify();
    }
    bool wanted;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (stopping) return;
      offsetReached = offset;
      wanted = QueueStreamEventLocked(kEventEndInputStream, u.stream);
    }
    if (wanted) CallNotify();
  }

  // Plays samples as a sound device would. In the Immediate pace at the
  // audio's own speed, 20 ms at a time, so that a purge silences it at once
  // and a bookmark after it is raised when the audio reaches it; in the OnCue
  // pace, where the points set the pace, all at once. `samples` null plays
  // silence. False when the speech was dropped.
  bool Play(const AudioOutput& audio, const int16_t* samples, uint64_t count, uint64_t gen) {
    auto dropped = [this, gen] { return Dropped(gen); };
    const bool realTime = world.CurrentPace() == Pace::Immediate;
    const uint64_t rate = audio.SampleRate();
    const uint64_t chunk = std::max<uint64_t>(1, rate / 50);
    const std::vector<int16_t> zeros(samples ? 0 : chunk, 0);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < count; at += chunk) {
      const size_t n = static_cast<size_t>(std::min(chunk, count - at));
      {
        // Under the lock a purge takes: nothing is written once it is done.
        std::lock_guard<std::mutex> guard(lock);
        if (dropped()) return false;
        audio.file->Append(samples ? samples + at : zeros.data(), n);
      }
      if (realTime && !world.PauseUntil(start + std::chrono::microseconds((at + n) * 1000000 / rate), dropped)) {
        return false;
      }
    }
    return true;
  }

  bool PlayText(const AudioOutput& audio, const std::u16string& text, const SpeechState& state, uint64_t gen) {
    RunSound sound;
    sound.engineVoice = state.espeakVoice;
    sound.rate = state.rate;
    sound.pitch = state.pitch;
    sound.volume = state.volume;
    std::vector<int16_t> samples;
    audio.engine->Synthesize(ToUtf8(text), sound, &samples);
    return Play(audio, samples.data(), samples.size(), gen);
  }

  // Speaks the text until its end or until it is dropped; `stop` tells where
  // it ended.
  void SpeakOne(const Utterance& u, uint64_t gen, Stop* stop) {
    auto dropped = [this, gen] { return Dropped(gen); };
    const bool persist = (u.flags & kSpeakPersistXml) != 0;
    SpeechState& state = stop->state;
    std::vector<SpeechState>& scopes = stop->scopes;
    uint64_t& offset = stop->offset;
    size_t& at = stop->next;
    state = persistent;
    for (at = 0; at < u.items.size(); ++at) {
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
          offset += 2 * item.text.size();
          offsetReached = offset;
          std::shared_ptr<AudioOutput> audio = world.Audio();
          if (audio && !PlayText(*audio, item.text, state, gen)) {
            ++at;  // the run was begun
            return;
          }
          break;
        }
        case SpeechItem::Bookmark:
          if (!world.PassPoint(dropped)) return;
          if (!RaiseBookmark(u, gen, item.text, offset, RaisesEvent(state.bookmarkEvents, u.items, at))) return;
          break;
        case SpeechItem::SetRate:
          state.rate = Clamp(item.value, -10, 10);
          break;
        case SpeechItem::AdjustRate:
          state.rate = Clamp(state.rate + Clamp(item.value, -20, 20), -10, 10);
          break;
        case SpeechItem::SetPitch:
          state.pitch = Clamp(item.value, -10, 10);
          break;
        case SpeechItem::AdjustPitch:
          state.pitch = Clamp(state.pitch + Clamp(item.value, -20, 20), -10, 10);
          break;
        case SpeechItem::SetVolume:
          state.volume = Clamp(item.value, 0, 100);
          break;
        case SpeechItem::SelectVoice: {
          // A voice whose engine cannot be created cannot be switched to.
          MachineVoice v;
          if (world.FindVoiceByName(item.text, &v) && v.creatable) {
            state.voice = v.name;
            state.espeakVoice = v.espeakVoice;
            state.bookmarkEvents = v.bookmarkEvents;
          }
          break;
        }
        case SpeechItem::Silence: {
          offset += 2 * static_cast<uint64_t>(item.value);
          offsetReached = offset;
          std::shared_ptr<AudioOutput> audio = world.Audio();
          const uint64_t ms = std::min<uint64_t>(static_cast<uint64_t>(item.value), kLongestSilenceMs);
          if (audio && !Play(*audio, nullptr, audio->SamplesFor(ms), gen)) {
            ++at;
            return;
          }
          break;
        }
        case SpeechItem::PushScope:
          scopes.push_back(state);
          break;
        case SpeechItem::PopScope:
          if (!scopes.empty()) {
            state = scopes.back();
            scopes.pop_back();
          }
          break;
      }
      if (persist) persistent = state;  // what was spoken before a purge stays in force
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
      c->offsetReached = 0;
      const uint64_t gen = c->currentGeneration = c->generation.load();
      // Taken from the queue and started under one lock: a purge drops the
      // text either before it starts or as the text in progress.
      bool notify = c->QueueStreamEventLocked(kEventStartInputStream, u.stream);
      guard.unlock();
      if (notify) c->CallNotify();
      Stop stop;
      c->SpeakOne(u, gen, &stop);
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
        if (c->world.AwaitLateEvents(due, resets, [&c] { return c->stopping.load(); })) c->RaiseLate(u, stop);
        guard.lock();
      }
      notify = c->endNotifyPending;
      c->endNotifyPending = false;
      if (!c->Dropped(gen) && c->QueueStreamEventLocked(kEventEndInputStream, u.stream)) notify = true;
      if (notify) {
        // The text is over (a Speak now starts again at stream 1), but a
        // synchronous Speak of it returns, and the voice becomes idle, only
        // once its last event has been notified.
        guard.unlock();
        c->CallNotify();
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
  bool endNotifyPending = false;   // a purge raised the end of the text in progress
  // A purge stopped the text in progress and left its last events to come
  // late: due then, unless a Reset comes first (the count it waits past).
  bool latePending = false;
  std::chrono::steady_clock::time_point lateDue;
  uint64_t lateResets = 0;
  std::atomic<uint64_t> offsetReached{0};  // in the text in progress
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

  // Markup state that carries from text to text; only the speaking thread
  // touches it once the thread runs.
  SpeechState persistent;
};

Voice::Voice(World& world, const MachineVoice* initial, Allocator allocator)
    : core_(std::make_shared<Core>(world, allocator)) {
  if (initial) {
    core_->baseRate = initial->rate;
    core_->persistent.espeakVoice = initial->espeakVoice;
    core_->persistent.bookmarkEvents = initial->bookmarkEvents;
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
