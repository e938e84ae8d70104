// Cost per byte of the dispatcher's rings on the simulated device, without threads: queueing
// output blocks and taking them out as the output thread does, and moving input from the
// driver into the ring and out to the host a byte at a time or a run at a time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "support/backends/sim_device.h"

namespace {

std::unique_ptr<qxtest::SimDevice> OpenSim(const std::shared_ptr<qxtest::SimLine>& line, uint32_t outSize) {
  auto dev = std::make_unique<qxtest::SimDevice>(line, qxtest::SimOptions{false});
  if (dev->OpenDispatcher(qxtest::kSimDeviceName, 115200, 0, 8, 1, 8192, outSize, 0) != 0) return nullptr;
  return dev;
}

// QueueOutputBlock of range(0) bytes, then the output thread's side: the chunk taken and
// advanced past (the simulated write itself is not part of the figure).
void BM_QueueOutputBlock(benchmark::State& state) {
  auto line = std::make_shared<qxtest::SimLine>();
  auto dev = OpenSim(line, 65536);
  if (!dev) return state.SkipWithError("simulated device did not open");
  const std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0x5A);
  const uint32_t n = static_cast<uint32_t>(block.size());
  for (auto _ : state) {
    if (dev->QueueOutputBlock(block.data(), n) != 0) return state.SkipWithError("queue refused");
    const uint8_t* start = nullptr;
    uint32_t chunk = 0;
    for (uint32_t left = n; left > 0 && dev->TakeOutputChunk(start, chunk); left -= chunk) {
      benchmark::DoNotOptimize(start);
      dev->AdvanceOutput(chunk);
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueueOutputBlock)->Arg(1)->Arg(64)->Arg(4096);

// 8 KB arrive in the driver, FillInput moves them into the ring, the host takes them: a byte
// at a time (range(0) = 1, TakeInputByte) or in runs of range(0) bytes (TakeInputBlock).
void BM_InputFillAndTake(benchmark::State& state) {
  auto line = std::make_shared<qxtest::SimLine>();
  auto dev = OpenSim(line, 4096);
  if (!dev) return state.SkipWithError("simulated device did not open");
  const std::vector<uint8_t> arriving(qx::kInputRingSize, 0xA5);
  std::vector<uint8_t> out(qx::kInputRingSize);
  const uint32_t run = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    line->Feed(arriving, false);
    dev->FillInput();
    uint32_t got = 0;
    if (run == 1) {
      uint8_t b;
      while (dev->TakeInputByte(b) == 0) out[got++] = b;
    } else {
      uint32_t taken = 0;
      while (dev->TakeInputBlock(out.data() + got, run, nullptr, taken) == 0) got += taken;
    }
    benchmark::DoNotOptimize(out.data());
    if (got != arriving.size()) return state.SkipWithError("bytes went missing");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(arriving.size()));
}
BENCHMARK(BM_InputFillAndTake)->Arg(1)->Arg(64)->Arg(4096);

}  // namespace
