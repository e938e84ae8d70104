// The pure rules of the exported functions (see export_logic.h).
#include "host/export_logic.h"

#include <cmath>
#include <cstdio>

namespace qx {

namespace {
int32_t FromLow32(uint32_t u) {
  // The two's-complement reading of u, without an implementation-defined conversion.
  return u <= 0x7FFFFFFFu ? static_cast<int32_t>(u) : -static_cast<int32_t>(~u) - 1;
}
}  // namespace

int32_t Product32(int32_t a, int32_t b) {
  return FromLow32(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

int32_t RoundedBaud(int32_t baud, int32_t base) {
  if (base <= 0) return 0;
  if (baud > base) baud = base;
  if (baud == 0) return 0;
  const double quotient = static_cast<double>(base) / baud;
  double divisor = std::floor(quotient);
  const double fraction = quotient - divisor;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(divisor, 2.0) != 0.0)) divisor += 1.0;
  // |quotient| <= base, so the divisor fits in 32 bits.
  const auto whole = static_cast<int32_t>(divisor);
  return whole == 0 ? 0 : base / whole;
}

ParityLetter ParityFromLetter(uint8_t letter) {
  // Only ASCII letters upper-case to E, M, O or S in any code page, so ASCII upper-casing
  // decides exactly what the system's would.
  if (letter >= 'a' && letter <= 'z') letter = static_cast<uint8_t>(letter - 'a' + 'A');
  switch (letter) {
    case 'E': return ParityLetter::kEven;
    case 'M': return ParityLetter::kMark;
    case 'O': return ParityLetter::kOdd;
    case 'S': return ParityLetter::kSpace;
    default: return ParityLetter::kNone;
  }
}

std::string TimerResolutionText(int64_t frequency) {
  // The frequency is a whole number: its two decimals are always "00". Built by hand so that
  // no locale decides the decimal separator.
  std::string number = std::to_string(frequency) + ".00";
  if (number.size() < 15) number.insert(0, 15 - number.size(), ' ');
  return "TimerResolution=" + number;
}

std::string ElapsedStampText(int64_t now, int64_t previous) {
  const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(previous));
  return "{" + std::to_string(FromLow32(low)) + "}";
}

std::string TraceLogBeside(const std::string& executablePath, bool backslashPaths) {
  std::string path = executablePath.substr(0, 255);
  std::string dir;
  if (backslashPaths) {
    const size_t cut = path.find_last_of("\\:");
    if (cut != std::string::npos) {
      dir = path.substr(0, cut + 1);
      if (path[cut] == '\\' && !(cut > 0 && path[cut - 1] == ':')) dir.pop_back();
    }
    if (dir.empty() || (dir.back() != ':' && dir.back() != '\\')) dir += '\\';
  } else {
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return "trace.log";  // no directory: the current one
    dir = path.substr(0, cut == 0 ? 1 : cut);
    if (dir.back() != '/') dir += '/';
  }
  return dir + "trace.log";
}

ElapsedMicros::ElapsedMicros(Clock clock) : clock_(clock) { segmentStart_ = last_ = clock_(); }

int64_t ElapsedMicros::Elapsed() {
  const int64_t now = clock_();
  if (now < last_) {
    before_ += last_ - segmentStart_;
    segmentStart_ = now;
  }
  last_ = now;
  return before_ + (now - segmentStart_);
}

}  // namespace qx
