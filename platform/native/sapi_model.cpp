// The platform-neutral speech model, built into this library. Its sources
// stay in one folder of their own so that other stand-ins can compile them
// as they are.
#include "../sapi_model/machine.cpp"
#include "../sapi_model/markup.cpp"
#include "../sapi_model/text.cpp"
#include "../sapi_model/voice.cpp"
#include "../sapi_model/world.cpp"
