// The host's binary contract, checked the way the host uses the module: the
// exports by name and by ordinal, every one of the 60 table positions called
// through the raw table with the host's convention, 16-bit results read from
// AX only, the host callback in both x86 conventions, and the version
// resource.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <set>
#include <string>

#include "host.h"

namespace {

using wt::Module;

const int32_t kVersion = 0x03200000;

typedef int32_t(__cdecl* GetInterfaceFunction)(void** out);
typedef int32_t(__cdecl* GetVersionFunction)();

bool InModuleImage(HMODULE module, const void* address) {
  auto* base = reinterpret_cast<const unsigned char*>(module);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  auto* p = static_cast<const unsigned char*>(address);
  return p >= base && p < base + nt->OptionalHeader.SizeOfImage;
}

TEST(Contract, ExportsByNameAndByOrdinal) {
  Module& m = Module::Get();
  FARPROC byName1 = GetProcAddress(m.Handle(), "GetTTSInterface");
  FARPROC byName2 = GetProcAddress(m.Handle(), "GetTTSInterfaceVersion");
  FARPROC byOrdinal1 = GetProcAddress(m.Handle(), MAKEINTRESOURCEA(1));
  FARPROC byOrdinal2 = GetProcAddress(m.Handle(), MAKEINTRESOURCEA(2));
  ASSERT_NE(byName1, nullptr);
  ASSERT_NE(byName2, nullptr);
  EXPECT_EQ(byOrdinal1, byName1);
  EXPECT_EQ(byOrdinal2, byName2);
  EXPECT_NE(byName1, byName2);
  // Nothing else is exported, under any ordinal or decorated name.
  EXPECT_EQ(GetProcAddress(m.Handle(), MAKEINTRESOURCEA(3)), nullptr);
  EXPECT_EQ(GetProcAddress(m.Handle(), MAKEINTRESOURCEA(0)), nullptr);
  EXPECT_EQ(GetProcAddress(m.Handle(), "_GetTTSInterface@4"), nullptr);
  EXPECT_EQ(GetProcAddress(m.Handle(), "DllMain"), nullptr);

  // Two calls through the ordinal hand out the same object and return 0.
  void* first = nullptr;
  void* second = reinterpret_cast<void*>(1);
  EXPECT_EQ(wt::As<GetInterfaceFunction>(byOrdinal1)(&first), 0);
  EXPECT_EQ(wt::As<GetInterfaceFunction>(byOrdinal1)(&second), 0);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, m.Object());
  EXPECT_EQ(wt::As<GetVersionFunction>(byOrdinal2)(), kVersion);
  EXPECT_EQ(wt::As<GetVersionFunction>(byName2)(), kVersion);
}

#if defined(__i386__)
TEST(Contract, ExportsAreCdecl) {
  // A __cdecl export leaves its arguments to the caller; the host may call it
  // either way as long as it restores its stack pointer.
  Module& m = Module::Get();
  void* out = nullptr;
  uint32_t args[1] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&out))};
  wt::RawCallResult r = wt::RawCdecl(
      reinterpret_cast<const void*>(wt::As<GetInterfaceFunction>(GetProcAddress(m.Handle(), "GetTTSInterface"))), args,
      1);
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.imbalance, 4);
  EXPECT_TRUE(r.preserved);
  EXPECT_EQ(out, m.Object());
  r = wt::RawCdecl(
      reinterpret_cast<const void*>(wt::As<GetVersionFunction>(GetProcAddress(m.Handle(), "GetTTSInterfaceVersion"))),
      nullptr, 0);
  EXPECT_EQ(r.eax, static_cast<uint32_t>(kVersion));
  EXPECT_EQ(r.imbalance, 0);
  EXPECT_TRUE(r.preserved);
}
#endif

#if defined(__i386__)
TEST(Contract, RawCallsSeeACalleeThatPopsTheWrongAmount) {
  // The stack check above is only worth something if it notices a mismatch:
  // push one word more than the position takes and exactly that word stays.
  Module& m = Module::Get();
  const uint32_t args[2] = {5, 6};
  wt::RawCallResult r = wt::RawThiscall(m.SlotAddress(wt::kGetVersion), m.Object(), args, 1);
  EXPECT_EQ(r.eax, static_cast<uint32_t>(kVersion));
  EXPECT_EQ(r.imbalance, 4);
  r = wt::RawThiscall(m.SlotAddress(wt::kQueryFixedCode), m.Object(), args, 2);
  EXPECT_EQ(r.eax, 119u);
  EXPECT_EQ(r.imbalance, 4);
  r = wt::RawThiscall(m.SlotAddress(wt::kQueryFixedCode), m.Object(), args, 1);
  EXPECT_EQ(r.imbalance, 0);
  EXPECT_TRUE(r.preserved);
}
#endif

