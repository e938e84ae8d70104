// Taking what a dispatcher's input ring holds, a byte at a time as the host's Getchar does.
#pragma once

#include <cstdint>
#include <vector>

#include "dispatch/dispatcher.h"

namespace qxtest {

// Appends every byte waiting now to `into`.
inline void TakeAll(qx::TQxBaseDispatcher& d, std::vector<uint8_t>& into) {
  uint8_t b = 0;
  while (d.TakeInputByte(b) == 0) into.push_back(b);
}

// Every byte waiting now.
inline std::vector<uint8_t> TakeAll(qx::TQxBaseDispatcher& d) {
  std::vector<uint8_t> out;
  TakeAll(d, out);
  return out;
}

}  // namespace qxtest
