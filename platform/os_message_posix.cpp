// Linux: the system's own message text for an error number (platform/os_message.h).
#include <string.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/os_message.h"

namespace qx {
namespace {

constexpr size_t kMaxSystemMessage = 255;

// The description of errno value `number`, or nullptr when it is none.
const char* ErrnoDescription(uint32_t number) {
  if (number > static_cast<uint32_t>(INT32_MAX)) return nullptr;
  const int n = static_cast<int>(number);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  // nullptr for a number that is no errno value, instead of an "Unknown error N" text.
  return strerrordesc_np(n);
#else
  // Other C libraries: recognise their placeholder texts for unknown numbers.
  const char* text = std::strerror(n);
  if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0 ||
      std::strcmp(text, "No error information") == 0) {
    return nullptr;
  }
  return text;
#endif
}

}  // namespace

bool SystemMessageText(uint32_t number, std::string& text) {
  const char* description = ErrnoDescription(number);
  if (description == nullptr || description[0] == '\0') return false;
  text.assign(description, strnlen(description, kMaxSystemMessage));
  return true;
}

}  // namespace qx
