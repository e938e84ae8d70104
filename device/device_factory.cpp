// The device factory: the device layer this build was made for, as the port component asks for it.
#include "device/device_factory.h"

// The one place that picks the operating system's device layer.
#ifdef _WIN32
#include "device/win32_device.h"
#else
#include "device/posix_device.h"
#endif

namespace qx {

std::unique_ptr<TQxBaseDispatcher> CreateDeviceDispatcher(TQxCustomComPort* owner) {
#ifdef _WIN32
  return std::make_unique<TQxWin32Dispatcher>(owner);
#else
  return std::make_unique<TQxPosixDispatcher>(owner);
#endif
}

}  // namespace qx
