// Small helpers for tests that call the exports: short strings and elapsed time.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "quarlix_serialcm2.h"

namespace qxtest {

// A short string holding s (at most its first 255 bytes).
inline QxShortString Short(const std::string& s) {
  QxShortString out{};
  out.length = static_cast<unsigned char>(std::min<size_t>(s.size(), 255));
  s.copy(out.text, out.length);
  return out;
}

inline double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace qxtest
