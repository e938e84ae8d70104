// Short strings and character sets as they cross the library boundary.
//
// A short string is a length byte followed by up to 255 bytes of text; a character set is a
// 32-byte bit map of the 256 byte values. Inputs are copied out of the host's memory before
// use; a null input is an empty text or an empty set.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace qx {

// The text of the short string at s (length byte first); empty for nullptr.
inline std::string ReadShortString(const void* s) {
  if (s == nullptr) return {};
  const auto* bytes = static_cast<const unsigned char*>(s);
  return std::string(reinterpret_cast<const char*>(bytes + 1), bytes[0]);
}

// A copy of a character set.
class CharSet {
 public:
  CharSet() { bits_.fill(0); }
  // Copies the 32-byte map at map; nullptr gives the empty set.
  static CharSet FromMap(const void* map) {
    CharSet set;
    if (map != nullptr) std::memcpy(set.bits_.data(), map, set.bits_.size());
    return set;
  }
  bool Contains(uint8_t v) const { return (bits_[v >> 3] >> (v & 7)) & 1; }
  const std::array<uint8_t, 32>& Bits() const { return bits_; }

 private:
  std::array<uint8_t, 32> bits_;
};

}  // namespace qx
