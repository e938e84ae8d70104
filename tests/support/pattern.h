// Test data that shows where a byte came from: a pseudo-random sequence per seed, every byte
// value possible, so a lost, doubled or reordered stretch does not compare equal by chance and
// two seeds do not line up at some offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxtest {

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

}  // namespace qxtest
