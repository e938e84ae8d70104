// The hi-res microsecond clock of the host interface, on the performance counter.
#include "host/hires_clock.h"

#include "platform/message_box.h"
#include "platform/perf_counter.h"

namespace qx {

namespace {
int64_t g_frequency = kFallbackCounterFrequency;
bool g_frequencyRead = false;

void ReadFrequency() {
  // Set before the outcome is known, so a failure shows the box once, not at every clock read, and
  // the fallback frequency stays.
  g_frequencyRead = true;
  uint64_t f = PerfCounterFrequency();
  if (f != 0 && f <= static_cast<uint64_t>(INT64_MAX)) {
    g_frequency = static_cast<int64_t>(f);
  } else {
    ShowErrorBox("Error: No Hi-Res Timer. Use FREQ command-line parameter.");
  }
}
}  // namespace

// Gives the fallback until MicrosecondClock has first run.
int64_t CounterFrequency() { return g_frequency; }

int64_t MicrosecondsFromCount(uint64_t count, int64_t frequency) {
  // Keeping 43 bits holds the product below 2^63: 2^43 times 1000000 is about 8.8e18. At frequency
  // 1000, a count of 2500 gives 2500000.
  constexpr uint64_t kMask = (uint64_t{1} << 43) - 1;
  if (frequency <= 0) return 0;
  return static_cast<int64_t>(count & kMask) * 1000000 / frequency;
}

int64_t MicrosecondClock() {
  if (!g_frequencyRead) ReadFrequency();
  return MicrosecondsFromCount(PerfCounterRead(), g_frequency);
}

void ResetMicrosecondClock() {
  g_frequency = kFallbackCounterFrequency;
  g_frequencyRead = false;
}

}  // namespace qx
