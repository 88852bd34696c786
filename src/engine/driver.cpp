// Construction and destruction of the driver, its fixed ranges and answers.

#include <cstdlib>

#include "engine/sapi_voice_driver.h"

namespace vorlix {

std::atomic<HWND> HostWindow{nullptr};
std::atomic<uint32_t> HostMessage{0};

SapiVoiceDriver::SapiVoiceDriver() {
  SinkReferenceCount = 1;
  // Automatic reset, not signalled, unnamed; a failure leaves the handle null
  // and the mailbox refuses to start a worker.
  CommandEvent.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  DoneEvent.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  InitializeCriticalSection(&MailboxLock_);
}

SapiVoiceDriver::~SapiVoiceDriver() {
  ReleaseResources();
  DeleteCriticalSection(&MailboxLock_);
}

// Runs at unload, and if anybody calls the table's destructor slot. Every
// step checks and clears, so running it twice does no harm. A running
// worker keeps its session, its events and its voice, which belongs to its
// COM apartment: they are given back by Shutdown, or on the worker's own
// thread.
void SapiVoiceDriver::ReleaseResources() {
  DoneEvent.Reset();
  CommandEvent.Reset();
  LastTaggedVoice.Reset();
  // Sinks that no session and no voice holds; one a worker left behind
  // still uses stays with it.
  SessionSink** link = &Sinks_;
  while (SessionSink* sink = *link) {
    if (sink->Free()) {
      *link = sink->nextInPool;
      sink->~SessionSink();
      std::free(sink);
    } else {
      link = &sink->nextInPool;
    }
  }
}

void* SapiVoiceDriver::DestroyFromTable(unsigned int) {
  // The storage is the module's own and is never freed.
  ReleaseResources();
  return static_cast<TTSInterface*>(this);
}

int32_t SapiVoiceDriver::GetMaxSpeed() { return 20; }
int32_t SapiVoiceDriver::GetMinSpeed() { return 0; }
uint16_t SapiVoiceDriver::GetMaxPitch() { return 200; }
uint16_t SapiVoiceDriver::GetMinPitch() { return 0; }
int32_t SapiVoiceDriver::GetMaxVolume() { return 100; }
int32_t SapiVoiceDriver::GetMinVolume() { return 0; }

int32_t SapiVoiceDriver::NoOpA() { return 0; }
int32_t SapiVoiceDriver::NoOpB() { return 0; }
int32_t SapiVoiceDriver::QueryDriverFlag() { return 1; }

void SapiVoiceDriver::RelayToCallback(int32_t, int32_t, int32_t third) {
  TTSInterface* self = this;
  self->InvokeCallback(static_cast<uint32_t>(third));
}

int32_t SapiVoiceDriver::ResetRanges() {
  SpeedIncrease = 1;
  PitchIncrease = 1;
  VolumeIncrease = 1;
  SpeedMin = 0;
  SpeedMax = 20;
  PitchMin = 0;
  PitchMax = 200;
  VolumeMin = 0;
  VolumeMax = 100;
  return 0;
}

}  // namespace vorlix
