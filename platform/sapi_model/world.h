// The simulated speech world: the machine description, the speech pace that
// tests control, the spoken log, and what the live voices have in common
// (how many are busy, how many events are queued, the latest notify sink),
// and the audio output when speech is rendered. One World serves every voice
// of a stand-in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio.h"
#include "machine.h"
#include "output.h"

namespace vxsapi {

enum class Pace { Immediate, OnCue };

class World {
 public:
  World();

  Machine GetMachine() const;
  void SetMachine(const Machine& machine);
  // Replaces the voices; the default voice stays if it is still installed,
  // otherwise becomes the first voice (none when there are none).
  void SetVoices(const std::vector<MachineVoice>& voices);
  void SetDefaultVoice(const std::u16string& id);
  // The installed voice whose "Name" equals `name` without regard to case;
  // false when there is none.
  bool FindVoiceByName(const std::u16string& name, MachineVoice* voice) const;
  // The voice a new SpVoice starts with: the default voice, else the first
  // installed one; false when there are none.
  bool InitialVoice(MachineVoice* voice) const;

  void SetPace(Pace pace);
  void ReleasePoints(int count);
  // Blocks until a point may be passed (a released point is consumed, or the
  // pace is Immediate) or `abandon` says the speech was dropped; returns
  // false in the latter case. Voices call Wake() after changing what
  // `abandon` reads.
  bool PassPoint(const std::function<bool()>& abandon);
  void Wake();
  bool WaitIdle(int timeoutMs);
  Pace CurrentPace() const;
  // Blocks until `until` or until `abandon` says the speech was dropped (woken
  // as PassPoint is); false in the latter case.
  bool PauseUntil(std::chrono::steady_clock::time_point until, const std::function<bool()>& abandon);

  // Null: speech is not rendered (the default).
  void SetAudio(std::shared_ptr<AudioOutput> audio);
  std::shared_ptr<AudioOutput> Audio() const;

  void SetAutoNotify(bool enabled);
  bool AutoNotify() const;

  // Audio into stream objects. The engine a stand-in renders speech with
  // when it has one (null when it has none; asked each time a run is
  // rendered into a stream, so it may start the engine on first use).
  void SetEngineSource(std::function<std::shared_ptr<SpeechEngine>()> source);
  std::shared_ptr<SpeechEngine> StreamEngine() const;
  // True: every rendered run (into streams, files and sound servers) is the
  // synthetic voice of output.h rather than the engine's speech, so that
  // tests get the same samples everywhere. False by default.
  void SetSyntheticSpeech(bool synthetic);
  bool SyntheticSpeech() const;
  // Audio per Write into a stream, in milliseconds (10 by default; at least
  // one frame).
  void SetStreamChunkMs(int ms);
  int StreamChunkMs() const;
  // A sample is audible when its magnitude is above this (1000 by default).
  void SetAudibleThreshold(int amplitude);
  int AudibleThreshold() const;
  // Per-text records of when audible sound was first written: the voices
  // add and update them as they speak. The oldest go beyond kMaxAudioRecords;
  // a text taken up before ClearAudioRecords (or Reset) adds none.
  static constexpr size_t kMaxAudioRecords = 4096;
  uint64_t NextAudioSerial();
  void UpdateAudioRecord(const AudioRecord& record);
  std::vector<AudioRecord> AudioRecords() const;
  void ClearAudioRecords();

  void AppendSpoken(const std::string& line);
  std::vector<std::string> Spoken() const;
  void ClearSpoken();

  // Bookkeeping by the voices.
  void VoiceBusy(bool busy);
  void EventsQueued(long delta);
  long QueuedEvents() const;
  void SinkSet(const void* voice, void* sink);  // sink null: disconnected
  void* CurrentSink() const;

  // What a purge does to the text in progress: raise its end-of-stream event
  // (true, the default) or nothing more.
  void SetPurgeEndsStream(bool ends);
  bool PurgeEndsStream() const;
  // Above 0: a purge that stops a text in progress returns at once, and that
  // text raises its last events this many milliseconds (real time) later
  // from its voice's thread, as a SAPI whose engine notices the purge only
  // before its next write does. 0: off (the default).
  void SetLatePurge(int ms);
  int LatePurgeMs() const;
  // Grows at every Reset.
  uint64_t Resets() const;
  // Blocks until `until` (real time); false when Reset has been called since
  // the count was `resets`, or when `abandon` (woken as PassPoint is) holds.
  bool AwaitLateEvents(std::chrono::steady_clock::time_point until, uint64_t resets,
                       const std::function<bool()>& abandon);

  // Misbehaving voices. A Speak whose text (UTF-8, markup included) contains
  // an armed fragment, or a purge while purges are held, blocks inside the
  // call until ReleaseHeldCalls (or Reset); several fragments may be armed.
  void HoldSpeakOf(const std::string& fragment);
  void HoldPurges(bool hold);
  int HeldCalls() const;
  // Real time; true once at least `count` calls are held.
  bool WaitHeldCalls(int count, int timeoutMs);
  // Disarms every hold and lets every held call go on.
  void ReleaseHeldCalls();
  // Disarms the one fragment and lets go the calls that only it holds.
  void ReleaseHeldCallsOf(const std::string& fragment);
  // Real-time delays: a Speak whose text contains `fragment` (0 ms: no
  // longer), or a purge, takes that long. The longest that applies counts.
  void DelaySpeakOf(const std::string& fragment, int ms);
  void SetPurgeDelay(int ms);
  // Called by a voice's Speak before it purges or queues: waits out a hold
  // (first) and a delay. `text` null for a purge without text. False when
  // `abandon` (woken as PassPoint is) says the voice went away meanwhile;
  // Reset ends both waits with true.
  bool HoldOrDelaySpeak(const std::string* text, bool purge, const std::function<bool()>& abandon);

  // Default machine, Immediate pace, auto-notify on, no released points, empty
  // spoken log, no audio, purges end the stream in progress at once (late
  // events not yet raised are dropped), no holds (held calls go on) and no
  // delays; engine speech, 10 ms writes, threshold 1000, no audio records.
  // Live voices carry on (the engine source stays).
  void Reset();

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  Machine machine_;
  Pace pace_ = Pace::Immediate;
  long credits_ = 0;
  bool autoNotify_ = true;
  std::vector<std::string> spoken_;
  long busyVoices_ = 0;
  long queuedEvents_ = 0;
  const void* sinkVoice_ = nullptr;
  void* sink_ = nullptr;
  std::shared_ptr<AudioOutput> audio_;
  bool purgeEndsStream_ = true;
  int latePurgeMs_ = 0;
  std::vector<std::string> heldFragments_;
  bool holdPurges_ = false;
  int heldCalls_ = 0;
  uint64_t releases_ = 0;  // grows at every release of held calls
  // Grows at every release of that one fragment.
  std::map<std::string, uint64_t> fragmentReleases_;
  uint64_t resets_ = 0;    // grows at every Reset
  std::map<std::string, int> speakDelays_;
  int purgeDelayMs_ = 0;
  std::function<std::shared_ptr<SpeechEngine>()> engineSource_;
  bool syntheticSpeech_ = false;
  int streamChunkMs_ = 10;
  int audibleThreshold_ = 1000;
  uint64_t audioSerial_ = 0;
  uint64_t clearedThrough_ = 0;  // texts taken up before the last clear keep no record
  std::deque<AudioRecord> audioRecords_;
};

}  // namespace vxsapi
