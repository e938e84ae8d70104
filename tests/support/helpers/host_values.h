// Small helpers for tests that call the exports: short strings and elapsed time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// What qx_last_error says about the calling thread's last export call. lastError is the export
// itself or the same function reached through a loaded library. The buffers start filled, so a
// field the call leaves unwritten shows.
struct RecordedError {
  int32_t held = 0;
  int32_t code = 0;
  std::string className;
  std::string message;
};
using LastErrorFn = int32_t(QXSC_CALL*)(int32_t*, char*, int32_t, char*, int32_t);
inline RecordedError ReadLastError(LastErrorFn lastError) {
  RecordedError r;
  char cls[64] = "untouched";
  char msg[2048] = "untouched";
  r.held = lastError(&r.code, cls, sizeof cls, msg, sizeof msg);
  r.className = cls;
  r.message = msg;
  return r;
}

}  // namespace qxtest
