// The operating system's clocks that the engine and the host interface measure time with.
//
// Windows: the performance counter (QueryPerformanceFrequency / QueryPerformanceCounter) and the
// multimedia timer (timeGetTime). Linux: CLOCK_MONOTONIC, read as a 10 MHz count for the
// performance counter (so its wrap behaviour matches a typical Windows counter), and as a
// free-running 32-bit millisecond count for the multimedia time.
//
// All three functions may be called from any thread.
#pragma once

#include <cstdint>

namespace qx {

// Counts per second of the performance counter; 0 when the system has none.
uint64_t PerfCounterFrequency();

// The current value of the performance counter; 0 when the system has none.
uint64_t PerfCounterRead();

// Milliseconds since an arbitrary origin, wrapping through 2^32.
uint32_t MultimediaTimeMs();

}  // namespace qx
