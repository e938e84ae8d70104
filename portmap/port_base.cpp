// The base clock of a port's speed rounding: its text and the environment variable. The lookup
// is in port_map_posix.cpp (with the mapping files) and port_map_win32.cpp.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "portmap/port_map.h"
#include "platform/environment.h"

namespace qx {

// Writes base only on success and problem only on failure, so a caller's earlier base survives
// rejected text.
bool ParseBaseClock(const std::string& text, int32_t& base, std::string& problem) {
  const std::string range = std::to_string(kMinBaseClock) + " to " + std::to_string(kMaxBaseClock);
  // Nine characters give at most 999999999, which fits the int32_t cast below. Leading zeros count
  // towards the length, so "0000115200" is refused, as are signs and spaces.
  bool digits = !text.empty() && text.size() <= 9;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    else if (digits) v = v * 10 + (c - '0');
  }
  if (!digits) {
    // The text comes from outside, so the message quotes at most 40 characters and turns control
    // characters into '?', which keeps it on one line.
    std::string shown = text.substr(0, 40);
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    problem = "base clock '" + shown + (text.size() > 40 ? "...'" : "'") + " is not a whole number of " +
              range + " bits per second";
    return false;
  }
  if (v < kMinBaseClock || v > kMaxBaseClock) {
    problem = "base clock " + std::to_string(v) + " is out of range (" + range + ")";
    return false;
  }
  base = static_cast<int32_t>(v);
  return true;
}

// Gives 0 when com is out of range or the variable is unset, empty or rejected; only rejected text
// is reported.
int32_t EnvironmentBaseClock(long com) {
  if (com < 1 || com > kPortMapMaxCom) return 0;
  const std::string var = "SERIALCM_COM" + std::to_string(com) + "_BASE";
  std::string text;
  if (!EnvironmentValue(var, text)) return 0;
  if (text.empty()) return 0;
  int32_t base = 0;
  std::string problem;
  if (ParseBaseClock(text, base, problem)) return base;
  static std::mutex lock;
  static std::set<std::string>* reported = new std::set<std::string>;  // lives to the end
  const std::string line = var + ": " + problem;
  std::lock_guard<std::mutex> hold(lock);
  // Keyed by the whole line: repeated lookups of one bad value print once per process, while a
  // different bad value prints again.
  if (reported->insert(line).second) {
    std::fprintf(stderr, "quarlix_serialcm2: %s (ignored: the port runs on %d)\n", line.c_str(),
                 static_cast<int>(kDefaultBaseClock));
  }
  return 0;
}

}  // namespace qx
