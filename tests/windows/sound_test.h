// What the Wine sound cases share on top of the sound harness.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sound_harness.h"

// Skips where the process has no server of its own (pulseaudio missing);
// fails when it was given one that is not there.
#define REQUIRE_SOUND_SERVER()                                                    \
  do {                                                                            \
    std::string why;                                                              \
    if (vxsound::Server::Folder().empty()) GTEST_SKIP() << "no sound server here"; \
    ASSERT_TRUE(vxsound::Server::Available(&why)) << why;                         \
  } while (0)

namespace vxsound {

inline double Ms(double seconds) { return seconds * 1000; }

}  // namespace vxsound
