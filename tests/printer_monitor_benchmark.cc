// Cost of the printer monitor's passes against a private CUPS scheduler with 50 queues
// that have PPDs: a pass over 50 unchanged queues (lists the destinations, asks for the
// default, fetches no PPD, sends nothing) and a pass that adds all 50 (fetches 50 PPDs
// and sends 50 descriptions, the count and nothing else), the latter twice in the same
// run: the way the monitor describes them (one helper run in its batch form for all 50)
// and the one-helper-run-per-printer way (names_per_run 1), for comparison.
//
// The PDUs go through the real transport manager to the test transport plugin.
// Counters per pass: "sent" frames and "ppd" PPDs read.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "client/printer/printer_monitor.h"
#include "client/printer/test_agent.h"
#include "testing/cups_lab.h"
#include "testing/log_capture.h"

namespace {

constexpr int kQueues = 50;

TestAgent* g_agent = nullptr;
// Registered for the whole run: messages logged before an output exists would otherwise
// be delivered late to the first capture.
LogCapture* g_log = nullptr;

size_t SentFrames() { return g_agent->peer()->SentFrames().size(); }

void Report(benchmark::State& state, size_t sent, int ppd) {
  state.counters["sent"] = benchmark::Counter(static_cast<double>(sent),
                                              benchmark::Counter::kAvgIterations);
  state.counters["ppd"] = benchmark::Counter(ppd, benchmark::Counter::kAvgIterations);
}

// Each PPD read ends with one info line naming the printer's driver.
int PpdRuns() { return g_log->Count("UpdatePrinterStatus, Printer \""); }

void BM_UnchangedPassOver50Queues(benchmark::State& state) {
  PrinterMonitor monitor;
  monitor.UpdatePrinterStatus();  // the first pass: tells the agent everything
  g_log->Clear();
  size_t before = SentFrames();
  for (auto _ : state) {
    monitor.UpdatePrinterStatus();
  }
  Report(state, SentFrames() - before, PpdRuns());
}
BENCHMARK(BM_UnchangedPassOver50Queues)->Unit(benchmark::kMillisecond);

// state.range(0): printers per helper run (1: one helper per printer).
void BM_PassAdding50Queues(benchmark::State& state) {
  PrinterMonitor monitor;
  PrinterDescriptionBuilder::PpdSource source;
  source.names_per_run = static_cast<size_t>(state.range(0));
  monitor.SetPpdSource(source);
  g_log->Clear();
  size_t before = SentFrames();
  for (auto _ : state) {
    state.PauseTiming();
    monitor.ResetForTesting();  // the agent knows nothing again
    state.ResumeTiming();
    monitor.UpdatePrinterStatus();
  }
  Report(state, SentFrames() - before, PpdRuns());
}
BENCHMARK(BM_PassAdding50Queues)
    ->ArgName("names_per_run")
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  LogCapture log(kLogInfo);
  g_log = &log;
  CupsLab lab;
  if (!lab.Start()) {
    std::fprintf(stderr, "cannot start the CUPS lab: %s\n", lab.last_error().c_str());
    return 1;
  }
  for (int i = 0; i < kQueues; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "Queue%02d", i);
    if (!lab.AddQueueWithPpd(name, CupsLab::PpdPath("generic-ps-nocolor.ppd"),
                             lab.CapturePath(name))) {
      std::fprintf(stderr, "%s\n", lab.last_error().c_str());
      return 1;
    }
  }
  std::string path = std::string(MARDOVEX_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "");
  setenv("PATH", path.c_str(), 1);
  TestAgent agent(TEST_TRANSPORT_PLUGIN);
  if (!agent.Start()) {
    std::fprintf(stderr, "cannot bind the test transport plugin\n");
    return 1;
  }
  g_agent = &agent;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  agent.Stop();
  lab.Stop();
  return 0;
}
