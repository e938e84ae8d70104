// The Win32 device layer under Wine on the guest's real UART (see uart_backend.h): the rig
// maps COM<kUartCom> of the prefix to /dev/ttyS1 for each test.
//
// As on a pty, Wine gives a second CreateFile of an open port to its caller and reports no
// driver error bits, so those cases stay with the native suite and the simulated device. Wine
// completes a write once the tty has taken it, so what the tty still holds is out of the
// device's sight, and it sets the tty to ignore a received break (no NUL byte).
#include <windows.h>

#include <memory>
#include <string>

#include "device/win32_device.h"
#include "support/uart_backend.h"

namespace qxtest {

namespace {

constexpr int kUartCom = 34;
constexpr const char* kMissingCom = "\\\\.\\COM38";

class Win32UartBackend final : public UartBackend {
 public:
  Win32UartBackend() : UartBackend(kUartCom) {}

  BackendCapabilities Capabilities() override {
    BackendCapabilities c;
    c.modemLines = RigClient::ModemLines();
    c.lineErrors = false;
    c.busyDevice = false;
    // The emulated adapter's far end must never stall: the emulator would stop with it.
    c.stall = !RigClient::UsbAdapter();
    // The emulator's usb-serial passes no break to the adapter's far end.
    c.breaksReachFarEnd = !RigClient::UsbAdapter();
    c.partialPendingWrites = true;
    return c;
  }
  std::unique_ptr<qx::TQxBaseDispatcher> Make() override {
    return std::unique_ptr<qx::TQxBaseDispatcher>(new qx::TQxWin32Dispatcher(nullptr));
  }
  std::string DeviceName() override { return "\\\\.\\COM" + std::to_string(kUartCom); }
  std::string MissingDeviceName() override { return kMissingCom; }
  int OpenDescriptorCount() override {
    DWORD n = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &n) || n == 0) return -1;
    return static_cast<int>(n);
  }
};

}  // namespace

std::unique_ptr<UartBackend> MakeUartBackend() { return std::make_unique<Win32UartBackend>(); }
const char* UartBackendName() { return "Win32Uart"; }

}  // namespace qxtest
