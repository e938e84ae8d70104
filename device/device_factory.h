// The operating system's device layer, chosen by the build: the Win32 dispatcher on Windows,
// the POSIX dispatcher on Linux. The port component and the port selection dialog reach the
// device layer only through these two functions.
#pragma once

#include <cstdint>
#include <memory>

namespace qx {

class TQxBaseDispatcher;
class TQxCustomComPort;

// A new dispatcher of this system's device layer, owned by `owner` (may be nullptr).
std::unique_ptr<TQxBaseDispatcher> CreateDeviceDispatcher(TQxCustomComPort* owner);

// Whether serial port n exists: 1 when the device opens (it is closed again at once) or when
// the system refuses it as in use by someone else (access denied), 0 otherwise and for n = 0.
int ProbePort(uint16_t n);

}  // namespace qx
