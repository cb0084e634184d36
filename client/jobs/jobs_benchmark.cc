// Benchmarks of the print job path. Three modes (jobs_bench.sh runs them all and prints
// a table):
//
//   jobs_benchmark decompress [benchmark flags]
//       Decompress() against a bare zlib uncompress() of the same 32 MiB block (both into
//       output buffers that stay allocated, as in the job processor), as Google
//       Benchmark cases, then alternating runs of both; prints the fastest of each and
//       their ratio.
//   jobs_benchmark lpr MIB [PDU_KIB]
//       One raw job of MIB MiB into a raw capture queue of a private scheduler, once with
//       `lpr -l` reading the file directly and once streamed through JobProcessor (PDUs of
//       PDU_KIB KiB, 64 by default) into lpr; each until the capture file is complete.
//       Prints both times and their ratio (direct / through the client).
//   jobs_benchmark memory MIB [PDU_KIB]
//       Streams one raw job of MIB MiB through JobProcessor into lpr, generating its data
//       on the fly, and prints this process's peak resident set (VmHWM) in KiB.
//
// Built but never run by CTest.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "client/decompress.h"
#include "client/jobs/announced_printers.h"
#include "client/jobs/job_processor.h"
#include "protocol/pdu.h"
#include "protocol/printRedir.pb.h"
#include "testing/cups_lab.h"
#include "testing/fixed_printer_lookup.h"
#include "testing/job_data.h"

