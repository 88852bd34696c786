// Module references: GetModuleHandleExA by address, FreeLibrary, and a
// thread that keeps its own module loaded and leaves with
// FreeLibraryAndExitThread.
#include <dlfcn.h>
#include <gtest/gtest.h>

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
