// One device backend of the dispatcher test suite: a way to build a dispatcher on some device,
// and the far end of that device's line as the test sees it.
//
// The suite in tests/unit/dispatch/backend_suite_test.cpp runs every case once per backend:
//   - the simulated device (sim_backend.cpp), on every system;
//   - this system's real device layer on each line this machine has (a pseudo-terminal, and in
//     the guest of scripts/uart-rig its real UART), from the table of the system's backend file
//     (line_backend_posix.cpp or line_backend_win32.cpp), which defines DeviceBackends() below;
//   - the network device through ser2net serving a pty (net_backend.cpp).
//
// A backend object lives for one test: the suite makes it in SetUp through its factory and
// destroys it in TearDown, after every dispatcher it made is gone. Its constructor sets up the
// far end (a fresh pty pair, a rig connection, a simulated line); when that is impossible on
// this machine it says so through SkipReason() and the case is skipped, not failed.
//
// All far-end calls are made from the test's own thread. Observations of the far end may lag
// behind the dispatcher (a byte queued now reaches the far end a little later); the suite polls
// with generous limits of seconds, never measures speed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dispatch/dispatcher.h"
#include "support/helpers/modem_inputs.h"

namespace qxtest {

// Levels of the dispatcher's modem outputs, as the far end sees them.
struct ModemOutputs {
  bool dtr = false;
  bool rts = false;
};

// What a backend can show. A case that needs a capability the backend lacks is skipped.
struct BackendCapabilities {
  bool modemLines = false;  // SetModemInputs, FarModemOutputs and BreakCount work
  bool lineErrors = false;  // InjectLineErrors comes out as driver error bits
  bool busyDevice = false;  // a second open of DeviceName() while it is open is refused (-5)
  bool stall = false;       // StallFarEnd(true) makes a long write stay pending
  // A pending write may already have handed part of its chunk to the line when a close cuts it
  // short (a serial driver under Wine writes what the tty takes and waits with the rest): those
  // bytes, still counted in the ring, reach the far end after the close.
  bool partialPendingWrites = false;
  // The output count includes what the driver still holds beyond the ring (a real UART's tty
  // queue), so it can pass OutSize and reaches 0 only once the driver has sent everything but
  // the UART's FIFO; what a discard leaves there (a FIFO's worth at most) still goes out.
  bool driverOutputCounted = false;
  // A break from the far end reads as one NUL byte before what follows it.
  bool breakReadsAsNul = false;
  // With modemLines: the far end counts the breaks the dispatcher sends.
  bool breaksReachFarEnd = true;
  // What opening MissingDeviceName() gives: -2 for a device path that does not exist; the
  // system's own reason, negated, where the device is an address with no listener.
  int32_t missingDeviceResult = -2;
};

class DispatchBackend {
 public:
  virtual ~DispatchBackend() = default;

  // Empty when the backend is usable, else why not (no pty, no rig, ...): the case is skipped.
  virtual std::string SkipReason() { return {}; }
  virtual BackendCapabilities Capabilities() = 0;

  // A new dispatcher of this backend's device layer, created (not open). The owner is null.
  virtual std::unique_ptr<qx::TQxBaseDispatcher> Make() = 0;
  // The device name to pass to OpenDispatcher for this backend's line.
  virtual std::string DeviceName() = 0;
  // A device name that does not exist: opening it gives Capabilities().missingDeviceResult.
  virtual std::string MissingDeviceName() = 0;

  // ---- the far end of the line
  // Sends bytes from the far end towards the dispatcher.
  virtual void FarWrite(const std::vector<uint8_t>& bytes) = 0;
  // Reads what the dispatcher sent, until n bytes came or timeoutMs passed; returns what came.
  virtual std::vector<uint8_t> FarRead(size_t n, uint32_t timeoutMs) = 0;
  // While on, the far end takes nothing in, so a long write stays pending in the device (for a
  // pty: the far end stops reading and the kernel's buffer fills up; for the simulated device:
  // the write pends). Off again lets the line drain. Needs Capabilities().stall.
  virtual void StallFarEnd(bool on) = 0;

  // ---- modem lines and breaks; need Capabilities().modemLines
  virtual void SetModemInputs(const ModemInputs&) {}
  virtual ModemOutputs FarModemOutputs() { return {}; }
  // Breaks the dispatcher has started on its transmit line so far.
  virtual int BreakCount() { return 0; }

  // ---- line errors; need Capabilities().lineErrors
  // Counts of errors the line reports from now on: each nonzero count sets its driver error bit.
  virtual void InjectLineErrors(uint32_t /*overruns*/, uint32_t /*parity*/, uint32_t /*framing*/,
                                uint32_t /*breaks*/) {}

  // ---- leak checks
  // Device descriptors or handles this process holds open right now, or -1 when the backend
  // cannot count them (then only the thread count is checked).
  virtual int OpenDescriptorCount() { return -1; }
};

struct BackendFactory {
  std::string name;  // a test-name fragment: letters, digits and '_' only
  std::function<std::unique_ptr<DispatchBackend>()> make;
};

inline void PrintTo(const BackendFactory& f, std::ostream* os) { *os << f.name; }

// The simulated device's backends (sim_backend.cpp).
std::vector<BackendFactory> SimulatedBackends();

// This system's real device backends, one per line this machine has, defined in
// line_backend_posix.cpp on Linux and line_backend_win32.cpp on Windows.
std::vector<BackendFactory> DeviceBackends();

// The network device on ser2net (net_backend.cpp), on every system; skipped unless
// tests/net/net_rig.py runs ser2net and the rig.
std::vector<BackendFactory> NetworkBackends();

}  // namespace qxtest
