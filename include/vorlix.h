// vorlix.h: the interface of vorlix.tvz for a C++ host, in one header.
//
// The module exports two functions, GetTTSInterface (ordinal 1) and
// GetTTSInterfaceVersion (ordinal 2). GetTTSInterface hands out the one driver
// object, whose first member points to a table of 60 function addresses that
// the host calls by position. This header describes that table as a struct of
// 60 function pointers in table order, which means the same table to every
// compiler. A C++ class with virtual functions would not: the table follows
// the Microsoft C++ ABI, where a virtual destructor takes one slot (position
// 56), whereas g++ and clang give it two.
//
// On x86 every position is __thiscall (the object in ECX, the arguments on
// the stack, removed by the callee): VORLIX_MEMBER_CALL says so, for the
// Microsoft compiler (2005 and later), clang and mingw-w64 g++ alike. On x64
// there is one convention. The exports are __cdecl.
//
//   HMODULE module = LoadLibraryA("C:\\MyHost\\drivers\\vorlix.tvz");
//   VorlixGetTTSInterfaceProc getInterface = reinterpret_cast<VorlixGetTTSInterfaceProc>(
//       reinterpret_cast<void*>(GetProcAddress(module, VORLIX_GET_TTS_INTERFACE)));
//   VorlixDriver* driver = nullptr;
//   getInterface(&driver);
//   const VorlixTable* table = driver->table;
//   uint16_t maxPitch = table->GetMaxPitch(driver);                  // 200
//   int32_t status = table->Initialize(driver, nullptr, 0, window, WM_APP + 1);
//
// Every function takes the driver object first. integrating.md, beside this
// header in the release zip, says what each position takes and returns, in
// which order to call them, on which threads things happen, and what the
// texts are (narrow, zero-terminated, in the ANSI code page; those the driver
// returns are its own, most of them valid only until the next call that
// writes its result buffer).
#ifndef VORLIX_H_
#define VORLIX_H_

#include <stdint.h>
#include <windows.h>

#if defined(_M_IX86) || defined(__i386__)
#define VORLIX_MEMBER_CALL __thiscall
#else
#define VORLIX_MEMBER_CALL
#endif

// ---- The exports --------------------------------------------------------------

struct VorlixDriver;

#define VORLIX_GET_TTS_INTERFACE "GetTTSInterface"
#define VORLIX_GET_TTS_INTERFACE_VERSION "GetTTSInterfaceVersion"
enum { VORLIX_GET_TTS_INTERFACE_ORDINAL = 1, VORLIX_GET_TTS_INTERFACE_VERSION_ORDINAL = 2 };

// Returns 0 and stores the address of the driver object (the same on every
// call) in *out.
typedef int32_t(__cdecl* VorlixGetTTSInterfaceProc)(VorlixDriver** out);
// Returns VORLIX_INTERFACE_VERSION, in every state.
typedef int32_t(__cdecl* VorlixGetTTSInterfaceVersionProc)();

enum : int32_t { VORLIX_INTERFACE_VERSION = 0x03200000 };

// ---- Sizes --------------------------------------------------------------------

enum {
  VORLIX_TABLE_SLOTS = 60,
  // Room for this many text addresses in the array given to EnumVoices.
  VORLIX_MAX_VOICES = 50,
  // The driver's one result buffer, which most text results live in.
  VORLIX_RESULT_BUFFER_SIZE = 200,
};

// ---- Status codes of Initialize, Speak and StopSpeaking ------------------------

// Above each code: what it means, then after "Host:" what the host should do.
// integrating.md's status table says the same in more detail.
enum VorlixStatus : int32_t {
  // Done.
  // Host: Carry on.
  VORLIX_STATUS_OK = 0,
  // The worker's answer did not come within the call's bound, most often
  // because the voice is stuck.
  // Host: From Speak or StopSpeaking, carry on and do not resend: the command
  // was kept and runs, in the order sent, once the voice lets the worker go;
  // if 1 keeps coming for long (the user hears nothing), Shutdown, then
  // Initialize again. From Initialize, no worker remains: Initialize may be
  // called again, without Shutdown first.
  VORLIX_STATUS_NO_ANSWER = 1,
  // No usable voice, or from Speak, too much already waits behind a stuck
  // voice. Speak did not keep the text.
  // Host: From Initialize, tell the user that no SAPI 5 voice is usable; the
  // worker still runs: call Shutdown before unloading or retrying. From Speak,
  // that text is lost; after an Initialize that returned 0, Shutdown, then
  // Initialize again.
  VORLIX_STATUS_NO_VOICE = 4,
  // From Initialize only: the worker thread could not be started.
  // Host: Tell the user that the system is short of resources; Initialize may
  // be tried again later, and Shutdown is harmless.
  VORLIX_STATUS_NO_WORKER = 143,
};

// ---- The bookmark message -------------------------------------------------------

