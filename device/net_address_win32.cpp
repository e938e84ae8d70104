// Windows: COM n maps to a network address only through its variable; otherwise it is the
// system's COM n.
#include <string>

#include "device/device_factory.h"
#include "device/net_device.h"

namespace qx {

std::string NetworkAddressOf(uint32_t com) { return NetworkAddressOfVariable(com); }

}  // namespace qx
