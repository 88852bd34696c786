// Test control for playing the stand-in voices' rendered speech on a sound
// server rather than writing it into a WAV file (see testctl.h's Audio part).
#pragma once

#include <string>

#include "testctl.h"

namespace vxtest {

// Given to SetAudioOutput (or on a machine description's "audio-output"
// line), alone or followed by a server address ("pulse:unix:/run/x/native"),
// this plays the speech on that PulseAudio server (alone: libpulse's default
// server, as PULSE_SERVER and the client configuration say) instead of
// writing a file. No server is started when none runs; AudioProblem() then
// says why nothing plays.
constexpr char kPlayOnSoundServer[] = "pulse:";

// What the speech plays on, e.g. "pulseaudio 16.1 at /run/user/1000/pulse/native,
// sink test (Null Output)"; "" when it is not played.
VX_TESTCTL_API std::string AudioDevice();
// Whether this build can play speech at all (built with espeak-ng and libpulse).
VX_TESTCTL_API bool CanPlayAudio();

}  // namespace vxtest
