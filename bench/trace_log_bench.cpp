// Cost per entry of recording into the trace queue and the dispatch log, as the dispatcher does
// it for every byte sent or taken and for every device read or write. Both run on pre-sized
// storage; the log cases include eviction of whole old entries once the ring is full.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dispatch/dispatch_log.h"
#include "dispatch/trace_queue.h"

namespace {

uint32_t gNow = 0;
uint32_t BenchNow() { return ++gNow; }
std::string NoText() { return std::string(); }
const qx::DispatchLogSource kBenchSource = {BenchNow, NoText, NoText, "bench"};

void BM_RecordTraceEntry(benchmark::State& state) {
  qx::TQxTraceQueue q;
  q.StartTrace(static_cast<uint32_t>(state.range(0)));
  uint8_t b = 0;
  for (auto _ : state) {
    q.RecordTraceEntry('T', b++);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordTraceEntry)->Arg(10000)->Arg(4000000);

// One entry with `range(1)` attached bytes into a ring of `range(0)` bytes.
void BM_AddLogEntry(benchmark::State& state) {
  qx::TQxDispatchLog log(&kBenchSource);
  log.ResetForOpen("COM1");
  log.StartLog(static_cast<uint32_t>(state.range(0)));
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(1)), 0x55);
  uint32_t i = 0;
  for (auto _ : state) {
    log.AddLogEntry(qx::kLogDispatch, qx::kLogReadCom, ++i, data.data(),
                    static_cast<uint32_t>(data.size()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (14 + state.range(1)));
}
BENCHMARK(BM_AddLogEntry)
    ->Args({10000, 0})
    ->Args({10000, 16})
    ->Args({10000, 256})
    ->Args({1000000, 4096});

}  // namespace

BENCHMARK_MAIN();
