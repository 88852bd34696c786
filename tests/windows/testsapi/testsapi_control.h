// Controls of the test SAPI server, exported by name from its DLL. The test
// program loads the same DLL that COM loads for the SAPI class ids and
// scripts it through these: the voices (a machine description text, UTF-8,
// in the format of the speech model), faults, pace of speech, and counts of
// live objects and of task-memory blocks the server handed out.
#pragma once

#include <cstdint>

extern "C" {
// Back to the default machine (voices Anna, the default, and Bert), Immediate
// pace, notifications on, no faults, no holds or delays (held calls go on),
// purges ending the stream in progress during the call, 10 ms stream writes,
// threshold 1000; call counts, logs and audio records cleared. Objects still
// alive stay alive and counted.
typedef void(__cdecl* TsResetFunction)();
// Installs the voices and the default voice of a machine description.
// Returns 1, or 0 with the reason in `error`.
typedef int(__cdecl* TsSetMachineFunction)(const char* description, char* error, int errorSize);
// Calls are named "Interface::Method" ("ISpObjectToken::GetStringValue",
// "IEnumSpObjectTokens::Next", "ISpDataKey::GetStringValue", ...) and
// "ClassFactory::SpVoice" (likewise SpObjectTokenCategory, SpObjectToken) for
// object creation through COM. The nth use from now on (1: the next) returns
// `result` (0: E_FAIL).
typedef void(__cdecl* TsFailCallFunction)(const char* name, int nth, long result);
typedef void(__cdecl* TsFailAlwaysFunction)(const char* name, long result);
typedef int(__cdecl* TsCallCountFunction)(const char* name);
// COM objects of the server whose count has not reached 0.
typedef long(__cdecl* TsLiveObjectsFunction)();
// CoTaskMemAlloc blocks the server handed out and nobody has freed yet.
typedef long(__cdecl* TsOutstandingTaskMemFunction)();
// 0: speak at once; 1: stop before each bookmark and each text's end until
// released.
typedef void(__cdecl* TsSetPaceFunction)(int onCue);
typedef void(__cdecl* TsReleasePointsFunction)(int count);
// Waits until no voice has anything queued or in progress; 1 when idle.
typedef int(__cdecl* TsWaitIdleFunction)(int timeoutMs);
// 0: voices queue events but do not call Notify (the test calls it through
// TsCurrentSink).
typedef void(__cdecl* TsSetAutoNotifyFunction)(int enabled);
typedef int(__cdecl* TsQueuedEventsFunction)();
// The sink last given to a live voice (no reference taken), or null.
typedef void*(__cdecl* TsCurrentSinkFunction)();
// Logs as lines separated by '\n', copied into `buffer` (always terminated);
// the result is the length of the whole log. The spoken log has
// "voice=<Name> rate=<n> pitch=<n> volume=<n> text=<text>", "bookmark=<mark>"
// and "purge"; the call log one line per call, as
// "ISpVoice::Speak flags=41 text=<text>".
typedef int(__cdecl* TsLogFunction)(char* buffer, int size);
typedef void(__cdecl* TsClearFunction)();
// Thread ids: where the last voice was created through COM, where the last
// Notify was called.
typedef unsigned long(__cdecl* TsThreadFunction)();

// Misbehaving voices, as the native stand-in's controls of the same names.
// Every voice raises the input-stream start and end events of each text
// (when its interest holds them); for the text in progress at a purge, 1
// (the default) raises its end at the purge, 0 nothing more.
typedef void(__cdecl* TsSetPurgeEndsStreamFunction)(int ends);
// Above 0: a purge returns at once and the text it stopped raises its
// remaining bookmarks (up to its next spoken run) and then its end `ms`
// milliseconds later from the voice's thread, on its own stream, before any
// later text starts; 0 (the default, and after TsReset) turns it off. TsReset
// and destroying the voice drop late events not yet raised.
typedef void(__cdecl* TsSetLatePurgeFunction)(int ms);
// Every later Speak whose text (UTF-8, markup included) contains `fragment`
// blocks inside the call, before its text is queued; several may be armed.
typedef void(__cdecl* TsHoldSpeakOfFunction)(const char* fragment);
// 1: a Speak with SPF_PURGEBEFORESPEAK blocks before it purges.
typedef void(__cdecl* TsHoldPurgesFunction)(int hold);
// Calls blocked by a hold right now.
typedef int(__cdecl* TsHeldCallCountFunction)();
// Waits (real time) until at least `count` calls are blocked; 1 if so.
typedef int(__cdecl* TsWaitHeldCallsFunction)(int count, int timeoutMs);
// Disarms every hold and lets every blocked call go on (as TsReset does; a
// blocked call returns E_ABORT when its voice object is destroyed).
typedef void(__cdecl* TsReleaseHeldCallsFunction)();
// Real-time delays inside the call: a Speak whose text contains `fragment`
// (0 ms: no longer), or a purge, takes that long. TsReset removes them.
typedef void(__cdecl* TsDelaySpeakOfFunction)(const char* fragment, int ms);
typedef void(__cdecl* TsSetPurgeDelayFunction)(int ms);

// A voice's output set to a stream object (ISpVoice::SetOutput), as in the
// native stand-in (platform/native/README.md, "Output to a stream object"):
// rendered in the stream's format (16-bit PCM, 1 or 2 channels, 8000-48000
// Hz; else E_INVALIDARG) with the synthetic voice (no engine speech here),
// written from the voice's thread as fast as Write returns; event offsets
// are bytes into the stream over all its texts. The machine description's
// voice lines "sample-rate <hz>", "leading-silence <ms>" and
// "default-output-delay <ms>" apply as there. "ISpVoice::GetOutputStream"
// and "ISpStreamFormat::GetFormat" (of the default output's object) are
// fault points.
// Audio per Write into a stream, in ms (10 by default and after TsReset).
typedef void(__cdecl* TsSetStreamChunkMsFunction)(int ms);
// A sample is audible when its magnitude is above this (1000 by default and
// after TsReset).
typedef void(__cdecl* TsSetAudibleThresholdFunction)(int amplitude);
// One per text a voice took up, in that order, since TsClearAudioRecords or
// TsReset (the latest 4096).
struct TsAudioRecord {
  unsigned long stream;  // the text's stream number
  int toStream;          // 1: rendered into a stream object; 0: the default output
  int ended;             // 1: the text is over
  int writeFailed;       // 1: a Write into the stream failed and ended its audio
  // std::chrono::steady_clock (QueryPerformanceCounter), microseconds since
  // its epoch: when Speak queued the text, when the voice took it up (its
  // start event), and when its first sample above the threshold was handed
  // to the stream (the Write carrying it began) or, on the default output,
  // began to sound on the modelled device; -1 when none (yet).
  long long speakUs;
  long long startUs;
  long long firstAudibleUs;
  // Byte offsets: into the stream over all its texts (as the events'), or
  // on the default output into the text's own audio in the voice's format.
  unsigned long long startOffset;
  unsigned long long firstAudibleOffset;
  unsigned long long endOffset;
};
// Copies up to `capacity` records into `records` (may be null) and returns
// how many there are.
typedef int(__cdecl* TsAudioRecordsFunction)(TsAudioRecord* records, int capacity);
typedef void(__cdecl* TsClearAudioRecordsFunction)();
}
