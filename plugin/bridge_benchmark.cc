// Forwarding throughput of the host's bridge, against a bare pipe moving the same bytes
// in the same run.
//
// One benchmark per direction, host and PDU size (64 KiB, 1 MiB, 4 MiB):
//   c2h         the client floods PDUs to the host: the stand-in client (pipe_echo_client)
//               writes them, the bridge reads them and sends each as a channel message.
//   h2c         the agent sends PDUs to the client: the bridge writes each message to the
//               client, which reads and drops them and answers once at the end.
//   round_trip  the agent's PDUs go to the client, which writes each back to the agent.
// Hosts: "no_work" does no per-byte work (the agent shares its bytes with the service, the
// service refers to the plugin's bytes); "copy_once" copies each message once, as a real
// channel service does when it takes a blob (the agent's message built by copying, the
// plugin's blob copied into the message). The simulated service drops what it delivered,
// and the process keeps the memory it freed (mallopt), as a long-running host does.
// The bare case moves the same frames through the same stand-in client over plain pipes:
// c2h the client floods and this process reads; h2c this process writes and the client
// drops; round trip through the client's echo.
//
// Each benchmark runs one unmeasured pair to warm up (buffers grown, pages touched), then
// alternated pairs (bridge, then bare) of kBytesPerRun, 7 or PR_BENCH_PAIRS of them, and reports
// medians: bridge_MBps, bare_MBps, and bridge_vs_bare, the median of the pairs' ratios (1.0: the
// bridge costs nothing beyond the pipes; a pair's two runs see about the same load on a shared
// machine); PR_BENCH_VERBOSE=1 prints every pair. Run it niced on a quiet machine; pinned to one
// core with `taskset -c 0` for the single-core figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process_launcher.h"
#include "plugin/fd_io.h"
#include "plugin/pipe_server.h"
#include "plugin/plugin_entry_points.h"
#include "testing/sim_channel_service.h"

