// A host written against the release zip's vorlix.h and nothing else of
// ours: the package test compiles it with the build's cross compiler and runs
// it under Wine against the packaged module. A position, a type, the x86
// convention or a constant of the header that does not match the module
// shows here as a wrong answer or a crash.
//   vorlix-header-host.exe PATH_OF_vorlix.tvz
#include <vorlix.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Check adds to this and the end of main turns it into exit code 1. The early returns of main
// don't go through it: they give 1 themselves, or 2 for a wrong command line.
int g_failures = 0;

// Prints its line whether the check holds or not and never stops the run, so main itself must test
// whatever it goes on to use, such as the driver pointer.
void Check(bool ok, const char* what, const std::string& got) {
  std::printf("%s %s (%s)\n", ok ? "ok  " : "FAIL", what, got.c_str());
  if (!ok) ++g_failures;
}
// Both sides widen to long long, so signed statuses and unsigned 32-bit values compare by value.
void CheckNumber(const char* what, long long got, long long expected) {
  Check(got == expected, what, std::to_string(got));
}
// A null answer fails without reaching strcmp; `expected` must not be null.
void CheckText(const char* what, const char* got, const char* expected) {
  Check(got && std::strcmp(got, expected) == 0, what, got ? std::string("\"") + got + "\"" : "null");
}

uint32_t g_seenUserData = 0;
uint32_t g_seenArgument = 0;
// The result tells the two arguments apart: user data 7 and argument 3 give 703, while swapped
// they would give 307.
int32_t __cdecl HostCallback(uint32_t userData, uint32_t argument) {
  g_seenUserData = userData;
  g_seenArgument = argument;
  return static_cast<int32_t>(userData * 100 + argument);
}

const UINT kBookmarkMessage = WM_APP + 17;
std::vector<uint32_t> g_bookmarks;
// Messages with the bookmark number that VorlixIsBookmark refuses; the bookmark check in main
// requires that there were none.
int g_otherWParams = 0;

// Runs on main's own thread, which creates the window and pumps its messages, so the globals it
// fills need no lock.
LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (VorlixIsBookmark(message, wParam, kBookmarkMessage)) {
    g_bookmarks.push_back(VorlixBookmarkNumber(lParam));
    return 0;
  }
  if (message == kBookmarkMessage) ++g_otherWParams;
  return DefWindowProcA(window, message, wParam, lParam);
}

