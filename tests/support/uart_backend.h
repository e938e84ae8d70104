// The real UART of the QEMU guest (scripts/uart-rig) as a backend of the dispatcher suite:
// this system's device layer on the guest's /dev/ttyS1, a 16550A under Linux's 8250 driver, or
// on its /dev/ttyUSB0, an FTDI adapter under ftdi_sio (QX_UART_KIND says which), whose far end
// the rig plays on the host through the same control protocol as the pty rig.
//
// The line is the real driver's: its modem lines (with the modem shim in the emulator for the
// far end's view), its breaks, its counters and its waits. The emulated UART cannot make
// parity, framing or overrun errors, so line-error injection stays with the simulated device
// and the pty with the shim.
#pragma once

#include <memory>
#include <vector>

#include "support/rig_backend.h"

namespace qxtest {

class UartBackend : public RigBackend {
 public:
  using RigBackend::RigBackend;

  // What only a real line does: a break from the far end, and the framing the driver
  // programmed into the UART (as the emulator passed it on to the far end's tty).
  bool FarBreak() { return rig_.Break(id_); }
  bool FarLine(RigLineSettings& line) { return rig_.GetLine(id_, line); }
  // The far end reads no more than bytesPerSecond (0: as fast as bytes come). The emulated UART
  // sends as fast as the far end's pty takes bytes, so once that pty is full this is the line's
  // pace.
  bool FarPace(uint32_t bytesPerSecond) { return rig_.Pace(id_, bytesPerSecond); }
};

// The UART backend of this system (a new far end per call), and its name in test names.
// Defined per system: uart_backend_posix.cpp, uart_backend_win32.cpp. Use only in the guest.
std::unique_ptr<UartBackend> MakeUartBackend();
const char* UartBackendName();

// The same as a list for the dispatcher suite: one backend in the guest (QX_UART set), none
// elsewhere.
inline std::vector<BackendFactory> UartBackends() {
  if (!RigClient::RealUart()) return {};
  return {{UartBackendName(), [] { return std::unique_ptr<DispatchBackend>(MakeUartBackend().release()); }}};
}

}  // namespace qxtest
