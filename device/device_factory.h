// The operating system's device layer, chosen by the build: the Win32 dispatcher on Windows,
// the POSIX dispatcher on Linux. The port component and the port selection dialog reach the
// device layer only through these functions.
#pragma once

#include <cstdint>
#include <memory>

namespace qx {

class TQxBaseDispatcher;
class TQxCustomComPort;

// A new dispatcher of this system's device layer, owned by `owner` (may be nullptr).
std::unique_ptr<TQxBaseDispatcher> CreateDeviceDispatcher(TQxCustomComPort* owner);
// The dispatcher for COM n: the network device when COM n maps to a network address
// (NetworkAddressOf), else this system's device layer.
std::unique_ptr<TQxBaseDispatcher> CreateDeviceDispatcher(TQxCustomComPort* owner, uint32_t com);

// The network address COM n maps to ("rfc2217://host:port" or "tcp://host:port"), or "" when it
// maps to a device of this system. Both systems: the environment variable SERIALCM_COM<n> when it
// holds an address (Windows reads the variable for addresses only; COM n stays the system's
// otherwise). Linux also: the port map's line for COM n (device/port_map.h). Nothing connects.
std::string NetworkAddressOf(uint32_t com);

// Whether serial port n exists: 1 when it does (also when another program holds it), 0
// otherwise and for n = 0. The probe changes nothing on the device: no setting is written and
// no line moves. Windows: the port is opened and closed again, nothing else (in use by someone
// else: access denied); the port selection does not use it there, since the system's registry
// of serial ports lists the present ports without opening any. A COM n mapped to a network address counts, and
// nothing connects. Linux: the device is not opened at all, since
// opening an idle serial port raises DTR and RTS and closing it drops them; a character device counts unless
// the system says it is no terminal or a serial port without a UART behind it (port_probe_*.cpp).
int ProbePort(uint16_t n);

// The base clock of port n's speed rounding: SERIALCM_COM<n>_BASE, else (Linux) the base=
// option of its port map entry, else 115200 (port_map.h; port_base.cpp, port_map_posix.cpp).
int32_t PortBaseClock(long com);

}  // namespace qx
