// A simulated SAPI voice: it queues texts, speaks them on its own thread,
// follows their markup, raises bookmark events and notifies its sink from
// that thread; when the world has an audio output, it also renders what it
// speaks into it. Free-threaded: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "machine.h"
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
  uint64_t audioOffset = 0;  // two bytes per text unit spoken in the stream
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
