// The holder of the one port component, and the host interface's global state.
//
// The exports (host_exports.cpp) reach the port component QxComPort1 through the one holder
// Serialcom2, created when the library is attached to a process and destroyed when it is
// detached. All of it lives on the host's calling thread; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/host_error.h"
#include "port/com_port.h"

namespace qx {

// The holder: owns QxComPort1 with the settings of its stored description (ComNumber 1,
// Baud 9600, AutoOpen False, TraceName "SERIALCM.TRC", LogName "SERIALCM.LOG"; every other
// property at the component default). Its destroy handler closes a port that is still open.
class TSerialcom2 {
 public:
  TSerialcom2();
  ~TSerialcom2();
  TSerialcom2(const TSerialcom2&) = delete;
  TSerialcom2& operator=(const TSerialcom2&) = delete;

  TQxComPort& QxComPort1() { return *port_; }

 private:
  void FormDestroy();
  std::unique_ptr<TQxComPort> port_;
};

namespace host {

// Values at load of the globals, and the holder. Attach runs both; tests use them to start from
// a freshly loaded library.
void ResetGlobals();
void CreateHolder();
// Destroys the holder (its destroy handler closes an open port), then runs the final DonePort.
void DestroyHolder();
// At process termination the engine's threads are already gone, so the port cannot be closed
// through them: a trace and a log still recording are written (as the close would), then the
// holder is dropped without its destroy handler, and the system closes the device with the
// process.
void AbandonHolder();
TSerialcom2* Holder();
bool PortOpenFlag();

// Where an error that leaves an export goes: DeliverHostError unless a test installs its own,
// which must not return (it throws; if it returns, the error goes to DeliverHostError).
using ErrorDelivery = void (*)(std::exception_ptr error, const HostErrorRecord& record);
void SetErrorDelivery(ErrorDelivery delivery);

// The microsecond clock the waits measure with (MicrosecondClock unless a test installs one).
using ClockFn = int64_t (*)();
void SetWaitClock(ClockFn clock);
// What a wait does where it would park the thread for `micros` microseconds (a test installs
// one to go with its clock, e.g. moving that clock on); nullptr: park (platform/wait.h).
using ParkFn = void (*)(int64_t micros);
void SetWaitPark(ParkFn park);

// How many passes Setrts/Setdtr make, after the first, waiting for the line to read back the
// requested level before they give up (a line that hardware flow control drives keeps its level).
constexpr int kLineSettlePasses = 64;

}  // namespace host
}  // namespace qx
