// Module references: GetModuleHandleExA by address, FreeLibrary, the way
// to the same reference without GetModuleHandleExA (VirtualQuery,
// GetModuleFileNameA, LoadLibraryA), and a thread that keeps its own module
// loaded and leaves with FreeLibraryAndExitThread.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "native/testctl.h"
#include "pinning_module.h"
#include "platform.h"

namespace {

class KernelModules : public ::testing::Test {
 protected:
  void SetUp() override { vxtest::Reset(); }
};

bool Loaded(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

TEST_F(KernelModules, ReferenceByAddressIsCountedUntilFreed) {
  int before = vxtest::LoadedLibraryCount();
  HMODULE module = nullptr;
  // An address inside the platform library itself.
  ASSERT_TRUE(
      GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&CreateEventA), &module));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(vxtest::LoadedLibraryCount(), before + 1);
  EXPECT_NE(GetProcAddress(module, "CreateEventA"), nullptr) << "a real module answers GetProcAddress";
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(vxtest::LoadedLibraryCount(), before);
  EXPECT_FALSE(FreeLibrary(module)) << "no reference left to give back";
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(0x1234)));
}

TEST_F(KernelModules, UnchangedRefcountTakesNoReference) {
  int before = vxtest::LoadedLibraryCount();
  HMODULE module = nullptr;
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCSTR>(&CreateEventA), &module));
  EXPECT_NE(module, nullptr);
  EXPECT_EQ(vxtest::LoadedLibraryCount(), before);
}

TEST_F(KernelModules, FaultFailsWithANullModule) {
  vxtest::FailCall("GetModuleHandleExA");
  HMODULE module = reinterpret_cast<HMODULE>(1);
  EXPECT_FALSE(
      GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&CreateEventA), &module));
  EXPECT_EQ(module, nullptr);
}

TEST_F(KernelModules, Kernel32IsAlwaysThereAndLooksUpGetModuleHandleExOnlyWhileExported) {
  HMODULE kernel = GetModuleHandleA("KERNEL32");
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(GetModuleHandleA("kernel32.dll"), kernel);
  EXPECT_EQ(vxtest::LoadedLibraryCount(), 0) << "GetModuleHandleA takes no reference";
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel, "GetModuleHandleExA")),
            reinterpret_cast<void*>(&GetModuleHandleExA));
  vxtest::SetModuleHandleExExported(false);
  EXPECT_EQ(GetProcAddress(kernel, "GetModuleHandleExA"), nullptr);
  EXPECT_NE(GetProcAddress(kernel, "GetUserDefaultLangID"), nullptr) << "only that export goes";
  vxtest::Reset();
  EXPECT_NE(GetProcAddress(kernel, "GetModuleHandleExA"), nullptr) << "Reset exports it again";
}

// A module's handle is the base of its image, whichever way it was found.
TEST_F(KernelModules, MemoryMapFileNameAndLoadLibraryGiveTheSameCountedHandle) {
  const void* code = reinterpret_cast<const void*>(&CreateEventA);
  HMODULE byAddress = nullptr;
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCSTR>(code), &byAddress));

  MEMORY_BASIC_INFORMATION region{};
  ASSERT_EQ(VirtualQuery(code, &region, sizeof region), sizeof region);
  EXPECT_EQ(region.Type, MEM_IMAGE);
  EXPECT_EQ(region.State, MEM_COMMIT);
  EXPECT_EQ(region.AllocationBase, static_cast<void*>(byAddress));
  EXPECT_LE(reinterpret_cast<uintptr_t>(region.BaseAddress), reinterpret_cast<uintptr_t>(code));

  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(byAddress, path, MAX_PATH);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
  EXPECT_EQ(std::strlen(path), length);
  Dl_info info{};
  ASSERT_TRUE(dladdr(code, &info));
  EXPECT_STREQ(path, info.dli_fname);

  int before = vxtest::LoadedLibraryCount();
  HMODULE byPath = LoadLibraryA(path);
  EXPECT_EQ(byPath, byAddress);
  EXPECT_EQ(vxtest::LoadedLibraryCount(), before + 1) << "loading it again counts a reference";
  EXPECT_NE(GetProcAddress(byPath, "CreateEventA"), nullptr);
  EXPECT_TRUE(FreeLibrary(byPath));
  EXPECT_TRUE(FreeLibrary(byAddress));
  EXPECT_EQ(vxtest::LoadedLibraryCount(), before - 1);
}

