// Windows: the system's own message text for an error number (platform/os_message.h).
#include <windows.h>

#include <string>

#include "platform/os_message.h"

namespace qx {

bool SystemMessageText(uint32_t number, std::string& text) {
  // The system allocates the text, so a message longer than 255 characters is cut rather
  // than lost.
  constexpr DWORD kMaxSystemMessage = 255;
  char* buffer = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
      number, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    if (buffer != nullptr) LocalFree(buffer);
    return false;
  }
  text.assign(buffer, length < kMaxSystemMessage ? length : kMaxSystemMessage);
  LocalFree(buffer);
  return true;
}

}  // namespace qx