TEST(Contract, TableIsTheModulesOwn) {
  Module& m = Module::Get();
  void* const* table = *reinterpret_cast<void* const* const*>(m.Object());
  EXPECT_TRUE(InModuleImage(m.Handle(), m.Object()));
  EXPECT_TRUE(InModuleImage(m.Handle(), table));
  for (int slot = 0; slot < wt::kSlotCount; ++slot) {
    SCOPED_TRACE(std::string("position ") + std::to_string(slot) + " " + wt::SlotName(slot));
    EXPECT_NE(table[slot], nullptr);
    EXPECT_TRUE(InModuleImage(m.Handle(), table[slot]));
  }
}

// Every position of a freshly loaded driver, in table order, each called with
// the host's convention and its own argument count (on x86 each call also
// checks that the callee popped exactly its arguments).
TEST(Contract, EveryPositionOfAFreshDriver) {
  Module& m = Module::Reload();
  std::set<int> called;
  auto note = [&](int slot) { called.insert(slot); };
  auto text = [&](int slot, std::initializer_list<uintptr_t> args) {
    note(slot);
    return m.Text(slot, args);
  };
  struct Expect {
    int slot;
    uint32_t value;
    bool word;
  };
  // Getters and fixed answers before anything was set: fields 0, driver
  // ranges fixed.
  const Expect numbers[] = {
      {wt::kGetDefaultSpeed, 0, false},
      {wt::kGetDefaultVolume, 0, false},
      {wt::kGetDefaultPitch, 0, true},
      {wt::kGetDefaultPunctuation, 0, true},
      {wt::kGetUpperCasePitchIncrement, 0, true},
      {wt::kGetMaxSpeed, 20, false},
      {wt::kGetMinSpeed, 0, false},
      {wt::kGetMaxPitch, 200, true},
      {wt::kGetMinPitch, 0, true},
      {wt::kGetMaxVolume, 100, false},
      {wt::kGetMinVolume, 0, false},
      {wt::kGetSpeedIncrease, 0, false},
      {wt::kGetPitchIncrease, 0, true},
      {wt::kGetVolumeIncrease, 0, false},
      {wt::kGetMinWordsInClause, 0, false},
      {wt::kGetMaxWordsInClause, 0, false},
      {wt::kGetMaxIndexDiff, 0, false},
      {wt::kGetWordsForceSpeak, 0, true},
      {wt::kGetFixedWordsValue, 0, true},
      {wt::kGetWordsAverageLength, 0, true},
      {wt::kNoOpA, 0, false},
      {wt::kNoOpB, 0, false},
      {wt::kNoOpC, 0, false},
      {wt::kQueryFlagA, 1, false},
      {wt::kQueryFlagB, 1, false},
      {wt::kQueryFlagC, 1, false},
      {wt::kQueryDriverFlag, 1, false},
      {wt::kGetWordsCapacity, 0, true},
      {wt::kGetVersion, static_cast<uint32_t>(kVersion), false},
  };
  for (const Expect& e : numbers) {
    SCOPED_TRACE(wt::SlotName(e.slot));
    note(e.slot);
    if (e.word) {
      EXPECT_EQ(m.Word(e.slot), static_cast<uint16_t>(e.value));
    } else {
      EXPECT_EQ(static_cast<uint32_t>(m.Int(e.slot)), e.value);
    }
  }

  // Text getters share the result buffer.
  const char* voiceName = text(wt::kGetDefaultVoiceName, {});
  EXPECT_STREQ(voiceName, "");
  const char* language = text(wt::kGetDefaultLanguage, {});
  EXPECT_STREQ(language, "");
  EXPECT_EQ(static_cast<const void*>(voiceName), language);
  const char* synthesizer = text(wt::kGetSynthesizerName, {});
  EXPECT_STREQ(synthesizer, "");
  EXPECT_EQ(static_cast<const void*>(synthesizer), voiceName);

  // Markup before ResetRanges: ranges are 0, so every value clamps to -10.
  EXPECT_STREQ(text(wt::kMakeSpeedTag, {15}), "<rate AbsSpeed=\"-10\"/>");
  EXPECT_STREQ(text(wt::kMakePitchTag, {150}), "<pitch AbsMiddle=\"-10\"/>");
  const char* bookmark = text(wt::kMakeBookmarkTag, {7});
  EXPECT_STREQ(bookmark, "<bookmark mark=\"7\"/>");
  EXPECT_EQ(static_cast<const void*>(bookmark), voiceName);
  const char* voiceTag = text(wt::kMakeVoiceTag, {0});
  EXPECT_STREQ(voiceTag, "");
  EXPECT_NE(static_cast<const void*>(voiceTag), bookmark);
  EXPECT_STREQ(bookmark, "<bookmark mark=\"7\"/>");  // a null name leaves the buffer alone
  const char* blankA = text(wt::kMakeBlankTagA, {5});
  const char* blankB = text(wt::kMakeBlankTagB, {5});
  EXPECT_STREQ(blankA, "");
  EXPECT_STREQ(blankB, "");
  EXPECT_TRUE(blankA != bookmark && blankB != bookmark);
  EXPECT_STREQ(bookmark, "<bookmark mark=\"7\"/>");
  const char* blankC = text(wt::kMakeBlankTagC, {});
  EXPECT_EQ(static_cast<const void*>(blankC), bookmark);
  EXPECT_STREQ(blankC, "");

  // Lists: nothing present yet, nothing written into the array.
  const char* names[50];
  for (auto& n : names) n = reinterpret_cast<const char*>(0x1234);
  uint16_t count = 77;
  note(wt::kEnumVoices);
  EXPECT_EQ(m.Int(wt::kEnumVoices, {reinterpret_cast<uintptr_t>(names), 0, reinterpret_cast<uintptr_t>(&count)}), 0);
  EXPECT_EQ(count, 0);
  count = 77;
  note(wt::kEnumLanguages);
  EXPECT_EQ(m.Int(wt::kEnumLanguages, {reinterpret_cast<uintptr_t>(names), 9, reinterpret_cast<uintptr_t>(&count)}), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(static_cast<const void*>(names[0]), reinterpret_cast<const void*>(0x1234));

  // Lookups match the (absent, empty) first row for an empty name.
  note(wt::kGetVoiceDefaultPitch);
  EXPECT_EQ(m.Word(wt::kGetVoiceDefaultPitch, {reinterpret_cast<uintptr_t>("")}), 0);
  note(wt::kGetVoiceDefaultVolume);
  EXPECT_EQ(m.Int(wt::kGetVoiceDefaultVolume, {reinterpret_cast<uintptr_t>("")}), 0);
  note(wt::kGetVoiceDefaultSpeed);
  EXPECT_EQ(m.Int(wt::kGetVoiceDefaultSpeed, {reinterpret_cast<uintptr_t>("")}), 0);
  EXPECT_EQ(m.Word(wt::kGetVoiceDefaultPitch, {reinterpret_cast<uintptr_t>("Nobody")}), 10);
  EXPECT_EQ(m.Int(wt::kGetVoiceDefaultVolume, {reinterpret_cast<uintptr_t>("Nobody")}), 50);
  EXPECT_EQ(m.Int(wt::kGetVoiceDefaultSpeed, {reinterpret_cast<uintptr_t>("Nobody")}), 10);

  // Fixed answers whatever the argument.
  const uint32_t arguments[] = {0, 1, 12345, 0xFFFFFFFFu};
  for (uint32_t a : arguments) {
    SCOPED_TRACE("argument " + std::to_string(a));
    note(wt::kQueryFixedCode);
    EXPECT_EQ(m.Int(wt::kQueryFixedCode, {a}), 119);
    note(wt::kAcceptValueA);
    EXPECT_EQ(m.Int(wt::kAcceptValueA, {a}), 0);
    note(wt::kAcceptValueB);
    EXPECT_EQ(m.Int(wt::kAcceptValueB, {a}), 0);
    note(wt::kSetOptionA);
    m.Call(wt::kSetOptionA, {a});
    note(wt::kSetOptionB);
    m.Call(wt::kSetOptionB, {a});
    EXPECT_EQ(m.Int(wt::kGetDefaultSpeed), 0);
    EXPECT_EQ(m.Int(wt::kGetMaxSpeed), 20);
  }

  // Callback positions with nothing registered.
  note(wt::kInvokeCallback);
  EXPECT_EQ(m.Int(wt::kInvokeCallback, {3}), 0);
  note(wt::kRelayToCallback);
  m.Call(wt::kRelayToCallback, {1, 2, 3});
  note(wt::kSetCallback);
  EXPECT_EQ(m.Int(wt::kSetCallback, {0, 7}), 0);

  // Mailbox operations without a worker answer at once.
  note(wt::kSpeak);
  EXPECT_EQ(m.Speak(""), 0);
  EXPECT_EQ(m.Speak("Hello"), 4);
  note(wt::kStopSpeaking);
  EXPECT_EQ(m.StopSpeaking(), 0);
  note(wt::kShutdown);
  EXPECT_EQ(m.Shutdown(), 0);

  // Settings from a file that does not exist change nothing.
  note(wt::kLoadSettings);
  EXPECT_EQ(m.LoadSettings(wt::TempPath("no-such-file.ini").c_str()), 0);
  EXPECT_EQ(m.Int(wt::kGetDefaultSpeed), 0);

  // The host thread has no COM: the build fails with 4 and lists nothing.
  note(wt::kBuildVoiceTable);
  EXPECT_EQ(m.Int(wt::kBuildVoiceTable), 4);
  EXPECT_EQ(m.Voices().size(), 0u);

  // Ranges and steps, then clamping markup.
  note(wt::kResetRanges);
  EXPECT_EQ(m.Int(wt::kResetRanges), 0);
  EXPECT_EQ(m.Int(wt::kGetSpeedIncrease), 1);
  EXPECT_EQ(m.Word(wt::kGetPitchIncrease), 1);
  EXPECT_EQ(m.Int(wt::kGetVolumeIncrease), 1);
  EXPECT_STREQ(text(wt::kMakeSpeedTag, {0}), "<rate AbsSpeed=\"-10\"/>");
  EXPECT_STREQ(text(wt::kMakeSpeedTag, {21}), "<rate AbsSpeed=\"10\"/>");
  EXPECT_STREQ(text(wt::kMakePitchTag, {100}), "<pitch AbsMiddle=\"90\"/>");

  // Initialize and the destructor position are driven by their own groups
  // (they need a SAPI and a process of their own); every other position was
  // called above.
  for (int slot = 0; slot < wt::kSlotCount; ++slot) {
    if (slot == wt::kInitialize || slot == wt::kDestructor) continue;
    SCOPED_TRACE(wt::SlotName(slot));
    EXPECT_EQ(called.count(slot), 1u);
  }
}

// 16-bit arguments and results: only the low 16 bits count, and the host
// reads a result from AX alone.
TEST(Contract, SixteenBitValues) {
  Module& m = Module::Get();
  m.Int(wt::kResetRanges);
  struct Row {
    int slot;
    uint32_t argument;
    const char* expected;
  } rows[] = {
      {wt::kMakeBookmarkTag, 65535, "<bookmark mark=\"65535\"/>"},
      {wt::kMakeBookmarkTag, 65536, "<bookmark mark=\"0\"/>"},
      {wt::kMakeBookmarkTag, 70000, "<bookmark mark=\"4464\"/>"},
      {wt::kMakeBookmarkTag, 0xFFFFFFFFu, "<bookmark mark=\"65535\"/>"},
      {wt::kMakePitchTag, 65541, "<pitch AbsMiddle=\"-5\"/>"},
      {wt::kMakePitchTag, 65535, "<pitch AbsMiddle=\"190\"/>"},
      {wt::kMakePitchTag, 10, "<pitch AbsMiddle=\"0\"/>"},
      {wt::kMakeSpeedTag, 0xFFFFFFFFu, "<rate AbsSpeed=\"10\"/>"},
      {wt::kMakeSpeedTag, 10, "<rate AbsSpeed=\"0\"/>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(wt::SlotName(r.slot)) + "(" + std::to_string(r.argument) + ")");
    EXPECT_STREQ(m.Text(r.slot, {r.argument}), r.expected);
  }
  // A settings value beyond 16 bits: Pitch keeps 32 bits, reported in AX.
  std::string path = wt::TempPath("sixteen.ini");
  wt::WriteFileBytes(path, "[DefaultValues]\r\nPitch=70000\r\nPunctuation=70000\r\nVolume=70000\r\n");
  EXPECT_EQ(m.LoadSettings(path.c_str()), 0);
  EXPECT_EQ(m.Word(wt::kGetDefaultPitch), 4464);
  EXPECT_EQ(m.Word(wt::kGetDefaultPunctuation), 4464);
  EXPECT_EQ(m.Int(wt::kGetDefaultVolume), 70000);
  DeleteFileA(path.c_str());
}

// ---- Host callback ---------------------------------------------------------

struct CallbackLog {
  int calls = 0;
  uint32_t userData = 0;
  uint32_t argument = 0;
} Log;

int32_t __cdecl CdeclHostFunction(uint32_t userData, uint32_t argument) {
  ++Log.calls;
  Log.userData = userData;
  Log.argument = argument;
  return 1000 + static_cast<int32_t>(argument);
}

int32_t __stdcall StdcallHostFunction(uint32_t userData, uint32_t argument) {
  ++Log.calls;
  Log.userData = userData;
  Log.argument = argument;
  return 2000 + static_cast<int32_t>(argument);
}

TEST(Callback, BothConventionsThroughInvokeAndRelay) {
  Module& m = Module::Get();
  struct Row {
    const char* name;
    uintptr_t function;
    int32_t base;
  } rows[] = {
      {"__cdecl", reinterpret_cast<uintptr_t>(&CdeclHostFunction), 1000},
      {"__stdcall", reinterpret_cast<uintptr_t>(&StdcallHostFunction), 2000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(m.Int(wt::kSetCallback, {r.function, 7}), 0);
    Log = CallbackLog();
    EXPECT_EQ(m.Int(wt::kInvokeCallback, {3}), r.base + 3);
    EXPECT_EQ(Log.calls, 1);
    EXPECT_EQ(Log.userData, 7u);
    EXPECT_EQ(Log.argument, 3u);
    // Many calls in a row: a stack pointer left wrong would pile up.
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(m.Int(wt::kInvokeCallback, {i}), r.base + static_cast<int32_t>(i));
    Log = CallbackLog();
    m.Call(wt::kRelayToCallback, {1, 2, 9});
    EXPECT_EQ(Log.calls, 1);
    EXPECT_EQ(Log.userData, 7u);
    EXPECT_EQ(Log.argument, 9u);
    // Withdrawn: nothing is called.
    EXPECT_EQ(m.Int(wt::kSetCallback, {0, 7}), 0);
    Log = CallbackLog();
    EXPECT_EQ(m.Int(wt::kInvokeCallback, {3}), 0);
    m.Call(wt::kRelayToCallback, {1, 2, 3});
    EXPECT_EQ(Log.calls, 0);
  }
}

// ---- Version resource --------------------------------------------------------

std::string VersionString(const std::vector<char>& data, const char* name) {
  void* value = nullptr;
  UINT size = 0;
  std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueA(data.data(), key.c_str(), &value, &size) || !value) return "(missing)";
  return static_cast<const char*>(value);
}

TEST(Resource, VersionInformation) {
  const std::string& path = wt::Options().module;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> data(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, data.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedSize) && fixed);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD ms = (VORLIX_VERSION_MAJOR << 16) | VORLIX_VERSION_MINOR;
  const DWORD ls = VORLIX_VERSION_PATCH << 16;
  EXPECT_EQ(fixed->dwFileVersionMS, ms);
  EXPECT_EQ(fixed->dwFileVersionLS, ls);
  EXPECT_EQ(fixed->dwProductVersionMS, ms);
  EXPECT_EQ(fixed->dwProductVersionLS, ls);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  const std::string version = std::to_string(VORLIX_VERSION_MAJOR) + "." + std::to_string(VORLIX_VERSION_MINOR) + "." +
                              std::to_string(VORLIX_VERSION_PATCH) + ".0";
  EXPECT_EQ(VersionString(data, "ProductName"), std::string("Vorlix"));
  EXPECT_EQ(VersionString(data, "OriginalFilename"), std::string("vorlix.tvz"));
  EXPECT_EQ(VersionString(data, "FileVersion"), version);
  EXPECT_EQ(VersionString(data, "ProductVersion"), version);
  EXPECT_NE(VersionString(data, "FileDescription"), std::string("(missing)"));
  EXPECT_NE(VersionString(data, "InternalName"), std::string("(missing)"));
  EXPECT_NE(VersionString(data, "CompanyName"), std::string("(missing)"));
  EXPECT_NE(VersionString(data, "LegalCopyright"), std::string("(missing)"));
}

}  // namespace
