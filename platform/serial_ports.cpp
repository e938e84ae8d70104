// The serial ports the system records as present: what both systems share (platform/serial_ports.h).
#include "platform/serial_ports.h"

namespace qx {

uint16_t ComNumberOfName(const std::string& name) {
  // "COM" and at most five digits: anything longer is no port number.
  if (name.size() < 4 || name.size() > 8) return 0;
  for (size_t i = 0; i < 3; ++i) {
    const char upper = static_cast<char>(name[i] & ~0x20);
    if (upper != "COM"[i]) return 0;
  }
  if (name[3] == '0') return 0;
  uint32_t value = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value > 0xFFFF ? 0 : static_cast<uint16_t>(value);
}

}  // namespace qx
