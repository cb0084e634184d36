// Cost of a log call that no level admits, and of an admitted line written to the file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/config.h"
#include "base/dictionary.h"
#include "base/vthread.h"
#include "common/log/log.h"

namespace {

// A log file in a private temporary directory for the benchmarks of one process.
class BenchLog {
 public:
  BenchLog() {
    char pattern[] = "/tmp/prlog-bench-XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("KELVORA_SAFE_TMPDIR_ROOT", root_.c_str(), 1);
    VThread_Init("bench");
    Preference_Init();
    Dictionary* dict = Dictionary_Create();
    Dict_SetString(dict, "bench", "log.suffix");
    // Neither rotation nor the throttle may change what is measured.
    Dict_SetLong(dict, 0, "log.rotateSize");
    Dict_SetLong(dict, -1, "log.throttleBytesPerSec");
    ok_ = Log_InitWithFileInt("bench", dict, Log_CfgInterface(), false) != nullptr;
    Dictionary_Free(dict);
  }
  ~BenchLog() {
    Log_Exit();
    Preference_Exit();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  bool ok() const { return ok_; }

 private:
  std::string root_;
  bool ok_ = false;
};

BenchLog& Log() {
  static BenchLog log;
  return log;
}

void BM_NotAdmitted(benchmark::State& state) {
  if (!Log().ok()) {
    state.SkipWithError("log set-up failed");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    LogVerbose("%s: printer %d has %s.\n", "Bench", ++i, "nothing to say");
  }
}
BENCHMARK(BM_NotAdmitted);

void BM_AdmittedToFile(benchmark::State& state) {
  if (!Log().ok()) {
    state.SkipWithError("log set-up failed");
    return;
  }
  int i = 0;
  for (auto _ : state) {
    LogInfo("%s: printer %d has %s.\n", "Bench", ++i, "something to say");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmittedToFile);

void BM_AdmittedLongLine(benchmark::State& state) {
  if (!Log().ok()) {
    state.SkipWithError("log set-up failed");
    return;
  }
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    LogInfo("%s: %s\n", "Bench", text.c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AdmittedLongLine)->Arg(1000)->Arg(30000);

}  // namespace

BENCHMARK_MAIN();
