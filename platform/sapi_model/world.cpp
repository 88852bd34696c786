/*
 * Keeps the state that voices and their controlling code share, and blocks callers until that
 * state allows them to go on. One mutex guards every field, and one condition variable serves all
 * the waits, each with its own predicate; changes that can satisfy a wait therefore notify all
 * waiters. Speech is paced through released points, while holds, delays and late events wait on
 * release and reset counters that only grow. The `abandon` callbacks run with the mutex held, so
 * they must not call back into the same World.
 */
#include "world.h"

#include <algorithm>
#include <chrono>

#include "text.h"

namespace vxsapi {

World::World() : machine_(DefaultMachine()) {}

Machine World::GetMachine() const {
  std::lock_guard<std::mutex> guard(lock_);
  return machine_;
}

void World::SetMachine(const Machine& machine) {
  std::lock_guard<std::mutex> guard(lock_);
  machine_ = machine;
}

void World::SetVoices(const std::vector<MachineVoice>& voices) {
  std::lock_guard<std::mutex> guard(lock_);
  machine_.voices = voices;
  // An empty default stays empty even when voices are given; InitialVoice then falls back to the
  // first one. With default "B" and new voices A and C, the default becomes A.
  if (!machine_.defaultVoice.empty() && !FindVoiceById(machine_, machine_.defaultVoice)) {
    machine_.defaultVoice = voices.empty() ? u"" : voices.front().id;
  }
}

void World::SetDefaultVoice(const std::u16string& id) {
  std::lock_guard<std::mutex> guard(lock_);
  machine_.defaultVoice = id;
}

bool World::FindVoiceByName(const std::u16string& name, MachineVoice* voice) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const MachineVoice& v : machine_.voices) {
    // Voices without attributes or without a name are passed over. With duplicate names the first
    // in the list wins, and `voice` is left untouched when nothing matches.
    if (v.hasAttributes && v.hasName && EqualsNoCase(v.name, name)) {
      *voice = v;
      return true;
    }
  }
  return false;
}

bool World::InitialVoice(MachineVoice* voice) const {
  std::lock_guard<std::mutex> guard(lock_);
  const MachineVoice* v = FindVoiceById(machine_, machine_.defaultVoice);
  // The pointer may lead into `machine_`, so the voice is copied out before the lock is released.
  if (!v && !machine_.voices.empty()) v = &machine_.voices.front();
  if (!v) return false;
  *voice = *v;
  return true;
}

void World::SetPace(Pace pace) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    pace_ = pace;
  }
  changed_.notify_all();
}

void World::ReleasePoints(int count) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Points add up even when nobody waits yet: releasing 3 lets three later PassPoint calls
    // through on cue. A count of zero or less changes nothing.
    if (count > 0) credits_ += count;
  }
  changed_.notify_all();
}

bool World::PassPoint(const std::function<bool()>& abandon) {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [&] { return pace_ == Pace::Immediate || credits_ > 0 || abandon(); });
  // Checked before the point is taken, so that dropped speech leaves its point for another caller.
  if (abandon()) return false;
  // At the Immediate pace nothing is consumed, so points already released remain for a later
  // switch to OnCue.
  if (pace_ == Pace::OnCue) --credits_;
  return true;
}

// A waiter holds the lock from its check until it sleeps, so passing through the lock here keeps
// the notification from falling in between and being lost.
void World::Wake() {
  { std::lock_guard<std::mutex> guard(lock_); }  // orders the waker's change before the waiters' check
  changed_.notify_all();
}

bool World::WaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  // A negative timeout counts as 0, which amounts to a single check.
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                           [&] { return busyVoices_ == 0; });
}

Pace World::CurrentPace() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pace_;
}

bool World::PauseUntil(std::chrono::steady_clock::time_point until, const std::function<bool()>& abandon) {
  std::unique_lock<std::mutex> guard(lock_);
  // The wait returns the last value of `abandon`, hence the negation: true means that the time
  // came with the speech still wanted. Other notifications only cause another check.
  return !changed_.wait_until(guard, until, abandon);
}

void World::SetAudio(std::shared_ptr<AudioOutput> audio) {
  std::lock_guard<std::mutex> guard(lock_);
  audio_ = std::move(audio);
}

std::shared_ptr<AudioOutput> World::Audio() const {
  std::lock_guard<std::mutex> guard(lock_);
  return audio_;
}

void World::SetAutoNotify(bool enabled) {
  std::lock_guard<std::mutex> guard(lock_);
  autoNotify_ = enabled;
}

bool World::AutoNotify() const {
  std::lock_guard<std::mutex> guard(lock_);
  return autoNotify_;
}

void World::SetEngineSource(std::function<std::shared_ptr<SpeechEngine>()> source) {
  std::lock_guard<std::mutex> guard(lock_);
  engineSource_ = std::move(source);
}