// `name` may also be an ordinal wrapped by MAKEINTRESOURCEA. A missing export comes back null, for
// the caller to test.
template <typename Proc>
Proc Find(HMODULE module, const char* name) {
  return reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vorlix-header-host PATH_OF_vorlix.tvz\n", stderr);
    return 2;
  }
  HMODULE module = LoadLibraryA(argv[1]);
  if (!module) {
    std::printf("FAIL the module does not load (error %lu)\n", GetLastError());
    return 1;
  }
  VorlixGetTTSInterfaceVersionProc getVersion =
      Find<VorlixGetTTSInterfaceVersionProc>(module, VORLIX_GET_TTS_INTERFACE_VERSION);
  VorlixGetTTSInterfaceProc getInterface = Find<VorlixGetTTSInterfaceProc>(module, VORLIX_GET_TTS_INTERFACE);
  // The null test comes first because two failed lookups would compare equal.
  Check(getVersion && getVersion == Find<VorlixGetTTSInterfaceVersionProc>(
                                        module, MAKEINTRESOURCEA(VORLIX_GET_TTS_INTERFACE_VERSION_ORDINAL)),
        "GetTTSInterfaceVersion by name and by ordinal", "");
  Check(getInterface &&
            getInterface == Find<VorlixGetTTSInterfaceProc>(module, MAKEINTRESOURCEA(VORLIX_GET_TTS_INTERFACE_ORDINAL)),
        "GetTTSInterface by name and by ordinal", "");
  if (!getVersion || !getInterface) return 1;
  CheckNumber("GetTTSInterfaceVersion", getVersion(), VORLIX_INTERFACE_VERSION);
  VorlixDriver* driver = nullptr;
  VorlixDriver* again = nullptr;
  CheckNumber("GetTTSInterface", getInterface(&driver), 0);
  getInterface(&again);
  Check(driver && driver == again, "GetTTSInterface hands out one object", "");
  if (!driver) return 1;
  const VorlixTable* t = driver->table;

  // The fixed answers, before Initialize; each 16-bit one through uint16_t.
  struct Number {
    const char* what;
    long long got;
    long long expected;
  } const fixed[] = {
      {"GetMaxSpeed", t->GetMaxSpeed(driver), 20},
      {"GetMinSpeed", t->GetMinSpeed(driver), 0},
      {"GetMaxPitch", t->GetMaxPitch(driver), 200},
      {"GetMinPitch", t->GetMinPitch(driver), 0},
      {"GetMaxVolume", t->GetMaxVolume(driver), 100},
      {"GetMinVolume", t->GetMinVolume(driver), 0},
      {"GetFixedWordsValue", t->GetFixedWordsValue(driver), 0},
      {"NoOpA", t->NoOpA(driver), 0},
      {"QueryFlagA", t->QueryFlagA(driver), 1},
      {"QueryFixedCode(5)", t->QueryFixedCode(driver, 5), 0x77},
      {"QueryDriverFlag", t->QueryDriverFlag(driver), 1},
      {"AcceptValueB(9)", t->AcceptValueB(driver, 9), 0},
      {"GetVersion", t->GetVersion(driver), VORLIX_INTERFACE_VERSION},
      {"InvokeCallback without a callback", t->InvokeCallback(driver, 3), 0},
  };
  // The calls were already made, in the listed order, while the array was initialized; this loop
  // only compares and prints.
  for (const Number& n : fixed) CheckNumber(n.what, n.got, n.expected);
  // The mark keeps the low 16 bits of the number: 70000 - 65536 = 4464.
  CheckText("MakeBookmarkTag(70000)", t->MakeBookmarkTag(driver, 70000), "<bookmark mark=\"4464\"/>");
  CheckText("MakeBlankTagA(1)", t->MakeBlankTagA(driver, 1), "");

  // Three arguments, the callee removing them: a wrong convention would
  // leave the stack off by twelve bytes here, or the callback uncalled.
  CheckNumber("SetCallback", t->SetCallback(driver, &HostCallback, 7), 0);
  CheckNumber("InvokeCallback(3)", t->InvokeCallback(driver, 3), 703);
  // The three values differ from each other and from the 3 of the call before, so a recorded 5 can
  // only be this call's third argument.
  t->RelayToCallback(driver, 11, 12, 5);
  CheckNumber("RelayToCallback(11, 12, 5) calls back with the third", g_seenArgument, 5);
  CheckNumber("RelayToCallback(11, 12, 5) with the user data", g_seenUserData, 7);
  t->SetCallback(driver, nullptr, 0);

  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = &WindowProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = VORLIX_HOST_WINDOW_CLASS;
  RegisterClassA(&windowClass);
  // Created without WS_VISIBLE and with no size: it exists only to receive messages.
  HWND window = CreateWindowExA(0, VORLIX_HOST_WINDOW_CLASS, "header host", 0, 0, 0, 0, 0, nullptr, nullptr,
                                windowClass.hInstance, nullptr);
  Check(window != nullptr, "a window for the bookmarks", "");

  // Four arguments of mixed kinds, then the state Initialize sets.
  const int32_t status = t->Initialize(driver, nullptr, 0, window, kBookmarkMessage);
  CheckNumber("Initialize", status, VORLIX_STATUS_OK);
  CheckNumber("GetDefaultPunctuation", t->GetDefaultPunctuation(driver), 1);
  CheckNumber("GetUpperCasePitchIncrement", t->GetUpperCasePitchIncrement(driver), 50);
  CheckNumber("GetMaxWordsInClause", t->GetMaxWordsInClause(driver), 500);
  CheckText("GetSynthesizerName", t->GetSynthesizerName(driver), "Vorlix");
  // In both expected tags the number is 10 below the argument: 12 gives 2 and 100 gives 90.
  CheckText("MakeSpeedTag(12)", t->MakeSpeedTag(driver, 12), "<rate AbsSpeed=\"2\"/>");
  CheckText("MakePitchTag(100)", t->MakePitchTag(driver, 100), "<pitch AbsMiddle=\"90\"/>");
  const char* names[VORLIX_MAX_VOICES] = {};
  uint16_t count = 0;
  CheckNumber("EnumVoices", t->EnumVoices(driver, names, 0, &count), 0);
  // The range of `count` is tested before names[count - 1] is read, so a count of 0 or one beyond
  // the array fails without an access outside it.
  Check(count > 0 && count <= VORLIX_MAX_VOICES && names[0] && names[count - 1], "EnumVoices' count and names",
        std::to_string(count) + (count && names[0] ? std::string(", the first \"") + names[0] + "\"" : ""));
  if (count > 0 && names[0]) {
    const char* made = t->MakeVoiceTag(driver, names[0]);
    const std::string tag = made ? made : "(null)";
    // Voice names differ between machines, so only the 22 characters before the name are compared.
    Check(tag.compare(0, 22, "<voice required=\"Name=") == 0, "MakeVoiceTag of the first voice", tag);
  }

  // Bookmarks come back as the header says.
  std::string text = "One ";
  // Each tag is copied into `text` before the next call, so the text stays right even if that call
  // reuses the returned memory.
  text += t->MakeBookmarkTag(driver, 1);
  text += " two ";
  text += t->MakeBookmarkTag(driver, 2);
  CheckNumber("Speak", t->Speak(driver, text.c_str()), VORLIX_STATUS_OK);
  const DWORD deadline = GetTickCount() + 30000;
  // The signed difference stays right when the tick count wraps: from a start at 0xFFFFF000 the
  // deadline is 0x6530, and at tick 0x530 there are still 0x6000 = 24576 ms left.
  while (g_bookmarks.size() < 2 && static_cast<int32_t>(deadline - GetTickCount()) > 0) {
    // Waits for messages alone, at most 100 ms at a time, so the deadline is looked at again even
    // when nothing arrives. The inner loop then empties the queue, and its dispatching is what
    // lets WindowProc fill g_bookmarks.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  }
  std::string marks;
  for (uint32_t mark : g_bookmarks) marks += std::to_string(mark) + " ";
  // The whole vector is compared, so a missing, repeated or reordered mark fails.
  Check(g_bookmarks == std::vector<uint32_t>{1, 2} && g_otherWParams == 0, "bookmarks 1 and 2, wParam 0", marks);
  CheckNumber("StopSpeaking", t->StopSpeaking(driver), VORLIX_STATUS_OK);

  CheckNumber("Shutdown", t->Shutdown(driver), 0);
  // The object and its table are still called after Shutdown, so the module must stay loaded until
  // these two checks are done. Text without a worker is refused, while an empty text still
  // succeeds.
  CheckNumber("Speak without a worker", t->Speak(driver, "Nobody hears this."), VORLIX_STATUS_NO_VOICE);
  CheckNumber("Speak of an empty text without a worker", t->Speak(driver, ""), VORLIX_STATUS_OK);
  DestroyWindow(window);
  // This gives up the reference from LoadLibraryA; `driver` and `t` must not be used after it.
  FreeLibrary(module);
  std::printf("header host: %s\n", g_failures ? "FAILED" : "every answer as the header says");
  return g_failures ? 1 : 0;
}