namespace {

constexpr size_t kBytesPerRun = 64u << 20;
constexpr int kDefaultPairs = 7;

// Pairs per benchmark: PR_BENCH_PAIRS, else kDefaultPairs.
int Pairs() {
  const char* text = getenv("PR_BENCH_PAIRS");
  const int pairs = text != nullptr ? atoi(text) : 0;
  return pairs > 0 ? pairs : kDefaultPairs;
}
constexpr char kData[] = "PrintRedirDataObj";
constexpr char kCommand[] = "KrtServiceMsgCmd";
constexpr auto kRunTimeout = std::chrono::seconds(120);
// Messages the agent lets wait for the service thread, at most twice over: it sends no
// faster than they are taken, as a network would, so the host's copies reuse warm memory.
constexpr size_t kWindow = 8;

enum Direction { kClientToHost, kHostToClient, kRoundTrip };
enum HostKind { kNoWork, kCopyOnce };

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes Frame(uint32_t type, const Bytes& payload) {
  Bytes frame(8 + payload.size());
  const uint32_t header[2] = {type, static_cast<uint32_t>(payload.size())};
  memcpy(frame.data(), header, sizeof(header));
  if (!payload.empty()) memcpy(frame.data() + 8, payload.data(), payload.size());
  return frame;
}
Bytes Command(const std::string& text) { return Frame(3, Bytes(text.begin(), text.end())); }

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The stand-in client on two plain pipes.
class BareClient {
 public:
  BareClient() {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) return;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return;
    }
    // The same kernel buffers as the bridge's pipes.
    EnlargePipeBuffer(to_child[1], 1 << 20);
    EnlargePipeBuffer(from_child[1], 1 << 20);
    ProcessLauncher::Result started = ProcessLauncher({PIPE_ECHO_CLIENT})
                                          .MapFd(to_child[0], STDIN_FILENO)
                                          .MapFd(from_child[1], STDOUT_FILENO)
                                          .InheritFd(STDERR_FILENO)
                                          .Launch();
    close(to_child[0]);
    close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    if (started.ok()) process_ = std::move(started.process);
  }
  ~BareClient() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (process_.running()) process_.Wait();
  }
  bool ok() const { return process_.running(); }
  bool Write(const Bytes& bytes) { return WriteFully(to_, bytes.data(), bytes.size()); }
  // Reads and drops n bytes.
  bool Drain(size_t n) {
    while (n > 0) {
      const ssize_t got = read(from_, buffer_.data(), std::min(n, buffer_.size()));
      if (got <= 0) return false;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  int to_ = -1;
  int from_ = -1;
  LaunchedProcess process_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(1 << 20);
};

// Seconds for `count` frames through a bare pipe, in the direction given; < 0 on failure.
// The client is started beforehand, as the bridge's is: no fork during a measured run.
double BareRun(BareClient& client, Direction direction, const Bytes& frame, size_t count) {
  const Bytes sunk = Frame(0, Bytes{'s', 'u', 'n', 'k'});
  const auto start = Clock::now();
  bool ok = true;
  if (direction == kClientToHost) {
    ok = client.Write(
             Command("flood:" + std::to_string(count) + ":" + std::to_string(frame.size() - 8))) &&
         client.Drain(count * frame.size());
  } else if (direction == kHostToClient) {
    ok = client.Write(Command("sink:" + std::to_string(count)));
    for (size_t i = 0; ok && i < count; ++i) ok = client.Write(frame);
    ok = ok && client.Drain(sunk.size());
  } else {
    std::thread writer([&] {
      for (size_t i = 0; i < count; ++i) {
        if (!client.Write(frame)) return;
      }
    });
    ok = client.Drain(count * frame.size());
    writer.join();
  }
  const double seconds = SecondsSince(start);
  return ok ? seconds : -1;
}

// A host with the plugin loaded, its bridge and a stand-in client.
class BridgeHost {
 public:
  explicit BridgeHost(HostKind kind) : kind_(kind) {
    dir_ = std::filesystem::temp_directory_path() /
           ("prbridge-bench-client-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::remove(dir_ + "/trevune-print-redir-client");
    std::filesystem::create_symlink(PIPE_ECHO_CLIENT, dir_ + "/trevune-print-redir-client");
    setenv(PipeServer::kClientDirectoryEnv, dir_.c_str(), 1);
    sim_ = std::make_unique<SimChannelService>();
    sim_->SetKeepSentMessages(false);
    sim_->SetBlobsByReference(kind == kNoWork);
    if (!KRTService_PluginInit(sim_->query_interface()) ||
        !KRTService_PluginCreateInstance(&context_, &handle_)) {
      return;
    }
    sim_->ConnectChannel();
    sim_->CreatePeerObject("PrintRedirControlObj");
    sim_->CreatePeerObject(kData);
    // The client's echo of ChannelConnected.
    ok_ = sim_->WaitForSentMessages(1);
  }
  ~BridgeHost() {
    if (handle_ != nullptr) KRTService_PluginDestroyInstance(handle_);
    KRTService_PluginExit();
    sim_.reset();
    unsetenv(PipeServer::kClientDirectoryEnv);
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }

  // Seconds for `count` frames through the bridge; < 0 on failure.
  double Run(Direction direction, const std::shared_ptr<const Bytes>& frame, size_t count) {
    const size_t before = sim_->sent_count();
    const auto start = Clock::now();
    size_t expected = before + count;
    bool ok = true;
    if (direction == kClientToHost) {
      ok = Deliver(
          Command("flood:" + std::to_string(count) + ":" + std::to_string(frame->size() - 8)));
    } else {
      if (direction == kHostToClient) {
        ok = Deliver(Command("sink:" + std::to_string(count)));
        expected = before + 1;
      }
      for (size_t i = 0; ok && i < count; ++i) {
        if (i % kWindow == 0) ok = sim_->WaitQueueAtMost(kWindow, kRunTimeout);
        ok = ok && kind_ == kNoWork ? sim_->DeliverSharedBlob(kData, kCommand, frame)
                                    : Deliver(*frame);
      }
    }
    ok = ok && sim_->WaitForSentMessages(expected, kRunTimeout);
    const double seconds = SecondsSince(start);
    return ok ? seconds : -1;
  }

 private:
  // The agent's message, built by copying the PDU once.
  bool Deliver(const Bytes& pdu) {
    std::vector<SimParam> params;
    params.push_back(SimParam::Blob(Bytes(pdu)));
    return sim_->DeliverMessage(kData, kCommand, std::move(params));
  }

  const HostKind kind_;
  std::string dir_;
  std::unique_ptr<SimChannelService> sim_;
  int context_ = 0;
  void* handle_ = nullptr;
  bool ok_ = false;
};

void BM_Bridge(benchmark::State& state, Direction direction, HostKind kind, size_t payload) {
  const size_t count = kBytesPerRun / payload;
  const auto frame = std::make_shared<const Bytes>(Frame(2, Bytes(payload, 0x5A)));

  BridgeHost host(kind);
  BareClient bare_client;
  if (!host.ok() || !bare_client.ok()) {
    state.SkipWithError("the bridge or the bare client did not start");
    return;
  }
  std::vector<double> bridge;
  std::vector<double> bare;
  std::vector<double> ratios;  // per pair: the two runs saw about the same machine
  if (host.Run(direction, frame, count) < 0 || BareRun(bare_client, direction, *frame, count) < 0) {
    state.SkipWithError("the warm-up lost frames");
    return;
  }
  for (auto _ : state) {
    for (int pair = 0, pairs = Pairs(); pair < pairs; ++pair) {
      const double through_bridge = host.Run(direction, frame, count);
      const double through_pipe = BareRun(bare_client, direction, *frame, count);
      if (through_bridge < 0 || through_pipe < 0) {
        state.SkipWithError("a run lost frames");
        return;
      }
      if (getenv("PR_BENCH_VERBOSE") != nullptr) {
        fprintf(stderr, "  pair %d: bridge %.1f ms, bare %.1f ms\n", pair, through_bridge * 1e3,
                through_pipe * 1e3);
      }
      bridge.push_back(through_bridge);
      bare.push_back(through_pipe);
      ratios.push_back(through_pipe / through_bridge);
    }
    state.SetIterationTime(Median(bridge));
  }
  const double megabytes = static_cast<double>(count * payload) / 1e6;
  state.counters["bridge_MBps"] = megabytes / Median(bridge);
  state.counters["bare_MBps"] = megabytes / Median(bare);
  state.counters["bridge_vs_bare"] = Median(ratios);
}

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays with the process, as in a long-running host: the host's copy of a
  // message is then one memcpy into memory it already has, not fresh pages every time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  const std::pair<Direction, const char*> directions[] = {
      {kClientToHost, "c2h"}, {kHostToClient, "h2c"}, {kRoundTrip, "round_trip"}};
  const std::pair<HostKind, const char*> kinds[] = {{kNoWork, "no_work"}, {kCopyOnce, "copy_once"}};
  const std::pair<size_t, const char*> sizes[] = {
      {64u << 10, "64KiB"}, {1u << 20, "1MiB"}, {4u << 20, "4MiB"}};
  for (const auto& [direction, direction_name] : directions) {
    for (const auto& [kind, kind_name] : kinds) {
      for (const auto& [size, size_name] : sizes) {
        const std::string name =
            std::string("bridge/") + direction_name + "/" + kind_name + "/" + size_name;
        benchmark::RegisterBenchmark(name.c_str(), BM_Bridge, direction, kind, size)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
