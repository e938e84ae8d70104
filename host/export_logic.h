// The pure rules of the exported functions, apart from the port so that they can be tested
// on their own: 32-bit products of time limits, baud rounding, parity letters, the texts that
// the trace exports add, where the dispatch log goes, and elapsed time on the microsecond clock.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

// a × b as a signed 32-bit product: the low 32 bits of the exact product read as signed, which
// is what a 32-bit multiply gives, formed without signed overflow.
int32_t Product32(int32_t a, int32_t b);
inline int32_t Product32(int32_t a, int32_t b, int32_t c) { return Product32(Product32(a, b), c); }

// The speed change_baud_rate hands to the port: requests above the base clock (115200 unless
// the port is configured with another) are cut to it, then the divisor base / baud is rounded
// to the nearest whole number (halves to even) and the result is base / divisor, truncated. 0
// when the divisor rounds to 0 (a request of 0, or a negative one below -2 x base): there is no
// such speed. base must be positive.
int32_t RoundedBaud(int32_t baud, int32_t base = 115200);

// Parity letters: E even, M mark, O odd, S space, compared after upper-casing; every other
// byte is none. The values are those of the port component's parity setting.
enum class ParityLetter : uint8_t { kNone = 0, kOdd = 1, kEven = 2, kMark = 3, kSpace = 4 };
ParityLetter ParityFromLetter(uint8_t letter);

// "TimerResolution=" and the counter frequency with two decimals, right-aligned in 15 places.
std::string TimerResolutionText(int64_t frequency);

// "{" elapsed "}" for AddTracestringtime: the low 32 bits of the difference as a signed number.
std::string ElapsedStampText(int64_t now, int64_t previous);

// The dispatch log's file beside the host executable: the executable's directory followed by
// "trace.log". backslashPaths picks the Windows rule (cut after the last '\' or ':', keeping the
// '\' only after a colon, then a '\' unless the text ends in ':' or '\'); otherwise the POSIX
// one (cut at the last '/', keeping it only for the root; no '/' at all gives "trace.log"). The
// path is taken to 255 characters.
std::string TraceLogBeside(const std::string& executablePath, bool backslashPaths);

// How long a wait with `left` microseconds to go may park when a park can end up to `lateness`
// late: what stays ahead of the lateness (0 when nothing does, and the wait spins).
inline int64_t ParkSpan(int64_t left, int64_t lateness) { return left > lateness ? left - lateness : 0; }

// Elapsed time on the microsecond clock for the host's wait loops. The clock falls back to near
// 0 when the raw counter passes a multiple of 2^43; a wait that sees it go back measures on from
// the new reading, adding what had passed up to the last reading before the fall, so it still
// ends after about the time it was asked to wait.
class ElapsedMicros {
 public:
  using Clock = int64_t (*)();
  explicit ElapsedMicros(Clock clock);
  // Microseconds since construction (never less than at the previous call).
  int64_t Elapsed();

 private:
  Clock clock_;
  int64_t segmentStart_;
  int64_t last_;
  int64_t before_ = 0;  // time measured in earlier segments, before a fall-back
};

}  // namespace qx
