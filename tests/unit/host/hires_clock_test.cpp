/*
 * Checks that the microsecond clock reports a fallback frequency until it is first read, and that
 * raw counts convert to truncated microseconds.
 */
#include "host/hires_clock.h"

#include <gtest/gtest.h>

namespace {

TEST(MicrosecondClock, FallbackFrequencyUntilTheFirstReading) {
  // An earlier reading in this process would hide the fallback, so the reset comes first.
  qx::ResetMicrosecondClock();
  EXPECT_EQ(qx::CounterFrequency(), 1193182);
  int64_t a = qx::MicrosecondClock();
  EXPECT_GT(qx::CounterFrequency(), 0);
  int64_t b = qx::MicrosecondClock();
  EXPECT_GE(b, a);
}

TEST(MicrosecondClock, CountIsTakenModulo2To43) {
  struct Row {
    uint64_t count;
    int64_t frequency;
    int64_t micros;
  };
  // Below 2^43 a count times 1000000 stays under about 8.8e18, which still fits int64_t; 2^43 + 20
  // leaves 20 ticks, 2 µs at 10 MHz.
  const Row rows[] = {
      {10000000, 10000000, 1000000},
      {15, 10000000, 1},                                  // truncated
      {(uint64_t{1} << 43) + 20, 10000000, 2},            // wraps back to near 0
      {(uint64_t{1} << 43) - 1, 10000000, 879609302220},  // largest reading before the wrap
      {~uint64_t{0}, 1193182, ((int64_t{1} << 43) - 1) * 1000000 / 1193182},
      {12345, 0, 0},  // no frequency: no division by zero
  };
  for (const Row& r : rows) EXPECT_EQ(qx::MicrosecondsFromCount(r.count, r.frequency), r.micros) << r.count;
}

}  // namespace
