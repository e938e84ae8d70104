// The string map: the message texts of the engine's codes and their lookup.
#include "errors/string_map.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "platform/os_message.h"

namespace qx {
namespace {

// Finds the message text for a result code. MessageText reduces the code to an absolute 16-bit
// value and FindText looks for it in kStringMap by binary search. Only when that gives no text
// does the operating system's message stand in, cleaned up by FoldSystemMessage. The search relies
// on the order by absolute code, which is checked at compile time.
constexpr StringMapEntry kStringMap[] = {
#include "errors/string_map_table.inc"
};

constexpr int32_t AbsCode(int32_t code) { return code < 0 ? -code : code; }

constexpr bool SortedByAbsoluteCode(const StringMapEntry* map, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    if (AbsCode(map[i - 1].code) >= AbsCode(map[i].code)) return false;
  }
  return true;
}

static_assert(std::size(kStringMap) == kStringMapSize, "the string map has 892 entries");
static_assert(SortedByAbsoluteCode(kStringMap, std::size(kStringMap)),
              "the string map must be sorted by absolute code, each absolute value once");

// The middle of low..high, halves rounded to the even neighbour. Both are non-negative.
constexpr int Middle(int low, int high) {
  const int sum = low + high;
  const int half = sum / 2;
  // An odd sum has no exact middle: 2 and 3 give half 2, kept because it is even, while 1 and 2
  // give 1, moved up to 2. The result stays within low..high.
  if (sum % 2 == 0 || half % 2 == 0) return half;
  return half + 1;
}

const char* FindText(int32_t wanted) {
  int low = 0;
  int high = static_cast<int>(kStringMapSize) - 1;
  while (low <= high) {
    const int middle = Middle(low, high);
    const int32_t e = AbsCode(kStringMap[middle].code);
    if (e == wanted) return kStringMap[middle].text;
    if (wanted < e) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return nullptr;
}

}  // namespace

const StringMapEntry* StringMap() { return kStringMap; }

std::string MessageText(int32_t code) {
  // int16_t's range makes the absolute value at most 32768, which int32_t holds.
  const int32_t wanted = AbsCode(static_cast<int16_t>(code));
  const char* text = FindText(wanted);
  if (text != nullptr && text[0] != '\0') {
    return std::string(text, std::min(std::strlen(text), kMaxMessageTextLength));
  }
  std::string system_text;
  if (SystemMessageText(static_cast<uint32_t>(wanted), system_text)) {
    return internal::FoldSystemMessage(std::move(system_text));
  }
  return std::string();
}

namespace internal {

std::string FoldSystemMessage(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a byte from 128 up is negative and would pass for a control character
    // without the cast.
    if (static_cast<unsigned char>(c) < 32) c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace internal
}  // namespace qx
