// The Win32 device layer as a backend of the dispatcher suite: TQxWin32Dispatcher on a fresh
// pseudo-terminal per test, which the pty rig (control mode) makes, maps as a COM port of the
// Wine prefix and plays the far end of. With the modem shim preloaded into this program the
// modem lines and breaks work too.
//
// Wine differs from Windows in two points that shape the capabilities: a second CreateFile of an
// open port succeeds (so the busy-port case is left to the native suite), and ClearCommError
// reports no driver error bits even when the error and break events fire (so the line-error
// codes are left to the simulated device).
#include <windows.h>

#include <string>

#include "device/win32_device.h"
#include "dispatch_backend.h"
#include "support/rig_backend.h"

namespace qxtest {

namespace {

// The COM number each test's pty is mapped as. One program at a time uses it (the dispatcher
// suite), so parallel test programs sharing the prefix do not collide.
constexpr int kBackendCom = 33;
// Never mapped: opening it must fail with "not found".
constexpr const char* kMissingCom = "COM39";

std::string ComDeviceName(const char* com) { return std::string("\\\\.\\") + com; }

// Removes a stale mapping of the COM name, so that it surely does not exist.
void EnsureUnmapped(const char* com) {
  char target[512];
  if (QueryDosDeviceA(com, target, sizeof target) != 0) DefineDosDeviceA(DDD_REMOVE_DEFINITION, com, nullptr);
}

class Win32RigPtyBackend final : public RigBackend {
 public:
  Win32RigPtyBackend() : RigBackend(RigClient::Available() ? kBackendCom : -1) {
    if (!RigClient::Available()) skip_ = "needs the pty rig in control mode (QX_RIG_PORT)";
    EnsureUnmapped(kMissingCom);
  }
  BackendCapabilities Capabilities() override {
    BackendCapabilities c;
    c.modemLines = RigClient::ShimActive();
    c.lineErrors = false;
    c.busyDevice = false;
    c.stall = true;
    return c;
  }
  std::unique_ptr<qx::TQxBaseDispatcher> Make() override {
    return std::unique_ptr<qx::TQxBaseDispatcher>(new qx::TQxWin32Dispatcher(nullptr));
  }
  std::string DeviceName() override { return ComDeviceName(("COM" + std::to_string(kBackendCom)).c_str()); }
  std::string MissingDeviceName() override { return ComDeviceName(kMissingCom); }

  // Every handle of the process: the device, the events and the threads of each opening.
  int OpenDescriptorCount() override {
    DWORD n = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &n) || n == 0) return -1;
    return static_cast<int>(n);
  }
};

}  // namespace

std::vector<BackendFactory> DeviceBackends() {
  return {{"Win32RigPty", [] { return std::unique_ptr<DispatchBackend>(new Win32RigPtyBackend()); }}};
}

}  // namespace qxtest
