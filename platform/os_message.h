// The operating system's own message text for a system error number.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

// Sets text to the system's message for error number `number` (default language, at most
// 255 characters, taken as the system gives it: line ends and all) and returns true; returns
// false, leaving text alone, when the system has no message for that number. A generic
// "unknown error" placeholder does not count as a message.
bool SystemMessageText(uint32_t number, std::string& text);

}  // namespace qx
