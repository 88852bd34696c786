// Runs the integrator's guide's C++ examples, compiled as they stand there,
// against the module: a guide whose calls were wrong for the table (a
// position, a width, the x86 member convention) fails here.
//   vorlix-guide-example.exe FOLDER_OF_THE_MODULE
#include <cstdio>

#include "guide_example.cpp"

namespace {
unsigned g_bookmarks = 0;
}

void OnBookmarkReached(unsigned) { ++g_bookmarks; }

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vorlix-guide-example FOLDER\n", stderr);
    return 2;
  }
  HWND window = MakeHostWindow(GetModuleHandleA(nullptr));
  if (!window) {
    std::puts("guide example: no window");
    return 1;
  }
  const bool spoke = SpeakOnce(argv[1], window, kBookmarkMessage);
  std::printf("guide example: SpeakOnce %s\n", spoke ? "true" : "false");

  const std::string path = std::string(argv[1]) + "\\vorlix.tvz";
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module) {
    std::puts("guide example: the module does not load");
    return 1;
  }
  auto getInterface =
      reinterpret_cast<GetInterfaceFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetTTSInterface")));
  void* object = nullptr;
  if (!getInterface || getInterface(&object) != 0 || !object) {
    std::puts("guide example: no driver object");
    FreeLibrary(module);
    return 1;
  }
  const Driver d(object);
  const int32_t answer = AskCallback(d);
  // A 16-bit result through the example's wrapper: GetMaxPitch (position 9)
  // is 200 in every state.
  const unsigned maxPitch = d.Word(9);
  std::printf("guide example: callback %d, maximum pitch %u\n", answer, maxPitch);
  FreeLibrary(module);
  return spoke && answer == 10 && maxPitch == 200 ? 0 : 1;
}
