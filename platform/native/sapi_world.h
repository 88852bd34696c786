// The one simulated speech world behind the stand-in's SAPI objects and the
// test control. Not seen by the driver.
#pragma once

#include "../sapi_model/world.h"

namespace vxstandin {

vxsapi::World& SapiWorld();

}  // namespace vxstandin
