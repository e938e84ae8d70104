// Windows: the port map's lookups. Windows keeps no mapping file: COM n is the system's, and its
// base clock is the variable's or the default.
#include "portmap/port_map.h"

namespace qx {

int32_t PortBaseClock(long com) {
  const int32_t base = EnvironmentBaseClock(com);
  return base != 0 ? base : kDefaultBaseClock;
}

}  // namespace qx
