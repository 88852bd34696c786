// What the wave output (wave.cpp) and its sound-server playback
// (wave_sound_server.cpp) share. Not seen by the driver or the tests.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "mmsystem.h"

namespace vxstandin {

// A wave handle's samples played on a sound server as well, as they are
// written. The simulated device keeps the time; this only makes it heard.
class WaveSoundStream {
 public:
  virtual ~WaveSoundStream() = default;  // plays what it holds, then ends its thread
  virtual void Play(const unsigned char* data, size_t bytes) = 0;
  // Drops what it holds and what the server has not played yet.
  virtual void Stop() = 0;
};

// A stream in `format` on the PulseAudio server at `address` ("": libpulse's
// default server), or null with `problem` set (no server answers, or a build
// without libpulse). No server is started when none runs.
std::unique_ptr<WaveSoundStream> OpenWaveSoundStream(const std::string& address, const WAVEFORMATEX& format,
                                                     std::string* problem);

// Threads of the wave output that run now (devices and sound-server feeders),
// for vxtest::WaveThreads.
void CountWaveThread(int change);

}  // namespace vxstandin
