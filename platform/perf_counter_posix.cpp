// Linux: the clocks time is measured with (platform/perf_counter.h).
#include "platform/perf_counter.h"

#include <time.h>

namespace qx {

namespace {

constexpr uint64_t kCounterFrequency = 10000000;  // one count per 100 ns

timespec Monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail for CLOCK_MONOTONIC with a valid pointer
  return ts;
}

}  // namespace

uint64_t PerfCounterFrequency() { return kCounterFrequency; }

uint64_t PerfCounterRead() {
  const timespec ts = Monotonic();
  return static_cast<uint64_t>(ts.tv_sec) * kCounterFrequency + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

uint32_t MultimediaTimeMs() {
  const timespec ts = Monotonic();
  // Unsigned arithmetic: the count wraps through 2^32 like the Windows multimedia time.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

}  // namespace qx
