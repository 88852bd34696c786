// Benchmarks of the host's hot calls through the loaded module: tags and
// getters (no allocation, a few instructions) and one mailbox exchange with
// the worker thread (a signal there and a signal back).
#include <benchmark/benchmark.h>

#include <string>

#include "module_loader.h"
#include "native/testctl.h"
#include "raw_table.h"

namespace {

using namespace vxhost;

class Module {
 public:
  Module() {
    std::string error;
    if (!module_.Load(VORLIX_MODULE_PATH, &error)) std::abort();
    table_ = module_.Table();
    table_.ResetRanges();
  }
  const RawTable& Table() const { return table_; }

 private:
  DriverModule module_;
  RawTable table_{nullptr};
};

Module& Driver() {
  static Module module;
  return module;
}

void BM_MakeSpeedTag(benchmark::State& state) {
  const RawTable& t = Driver().Table();
  uint32_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t.Text(kMakeSpeedTag, n++ % 25));
}
BENCHMARK(BM_MakeSpeedTag);

void BM_MakeBookmarkTag(benchmark::State& state) {
  const RawTable& t = Driver().Table();
  uint32_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t.Text(kMakeBookmarkTag, n++));
}
BENCHMARK(BM_MakeBookmarkTag);

void BM_GetDefaultPitch(benchmark::State& state) {
  const RawTable& t = Driver().Table();
  for (auto _ : state) benchmark::DoNotOptimize(t.Word(kGetDefaultPitch));
}
BENCHMARK(BM_GetDefaultPitch);

void BM_GetDefaultVoiceName(benchmark::State& state) {
  const RawTable& t = Driver().Table();
  for (auto _ : state) benchmark::DoNotOptimize(t.Text(kGetDefaultVoiceName));
}
BENCHMARK(BM_GetDefaultVoiceName);

// One exchange with the worker: an empty text reaches the worker and comes
// back without touching SAPI.
void BM_MailboxExchange(benchmark::State& state) {
  const RawTable& t = Driver().Table();
  if (t.Initialize(nullptr, nullptr, 0x401) != 0) {
    state.SkipWithError("Initialize failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(t.Speak(""));
  t.Shutdown();
}
BENCHMARK(BM_MailboxExchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