std::shared_ptr<SpeechEngine> World::StreamEngine() const {
  std::function<std::shared_ptr<SpeechEngine>()> source;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Copying the function lets another thread replace the source while this call is still running
    // the old one.
    source = engineSource_;
  }
  return source ? source() : nullptr;  // outside the lock: it may start the engine
}

void World::SetSyntheticSpeech(bool synthetic) {
  std::lock_guard<std::mutex> guard(lock_);
  syntheticSpeech_ = synthetic;
}

bool World::SyntheticSpeech() const {
  std::lock_guard<std::mutex> guard(lock_);
  return syntheticSpeech_;
}

void World::SetStreamChunkMs(int ms) {
  std::lock_guard<std::mutex> guard(lock_);
  streamChunkMs_ = ms > 0 ? ms : 1;
}

int World::StreamChunkMs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return streamChunkMs_;
}

void World::SetAudibleThreshold(int amplitude) {
  std::lock_guard<std::mutex> guard(lock_);
  audibleThreshold_ = amplitude < 0 ? 0 : amplitude;
}

int World::AudibleThreshold() const {
  std::lock_guard<std::mutex> guard(lock_);
  return audibleThreshold_;
}

uint64_t World::NextAudioSerial() {
  std::lock_guard<std::mutex> guard(lock_);
  // Serials start at 1, above the initial `clearedThrough_` of 0, so the first text is recorded.
  return ++audioSerial_;
}

void World::UpdateAudioRecord(const AudioRecord& record) {
  std::lock_guard<std::mutex> guard(lock_);
  if (record.serial <= clearedThrough_) return;  // a text already under way when they were cleared
  // Newest last; a text updates its own record, which is near the end.
  for (auto it = audioRecords_.rbegin(); it != audioRecords_.rend(); ++it) {
    if (it->serial == record.serial) {
      *it = record;
      return;
    }
    // The records ascend by serial, so once a smaller one is met no match can follow further back.
    if (it->serial < record.serial) break;
  }
  // Records stay in serial order even when two voices interleave.
  auto at = audioRecords_.end();
  while (at != audioRecords_.begin() && (at - 1)->serial > record.serial) --at;
  audioRecords_.insert(at, record);
  // The front has the lowest serial. When the deque is full, an update for a text older than all
  // those kept is inserted at the front and removed again at once.
  if (audioRecords_.size() > kMaxAudioRecords) audioRecords_.pop_front();
}

std::vector<AudioRecord> World::AudioRecords() const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::vector<AudioRecord>(audioRecords_.begin(), audioRecords_.end());
}

void World::ClearAudioRecords() {
  std::lock_guard<std::mutex> guard(lock_);
  audioRecords_.clear();
  // Serials are not restarted. If 7 was the last one given, later updates for 7 are ignored and 8
  // is recorded.
  clearedThrough_ = audioSerial_;
}

void World::AppendSpoken(const std::string& line) {
  std::lock_guard<std::mutex> guard(lock_);
  spoken_.push_back(line);
}

std::vector<std::string> World::Spoken() const {
  std::lock_guard<std::mutex> guard(lock_);
  return spoken_;
}

void World::ClearSpoken() {
  std::lock_guard<std::mutex> guard(lock_);
  spoken_.clear();
}

void World::VoiceBusy(bool busy) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Calls must come in pairs, true then false, or WaitIdle never sees the count return to 0.
    busyVoices_ += busy ? 1 : -1;
  }
  changed_.notify_all();
}

void World::EventsQueued(long delta) {
  std::lock_guard<std::mutex> guard(lock_);
  // No wait depends on this count, so nobody is notified.
  queuedEvents_ += delta;
}

long World::QueuedEvents() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queuedEvents_;
}

void World::SinkSet(const void* voice, void* sink) {
  std::lock_guard<std::mutex> guard(lock_);
  if (sink) {
    sinkVoice_ = voice;
    // A voice that disconnects clears the sink only if it was the last to set one: when A
    // disconnects after B connected, B's sink stays. The voice pointer is only compared.
    sink_ = sink;
  } else if (sinkVoice_ == voice) {
    sinkVoice_ = nullptr;
    sink_ = nullptr;
  }
}

void* World::CurrentSink() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sink_;
}

void World::SetPurgeEndsStream(bool ends) {
  std::lock_guard<std::mutex> guard(lock_);
  purgeEndsStream_ = ends;
}

bool World::PurgeEndsStream() const {
  std::lock_guard<std::mutex> guard(lock_);
  return purgeEndsStream_;
}

void World::SetLatePurge(int ms) {
  std::lock_guard<std::mutex> guard(lock_);
  latePurgeMs_ = ms > 0 ? ms : 0;
}

int World::LatePurgeMs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return latePurgeMs_;
}

uint64_t World::Resets() const {
  std::lock_guard<std::mutex> guard(lock_);
  return resets_;
}

