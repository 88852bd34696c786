// Stands in for the driver module in the heap fault point's own tests: it
// defines GetTTSInterface, as the module does, and takes its blocks from the
// C heap.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT int GetTTSInterface(void** out) {
  *out = nullptr;
  return 0;
}

// Not inlined into its callers, so the compiler cannot pair a malloc with its
// free and leave both out.
PROBE_EXPORT __attribute__((noinline)) void* ProbeTake(size_t bytes) { return std::malloc(bytes); }

PROBE_EXPORT __attribute__((noinline)) void ProbeGive(void* block) { std::free(block); }

// Fills a block of `bytes` and `extra` bytes past it, then gives it back.
PROBE_EXPORT __attribute__((noinline)) void ProbeOverrun(size_t bytes, size_t extra) {
  char* block = static_cast<char*>(ProbeTake(bytes));
  if (!block) return;
  std::memset(block, 'x', bytes + extra);
  ProbeGive(block);
}
