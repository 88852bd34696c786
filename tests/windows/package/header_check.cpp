// Compiled with every Windows build, never run: fails the build when the
// integrator's header, include/vorlix.h, no longer describes the driver's
// table. For every position that tts_interface.h declares (in its order,
// listed by header_slots.cmake), the header has a member of the same name at
// the same position, of the type of a pointer to that function as the host
// calls it (the object first, __thiscall on x86, as the host stand-in calls
// it), and table_slots.h gives the same position; the header's constants are
// the driver's.
#include <cstddef>
#include <type_traits>

#include "engine/sapi_voice_driver.h"
#include "interface/tts_interface.h"
#include "raw_table.h"
#include "table_slots.h"
#include "vorlix.h"

namespace {

// R (TTSInterface::*)(A...) as the host calls it: R (*)(VorlixDriver*, A...)
// in the host stand-in's convention, not the header's, so that a header that
// lost __thiscall fails too.
template <typename Member>
struct HostSlot;
template <typename R, typename... A>
struct HostSlot<R (vorlix::TTSInterface::*)(A...)> {
  typedef R(VX_HOST_THISCALL* type)(VorlixDriver*, A...);
};

#define VORLIX_SLOT(position, function, slot)                                                                      \
  static_assert(vxslots::k##slot == position,                                                                      \
                "tools/host/table_slots.h: k" #slot " is not the position of the driver's " #function);            \
  static_assert(offsetof(VorlixTable, slot) == position * sizeof(void*),                                           \
                "include/vorlix.h: " #slot " is not at position " #position);                                      \
  static_assert(                                                                                                   \
      std::is_same<decltype(VorlixTable::slot), HostSlot<decltype(&vorlix::TTSInterface::function)>::type>::value, \
      "include/vorlix.h: " #slot " is not a pointer to the driver's " #function " as the host calls it");
#include "header_slots.inc"
#undef VORLIX_SLOT

// With 60 distinct members at the 60 positions above, no member is left over.
static_assert(sizeof(VorlixTable) == vxslots::kSlotCount * sizeof(void*), "include/vorlix.h: the table's size");
static_assert(static_cast<int>(VORLIX_TABLE_SLOTS) == vxslots::kSlotCount, "include/vorlix.h: VORLIX_TABLE_SLOTS");
static_assert(offsetof(VorlixDriver, table) == 0, "include/vorlix.h: the table's address comes first");

static_assert(std::is_same<VorlixHostFunction, vorlix::HostFunction>::value, "include/vorlix.h: VorlixHostFunction");
static_assert(VORLIX_INTERFACE_VERSION == vorlix::kInterfaceVersion, "include/vorlix.h: VORLIX_INTERFACE_VERSION");
static_assert(VORLIX_MAX_VOICES == vorlix::kVoiceTableRows, "include/vorlix.h: VORLIX_MAX_VOICES");
static_assert(VORLIX_RESULT_BUFFER_SIZE == vorlix::kResultBufferSize, "include/vorlix.h: VORLIX_RESULT_BUFFER_SIZE");
static_assert(VORLIX_STATUS_OK == vorlix::kStatusOk, "include/vorlix.h: VORLIX_STATUS_OK");
static_assert(VORLIX_STATUS_NO_ANSWER == vorlix::kStatusWaitFailed, "include/vorlix.h: VORLIX_STATUS_NO_ANSWER");
static_assert(VORLIX_STATUS_NO_VOICE == vorlix::kStatusNoVoice, "include/vorlix.h: VORLIX_STATUS_NO_VOICE");
static_assert(VORLIX_STATUS_NO_WORKER == vorlix::kStatusNoWorker, "include/vorlix.h: VORLIX_STATUS_NO_WORKER");

}  // namespace
