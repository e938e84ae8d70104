/*
 * Gives each socket status a short fixed text for messages. The switch has no default, so a value
 * outside the enum drops to the last return and reads "failed", the same as kFailed.
 */
#include "platform/socket.h"

namespace qx {

const char* SocketStatusName(SocketStatus status) {
  switch (status) {
    case SocketStatus::kOk: return "connected";
    case SocketStatus::kWouldBlock: return "would block";
    case SocketStatus::kClosed: return "connection closed";
    case SocketStatus::kRefused: return "connection refused";
    case SocketStatus::kNoRoute: return "no route to the host";
    case SocketStatus::kNameNotFound: return "host name not found";
    case SocketStatus::kTimedOut: return "no answer in time";
    case SocketStatus::kWoken: return "ended by a wake";
    case SocketStatus::kFailed: return "failed";
  }
  return "failed";
}

}  // namespace qx
