// The one simulated speech world behind the stand-in's SAPI objects and the
// test control. Not seen by the driver.
#pragma once

#include "../sapi_model/world.h"

namespace vxstandin {

vxsapi::World& SapiWorld();

// The engine the stand-in renders speech with (espeak-ng), started on first
// use; null when this build has none or it cannot start.
std::shared_ptr<vxsapi::SpeechEngine> RenderingEngine();

}  // namespace vxstandin
