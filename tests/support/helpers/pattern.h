// The byte patterns every test sends: position i of stream `seed` is a byte of a word that
// depends on the position, so a lost, doubled or moved byte shows as a mismatch at the first
// position it disturbs, two seeds do not line up at some offset, and every byte value (XON and
// XOFF among them) occurs. Any position can be computed on its own, so a long stream is made
// and checked piece by piece.
//
// The far ends in Python make the same streams: tests/support/far_end/rig_far_end.py (its
// STREAM command) and tests/soak/peer.py.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxtest {

inline uint8_t StreamByte(uint32_t seed, uint64_t i) {
  uint32_t w = static_cast<uint32_t>((i / 4) * 0x9E3779B1u + seed);
  w ^= w >> 16;
  return static_cast<uint8_t>(w >> (8 * (i % 4)));
}

// Fills out with stream positions [from, from + n).
inline void Fill(uint32_t seed, uint64_t from, uint8_t* out, size_t n) {
  for (size_t k = 0; k < n; ++k) out[k] = StreamByte(seed, from + k);
}

// The first n bytes of stream `seed`.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  Fill(seed, 0, v.data(), n);
  return v;
}

// Checks a stream as it arrives: count, first mismatch, and an FNV-1a sum of what came.
class StreamCheck {
 public:
  explicit StreamCheck(uint32_t seed) : seed_(seed) {}
  void Take(const uint8_t* data, size_t n) {
    for (size_t k = 0; k < n; ++k, ++count_) {
      if (mismatch_ < 0 && data[k] != StreamByte(seed_, count_)) mismatch_ = static_cast<int64_t>(count_);
      if (mismatch_ >= 0 && after_.size() < 64) after_.push_back(data[k]);
      sum_ = (sum_ ^ data[k]) * 16777619u;
    }
  }
  uint64_t Count() const { return count_; }
  int64_t FirstMismatch() const { return mismatch_; }  // -1: none
  uint32_t Sum() const { return sum_; }
  // Where the bytes from the first mismatch on belong in the stream (searched within 8 MB of
  // it): later means bytes were lost, earlier means bytes came twice. -1: nowhere near.
  int64_t Locate() const {
    if (mismatch_ < 0 || after_.size() < 16) return -1;
    const int64_t from = mismatch_ > (8 << 20) ? mismatch_ - (8 << 20) : 0;
    for (int64_t q = from; q < mismatch_ + (8 << 20); ++q) {
      size_t k = 0;
      while (k < after_.size() && StreamByte(seed_, static_cast<uint64_t>(q) + k) == after_[k]) ++k;
      if (k == after_.size()) return q;
    }
    return -1;
  }

  static uint32_t SumOf(uint32_t seed, uint64_t n) {
    StreamCheck c(seed);
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t b = StreamByte(seed, i);
      c.Take(&b, 1);
    }
    return c.Sum();
  }

 private:
  uint32_t seed_;
  uint64_t count_ = 0;
  int64_t mismatch_ = -1;
  uint32_t sum_ = 2166136261u;
  std::vector<uint8_t> after_;  // the first bytes from the mismatch on
};

}  // namespace qxtest
