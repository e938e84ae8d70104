// The Win32 device layer as backends of the dispatcher suite: TQxWin32Dispatcher under Wine on
// each line this machine has, which the rig (control mode, rig_backend.h) makes per test, maps
// as a COM port of the Wine prefix and plays the far end of: a fresh pty, and in the guest of
// scripts/uart-rig its real UART. With the modem shim preloaded into this program (or, on the
// real UART, in the emulator) the modem lines and breaks work too.
//
// Wine differs from Windows in points that shape the capabilities: a second CreateFile of an
// open port succeeds (so the busy-port case is left to the native suite), and ClearCommError
// reports no driver error bits even when the error and break events fire (so the line-error
// codes are left to the simulated device). Wine completes a write once the tty has taken it, so
// what the tty still holds is out of the device's sight, and it sets the tty to ignore a
// received break (no NUL byte).
#include <windows.h>

#include <string>

#include "device/win32_device.h"
#include "support/backends/dispatch_backend.h"
#include "support/backends/rig_backend.h"
#include "support/helpers/process_counts.h"

namespace qxtest {

namespace {

// A line the rig plays the far end of, and what the device layer can show on it.
struct RigLine {
  const char* name;  // in test names
  bool (*present)();  // whether the suite lists it (a listed line without the rig is skipped)
  // The COM number each test's line is mapped as. One program at a time uses it (the
  // dispatcher suite), so parallel test programs sharing the prefix do not collide.
  int com;
  // Never mapped: opening it must fail with "not found".
  const char* missingCom;
  BackendCapabilities (*capabilities)();
};

const RigLine kRigLines[] = {
    {"Win32RigPty", [] { return true; }, 33, "COM39",
     [] {
       BackendCapabilities c;
       c.modemLines = RigClient::ShimActive();
       c.stall = true;
       return c;
     }},
    {"Win32Uart", &RigClient::RealUart, 34, "COM38",
     [] {
       BackendCapabilities c;
       c.modemLines = RigClient::ModemLines();
       // The emulated adapter's far end must never stall: the emulator would stop with it.
       c.stall = !RigClient::UsbAdapter();
       // The emulator's usb-serial passes no break to the adapter's far end.
       c.breaksReachFarEnd = !RigClient::UsbAdapter();
       c.partialPendingWrites = true;
       return c;
     }},
};
const RigLine& kUartLine = kRigLines[1];

std::string ComDeviceName(const std::string& com) { return "\\\\.\\" + com; }

// Removes a stale mapping of the COM name, so that it surely does not exist.
void EnsureUnmapped(const char* com) {
  char target[512];
  if (QueryDosDeviceA(com, target, sizeof target) != 0) DefineDosDeviceA(DDD_REMOVE_DEFINITION, com, nullptr);
}

class Win32LineBackend final : public RigBackend {
 public:
  explicit Win32LineBackend(const RigLine& line) : RigBackend(line.com), line_(line) {
    EnsureUnmapped(line_.missingCom);
  }

  BackendCapabilities Capabilities() override { return line_.capabilities(); }
  std::unique_ptr<qx::TQxBaseDispatcher> Make() override {
    return std::unique_ptr<qx::TQxBaseDispatcher>(new qx::TQxWin32Dispatcher(nullptr));
  }
  std::string DeviceName() override { return ComDeviceName("COM" + std::to_string(line_.com)); }
  std::string MissingDeviceName() override { return ComDeviceName(line_.missingCom); }
  // Every handle of the process: the device, the events and the threads of each opening.
  int OpenDescriptorCount() override { return static_cast<int>(CountProcess().handles); }

 private:
  const RigLine& line_;
};

}  // namespace

std::vector<BackendFactory> DeviceBackends() {
  std::vector<BackendFactory> all;
  for (const RigLine& line : kRigLines) {
    if (line.present())
      all.push_back({line.name, [&line] { return std::make_unique<Win32LineBackend>(line); }});
  }
  return all;
}

std::unique_ptr<RigBackend> MakeUartBackend() { return std::make_unique<Win32LineBackend>(kUartLine); }

}  // namespace qxtest
