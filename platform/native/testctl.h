// Test control for the native stand-in platform. Tests and the host stand-in
// program use it to describe the simulated machine (voices, OS version,
// languages, registry, code page), to make named calls fail, and to read what
// the platform saw (handles, beeps, COM references, task memory, SAPI calls).
// The driver never includes this header.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../platform.h"

#define VX_TESTCTL_API __attribute__((visibility("default")))

namespace vxtest {

// Everything back to the default machine: faults, counters, logs, registry,
// version, languages, code page, voices, speech pace, wave devices and their
// records. Handles (wave handles too) and windows that are still open stay
// open (and stay counted).
VX_TESTCTL_API void Reset();

// ---- Faults -------------------------------------------------------------
// Calls are named as the platform names them ("CoCreateInstance",
// "_beginthreadex", "RegOpenKeyExA"); SAPI methods as "Interface::Method"
// ("ISpObjectToken::GetStringValue", "ISpObjectTokenCategory::SetId",
// "IEnumSpObjectTokens::Next", "ISpDataKey::GetStringValue",
// "ISpObjectToken::OpenKey", "ISpObjectToken::CreateInstance",
// "ISpVoice::GetOutputStream", "ISpStreamFormat::GetFormat" of the default
// output's object). A caller's stream object is the caller's own: to fail
// its Write, its owner makes it fail.
//
// FailCall makes the Nth use of the call from now on fail (nth = 1 is the next
// use). `result` is what a failing call returns; 0 means the call's natural
// failure value (E_FAIL for COM, null handles, FALSE, ERROR_FILE_NOT_FOUND for
// the registry, 0 for text conversions).
VX_TESTCTL_API void FailCall(const std::string& name, int nth = 1, long result = 0);
// Every use from now on fails.
VX_TESTCTL_API void FailAlways(const std::string& name, long result = 0);
// The Nth use of the call from now on succeeds (S_OK) without handing out
// anything: its out-pointer is left null, as a broken server could leave it.
// Only for the calls that hand out an object or a text: "CoCreateInstance",
// "ISpObjectTokenCategory::EnumTokens", "ISpObjectTokenCategory::GetDefaultTokenId",
// "IEnumSpObjectTokens::Next", "ISpObjectToken::OpenKey",
// "ISpObjectToken::GetStringValue", "ISpObjectToken::CreateInstance",
// "ISpDataKey::GetStringValue", "ISpVoice::GetOutputStream". ClearFaults
// forgets it too.
VX_TESTCTL_API void SucceedEmpty(const std::string& name, int nth = 1);
VX_TESTCTL_API void ClearFaults();
// Runs `hook` on the calling thread each time the named call (named as for
// FailCall) is used, before it does anything (until Reset; a null hook
// removes it): a way to hold a thread of the code under test inside a piece
// of its work, as a slow system call or a slow voice server would.
VX_TESTCTL_API void OnCall(const std::string& name, std::function<void()> hook);
// Uses of the named call since the last Reset (failed ones included).
VX_TESTCTL_API int CallCount(const std::string& name);
// The names of every fault point that has been used since the process began
// (Reset does not forget them), sorted: what a sweep over the faults can
// reach.
VX_TESTCTL_API std::vector<std::string> KnownFaultPoints();

// The driver module's C heap: its std::malloc (and calloc, realloc) and
// std::free, and nothing else in the process (not the stand-in's, the
// tests', nor the C++ library's). Its allocations are the fault point
// "malloc": FailCall("malloc", nth) makes the module's Nth allocation from
// now fail (null, errno ENOMEM), CallCount("malloc") counts them, and the
// fault sweep reaches it like any other call. Works in every native build,
// the sanitizers' included.
VX_TESTCTL_API void FailModuleAllocation(int nth = 1);  // FailCall("malloc", nth)
VX_TESTCTL_API int ModuleAllocationCount();             // CallCount("malloc")
// Blocks the module has taken from the heap and not given back, over the
// whole process (Reset does not change it).
VX_TESTCTL_API long ModuleHeapBlocks();

// ---- Accounting ---------------------------------------------------------
VX_TESTCTL_API int OpenHandleCount();  // events and threads not yet closed
// Critical sections initialised and not yet deleted (on Windows each keeps a
// debug record until it is deleted).
VX_TESTCTL_API int LiveCriticalSectionCount();
struct EventCreation {
  bool manualReset;
  bool initialState;
  bool named;
};
// Every event CreateEventA made since the last Reset, in order.
VX_TESTCTL_API std::vector<EventCreation> EventsCreated();
VX_TESTCTL_API int OpenEventCount();       // events not yet closed
VX_TESTCTL_API int BeepCount();            // MessageBeep calls since Reset
VX_TESTCTL_API unsigned LastBeepType();    // argument of the last MessageBeep
VX_TESTCTL_API long LiveComObjects();      // COM objects whose count has not reached 0
VX_TESTCTL_API long OutstandingComRefs();  // sum of the references those objects hold
VX_TESTCTL_API long OutstandingTaskMem();  // CoTaskMemAlloc blocks not yet freed
// COM initialisations not yet undone, over all threads.
VX_TESTCTL_API int ComInitDepth();
// Priority last given to a thread with SetThreadPriority (0 when none).
VX_TESTCTL_API int LastThreadPriority();

// Runs `hook` on the thread that calls CoInitialize, each time it succeeds
// (until Reset): a way into threads that the code under test makes itself.
VX_TESTCTL_API void OnComInitialize(std::function<void()> hook);

// Log of calls that reached SAPI, one line each, as
// "ISpVoice::Speak flags=41 text=<rate AbsSpeed=\"3\"/>Hello" (texts in UTF-8).
VX_TESTCTL_API std::vector<std::string> SapiLog();
VX_TESTCTL_API void ClearSapiLog();

// ---- Threads and time ---------------------------------------------------
// Finite waits (WaitForSingleObject, MsgWaitForMultipleObjects) last
// `scale` times their nominal length; 1.0 by default.
VX_TESTCTL_API void SetTimeoutScale(double scale);
// While frozen, GetTickCount keeps answering the value it had when frozen, so
// a caller that waits for what is left of a bound asks for all of it; only a
// finite wait that runs out moves it on, by the wait's nominal time-out (the
// time that passed for the waiter, whatever the scale).
VX_TESTCTL_API void FreezeTickCount(bool frozen);
// While frozen, moves the held value on by `milliseconds`, as if that much
// time had passed for every thread at once (a thread that was descheduled,
// a slow call): a wait that is answered then has only part of its bound
// spent. Does nothing while the clock runs.
VX_TESTCTL_API void AdvanceTickCount(DWORD milliseconds);
// From now on every finite time-out asked of WaitForSingleObject,
// WaitForMultipleObjects or MsgWaitForMultipleObjects (nominal, before the
// scale) is recorded, on every thread; FiniteWaits() gives them in order.
// Reset ends the recording.
VX_TESTCTL_API void RecordFiniteWaits();
VX_TESTCTL_API std::vector<DWORD> FiniteWaits();
// While held, a thread made by _beginthreadex whose routine has returned does
// not become signalled until ReleaseThreadExits().
VX_TESTCTL_API void HoldThreadExits(bool hold);
VX_TESTCTL_API void ReleaseThreadExits();
// Threads started by _beginthreadex whose routine has not yet returned.
VX_TESTCTL_API int RunningThreads();
// Threads blocked right now in WaitForSingleObject, WaitForMultipleObjects,
// MsgWaitForMultipleObjects or GetMessageA (a wait answered at once never
// blocks).
VX_TESTCTL_API int ThreadsInWaits();
// Since Reset: times a blocked wait was woken and found nothing it waits for
// ready. A signal wakes only the waiters of its own object or queue, so this
// stays put while the threads waiting wait for other objects; it counts when
// what woke a waiter was gone before it looked (another thread took the
// auto-reset event, or the event was reset).
VX_TESTCTL_API int FutileWakeUps();

// ---- System information ---------------------------------------------------
VX_TESTCTL_API void SetVersion(DWORD platformId, DWORD major, DWORD minor);
VX_TESTCTL_API void SetUserDefaultLangID(LANGID language);
enum class UiLanguage { Present, Missing, NoKernel32 };
// How "GetUserDefaultUILanguage" answers when looked up in "kernel32.dll":
// Present returns `language` (which may be 0), Missing has no such export,
// NoKernel32 makes LoadLibraryW of it fail.
VX_TESTCTL_API void SetUiLanguage(UiLanguage mode, LANGID language = 0);
// Registry value with raw bytes (no terminator added). `subKey` relative to
// `root`, compared without regard to case; "" names the key's default value.
VX_TESTCTL_API void SetRegistryValue(HKEY root, const std::string& subKey, const std::string& valueName,
                                     const std::string& bytes, DWORD type = REG_SZ);
VX_TESTCTL_API void ClearRegistry();
// The code page CP_ACP stands for: 1252 (single-byte), 932 (double-byte,
// lead bytes 0x81-0x9F and 0xE0-0xFC) or 65001 (UTF-8, which the run time's
// _mbs functions see as bytes without lead bytes). Also governs lstrcmpiA,
// the _mbs functions and how private-profile texts are cut.
VX_TESTCTL_API void SetAnsiCodePage(unsigned codePage);
// Module references from LoadLibraryW, LoadLibraryA and GetModuleHandleExA
// not yet given back with FreeLibrary (or FreeLibraryAndExitThread).
VX_TESTCTL_API int LoadedLibraryCount();
// Whether GetProcAddress finds "GetModuleHandleExA" in kernel32 (true by
// default); false models the systems before Windows XP. The function itself
// stays callable, as an import of an older program would not be.
VX_TESTCTL_API void SetModuleHandleExExported(bool exported);
// DLL redirection (a manifest or a .local file): from now on LoadLibraryA of
// any file but kernel32 loads the shared object at `path` instead, so that a
// path can give another module than the one loaded from it. "" ends it.
VX_TESTCTL_API void RedirectLibraries(const std::string& path);
// Registry keys opened with RegOpenKeyExA and not yet closed.
VX_TESTCTL_API int OpenRegistryKeyCount();

// ---- SAPI machine -------------------------------------------------------
// Which bookmarks of a text raise SPEI_TTS_BOOKMARK: all; all but one
// directly followed by another bookmark with no spoken text between them;
// none. The spoken log lists every bookmark reached either way.
enum class BookmarkEvents { All, SkipAdjacent, None };
struct VoiceSpec {
  std::string id;  // token id, e.g. "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Speech\\Voices\\Tokens\\A"
  // Token values: "" is the key's default value, "409" etc. per language.
  std::map<std::string, std::string> values;
  bool hasAttributes = true;  // an "Attributes" subkey exists
  bool hasName = true;        // it holds a "Name" value
  std::string name;           // the "Name" value (UTF-8)
  bool creatable = true;      // CreateInstance(ISpVoice) succeeds
  // CLSCTX bits its class is registered under: a CreateInstance whose context
  // allows none of them gets REGDB_E_CLASSNOTREG.
  DWORD servers = CLSCTX_INPROC_SERVER;
  long rate = 0;            // what GetRate of the created voice reports
  std::string espeakVoice;  // espeak-ng voice for rendered audio; "" for "en"
  BookmarkEvents bookmarkEvents = BookmarkEvents::All;
  // The voice's own rendering format: 16-bit mono at this rate (8000 to
  // 48000), which GetOutputStream reports for the default output.
  unsigned sampleRate = 22050;
  // Exact zeros before the first audio (spoken run or silence element) of
  // every text, in ms (100 models the built-in voices of Windows).
  unsigned leadingSilenceMs = 0;
  // A model of SAPI's default audio output, not a behaviour of ours: each
  // text on the default output begins this many ms (real time) after its
  // start event (Windows was measured at 50-100 ms from Speak to the first
  // audio there). 0, the default, leaves it out.
  unsigned defaultOutputDelayMs = 0;
};
VX_TESTCTL_API void SetVoices(const std::vector<VoiceSpec>& voices);
VX_TESTCTL_API std::vector<VoiceSpec> Voices();
// Token id of SAPI's default voice; "" for none (GetDefaultTokenId fails).
VX_TESTCTL_API void SetDefaultVoice(const std::string& tokenId);
// The default machine: two voices, NT 6.1, languages 0x0409, code page 1252.
VX_TESTCTL_API void UseDefaultMachine();
// Loads a machine description (see platform/native/README.md for the
// format). Returns false and sets `error` when the file cannot be read or
// parsed; the machine is then unchanged.
VX_TESTCTL_API bool LoadMachine(const std::string& path, std::string* error);

// ---- Speech ---------------------------------------------------------------
// Immediate: a voice speaks each queued text as soon as it can. OnCue: it
// stops before each point (bookmark, or the end of a text) until the test
// lets it pass with ReleasePoints.
enum class SpeechPace { Immediate, OnCue };
VX_TESTCTL_API void SetSpeechPace(SpeechPace pace);
VX_TESTCTL_API void ReleasePoints(int count);
// Waits (real time) until every voice has nothing queued or in progress.
VX_TESTCTL_API bool WaitSpeechIdle(int timeoutMs);
// When false, voices queue events but do not call their sink's Notify; tests
// then call Notify on CurrentSink() themselves.
VX_TESTCTL_API void SetAutoNotify(bool enabled);
// The sink most recently given to SetNotifySink on a live voice (no
// reference taken), or null.
VX_TESTCTL_API ISpNotifySink* CurrentSink();
// When false, a voice's SetNotifySink(NULL) returns at once, even while its
// sink's Notify is running on another thread (SAPI documents no wait). True,
// the default, waits for that notification to end.
VX_TESTCTL_API void SetNotifySinkWaits(bool waits);
// Runs `hook` at the start of every ISpVoice::GetEvents, on the calling
// thread, before an event is taken (until Reset): a way to hold a
// notification in the middle of its drain.
VX_TESTCTL_API void OnGetEvents(std::function<void()> hook);
// Events queued in live voices and not yet taken with GetEvents.
VX_TESTCTL_API int QueuedEventCount();
// What the voices have spoken, in order: one entry per plain-text run, as
// "voice=<Name> rate=<n> pitch=<n> volume=<n> text=<UTF-8>", and
// "bookmark=<mark>" for each bookmark reached, "purge" for each purge.
VX_TESTCTL_API std::vector<std::string> SpokenLog();
VX_TESTCTL_API void ClearSpokenLog();

// ---- Misbehaving voices -----------------------------------------------------
// Every voice raises SPEI_START_INPUT_STREAM and SPEI_END_INPUT_STREAM (when
// its interest holds them) for each text it speaks. For the text in progress
// when a purge comes: true (the default) raises its end event at the purge,
// false raises nothing more for it.
VX_TESTCTL_API void SetPurgeEndsStream(bool ends);
// A late purge, as SAPI's own: while `ms` > 0, a purge returns at once and
// the text it stopped (if one was in progress) raises its last events `ms`
// milliseconds (real time, whatever SetTimeoutScale says) later, from its
// voice's thread, outside every lock the purge took: first the bookmarks
// between where its speech stopped and its next spoken run (each as its
// voice's BookmarkEvents says), then its SPEI_END_INPUT_STREAM, on its own
// stream, each when the interests hold it, notifying the sink as usual.
// Texts queued behind it are dropped at the purge; a text spoken after the
// purge starts only after those events, and until then the voice is busy.
// With SetPurgeEndsStream(false) the stopped text raises nothing late either.
// 0 (the default, and what Reset restores) turns it off; Reset, or destroying
// the voice, drops late events not yet raised.
VX_TESTCTL_API void SetLatePurge(int ms);
// Every later ISpVoice::Speak whose text (UTF-8, markup included) contains
// `fragment` blocks inside the call, before its text is queued, until
// ReleaseHeldCalls. Several fragments may be armed.
VX_TESTCTL_API void HoldSpeakOf(const std::string& fragment);
// While true, a Speak with SPF_PURGEBEFORESPEAK blocks before it purges.
VX_TESTCTL_API void HoldPurges(bool hold);
// Calls blocked by a hold right now.
VX_TESTCTL_API int HeldCallCount();
// Waits (real time) until at least `count` calls are blocked by a hold; true
// if so.
VX_TESTCTL_API bool WaitHeldCalls(int count, int timeoutMs);
// Disarms every hold and lets every blocked call go on. A blocked call also
// goes on at Reset, and returns E_ABORT when its voice object is destroyed.
VX_TESTCTL_API void ReleaseHeldCalls();
// Disarms only `fragment` and lets go the calls that it alone holds (a call
// that another armed fragment also holds, or a held purge, stays).
VX_TESTCTL_API void ReleaseHeldCallsOf(const std::string& fragment);
// Real-time delays, not scaled by SetTimeoutScale: a Speak whose text
// contains `fragment` (ms 0: no longer), or a purge, takes that long inside
// the call before it queues or purges. Reset removes them.
VX_TESTCTL_API void DelaySpeakOf(const std::string& fragment, int ms);
VX_TESTCTL_API void SetPurgeDelay(int ms);

// ---- Audio ----------------------------------------------------------------
// With a path, the voices also render what they speak with espeak-ng into
// that one WAV file (mono, 16-bit), which is created anew (or emptied) here
// and grows as they speak. "" turns rendering off: the default, and what
// Reset, UseDefaultMachine and a machine without "audio-output" restore.
// In the Immediate pace rendered speech plays in real time (see README.md).
VX_TESTCTL_API void SetAudioOutput(const std::string& wavPath);
// The path last given; "" when off.
VX_TESTCTL_API std::string AudioOutput();
// Why the audio asked for is not being written ("" when it is, or when none
// was asked for): a build without espeak-ng, an engine that cannot start, a
// file that cannot be written.
VX_TESTCTL_API std::string AudioProblem();
// Whether this build renders audio at all (built with espeak-ng).
VX_TESTCTL_API bool CanRenderAudio();

// ---- Wave output ----------------------------------------------------------
// winmm's waveOut functions play on simulated devices, each open handle with
// a clock of its own (real time, std::chrono::steady_clock): buffers sound
// one after another at the format's rate, a write to an idle handle starts
// sounding after the device latency, and a buffer is done once its last
// sample has played. See platform/native/README.md ("Wave output").
//
// The machine's output devices, by name, in id order (default: one,
// "Stand-in Speakers"; [] for none). Handles already open keep playing.
VX_TESTCTL_API void SetWaveDevices(const std::vector<std::string>& names);
// The device WAVE_MAPPER opens, as the user's preferred device on Windows
// (default 0); when it is unplugged or beyond the last, the first device
// that is not unplugged.
VX_TESTCTL_API void SetWavePreferredDevice(unsigned device);
// Working: plays. Unplugged: the device is gone; from now on waveOutOpen
// (its id, or the mapper when no other device works) and waveOutWrite,
// waveOutReset and waveOutGetPosition on its open handles give
// MMSYSERR_NODRIVER, and what its handles had queued is returned done at
// once, without sounding any further. Silent: the device falls silent
// without an error, as Wine's does when its sound server goes away: nothing
// more sounds or completes, the position stands still, writes still return
// 0 and queue, and waveOutReset gives MMSYSERR_ERROR yet returns the queued
// buffers done (so that waveOutClose works after it). Applies to the
// device's open handles at once (their buffers returned and notified before
// this returns, unless it is called from inside a callback) and to handles
// opened later; an open handle never recovers
// (Working again applies to later opens only). False for an unknown id.
enum class WaveDeviceState { Working, Unplugged, Silent };
VX_TESTCTL_API bool SetWaveDeviceState(unsigned device, WaveDeviceState state);
// The time from a write to an idle handle to its first sample sounding
// (default 15 ms, as measured on Wine with a PulseAudio null sink). Applies
// to later writes.
VX_TESTCTL_API void SetWaveLatency(int milliseconds);
// Now on the devices' clock, in microseconds: the clock of the records below.
VX_TESTCTL_API long long WaveClockMicros();
// What sounded: one span for each stretch a handle played without a break
// (from a write to an idle handle until it ran dry, was reset, unplugged or
// fell silent), in the order they began. A buffer's samples join its span
// once its last sample has played; a buffer cut short (reset, unplug,
// silence) only with what sounded before the cut.
struct WaveSpan {
  unsigned device = 0;
  HWAVEOUT handle = nullptr;
  long long startUs = 0;  // when its first sample sounded
  long long endUs = 0;    // when the sample after its last would sound
  WAVEFORMATEX format = {};
  std::vector<unsigned char> data;  // whole blocks, as written
};
VX_TESTCTL_API std::vector<WaveSpan> WavePlayed();
// Every waveOutWrite that was accepted (returned 0), in order.
struct WaveWrite {
  unsigned device = 0;
  HWAVEOUT handle = nullptr;
  long long timeUs = 0;  // when the call was made
  DWORD bytes = 0;
  bool audible = false;  // a sample's magnitude exceeds the audible amplitude
};
VX_TESTCTL_API std::vector<WaveWrite> WaveWrites();
// The magnitude a 16-bit sample must exceed for a write to count as audible
// (default 0: any sample but silence); an 8-bit sample counts as
// (sample - 128) * 256. Applies to later writes.
VX_TESTCTL_API void SetWaveAudibleAmplitude(int amplitude);
// Empties WavePlayed, WaveWrites and WaveCallsInCallback.
VX_TESTCTL_API void ClearWaveRecords();
// Wave handles opened and not yet closed (Reset leaves them open).
VX_TESTCTL_API int OpenWaveHandleCount();
// Buffers written and not yet returned done, over every open handle.
VX_TESTCTL_API int QueuedWaveBuffers();
// Each waveOut call made from inside a CALLBACK_FUNCTION callback, by name,
// in order. On Windows such a call deadlocks; here it is recorded, does
// nothing and returns MMSYSERR_ERROR (waveOutGetNumDevs: 0).
VX_TESTCTL_API std::vector<std::string> WaveCallsInCallback();
// Threads of the wave output that run now (one per open handle, plus one per
// handle heard on a sound server). waveOutClose returns once they have ended.
// Not _beginthreadex threads: RunningThreads does not count them.
VX_TESTCTL_API int WaveThreads();
// kPlayOnSoundServer ("pulse:", optionally followed by an address, see
// audio_device.h): handles opened from now on are also heard on that
// PulseAudio server; "" (the default) turns it off for later opens. When no
// server answers, the handle still opens and plays on its simulated device,
// and WavePlaybackProblem() says why it is not heard.
VX_TESTCTL_API void SetWavePlayback(const std::string& target);
// Why the last handle opened with playback on is not heard ("" when it is).
VX_TESTCTL_API std::string WavePlaybackProblem();

// ---- Output to a stream object ---------------------------------------------
// After ISpVoice::SetOutput(stream) a voice renders every text into that
// ISpStreamFormat, in the format its GetFormat reports (16-bit PCM, 1 or 2
// channels, 8000 to 48000 Hz; anything else is E_INVALIDARG), from its own
// thread, as fast as Write returns (see README.md, "Output to a stream
// object"). The audio is espeak-ng's speech when this build has it, else the
// synthetic voice; true makes every rendered run the synthetic voice (each
// UTF-16 unit of a spoken run 10 ms of a 400 Hz cosine of amplitude 8000,
// starting at its peak), into streams and into SetAudioOutput's file or
// server alike. False by default and after Reset.
VX_TESTCTL_API void UseSyntheticSpeech(bool synthetic);
// Audio per Write into a stream, in ms (10 by default and after Reset; at
// least one frame).
VX_TESTCTL_API void SetStreamChunkMs(int ms);
// A sample is audible when its magnitude is above this; 1000 by default and
// after Reset.
VX_TESTCTL_API void SetAudibleThreshold(int amplitude);
// One per text a voice took up, in that order, since the last
// ClearAudioRecords or Reset (the latest 4096).
struct AudioRecord {
  unsigned long stream = 0;  // the text's stream number
  bool toStream = false;     // rendered into a stream object, else the default output
  // std::chrono::steady_clock, microseconds since its epoch: when Speak
  // queued the text, when the voice took it up (its start event), and when
  // its first sample above the threshold was handed to the stream (the
  // Write carrying it began) or, on the default output, began to sound on
  // the modelled device (which plays the synthetic voice's timing when
  // nothing renders, after the default-output delay); -1 when none (yet).
  long long speakUs = 0;
  long long startUs = 0;
  long long firstAudibleUs = -1;
  // Byte offsets. Stream: into the stream object, over all the texts written
  // into it since the SetOutput that gave it (the same count as the events'
  // ullAudioStreamOffset). Default output: into the text's own audio as the
  // device plays it (the voice's own format, or espeak-ng's 22050 Hz mono
  // when SetAudioOutput renders).
  unsigned long long startOffset = 0;
  unsigned long long firstAudibleOffset = 0;
  unsigned long long endOffset = 0;  // after its last byte so far
  bool ended = false;                // the text is over
  bool writeFailed = false;          // a Write into the stream failed and ended its audio
};
VX_TESTCTL_API std::vector<AudioRecord> AudioRecords();
VX_TESTCTL_API void ClearAudioRecords();

// ---- Windows ------------------------------------------------------------
// Windows not yet destroyed.
VX_TESTCTL_API int LiveWindowCount();

// ---- Everything held, at one moment -------------------------------------
// The counts above in one value, so that a test, a fuzz target or a stress
// run can check that a piece of work gave back all it took.
struct Holdings {
  int threads = 0;             // RunningThreads
  int handles = 0;             // OpenHandleCount
  int events = 0;              // OpenEventCount
  int comInitializations = 0;  // ComInitDepth
  int registryKeys = 0;        // OpenRegistryKeyCount
  int windows = 0;             // LiveWindowCount
  int libraries = 0;           // LoadedLibraryCount
  int criticalSections = 0;    // LiveCriticalSectionCount
  int queuedEvents = 0;        // QueuedEventCount
  long comObjects = 0;         // LiveComObjects
  long comReferences = 0;      // OutstandingComRefs
  long taskMemory = 0;         // OutstandingTaskMem
  int waveHandles = 0;         // OpenWaveHandleCount
};
VX_TESTCTL_API Holdings CurrentHoldings();
// "handles 3 -> 4, task memory 1 -> 0" for every count that differs; ""
// when none does.
VX_TESTCTL_API std::string HoldingsDifferences(const Holdings& before, const Holdings& after);
// Every count, named.
VX_TESTCTL_API std::string DescribeHoldings(const Holdings& holdings);

}  // namespace vxtest