namespace {

using test_support::TextLike;

using Clock = std::chrono::steady_clock;

constexpr int32_t kPrinterId = 1;
constexpr char kQueue[] = "benchq";
constexpr uint32_t kRaw = kStreamTypeRaw | kStreamTypeHasData;

// Text-like data that compresses about as well as a print job's PostScript.
// --- decompress ---

struct CompressedStream {
  std::vector<uint8_t> payload;  // StreamHeader + block
  std::string original;
};

const CompressedStream& Block() {
  static const CompressedStream* const block = [] {
    auto* s = new CompressedStream;
    s->original = TextLike(32u << 20);
    uLongf room = compressBound(s->original.size());
    s->payload.resize(kStreamHeaderSize + 8 + room);
    compress2(s->payload.data() + kStreamHeaderSize + 8, &room,
              reinterpret_cast<const Bytef*>(s->original.data()), s->original.size(), 6);
    s->payload.resize(kStreamHeaderSize + 8 + room);
    StreamHeader header{STREAM_FLAG_DATA, kRaw | kStreamTypeCompressed, kPrinterId, 1,
                        static_cast<uint32_t>(8 + room)};
    memcpy(s->payload.data(), &header, sizeof(header));
    const uint32_t offset = 8;
    const uint32_t original = static_cast<uint32_t>(s->original.size());
    memcpy(s->payload.data() + kStreamHeaderSize, &offset, 4);
    memcpy(s->payload.data() + kStreamHeaderSize + 4, &original, 4);
    return s;
  }();
  return *block;
}

void BM_Decompress(benchmark::State& state) {
  const CompressedStream& block = Block();
  ByteBuffer out;
  for (auto _ : state) {
    if (!Decompress(reinterpret_cast<const StreamHeader*>(block.payload.data()), out)) {
      state.SkipWithError("Decompress failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.original.size()));
}
BENCHMARK(BM_Decompress)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ZlibUncompress(benchmark::State& state) {
  const CompressedStream& block = Block();
  std::vector<uint8_t> out(block.original.size());
  const uint8_t* compressed = block.payload.data() + kStreamHeaderSize + 8;
  const uLong compressed_size = block.payload.size() - kStreamHeaderSize - 8;
  for (auto _ : state) {
    uLongf produced = out.size();
    if (uncompress(out.data(), &produced, compressed, compressed_size) != Z_OK) {
      state.SkipWithError("uncompress failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.original.size()));
}
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The ratio comes from runs of the two that alternate, the fastest of each counting: on a
// shared machine that is steadier than two separate series.
// Both write into buffers that stay allocated, as the job processor's does.
double FastestMs(bool ours, int runs) {
  const CompressedStream& block = Block();
  static ByteBuffer out;
  static std::vector<uint8_t> plain(block.original.size());
  const uint8_t* compressed = block.payload.data() + kStreamHeaderSize + 8;
  const uLong compressed_size = block.payload.size() - kStreamHeaderSize - 8;
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point t0 = Clock::now();
    if (ours) {
      Decompress(reinterpret_cast<const StreamHeader*>(block.payload.data()), out);
    } else {
      uLongf produced = plain.size();
      uncompress(plain.data(), &produced, compressed, compressed_size);
    }
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

int RunDecompress(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  FastestMs(true, 1);  // first runs fill the output buffers
  FastestMs(false, 1);
  double ours = 1e30;
  double zlib = 1e30;
  for (int round = 0; round < 20; ++round) {
    ours = std::min(ours, FastestMs(true, 1));
    zlib = std::min(zlib, FastestMs(false, 1));
  }
  printf("RESULT decompress_ms=%.2f uncompress_ms=%.2f ratio=%.3f\n", ours, zlib, zlib / ours);
  return 0;
}

// --- lpr and memory ---

struct Bench {
  CupsLab lab;
  FixedPrinterLookup lookup;
  AnnouncedPrinters announced;

  bool Start() {
    if (!lab.Start() || !lab.AddRawQueue(kQueue, lab.CapturePath(kQueue))) {
      fprintf(stderr, "lab: %s\n", lab.last_error().c_str());
      return false;
    }
    lookup.Set(kPrinterId, kQueue);
    announced.Announce(kPrinterId);
    return true;
  }
};

// JobProcessor::OnStreamReceived forwards to Instance(); the benchmark needs a printer
// table of its own, so it drives its own processor through the same member function.
JobProcessor* g_processor = nullptr;

int SendTo(uint32_t flag, const void* data, size_t size) {
  void* payload = AllocateStreamPdu(static_cast<uint32_t>(size));
  if (payload == nullptr) return -1;
  StreamHeader header{flag, kRaw, kPrinterId, 1, static_cast<uint32_t>(size)};
  memcpy(payload, &header, sizeof(header));
  if (size > 0) memcpy(static_cast<uint8_t*>(payload) + kStreamHeaderSize, data, size);
  return g_processor->ReceiveStream(payload, PayloadLength(payload));
}

bool StartJob() {
  PrintRedir::PBStartStream start;
  start.set_docname("benchmark");
  const std::string data = start.SerializeAsString();
  return SendTo(STREAM_FLAG_START, data.data(), data.size()) == 0;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

long PeakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

int RunLpr(size_t mib, size_t pdu_kib) {
  Bench bench;
  if (!bench.Start()) return 1;
  JobProcessor::Options options;
  options.lookup = &bench.lookup;
  options.announced = &bench.announced;
  JobProcessor processor(options);
  g_processor = &processor;
  processor.Initialize(0);

  const std::string file = bench.lab.root() + "/job.bin";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string chunk = TextLike(1 << 20);
    for (size_t i = 0; i < mib; ++i) out << chunk;
  }
  chmod(file.c_str(), 0644);
  const std::string capture = bench.lab.CapturePath(kQueue);

  Clock::time_point t0 = Clock::now();
  CupsLab::CommandResult direct = CupsLab::Run({"lpr", "-P", kQueue, "-l", file});
  if (!direct.ok() || !CupsLab::WaitForFile(capture, std::chrono::minutes(10))) {
    fprintf(stderr, "direct lpr failed: %s\n", direct.err.c_str());
    return 1;
  }
  const double direct_s = Seconds(t0);
  unlink(capture.c_str());

  t0 = Clock::now();
  StartJob();
  std::vector<char> buffer(pdu_kib * 1024);
  FILE* in = fopen(file.c_str(), "rb");
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), in)) > 0)
    SendTo(STREAM_FLAG_DATA, buffer.data(), n);
  fclose(in);
  SendTo(STREAM_FLAG_END, nullptr, 0);
  if (!CupsLab::WaitForFile(capture, std::chrono::minutes(10))) {
    fprintf(stderr, "the job through the client never completed\n");
    return 1;
  }
  const double client_s = Seconds(t0);
  processor.TearDown();
  struct stat info;
  stat(capture.c_str(), &info);
  if (static_cast<size_t>(info.st_size) != mib << 20) {
    fprintf(stderr, "captured %lld bytes, expected %zu\n", static_cast<long long>(info.st_size),
            mib << 20);
    return 1;
  }
  printf("RESULT mib=%zu direct_s=%.3f client_s=%.3f ratio=%.3f\n", mib, direct_s, client_s,
         direct_s / client_s);
  return 0;
}

int RunMemory(size_t mib, size_t pdu_kib) {
  Bench bench;
  if (!bench.Start()) return 1;
  JobProcessor::Options options;
  options.lookup = &bench.lookup;
  options.announced = &bench.announced;
  JobProcessor processor(options);
  g_processor = &processor;
  processor.Initialize(0);
  const std::string capture = bench.lab.CapturePath(kQueue);

  const std::string pattern = TextLike(1 << 20);
  const size_t total = mib << 20;
  const size_t pdu = pdu_kib * 1024;
  const long before_kib = PeakRssKib();
  Clock::time_point t0 = Clock::now();
  StartJob();
  for (size_t sent = 0; sent < total; sent += pdu) {
    const size_t size = std::min(pdu, total - sent);
    const size_t offset = sent % pattern.size();
    std::string piece = pattern.substr(offset, size);
    if (piece.size() < size) piece += pattern.substr(0, size - piece.size());
    SendTo(STREAM_FLAG_DATA, piece.data(), piece.size());
  }
  SendTo(STREAM_FLAG_END, nullptr, 0);
  processor.TearDown();
  if (!CupsLab::WaitForFile(capture, std::chrono::minutes(10))) {
    fprintf(stderr, "the job never completed\n");
    return 1;
  }
  printf("RESULT mib=%zu peak_rss_kib=%ld before_kib=%ld seconds=%.2f\n", mib, PeakRssKib(),
         before_kib, Seconds(t0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "decompress") {
    argv[1] = argv[0];
    return RunDecompress(argc - 1, argv + 1);
  }
  if ((mode == "lpr" || mode == "memory") && argc > 2) {
    const size_t mib = strtoul(argv[2], nullptr, 10);
    const size_t pdu_kib = argc > 3 ? strtoul(argv[3], nullptr, 10) : 64;
    if (mib == 0 || pdu_kib == 0) return 2;
    return mode == "lpr" ? RunLpr(mib, pdu_kib) : RunMemory(mib, pdu_kib);
  }
  fprintf(stderr,
          "usage: %s decompress [benchmark flags] | lpr MIB [PDU_KIB] | memory MIB "
          "[PDU_KIB]\n",
          argv[0]);
  return 2;
}
