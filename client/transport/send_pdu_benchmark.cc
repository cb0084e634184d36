// Pacing accuracy and the cost of SendPDU.
//
// BM_PacedSend sends real, sliced PDUs with real sleeps and reports the achieved rate
// against the configured one (ratio = achieved / configured). BM_UnpacedSendPdu and
// BM_BareSendCallback compare an unpaced SendPDU with calling the send callback itself;
// BM_SlicingWithoutSleep shows what cutting and copying slices costs apart from sleeping.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "client/transport/send_pdu.h"
#include "protocol/pdu.h"
#include "protocol/transport_instance.h"

namespace {

uint64_t g_bytes_written = 0;

uint32_t CountingSend(const void* frame, uint32_t length) {
  benchmark::DoNotOptimize(static_cast<const uint8_t*>(frame)[length - 1]);
  g_bytes_written += length;
  return 0;
}

std::vector<uint8_t> MakeFrame(uint32_t payload_length) {
  std::vector<uint8_t> frame(kPduHeaderSize + payload_length, 0x5a);
  PduHeader header{PDU_TYPE_TASK, payload_length};
  memcpy(frame.data(), &header, sizeof(header));
  return frame;
}

void NoSleep(uint32_t) {}
void* Allocate(size_t bytes) { return malloc(bytes); }
void Release(void* block) { free(block); }

void BM_PacedSend(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const auto payload = static_cast<uint32_t>(state.range(1));
  TransportInstance instance;
  instance.sendCallback = &CountingSend;
  instance.mMaxTxRateKBps = rate;
  std::vector<uint8_t> frame = MakeFrame(payload);
  uint64_t payload_bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (SendPDU(instance, frame.data()) != 0) {
      state.SkipWithError("send failed");
      break;
    }
    payload_bytes += payload;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double achieved_kbps = payload_bytes / 1000.0 / seconds;
  state.counters["configured_KBps"] = rate;
  state.counters["achieved_KBps"] = achieved_kbps;
  state.counters["ratio"] = achieved_kbps / rate;
}
// PDUs of 50 full slices, so every slice's truncated sleep and its overshoot count. The
// last case ends in a slice of 3392 bytes, whose sleep truncates to 0 ms at 4000 KB/s.
BENCHMARK(BM_PacedSend)
    ->Args({200, 204800})
    ->Args({1000, 204800})
    ->Args({4000, 204800})
    ->Args({4000, 200000})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Whole PDUs at or below the slice size, paced one by one.
BENCHMARK(BM_PacedSend)
    ->Args({200, 4096})
    ->Args({1000, 4096})
    ->Args({4000, 4096})
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_UnpacedSendPdu(benchmark::State& state) {
  TransportInstance instance;
  instance.sendCallback = &CountingSend;
  std::vector<uint8_t> frame = MakeFrame(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(SendPDU(instance, frame.data()));
  }
}
BENCHMARK(BM_UnpacedSendPdu)->Arg(64)->Arg(4096)->Arg(100000);

void BM_BareSendCallback(benchmark::State& state) {
  TransportInstance instance;
  instance.sendCallback = &CountingSend;
  std::vector<uint8_t> frame = MakeFrame(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        instance.sendCallback.load()(frame.data(), static_cast<uint32_t>(frame.size())));
  }
}
BENCHMARK(BM_BareSendCallback)->Arg(64)->Arg(4096)->Arg(100000);

void BM_SlicingWithoutSleep(benchmark::State& state) {
  TransportInstance instance;
  instance.sendCallback = &CountingSend;
  instance.mMaxTxRateKBps = 4000;
  const SendPduEnv env{&NoSleep, &Allocate, &Release};
  std::vector<uint8_t> frame = MakeFrame(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(SendPDU(instance, frame.data(), env));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frame.size());
}
BENCHMARK(BM_SlicingWithoutSleep)->Arg(4096)->Arg(100000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
