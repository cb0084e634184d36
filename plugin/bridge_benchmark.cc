// Forwarding throughput of the host's bridge for large PDUs, against a bare pipe copy of
// the same bytes, in one run.
//
// Each iteration sends 8 MiB of PDUs of the given size from the agent's end of the
// simulated channel service through the bridge to a stand-in client (pipe_echo_client),
// which writes every frame back, and on through the bridge to the agent: both directions
// of the bridge. The bare case moves the same frames through the same echo client over
// two plain pipes. Counters: bridge_MBps and bare_MBps (payload megabytes per second,
// round trip) and bridge_vs_bare (their ratio; 1.0 would mean the bridge costs nothing
// beyond the pipes). Note that the simulated service copies and keeps every message, so
// the ratio includes its cost too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/process_launcher.h"
#include "plugin/fd_io.h"
#include "plugin/pipe_server.h"
#include "plugin/plugin_entry_points.h"
#include "testing/sim_channel_service.h"

namespace {

constexpr size_t kBytesPerIteration = 8u << 20;
constexpr char kData[] = "PrintRedirDataObj";
constexpr char kCommand[] = "KrtServiceMsgCmd";

std::vector<uint8_t> MakePdu(size_t payload) {
  std::vector<uint8_t> frame(8 + payload, 0x5A);
  const uint32_t header[2] = {2, static_cast<uint32_t>(payload)};
  memcpy(frame.data(), header, sizeof(header));
  return frame;
}

// Round trip of `count` frames through the echo client on two plain pipes.
double BarePipeSeconds(const std::vector<uint8_t>& frame, size_t count) {
  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return -1;
  EnlargePipeBuffer(to_child[1], 1 << 20);
  EnlargePipeBuffer(from_child[1], 1 << 20);
  ProcessLauncher::Result started = ProcessLauncher({PIPE_ECHO_CLIENT})
                                        .MapFd(to_child[0], STDIN_FILENO)
                                        .MapFd(from_child[1], STDOUT_FILENO)
                                        .InheritFd(STDERR_FILENO)
                                        .Launch();
  close(to_child[0]);
  close(from_child[1]);
  if (!started.ok()) {
    close(to_child[1]);
    close(from_child[0]);
    return -1;
  }

  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (size_t i = 0; i < count; ++i) WriteFully(to_child[1], frame.data(), frame.size());
  });
  std::vector<uint8_t> echo(frame.size());
  for (size_t i = 0; i < count; ++i) ReadFully(from_child[0], -1, echo.data(), echo.size());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writer.join();
  close(to_child[1]);
  close(from_child[0]);
  started.process.Wait();
  return seconds;
}

void BM_BridgeVsBarePipe(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  const size_t count = kBytesPerIteration / payload;
  const std::vector<uint8_t> frame = MakePdu(payload);

  // A fresh host for this run: the simulated service keeps every message it carries.
  const std::string dir = std::filesystem::temp_directory_path() / "prbridge-bench-client";
  std::filesystem::create_directories(dir);
  std::filesystem::remove(dir + "/trevune-print-redir-client");
  std::filesystem::create_symlink(PIPE_ECHO_CLIENT, dir + "/trevune-print-redir-client");
  setenv(PipeServer::kClientDirectoryEnv, dir.c_str(), 1);
  auto sim = std::make_unique<SimChannelService>();
  int host_context = 0;
  void* handle = nullptr;
  if (!KRTService_PluginInit(sim->query_interface()) ||
      !KRTService_PluginCreateInstance(&host_context, &handle)) {
    state.SkipWithError("the plugin did not start");
    return;
  }
  sim->ConnectChannel();
  sim->CreatePeerObject("PrintRedirControlObj");
  sim->CreatePeerObject(kData);
  if (!sim->WaitForSentMessages(1)) {  // the client's echo of ChannelConnected
    state.SkipWithError("the client did not start");
    return;
  }
  size_t expected = 1;

  double bridge_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) {
      sim->DeliverMessage(kData, kCommand, {SimParam::Blob(frame)});
    }
    expected += count;
    if (!sim->WaitForSentMessages(expected, std::chrono::seconds(120))) {
      state.SkipWithError("the bridge lost PDUs");
      break;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    bridge_seconds += seconds;
    bare_seconds += BarePipeSeconds(frame, count);
  }

  KRTService_PluginDestroyInstance(handle);
  KRTService_PluginExit();
  sim.reset();
  unsetenv(PipeServer::kClientDirectoryEnv);

  const double megabytes = static_cast<double>(state.iterations() * count * payload) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * payload));
  state.counters["bridge_MBps"] = megabytes / bridge_seconds;
  state.counters["bare_MBps"] = megabytes / bare_seconds;
  state.counters["bridge_vs_bare"] = bare_seconds / bridge_seconds;
}

BENCHMARK(BM_BridgeVsBarePipe)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
