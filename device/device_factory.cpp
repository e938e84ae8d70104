// The device factory: the device layer this build was made for, as the port component asks for it.
#include "device/device_factory.h"

#include <cstdlib>
#include <string>

#include "device/net_device.h"
#include "net/net_url.h"
#include "platform/environment.h"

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

std::unique_ptr<TQxBaseDispatcher> CreateDeviceDispatcher(TQxCustomComPort* owner, uint32_t com) {
  if (com != 0 && !NetworkAddressOf(com).empty()) return std::make_unique<TQxNetDispatcher>(owner);
  return CreateDeviceDispatcher(owner);
}

std::string NetworkAddressOfVariable(uint32_t com) {
  const std::string var = "SERIALCM_COM" + std::to_string(com);
  std::string mapped;
  if (EnvironmentValue(var, mapped) && net::IsNetworkUrl(mapped)) return mapped;
  return std::string();
}

}  // namespace qx
