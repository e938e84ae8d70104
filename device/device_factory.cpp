#include "device/device_factory.h"

#include <string>

// The one place that picks the operating system's device layer.
#ifdef _WIN32
#include "device/win32_device.h"
#else
#include "device/posix_device.h"
#endif

namespace qx {

namespace {

#ifdef _WIN32
using OsDispatcher = TQxWin32Dispatcher;
#else
using OsDispatcher = TQxPosixDispatcher;
#endif

// A dispatcher with no owner whose device operations the probe may call directly.
class ProbeDispatcher final : public OsDispatcher {
 public:
  ProbeDispatcher() : OsDispatcher(nullptr) {}
  using OsDispatcher::DeviceClose;
  using OsDispatcher::DeviceOpen;
  using OsDispatcher::LastDeviceError;
};

constexpr int32_t kAccessDenied = 5;

}  // namespace

std::unique_ptr<TQxBaseDispatcher> CreateDeviceDispatcher(TQxCustomComPort* owner) {
  return std::make_unique<OsDispatcher>(owner);
}

int ProbePort(uint16_t n) {
  if (n == 0) return 0;
  ProbeDispatcher probe;
  const std::string name = "\\\\.\\COM" + std::to_string(n);
  if (probe.DeviceOpen(name, 64, 64) >= 0) {
    probe.DeviceClose();
    return 1;
  }
  return probe.LastDeviceError() == kAccessDenied ? 1 : 0;
}

}  // namespace qx
