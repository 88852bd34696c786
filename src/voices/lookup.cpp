// Voice lookups by display name and the voice-selection tag.
#include <cstdlib>
#include <cstring>

#include "engine/sapi_voice_driver.h"

namespace vorlix {

namespace {

const unsigned char* U(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

// Exact lookup of the driver: the first row, present or absent, whose display
// name equals the name under the user's locale, letter case ignored.
const VoiceEntry* FindExact(const VoiceEntry (&table)[kVoiceTableRows], const char* name) {
  for (const VoiceEntry& row : table) {
    if (lstrcmpiA(row.DisplayName, name) == 0) return &row;
  }
  return nullptr;
}

// The voice tag, "<voice required="Name=..."/>", with the name in XML's
// safe form: SAPI reads its markup as XML, so a raw '"' would end the value
// and '<' or '&' would start markup. The four characters are written as the
// predefined entities, which SAPI's XML reader turns back into the name;
// every other byte, apostrophe included (harmless inside double quotes),
// is copied as it is, so names without them give the same tag as ever. A
// trail byte of a double-byte code page is never one of the four. Returns
// false, with `out` emptied, when the whole tag does not fit `size` bytes:
// a cut tag would be broken markup.
bool FormatVoiceTag(char* out, size_t size, const char* name) {
  static const char kOpen[] = "<voice required=\"Name=";
  static const char kClose[] = "\"/>";
  size_t used = 0;
  auto put = [&](const char* text, size_t length) {
    if (length >= size - used) return false;  // keep room for the terminator
    std::memcpy(out + used, text, length);
    used += length;
    return true;
  };
  bool fits = size > 0 && put(kOpen, sizeof kOpen - 1);
  for (const char* p = name; fits && *p != '\0'; ++p) {
    switch (*p) {
      case '&':
        fits = put("&amp;", 5);
        break;
      case '"':
        fits = put("&quot;", 6);
        break;
      case '<':
        fits = put("&lt;", 4);
        break;
      case '>':
        fits = put("&gt;", 4);
        break;
      default:
        fits = put(p, 1);
        break;
    }
  }
  fits = fits && put(kClose, sizeof kClose - 1);
  if (size > 0) out[fits ? used : 0] = '\0';
  return fits;
}

constexpr size_t kVoiceTagBuffer = 256;

}  // namespace

int32_t SapiVoiceDriver::SpeakVoiceTagOn(WorkerSession* session, const char* name) {
  // A name whose tag does not fit names no voice the table can hold; such a
  // tag is not spoken rather than cut into broken markup.
  char tag[kVoiceTagBuffer];
  if (!FormatVoiceTag(tag, sizeof tag, name)) return kStatusOk;
  return SpeakOn(session, tag, false, session->bookmarks.Stops());
}

int32_t SapiVoiceDriver::SpeakVoiceTag(const char* name) {
  // On the worker's thread (a window procedure it dispatches) the tag is
  // spoken at once, on that worker's voice. On a host thread it goes through the mailbox like a
  // text: a voice stuck in Speak would freeze a host thread that called it
  // itself, and in the mailbox the tag keeps its place among the texts.
  if (WorkerSession* own = OwnSession()) return SpeakVoiceTagOn(own, name);
  char tag[kVoiceTagBuffer];
  if (!FormatVoiceTag(tag, sizeof tag, name)) return kStatusOk;
  return SpeakTagThroughMailbox(tag);
}

const char* SapiVoiceDriver::MakeVoiceTag(const char* name) {
  if (name == nullptr || name[0] == '\0') return EmptyText;
  const char* chosen = VoiceName;
  for (const VoiceEntry& row : VoiceTable) {
    if (row.Present != 0 && _mbsicmp(U(row.DisplayName), U(name)) == 0) {
      chosen = row.TokenName;
      break;
    }
  }
  // No tag rather than a cut one; the last tagged voice stays what it was.
  if (!FormatVoiceTag(ResultBuffer, sizeof ResultBuffer, chosen)) return EmptyText;
  // SAPI keeps a voice tag in force, so the host needs one only when the
  // voice changes.
  if (LastTaggedVoice && _mbsicmp(U(LastTaggedVoice.Get()), U(chosen)) == 0) return EmptyText;
  bool failed = false;
  HeapArray<char> copy = CopyText(chosen, &failed);
  if (failed) return EmptyText;
  LastTaggedVoice.Take(copy);
  return ResultBuffer;
}

uint16_t SapiVoiceDriver::DefaultPitchIn(const VoiceEntry (&table)[kVoiceTableRows], const char* name) {
  const VoiceEntry* row = FindExact(table, name);
  return row ? row->DefaultPitch : static_cast<uint16_t>(10);
}

int32_t SapiVoiceDriver::DefaultVolumeIn(const VoiceEntry (&table)[kVoiceTableRows], const char* name) {
  const VoiceEntry* row = FindExact(table, name);
  return row ? row->DefaultVolume : 50;
}

int32_t SapiVoiceDriver::DefaultSpeedIn(const VoiceEntry (&table)[kVoiceTableRows], const char* name) {
  const VoiceEntry* row = FindExact(table, name);
  return row ? row->DefaultSpeed : 10;
}

uint16_t SapiVoiceDriver::GetVoiceDefaultPitch(const char* name) { return DefaultPitchIn(VoiceTable, name); }

int32_t SapiVoiceDriver::GetVoiceDefaultVolume(const char* name) {
  SpeakVoiceTag(name);
  return DefaultVolumeIn(VoiceTable, name);
}

int32_t SapiVoiceDriver::GetVoiceDefaultSpeed(const char* name) {
  SpeakVoiceTag(name);
  return DefaultSpeedIn(VoiceTable, name);
}

}  // namespace vorlix
