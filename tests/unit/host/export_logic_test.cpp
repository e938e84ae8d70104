/*
 * Checks the calculations and text helpers that need no port, mostly by running tables of inputs
 * and exact results through one function at a time. Nothing is opened or attached here. The tests
 * are independent of one another; the only shared state is the scripted clock, whose readings and
 * position have to be set before the timer under test is constructed. Each table loop prints its
 * input on failure, since all rows share one assertion.
 */
#include "host/export_logic.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "host/short_string.h"
#include "support/helpers/host_values.h"

namespace {

using qx::ParityLetter;

// The result is the low 32 bits of the full product, read as signed: 2147484 x 1000 = 2147484000,
// less 2^32, gives -2147483296. INT_MIN x -1 is 2^31, which wraps back to INT_MIN.
TEST(Product32, WrapsLikeA32BitMultiply) {
  struct Row {
    int32_t a, b, c, product;
  };
  const Row rows[] = {
      {1000, 1000, 1, 1000000},
      {2147483, 1000, 1, 2147483000},       // the largest millisecond limit in range
      {2147484, 1000, 1, -2147483296},      // one more wraps negative
      {-5, 1000, 1, -5000},                 // a negative wait stays negative
      {39045, 55000, 1, 2147475000},        // the longest tick limit in range
      {39046, 55000, 1, -2147437296},
      {65535, 55000, 65535, 1381029592},    // the widest host arguments: no overflow trap
      {INT_MIN, -1, 1, INT_MIN},
      {2, 55000, 0, 0},                     // multiplier 0
  };
  for (const Row& r : rows) {
    EXPECT_EQ(qx::Product32(r.a, r.b, r.c), r.product) << r.a << " x " << r.b << " x " << r.c;
  }
}

// The divisor is 115200 / requested, rounded to a whole number, and the rate is 115200 / divisor
// with the fraction dropped. For 20000 that is 5.76 -> 6 -> 19200; for 110 it is 115200 / 1047 =
// 110.03 -> 110.
TEST(RoundedBaud, DivisorOf115200RoundedHalvesToEven) {
  struct Row {
    int32_t requested, rate;
  };
  // The sign matters once the quotient rounds to 0. A positive request such as 1000000 (0.115) is
  // held at the base rate, while -230400 (-0.5 -> 0) yields 0. One step nearer, -230399 still
  // rounds to -1 and gives -115200.
  const Row rows[] = {
      {9600, 9600},     {300, 300},       {110, 110},  // 110: divisor 1047
      {100000, 115200}, {76800, 57600},                // 1.5 -> 2
      {20000, 19200},   {250000, 115200}, {1000000, 115200},
      {46080, 57600},                                  // 2.5 -> 2 (even)
      {25600, 28800},                                  // 4.5 -> 4 (even)
      {23040, 23040},   {115201, 115200}, {1, 1},      {INT_MAX, 115200},
      {-300, -300},     {-230399, -115200},            // negative speeds are handed on
      // No whole divisor: no speed.
      {0, 0},           {-230400, 0},     {-1000000, 0}, {INT_MIN, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(qx::RoundedBaud(r.requested), r.rate) << r.requested;
}

// With base 3000000, a request for 115200 gives 26.04 -> 26, and 3000000 / 26 = 115384.6 is cut to
// 115384, so the rate may differ from every standard speed.
TEST(RoundedBaud, APortsOwnBaseClockIsDividedTheSameWayAndCapsTheSpeed) {
  struct Row {
    int32_t base, requested, rate;
  };
  const Row rows[] = {
      {921600, 230400, 230400},   {921600, 460800, 460800}, {921600, 921600, 921600},
      {921600, 115200, 115200},   {921600, 9600, 9600},     {921600, 300, 300},
      {921600, 1000000, 921600},  {921600, INT_MAX, 921600},  // cut to the base
      {921600, 250000, 230400},                                // 3.69 -> 4
      {921600, 100000, 102400},                                // 9.2 -> 9: not 115200 now
      {921600, 614400, 460800},                                // 1.5 -> 2 (even)
      {921600, 368640, 460800},                                // 2.5 -> 2 (even)
      {921600, -1843199, -921600},
      {921600, 0, 0},             {921600, -1843200, 0},    {921600, INT_MIN, 0},
      // A clock that is no multiple of 115200: its own quotients only.
      {3000000, 2000000, 1500000}, {3000000, 1000000, 1000000}, {3000000, 115200, 115384},
      {3000000, 3000000, 3000000},
      // 115200 given explicitly is the default.
      {115200, 230400, 115200},   {115200, 100000, 115200}, {115200, 46080, 57600},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(qx::RoundedBaud(r.requested, r.base), r.rate) << r.requested << " on " << r.base;
  }
}

TEST(ParityFromLetter, UpperCasedLettersPickTheParity) {
  struct Row {
    uint8_t letter;
    ParityLetter parity;
  };
  const Row rows[] = {
      {'E', ParityLetter::kEven}, {'e', ParityLetter::kEven},  {'M', ParityLetter::kMark},
      {'m', ParityLetter::kMark}, {'O', ParityLetter::kOdd},   {'o', ParityLetter::kOdd},
      {'S', ParityLetter::kSpace}, {'s', ParityLetter::kSpace}, {'N', ParityLetter::kNone},
      {'X', ParityLetter::kNone}, {0, ParityLetter::kNone},    {0xC9, ParityLetter::kNone},
      {0xE9, ParityLetter::kNone}, {'0', ParityLetter::kNone},
  };
  // The cast makes a failure print the letter's number; a uint8_t would be streamed as a
  // character.
  for (const Row& r : rows) EXPECT_EQ(qx::ParityFromLetter(r.letter), r.parity) << int(r.letter);
}

// The width of fifteen includes the ".00" and is a minimum: the last value takes 18 characters and
// is printed whole.
TEST(TraceTexts, TimerResolutionIsRightAlignedInFifteen) {
  EXPECT_EQ(qx::TimerResolutionText(1193182), "TimerResolution=     1193182.00");
  EXPECT_EQ(qx::TimerResolutionText(10000000), "TimerResolution=    10000000.00");
  EXPECT_EQ(qx::TimerResolutionText(123456789012345), "TimerResolution=123456789012345.00");
}

// The subtraction is done first and then narrowed: 2^32 + 8 - 1 = 2^32 + 7 leaves 7, and INT_MIN -
// 1 comes round to 2147483647.
TEST(TraceTexts, ElapsedStampIsTheLow32BitsSigned) {
  EXPECT_EQ(qx::ElapsedStampText(5001, 1), "{5000}");
  EXPECT_EQ(qx::ElapsedStampText(1, 1), "{0}");
  EXPECT_EQ(qx::ElapsedStampText(0, 1), "{-1}");
  EXPECT_EQ(qx::ElapsedStampText(INT_MIN, 1), "{2147483647}");  // wraps as 32-bit arithmetic does
  EXPECT_EQ(qx::ElapsedStampText((int64_t{1} << 32) + 8, 1), "{7}");
  EXPECT_EQ(qx::ElapsedStampText(int64_t{1} << 31, 0), "{-2147483648}");
}

// The second argument selects the Windows rules, where a drive colon also ends the directory. A
// bare name gives "\trace.log" here but plain "trace.log" under the POSIX rules.
TEST(TraceLogBeside, WindowsRules) {
  struct Row {
    const char* exe;
    const char* log;
  };
  const Row rows[] = {
      {"C:\\Tools\\host.exe", "C:\\Tools\\trace.log"},
      {"C:\\host.exe", "C:\\trace.log"},
      {"C:host.exe", "C:trace.log"},
      {"\\\\srv\\share\\host.exe", "\\\\srv\\share\\trace.log"},
      {"host.exe", "\\trace.log"},
  };
  for (const Row& r : rows) EXPECT_EQ(qx::TraceLogBeside(r.exe, true), r.log) << r.exe;
}

TEST(TraceLogBeside, PosixRulesAndTheLengthCut) {
  EXPECT_EQ(qx::TraceLogBeside("/usr/bin/demo", false), "/usr/bin/trace.log");
  EXPECT_EQ(qx::TraceLogBeside("/demo", false), "/trace.log");
  EXPECT_EQ(qx::TraceLogBeside("demo", false), "trace.log");
  // Only the first 255 characters of the path count: a cut name leaves its directory.
  const std::string dir = "/" + std::string(250, 'd');
  // The directory is 251 characters, so the cut at 255 keeps "/hos" and the last slash survives.
  // The limit applies to the input only: the expected result is 261 characters long.
  EXPECT_EQ(qx::TraceLogBeside(dir + "/host-with-a-long-name", false), dir + "/trace.log");
}

// A clock the test moves by hand.
std::vector<int64_t> g_readings;
// Index of the next reading; a test must reset it together with g_readings.
size_t g_next = 0;
// Repeats the last reading once the script is used up. The list must not be empty, or size() - 1
// would wrap.
int64_t ScriptedClock() { return g_readings[g_next < g_readings.size() ? g_next++ : g_readings.size() - 1]; }

// The constructor takes the first reading, 1000, and each Elapsed() takes one more. At the fall to
// 5 the total stays 1000 and counting restarts from 5, so 105 adds 100 and gives 1100.
TEST(ElapsedMicros, MeasuresOnAcrossAFallBack) {
  g_readings = {1000, 1500, 2000, 5, 105, 100};
  g_next = 0;
  qx::ElapsedMicros t(ScriptedClock);
  EXPECT_EQ(t.Elapsed(), 500);
  EXPECT_EQ(t.Elapsed(), 1000);
  EXPECT_EQ(t.Elapsed(), 1000);  // fell back to 5: the time up to 2000 is kept
  EXPECT_EQ(t.Elapsed(), 1100);
  EXPECT_EQ(t.Elapsed(), 1100);  // a second fall keeps what was measured
}

// The length byte alone decides where the text ends: the zero byte inside is kept and 'Z', beyond
// the length of 3, is left out. The expected string needs its explicit length for the same reason.
TEST(ShortString, ReadsTheLengthByteAndCutsAt255) {
  EXPECT_EQ(qx::ReadShortString(nullptr), "");
  const unsigned char s[] = {3, 'A', 0, 'B', 'Z'};
  EXPECT_EQ(qx::ReadShortString(s), std::string("A\0B", 3));
  const QxShortString full = qxtest::Short(std::string(300, 'q'));  // the longest: 255 bytes
  EXPECT_EQ(full.length, 255);
  EXPECT_EQ(qx::ReadShortString(&full), std::string(255, 'q'));
}

// Value 13 is 1 x 8 + 5, hence bit 5 of byte 1; 255 is 31 x 8 + 7, hence the top bit of byte 31.
TEST(CharSet, BitVOfByteVDiv8) {
  EXPECT_FALSE(qx::CharSet::FromMap(nullptr).Contains(0));
  unsigned char map[32] = {};
  map[1] = 1u << 5;   // 13
  map[31] = 0x80;     // 255
  map[0] = 0x01;      // 0
  const qx::CharSet set = qx::CharSet::FromMap(map);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(set.Contains(static_cast<uint8_t>(v)), v == 13 || v == 255 || v == 0) << v;
  }
}

}  // namespace
