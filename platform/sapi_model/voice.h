// A simulated SAPI voice: it queues texts, speaks them on its own thread,
// follows their markup, raises bookmark events and notifies its sink from
// that thread; when the world has an audio output, it also renders what it
// speaks into it; when its output is set to a stream of the caller's, it
// renders every text into that stream. Free-threaded: every method may be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "machine.h"
#include "output.h"
#include "world.h"

namespace vxsapi {

// Result codes, numerically those of the platform.
constexpr int32_t kOk = 0;
constexpr int32_t kFalse = 1;
constexpr int32_t kNotImplemented = static_cast<int32_t>(0x80004001u);
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057u);
constexpr int32_t kAborted = static_cast<int32_t>(0x80004004u);

// Speak flags and event numbers, as SAPI numbers them.
constexpr uint32_t kSpeakAsync = 1;
constexpr uint32_t kSpeakPurgeBeforeSpeak = 2;
constexpr uint32_t kSpeakIsFileName = 4;
constexpr uint32_t kSpeakIsXml = 8;
constexpr uint32_t kSpeakIsNotXml = 16;
constexpr uint32_t kSpeakPersistXml = 32;
constexpr uint32_t kSpeakNlpSpeakPunctuation = 64;
constexpr uint16_t kEventStartInputStream = 1;
constexpr uint16_t kEventEndInputStream = 2;
constexpr uint16_t kEventBookmark = 4;
constexpr uint16_t kLParamIsUndefined = 0;
constexpr uint16_t kLParamIsString = 4;
constexpr uint64_t kInterestFlagCheck = (1ull << 30) | (1ull << 33);

// How event strings are allocated and freed: the platform's task allocator,
// since the receiver of an event frees its string with it.
struct Allocator {
  void* (*allocate)(size_t size);
  void (*release)(void* block);
};

struct Event {
  uint16_t id = 0;
  uint16_t lParamType = 0;
  uint32_t streamNumber = 0;
  // Default output: two bytes per text unit spoken (and per millisecond of
  // silence) in the text. Stream output: bytes written into the stream since
  // the SetOutput that gave it, over all its texts.
  uint64_t audioOffset = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

class Voice {
 public:
  // `initial` is the voice installed on the machine that this object speaks
  // with first; null for a machine without voices.
  Voice(World& world, const MachineVoice* initial, Allocator allocator);
  ~Voice();
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;

  // `text` null: no text (only valid with kSpeakPurgeBeforeSpeak). The text is
  // copied; without kSpeakAsync the call returns once it has been spoken or
  // purged. `streamNumber` (may be null) gets the text's stream: 1 when the
  // voice has nothing queued or in progress, else one more than the last one
  // given; 0 without text. A hold or delay armed in the world is waited out
  // first; kAborted when the voice is destroyed meanwhile.
  int32_t Speak(const std::u16string* text, uint32_t flags, uint32_t* streamNumber);
  int32_t SetInterest(uint64_t eventInterest, uint64_t queuedInterest);
  // Takes the oldest queued event; false when none is queued.
  bool TakeEvent(Event* event);
  long Rate() const;
  // The voice's own format: 16-bit mono at this rate.
  unsigned SampleRate() const;

  // Makes `stream` the voice's output, rendering in `format` (null stream:
  // back to the default output; the format is then not looked at). An
  // unsupported format gives kInvalidArgument and changes nothing. The text
  // in progress, if any, goes on into the output it began with; the ones
  // after it go to the new one. `previous` (may be null) gets the output
  // given up, so that the caller lets go of it outside its own locks; the
  // voice's thread may hold it a while longer, until its text is over.
  int32_t SetOutput(std::shared_ptr<OutputStream> stream, const WaveFormat& format,
                    std::shared_ptr<OutputStream>* previous);
  // The stream the voice writes into; null for the default output.
  std::shared_ptr<OutputStream> Output() const;

  typedef void (*NotifyFunction)(void* context);
  // Connects (or with null disconnects) the notification. Returns the previous
  // context; once this returns, the previous function is not running and will
  // not be called again (unless this is called from within it).
  void* SetNotify(NotifyFunction function, void* context);
  // Whether SetNotify waits for a notification running on another thread
  // (true, the default, for every voice). False models a SAPI that only stops
  // later calls: the previous function may still be running when SetNotify
  // returns, though it is not called again.
  static void SetNotifyWaits(bool waits);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vxsapi
