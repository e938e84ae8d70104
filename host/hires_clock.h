// The host interface's microsecond clock, on the performance counter.
//
// Readings are signed 64-bit microseconds without a fixed origin: the counter is taken modulo
// 2^43 so that count × 1,000,000 stays inside 63 bits, so the clock falls back to near 0 each
// time the raw count passes a multiple of 2^43 (about every 10 days at 10 MHz). Only the host's
// thread uses it; there is no lock.
#pragma once

#include <cstdint>

namespace qx {

constexpr int64_t kFallbackCounterFrequency = 1193182;

// The counter frequency: kFallbackCounterFrequency until the first clock reading asks the
// system for the real one.
int64_t CounterFrequency();

// Reads the clock; the first reading also reads the frequency (and shows an error box, keeping
// the fallback frequency, when the system has no counter).
int64_t MicrosecondClock();

// The clock value for a raw counter reading at a frequency (no side effects).
int64_t MicrosecondsFromCount(uint64_t count, int64_t frequency);

// Back to the state at load: fallback frequency, not yet read.
void ResetMicrosecondClock();

}  // namespace qx
