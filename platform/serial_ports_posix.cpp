// Linux: the serial ports the system records as present (platform/serial_ports.h).
#include "platform/serial_ports.h"

namespace qx {

bool ListSystemSerialPorts(std::vector<uint16_t>& ports) {
  ports.clear();
  return false;
}

}  // namespace qx
