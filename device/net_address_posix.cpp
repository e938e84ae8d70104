// Linux: COM n maps to a network address through its variable or, failing that, its port map line.
#include <cstdlib>
#include <string>

#include "device/device_factory.h"
#include "portmap/port_map.h"
#include "net/net_url.h"

namespace qx {

std::string NetworkAddressOf(uint32_t com) {
  const std::string var = "SERIALCM_COM" + std::to_string(com);
  const char* mapped = std::getenv(var.c_str());
  // A variable that names a device path decides too: the port map is not read then.
  if (mapped && *mapped) return net::IsNetworkUrl(mapped) ? std::string(mapped) : std::string();
  const std::string path = PortMapPath(static_cast<long>(com));
  return net::IsNetworkUrl(path) ? path : std::string();
}

}  // namespace qx
