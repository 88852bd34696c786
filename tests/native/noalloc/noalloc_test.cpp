// The getters, fixed answers and tags allocate nothing: this program puts its
// own malloc in front of the C library's for the whole process (the module
// included) and counts the calls made while the table is driven.
#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "module_loader.h"
#include "raw_table.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {
std::atomic<bool> g_counting{false};
std::atomic<int> g_allocations{0};
}  // namespace

extern "C" void* malloc(size_t size) {
  if (g_counting) ++g_allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  if (g_counting) ++g_allocations;
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
  if (g_counting) ++g_allocations;
  return __libc_realloc(block, size);
}
extern "C" void free(void* block) { __libc_free(block); }

int main() {
  using namespace vxhost;
  DriverModule module;
  std::string error;
  if (!module.Load(VORLIX_MODULE_PATH, &error)) {
    std::printf("cannot load the module: %s\n", error.c_str());
    return 1;
  }
  const RawTable t = module.Table();
  t.ResetRanges();

  // Make sure counting works at all before trusting a zero.
  g_counting = true;
  void* probe = std::malloc(16);
  g_counting = false;
  std::free(probe);
  if (g_allocations != 1) {
    std::printf("allocation counting does not work (%d)\n", g_allocations.load());
    return 1;
  }
  g_allocations = 0;

  g_counting = true;
  for (uint32_t n : {0u, 7u, 10u, 20u, 21u, 199u, 65535u, 65541u, 0xFFFFFFFFu}) {
    t.Text(kMakeSpeedTag, n);
    t.Text(kMakePitchTag, n);
    t.Text(kMakeBookmarkTag, n);
    t.Text(kMakeBlankTagA, static_cast<int32_t>(n));
    t.Text(kMakeBlankTagB, static_cast<int32_t>(n));
    t.Text(kMakeBlankTagC);
    t.Call<int32_t>(kQueryFixedCode, static_cast<int32_t>(n));
    t.Call<int32_t>(kAcceptValueA, static_cast<int32_t>(n));
    t.Call<int32_t>(kAcceptValueB, static_cast<int32_t>(n));
  }
  const int numberSlots[] = {kGetDefaultSpeed,
                             kGetDefaultVolume,
                             kGetDefaultPitch,
                             kGetDefaultPunctuation,
                             kGetUpperCasePitchIncrement,
                             kGetMaxSpeed,
                             kGetMinSpeed,
                             kGetMaxPitch,
                             kGetMinPitch,
                             kGetMaxVolume,
                             kGetMinVolume,
                             kGetSpeedIncrease,
                             kGetPitchIncrease,
                             kGetVolumeIncrease,
                             kGetMinWordsInClause,
                             kGetMaxWordsInClause,
                             kGetMaxIndexDiff,
                             kGetWordsForceSpeak,
                             kGetFixedWordsValue,
                             kGetWordsAverageLength,
                             kNoOpA,
                             kNoOpB,
                             kNoOpC,
                             kQueryFlagA,
                             kQueryFlagB,
                             kQueryFlagC,
                             kQueryDriverFlag,
                             kGetWordsCapacity,
                             kGetVersion,
                             kResetRanges};
  for (int slot : numberSlots) t.Call<uint32_t>(slot);
  for (int slot : {kGetDefaultVoiceName, kGetDefaultLanguage, kGetSynthesizerName}) t.Text(slot);
  const char* names[50];
  uint16_t count = 0;
  t.EnumVoices(names, &count);
  t.EnumLanguages(names, &count);
  t.InvokeCallback(1);
  g_counting = false;

  const int allocations = g_allocations;
  std::printf("%d allocation(s) in getters, fixed answers and tags\n", allocations);
  std::printf("%d passed, %d failed\n", allocations == 0 ? 1 : 0, allocations == 0 ? 0 : 1);
  return allocations == 0 ? 0 : 1;
}