// The caller reads Resets() beforehand, so a Reset between that reading and this wait ends it
// immediately.
bool World::AwaitLateEvents(std::chrono::steady_clock::time_point until, uint64_t resets,
                            const std::function<bool()>& abandon) {
  std::unique_lock<std::mutex> guard(lock_);
  return !changed_.wait_until(guard, until, [&] { return resets_ != resets || abandon(); });
}

void World::HoldSpeakOf(const std::string& fragment) {
  std::lock_guard<std::mutex> guard(lock_);
  heldFragments_.push_back(fragment);
}

void World::HoldPurges(bool hold) {
  std::lock_guard<std::mutex> guard(lock_);
  // Passing false affects later purges only; one already held waits for ReleaseHeldCalls, Reset or
  // its `abandon`.
  holdPurges_ = hold;
}

int World::HeldCalls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return heldCalls_;
}

bool World::WaitHeldCalls(int count, int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                           [&] { return heldCalls_ >= count; });
}

void World::ReleaseHeldCalls() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    heldFragments_.clear();
    holdPurges_ = false;
    // A counter rather than a flag: a held call compares it with the value it saw on arrival, so
    // arming a new hold right after the release cannot catch it again.
    ++releases_;
  }
  changed_.notify_all();
}

void World::ReleaseHeldCallsOf(const std::string& fragment) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Removes every copy, since arming the same fragment twice stores it twice.
    heldFragments_.erase(std::remove(heldFragments_.begin(), heldFragments_.end(), fragment), heldFragments_.end());
    ++fragmentReleases_[fragment];
  }
  changed_.notify_all();
}

void World::DelaySpeakOf(const std::string& fragment, int ms) {
  std::lock_guard<std::mutex> guard(lock_);
  if (ms > 0) {
    speakDelays_[fragment] = ms;
  } else {
    speakDelays_.erase(fragment);
  }
}

void World::SetPurgeDelay(int ms) {
  std::lock_guard<std::mutex> guard(lock_);
  purgeDelayMs_ = ms > 0 ? ms : 0;
}

bool World::HoldOrDelaySpeak(const std::string* text, bool purge, const std::function<bool()>& abandon) {
  std::unique_lock<std::mutex> guard(lock_);
  auto contains = [text](const std::string& fragment) { return text && text->find(fragment) != std::string::npos; };
  const bool purgeHeld = purge && holdPurges_;
  // The fragments that hold this call, with their release counts now: the
  // call goes on when each of them has been released on its own.
  std::vector<std::pair<std::string, uint64_t>> holding;
  for (const std::string& f : heldFragments_) {
    // The lookup creates a count of 0 for a fragment that was never released.
    if (contains(f)) holding.emplace_back(f, fragmentReleases_[f]);
  }
  if (purgeHeld || !holding.empty()) {
    const uint64_t releases = releases_, resets = resets_;
    // If the text contains armed fragments "a" and "b", releasing "a" moves its count from 0 to 1,
    // but "b" still holds the call. A held purge cannot be freed this way.
    auto releasedAlone = [&] {
      if (purgeHeld) return false;
      for (const auto& h : holding) {
        if (fragmentReleases_[h.first] == h.second) return false;
      }
      return true;
    };
    ++heldCalls_;
    // Wakes WaitHeldCalls, which watches the count just raised.
    changed_.notify_all();
    changed_.wait(guard,
                  [&] { return releases_ != releases || resets_ != resets || releasedAlone() || abandon(); });
    // Lowered before `abandon` is looked at, so an abandoned call does not stay counted as held.
    --heldCalls_;
    changed_.notify_all();
    if (abandon()) return false;
  }
  // Delays are read only after the hold, so a Reset that ended the hold has already cleared them.
  // They do not add up: a purge delay of 50 with matching fragments of 200 and 120 waits 200 ms.
  int ms = purge ? purgeDelayMs_ : 0;
  for (const auto& d : speakDelays_) {
    if (contains(d.first)) ms = std::max(ms, d.second);
  }
  if (ms > 0) {
    const uint64_t resets = resets_;
    // The result is ignored because running out of time and a Reset both let the call proceed.
    changed_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return resets_ != resets || abandon(); });
    if (abandon()) return false;
  }
  return true;
}

// Busy voices, queued events, the sink and the held-call count are left alone, because live voices
// still balance them.
void World::Reset() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    machine_ = DefaultMachine();
    pace_ = Pace::Immediate;
    credits_ = 0;
    autoNotify_ = true;
    spoken_.clear();
    audio_.reset();
    purgeEndsStream_ = true;
    latePurgeMs_ = 0;
    heldFragments_.clear();
    holdPurges_ = false;
    speakDelays_.clear();
    purgeDelayMs_ = 0;
    syntheticSpeech_ = false;
    streamChunkMs_ = 10;
    audibleThreshold_ = 1000;
    audioRecords_.clear();
    clearedThrough_ = audioSerial_;
    // Ends held calls, running delays and waits for late events, all of which compare this count
    // with an earlier value.
    ++resets_;
  }
  changed_.notify_all();
}

}  // namespace vxsapi
