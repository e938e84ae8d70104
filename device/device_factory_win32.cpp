/*
 * Makes the Win32 dispatcher for a port component, and tells whether a port exists by opening it
 * through a short-lived dispatcher without an owner and judging the error if that fails.
 */
#include "device/device_factory.h"

#include <string>

#include "device/win32_device.h"

namespace qx {

namespace {

// A dispatcher with no owner whose device operations the probe may call directly.
class ProbeDispatcher final : public TQxWin32Dispatcher {
 public:
  ProbeDispatcher() : TQxWin32Dispatcher(nullptr) {}
  using TQxWin32Dispatcher::DeviceClose;
  using TQxWin32Dispatcher::DeviceOpen;
  using TQxWin32Dispatcher::LastDeviceError;
};

constexpr int32_t kAccessDenied = 5;

}  // namespace

std::unique_ptr<TQxBaseDispatcher> CreateDeviceDispatcher(TQxCustomComPort* owner) {
  return std::make_unique<TQxWin32Dispatcher>(owner);
}

int ProbePort(uint16_t n) {
  if (n == 0) return 0;
  ProbeDispatcher probe;
  // Windows needs this prefix for COM10 and above; n = 12 gives \\.\COM12.
  const std::string name = "\\\\.\\COM" + std::to_string(n);
  if (probe.DeviceOpen(name, 64, 64) >= 0) {
    probe.DeviceClose();
    return 1;
  }
  return probe.LastDeviceError() == kAccessDenied ? 1 : 0;
}

}  // namespace qx
