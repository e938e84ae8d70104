// The string map: the message texts of the engine's codes, and the message text lookup that
// every exception and the dispatch log use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

struct StringMapEntry {
  int32_t code;
  const char* text;  // never null; may be empty
};

// The entries are sorted by the absolute value of the code, ascending, each absolute value
// once; negative and positive codes share that one order.
constexpr size_t kStringMapSize = 893;
const StringMapEntry* StringMap();

constexpr size_t kMaxMessageTextLength = 255;

// The text for a code, at most 255 characters, possibly empty. The code is taken as a signed
// 16-bit value and only its absolute value counts. A code without an entry, or whose entry
// has an empty text, takes the operating system's message for that system error number,
// with control characters turned into blanks and runs of blanks folded to one.
std::string MessageText(int32_t code);

namespace internal {
// The clean-up applied to a system message: every character below 32 becomes a blank, then
// blanks standing together are folded to one.
std::string FoldSystemMessage(std::string text);
}  // namespace internal

}  // namespace qx
