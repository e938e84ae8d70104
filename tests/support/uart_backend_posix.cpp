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
