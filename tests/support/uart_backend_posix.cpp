// The POSIX device layer on the guest's real UART (see uart_backend.h).
#include <memory>

#include "device/posix_device.h"
#include "support/uart_backend.h"

namespace qxtest {

int CountDescriptorsOf(const std::string& path);  // backend_posix.cpp

namespace {

class PosixUartBackend final : public UartBackend {
 public:
  PosixUartBackend() : UartBackend(0) {}

  BackendCapabilities Capabilities() override {
    BackendCapabilities c;
    c.modemLines = RigClient::ModemLines();
    c.lineErrors = false;
    c.busyDevice = true;
    if (RigClient::UsbAdapter()) {
      // The emulated adapter sends at once, whatever the baud rate, its far end must never
      // stall (the emulator would stop with it), its driver's line status never shows the
      // transmitter empty, and a break goes neither way (the emulator's usb-serial passes no
      // break to its far end, and a break from there does not reach the guest's driver).
      c.breaksReachFarEnd = false;
      return c;
    }
    c.stall = true;
    c.driverOutputCounted = true;
    c.breakReadsAsNul = true;
    return c;
  }
  std::unique_ptr<qx::TQxBaseDispatcher> Make() override {
    return std::make_unique<qx::TQxPosixDispatcher>(nullptr);
  }
  std::string DeviceName() override { return path_; }
  std::string MissingDeviceName() override { return "/nonexistent-qx-dir/missing-tty"; }
  int OpenDescriptorCount() override { return CountDescriptorsOf(path_); }
};

}  // namespace

std::unique_ptr<UartBackend> MakeUartBackend() { return std::make_unique<PosixUartBackend>(); }
const char* UartBackendName() { return "PosixUart"; }

}  // namespace qxtest
