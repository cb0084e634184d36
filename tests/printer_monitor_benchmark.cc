// Cost of the printer monitor's passes against a private CUPS scheduler with 50 queues
// that have PPDs: a pass over 50 unchanged queues (lists the destinations, asks for the
// default, fetches no PPD, sends nothing) and a pass that adds all 50 (fetches 50 PPDs
// and sends 50 descriptions, the count and nothing else), the latter three times in the
// same run: the way the monitor describes them (one helper run in its batch form for all
// 50), three batch runs of 17 at the same time, and the one-helper-run-per-printer way
// (names_per_run 1), for comparison.
//
// A third pass adds 20 raw queues in front of two IPP Everywhere printers (ippeveprinter),
// which have no PPD and are described from the printers' IPP attributes, asking one
// printer at a time or four at once (ipp_workers).
//
// The PDUs go through the real transport manager to the test transport plugin.
// Counters per pass: "sent" frames and "ppd" PPDs read.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/printer/ppd_helper_process.h"
#include "client/printer/printer_monitor.h"
#include "testing/cups_lab.h"
#include "testing/ipp_eve_printer.h"
#include "testing/log_capture.h"
#include "testing/test_agent.h"

namespace {

constexpr int kQueues = 50;
constexpr int kIppQueues = 20;

std::string QueueName(int i) {
  char name[32];
  std::snprintf(name, sizeof(name), "Queue%02d", i);
  return name;
}

std::string IppQueueName(int i) {
  char name[32];
  std::snprintf(name, sizeof(name), "Ipp%02d", i);
  return name;
}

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
  monitor.SetTaskSender(&TestAgent::TransportSender());
  monitor.UpdatePrinterStatus();  // the first pass: tells the agent everything
  g_log->Clear();
  size_t before = SentFrames();
  for (auto _ : state) {
    monitor.UpdatePrinterStatus();
  }
  Report(state, SentFrames() - before, PpdRuns());
}
BENCHMARK(BM_UnchangedPassOver50Queues)->Unit(benchmark::kMillisecond);

// state.range(0): printers per helper run (1: one helper per printer); state.range(1):
// helper runs at the same time.
void BM_PassAdding50Queues(benchmark::State& state) {
  PrinterMonitor monitor;
  monitor.SetTaskSender(&TestAgent::TransportSender());
  PrinterDescriptionBuilder::PpdSource source;
  source.names_per_run = static_cast<size_t>(state.range(0));
  source.parallel_runs = static_cast<size_t>(state.range(1));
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
    ->ArgNames({"names_per_run", "parallel_runs"})
    ->Args({1, 1})
    ->Args({64, 1})
    ->Args({64, 3})
    ->Unit(benchmark::kMillisecond);

// The helper alone: one `mardovex --batch` run for state.range(0) of the queues, read
// to its end.
void BM_HelperBatchRun(benchmark::State& state) {
  std::vector<std::string> args = {"--batch"};
  for (int i = 0; i < state.range(0); ++i) args.push_back(QueueName(i));
  size_t bytes = 0;
  for (auto _ : state) {
    PpdHelperProcess helper;
    if (!helper.Start(args)) {
      state.SkipWithError("cannot start mardovex");
      return;
    }
    std::string line;
    while (helper.ReadLine(line) == PpdHelperProcess::ReadStatus::kLine) bytes += line.size();
    helper.Finish();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_HelperBatchRun)->ArgName("queues")->Arg(1)->Arg(17)->Arg(50)->Unit(
    benchmark::kMillisecond);

// Two IPP printers and 20 raw queues in front of them, made at the first use (after
// the 50-queue benchmarks, which must not see them); they live until main() ends.
IppEvePrinter* g_printers = nullptr;

bool MakeIppQueues(std::string* error) {
  if (g_printers != nullptr) return true;
  g_printers = new IppEvePrinter[2];
  for (int p = 0; p < 2; ++p) {
    IppEvePrinter::Options options;
    options.name = "Bench Eve " + std::to_string(p);
    options.model = "Model " + std::to_string(p);
    if (!g_printers[p].Start(options)) {
      *error = "cannot start ippeveprinter: " + g_printers[p].last_error();
      return false;
    }
  }
  for (int i = 0; i < kIppQueues; ++i) {
    CupsLab::CommandResult added =
        CupsLab::Run({"lpadmin", "-p", IppQueueName(i), "-E", "-v", g_printers[i % 2].uri()});
    if (!added.ok()) {
      *error = "lpadmin: " + added.err;
      return false;
    }
  }
  return true;
}

// 20 raw queues in front of IPP printers; state.range(0): printers asked at once.
void BM_PassAdding20RawIppQueues(benchmark::State& state) {
  std::string error;
  if (!MakeIppQueues(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  PrinterMonitor monitor;
  monitor.SetTaskSender(&TestAgent::TransportSender());
  PrinterDescriptionBuilder::PpdSource source;
  source.ipp_workers = static_cast<size_t>(state.range(0));
  monitor.SetPpdSource(source);
  std::vector<std::string> names;
  for (int i = 0; i < kIppQueues; ++i) names.push_back(IppQueueName(i));
  monitor.SetDestinationLister([names](cups_dest_t** out) {
    // Only the IPP queues: list them all, then drop the others.
    cups_dest_t* all = nullptr;
    int count = cupsGetDests(&all);
    int kept = 0;
    cups_dest_t* dests = nullptr;
    for (const std::string& name : names) {
      cups_dest_t* dest = cupsGetDest(name.c_str(), nullptr, count, all);
      if (dest == nullptr) continue;
      kept = cupsAddDest(name.c_str(), nullptr, kept, &dests);
      cups_dest_t* copy = cupsGetDest(name.c_str(), nullptr, kept, dests);
      for (int j = 0; j < dest->num_options; ++j) {
        copy->num_options = cupsAddOption(dest->options[j].name, dest->options[j].value,
                                          copy->num_options, &copy->options);
      }
    }
    cupsFreeDests(count, all);
    *out = dests;
    return kept;
  });
  g_log->Clear();
  size_t before = SentFrames();
  for (auto _ : state) {
    state.PauseTiming();
    monitor.ResetForTesting();
    state.ResumeTiming();
    monitor.UpdatePrinterStatus();
  }
  Report(state, SentFrames() - before, g_log->Count("no PPD, from IPP"));
}
BENCHMARK(BM_PassAdding20RawIppQueues)
    ->ArgName("ipp_workers")
    ->Arg(1)
    ->Arg(4)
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
    const std::string name = QueueName(i);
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
  delete[] g_printers;
  agent.Stop();
  lab.Stop();
  return 0;
}