// For every bookmark that speech reaches, the driver posts (PostMessageA, never
// sends) one message to the window given to Initialize, with the message
// number given to Initialize, wParam VORLIX_BOOKMARK_WPARAM and the bookmark's
// number in lParam (0..65535 for tags made by MakeBookmarkTag). When that
// window is gone (or was null) it posts to the window that
// FindWindowA(VORLIX_HOST_WINDOW_CLASS, NULL) finds instead.
#define VORLIX_HOST_WINDOW_CLASS "QKR"
enum { VORLIX_BOOKMARK_WPARAM = 0 };

inline bool VorlixIsBookmark(UINT message, WPARAM wParam, UINT bookmarkMessage) {
  return message == bookmarkMessage && wParam == VORLIX_BOOKMARK_WPARAM;
}
inline uint32_t VorlixBookmarkNumber(LPARAM lParam) { return static_cast<uint32_t>(lParam); }

// ---- The table --------------------------------------------------------------------

// A host function for SetCallback, called as function(userData, argument) on
// the thread that calls InvokeCallback or RelayToCallback. On x86 a __stdcall
// function works as well (cast it): the driver restores the stack either way.
typedef int32_t(__cdecl* VorlixHostFunction)(uint32_t userData, uint32_t argument);

// uint16_t results come back in AX only; the declarations below read just
// those bits. A 16-bit argument (a bookmark number, a pitch) is passed as a
// uint32_t of which the low 16 bits count.
#if defined(__GNUC__) && !defined(__clang__)
// g++ -Wpedantic says that __thiscall is meant for class methods; on these
// pointers it does what the table needs, the first argument in ECX.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#endif
struct VorlixTable {
  // 0-12: defaults and ranges.
  int32_t(VORLIX_MEMBER_CALL* GetDefaultSpeed)(VorlixDriver* self);
  int32_t(VORLIX_MEMBER_CALL* GetDefaultVolume)(VorlixDriver* self);
  uint16_t(VORLIX_MEMBER_CALL* GetDefaultPitch)(VorlixDriver* self);
  uint16_t(VORLIX_MEMBER_CALL* GetDefaultPunctuation)(VorlixDriver* self);
  uint16_t(VORLIX_MEMBER_CALL* GetUpperCasePitchIncrement)(VorlixDriver* self);
  const char*(VORLIX_MEMBER_CALL* GetDefaultVoiceName)(VorlixDriver* self);  // in the result buffer
  const char*(VORLIX_MEMBER_CALL* GetDefaultLanguage)(VorlixDriver* self);   // in the result buffer
  int32_t(VORLIX_MEMBER_CALL* GetMaxSpeed)(VorlixDriver* self);              // 20
  int32_t(VORLIX_MEMBER_CALL* GetMinSpeed)(VorlixDriver* self);              // 0
  uint16_t(VORLIX_MEMBER_CALL* GetMaxPitch)(VorlixDriver* self);             // 200
  uint16_t(VORLIX_MEMBER_CALL* GetMinPitch)(VorlixDriver* self);             // 0
  int32_t(VORLIX_MEMBER_CALL* GetMaxVolume)(VorlixDriver* self);             // 100
  int32_t(VORLIX_MEMBER_CALL* GetMinVolume)(VorlixDriver* self);             // 0
  // 13-19: tags to splice into a text, each in the result buffer except the
  // constant empty text of A, B and of a voice tag with nothing to give.
  const char*(VORLIX_MEMBER_CALL* MakeBookmarkTag)(VorlixDriver* self, uint32_t number);
  const char*(VORLIX_MEMBER_CALL* MakeVoiceTag)(VorlixDriver* self, const char* name);  // name may be null
  const char*(VORLIX_MEMBER_CALL* MakeSpeedTag)(VorlixDriver* self, uint32_t speed);
  const char*(VORLIX_MEMBER_CALL* MakePitchTag)(VorlixDriver* self, uint32_t pitch);
  const char*(VORLIX_MEMBER_CALL* MakeBlankTagA)(VorlixDriver* self, int32_t value);
  const char*(VORLIX_MEMBER_CALL* MakeBlankTagB)(VorlixDriver* self, int32_t value);
  const char*(VORLIX_MEMBER_CALL* MakeBlankTagC)(VorlixDriver* self);
  // 20-28: steps and clause tuning.
  int32_t(VORLIX_MEMBER_CALL* GetSpeedIncrease)(VorlixDriver* self);
  uint16_t(VORLIX_MEMBER_CALL* GetPitchIncrease)(VorlixDriver* self);
  int32_t(VORLIX_MEMBER_CALL* GetVolumeIncrease)(VorlixDriver* self);
  int32_t(VORLIX_MEMBER_CALL* GetMinWordsInClause)(VorlixDriver* self);
  int32_t(VORLIX_MEMBER_CALL* GetMaxWordsInClause)(VorlixDriver* self);
  int32_t(VORLIX_MEMBER_CALL* GetMaxIndexDiff)(VorlixDriver* self);
  uint16_t(VORLIX_MEMBER_CALL* GetWordsForceSpeak)(VorlixDriver* self);
  uint16_t(VORLIX_MEMBER_CALL* GetFixedWordsValue)(VorlixDriver* self);
  uint16_t(VORLIX_MEMBER_CALL* GetWordsAverageLength)(VorlixDriver* self);
  // 29-34: speech and the callback. Speak and StopSpeaking give a VorlixStatus.
  int32_t(VORLIX_MEMBER_CALL* Speak)(VorlixDriver* self, const char* text);  // SAPI XML; null speaks nothing
  int32_t(VORLIX_MEMBER_CALL* StopSpeaking)(VorlixDriver* self);
  int32_t(VORLIX_MEMBER_CALL* NoOpA)(VorlixDriver* self);
  int32_t(VORLIX_MEMBER_CALL* NoOpB)(VorlixDriver* self);
  int32_t(VORLIX_MEMBER_CALL* SetCallback)(VorlixDriver* self, VorlixHostFunction function, uint32_t userData);
  int32_t(VORLIX_MEMBER_CALL* NoOpC)(VorlixDriver* self);
  // 35-39: voices. names has room for VORLIX_MAX_VOICES addresses.
  int32_t(VORLIX_MEMBER_CALL* EnumVoices)(VorlixDriver* self, const char** names, int32_t reserved, uint16_t* count);
  uint16_t(VORLIX_MEMBER_CALL* GetVoiceDefaultPitch)(VorlixDriver* self, const char* name);
  int32_t(VORLIX_MEMBER_CALL* GetVoiceDefaultVolume)(VorlixDriver* self, const char* name);
  int32_t(VORLIX_MEMBER_CALL* GetVoiceDefaultSpeed)(VorlixDriver* self, const char* name);
  const char*(VORLIX_MEMBER_CALL* GetSynthesizerName)(VorlixDriver* self);  // in the result buffer
  // 40-45: life cycle. Initialize gives a VorlixStatus; Shutdown gives 0.
  int32_t(VORLIX_MEMBER_CALL* Initialize)(VorlixDriver* self, const char* synthesizerName, int32_t reserved,
                                          HWND hostWindow, uint32_t hostMessage);
  int32_t(VORLIX_MEMBER_CALL* Shutdown)(VorlixDriver* self);
  int32_t(VORLIX_MEMBER_CALL* QueryFlagA)(VorlixDriver* self);
  void(VORLIX_MEMBER_CALL* RelayToCallback)(VorlixDriver* self, int32_t first, int32_t second, int32_t third);
  int32_t(VORLIX_MEMBER_CALL* EnumLanguages)(VorlixDriver* self, const char** names, int32_t reserved, uint16_t* count);
  int32_t(VORLIX_MEMBER_CALL* QueryFixedCode)(VorlixDriver* self, int32_t value);
  // 46-55: options, the settings file, ranges, the voice table.
  void(VORLIX_MEMBER_CALL* SetOptionA)(VorlixDriver* self, int32_t value);
  int32_t(VORLIX_MEMBER_CALL* QueryFlagB)(VorlixDriver* self);
  void(VORLIX_MEMBER_CALL* SetOptionB)(VorlixDriver* self, int32_t value);
  int32_t(VORLIX_MEMBER_CALL* QueryFlagC)(VorlixDriver* self);
  int32_t(VORLIX_MEMBER_CALL* AcceptValueA)(VorlixDriver* self, int32_t value);
  int32_t(VORLIX_MEMBER_CALL* QueryDriverFlag)(VorlixDriver* self);
  int32_t(VORLIX_MEMBER_CALL* LoadSettings)(VorlixDriver* self, const char* path);
  int32_t(VORLIX_MEMBER_CALL* AcceptValueB)(VorlixDriver* self, int32_t value);
  int32_t(VORLIX_MEMBER_CALL* ResetRanges)(VorlixDriver* self);
  int32_t(VORLIX_MEMBER_CALL* BuildVoiceTable)(VorlixDriver* self);  // needs COM on the calling thread
  // 56: the destructor's one slot. Never call it: the object belongs to the
  // module and ends when the module unloads.
  void*(VORLIX_MEMBER_CALL* Destructor)(VorlixDriver* self, unsigned int flags);
  // 57-59.
  uint16_t(VORLIX_MEMBER_CALL* GetWordsCapacity)(VorlixDriver* self);
  int32_t(VORLIX_MEMBER_CALL* GetVersion)(VorlixDriver* self);  // VORLIX_INTERFACE_VERSION
  int32_t(VORLIX_MEMBER_CALL* InvokeCallback)(VorlixDriver* self, uint32_t argument);
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

static_assert(sizeof(VorlixTable) == VORLIX_TABLE_SLOTS * sizeof(void*), "the table is 60 addresses, no more");

// The driver object as the host sees it: the table's address, then the
// driver's own state, which is no business of the host's.
struct VorlixDriver {
  const VorlixTable* table;
};

#endif  // VORLIX_H_