TEST_F(KernelModules, TheMainProgramIsReachedByItsFileNameToo) {
  char self[PATH_MAX];
  ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(selfLength, 0);
  self[selfLength] = '\0';
  char path[MAX_PATH];
  ASSERT_EQ(GetModuleFileNameA(nullptr, path, MAX_PATH), static_cast<DWORD>(selfLength));
  EXPECT_STREQ(path, self);

  // Code of this test program lies in the main program's image.
  MEMORY_BASIC_INFORMATION region{};
  ASSERT_EQ(VirtualQuery(reinterpret_cast<const void*>(&Loaded), &region, sizeof region), sizeof region);
  EXPECT_EQ(region.Type, MEM_IMAGE);
  HMODULE main = static_cast<HMODULE>(region.AllocationBase);
  EXPECT_EQ(main, GetModuleHandleA(nullptr));
  ASSERT_EQ(GetModuleFileNameA(main, path, MAX_PATH), static_cast<DWORD>(selfLength));
  EXPECT_STREQ(path, self);
  HMODULE loaded = LoadLibraryA(path);
  EXPECT_EQ(loaded, main);
  EXPECT_EQ(vxtest::LoadedLibraryCount(), 1);
  EXPECT_TRUE(FreeLibrary(loaded));
  EXPECT_EQ(vxtest::LoadedLibraryCount(), 0);
}

TEST_F(KernelModules, EdgesOfTheMemoryMapAndTheFileName) {
  MEMORY_BASIC_INFORMATION region{};
  // Not in any image: the heap, and the never-mapped lowest pages.
  void* heap = std::calloc(1, 64);
  ASSERT_EQ(VirtualQuery(heap, &region, sizeof region), sizeof region);
  EXPECT_NE(region.Type, MEM_IMAGE);
  std::free(heap);
  ASSERT_EQ(VirtualQuery(nullptr, &region, sizeof region), sizeof region);
  EXPECT_EQ(region.State, MEM_FREE);
  EXPECT_EQ(region.AllocationBase, nullptr);
  EXPECT_EQ(VirtualQuery(&region, &region, sizeof region - 1), 0u) << "a short buffer is refused";

  // A cut name keeps its terminator and says so.
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  char small[5];
  EXPECT_EQ(GetModuleFileNameA(kernel, small, sizeof small), sizeof small);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_STREQ(small, "C:\\W");
  // Not the base of an image.
  char path[MAX_PATH];
  const char* inside = reinterpret_cast<const char*>(&CreateEventA) + 1;
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(const_cast<char*>(inside)), path, MAX_PATH), 0u);
  // Nothing of that name.
  EXPECT_EQ(LoadLibraryA("/nonexistent/library.so"), nullptr);
  EXPECT_EQ(vxtest::LoadedLibraryCount(), 0);
}

// The module is unloaded by its host while its thread still runs; the
// thread's own reference keeps the code mapped until the thread leaves, and
// FreeLibraryAndExitThread does not return into the module.
TEST_F(KernelModules, PinnedThreadOutlivesTheHostsUnloadAndReleasesTheModule) {
  const char* path = VX_PINNING_MODULE_PATH;
  ASSERT_FALSE(Loaded(path));
  void* host = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(host, nullptr) << dlerror();
  auto start = reinterpret_cast<StartPinnedWorkerFn>(dlsym(host, "StartPinnedWorker"));
  ASSERT_NE(start, nullptr);

  PinningWorker worker;
  worker.ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  worker.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  int libraries = vxtest::LoadedLibraryCount();
  HANDLE thread = reinterpret_cast<HANDLE>(start(&worker));
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(worker.ready, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(worker.pinned);
  EXPECT_EQ(vxtest::LoadedLibraryCount(), libraries + 1);

  dlclose(host);  // the host lets go without telling the thread
  EXPECT_TRUE(Loaded(path)) << "the thread's reference must keep the module";

  SetEvent(worker.go);
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(worker.returned, 0) << "FreeLibraryAndExitThread returned into the module";
  EXPECT_EQ(vxtest::LoadedLibraryCount(), libraries);
  EXPECT_FALSE(Loaded(path)) << "the last reference went with the thread";
  CloseHandle(thread);
  CloseHandle(worker.ready);
  CloseHandle(worker.go);
}

}  // namespace
