// What the files of the host interface share: its globals, the error boundary, the waits.
//
// File map of the host interface (host/):
//   holder.h           the holder TSerialcom2, and what tests reach of the globals
//   host_internal.h    this header, for the files below only
//   host_holder.cpp    the globals, the holder, the error boundary, open and close
//   host_waits.cpp     HostWait and what waits through it: the delays, the receive loops,
//                      sends with their pauses, line settling, breaks, the drain
//   host_trace.cpp     the trace exports' bodies and the dumps of trace and log
//   host_exports.cpp   the 58 exports and the two of the error channel, each a line or two
//   export_logic.*     the exports' pure rules (products, baud rounding, texts, elapsed time)
//   short_string.h     short strings and character sets as they cross the boundary
//   hires_clock.*      the hi-res microsecond clock
//   library_entry*     the library's attach and detach, and the OS entry point
//
// Everything here runs on the host's calling thread; nothing takes a lock.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "host/holder.h"
#include "host/short_string.h"
#include "platform/host_error.h"
#include "port/com_port.h"

namespace qx::host_impl {

// ---- the globals (plain data, host thread only; values at load in host::ResetGlobals)
extern int32_t g_status;
extern uint16_t g_charDelay;
extern uint16_t g_crDelay;
extern uint16_t g_multiplier;
extern bool g_breakDetected;  // nothing raises it
extern bool g_traceLog;       // nothing raises it
extern int64_t g_traceStamp;
extern bool g_portOpenFlag;
extern TSerialcom2* g_holder;
extern host::ClockFn g_clock;
extern host::ParkFn g_park;
extern host::ErrorDelivery g_delivery;

[[noreturn]] void Raise(int32_t code);
// The port component; raises the port-not-open error when the library has no holder (a call
// after detach), where there is nothing to reach.
TQxComPort& Port();
bool HolderOpen();
void Yield();

// ---- a device that went away
//
// The engine keeps the port open after its device went away (unplugged, hung up) until the
// host closes it: what arrived before the loss can still be received, nothing more is sent.
// The exports that send, receive or wait on the port tell the host through the status word
// (101) and the calling thread's error record (EDeviceLost, the path and the system's error),
// raising nothing in either error mode.
bool DeviceLost();
// When the open port's device is gone: records the loss for the calling thread and, with
// status, stores 101 in the status word. False (nothing done) while the device is there.
bool NoteLoss(bool status = true);

// ---- the error boundary

// Writes the error into the calling thread's record (platform/host_error.h).
const HostErrorRecord& Describe(const std::exception_ptr& error);

// Every export call starts here: the calling thread's record of an earlier call is forgotten.
inline void Enter() { ClearHostError(); }

// Runs an export's body; an error that leaves it is recorded for the calling thread and, in
// raise mode, handed to the host. When the export returns after an error (record mode, or a
// handler that continued the structured exception) it returns its neutral result: a value
// initialised result (0, False), or nothing for a procedure.
template <class Body>
auto Edge(Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  Enter();
  std::exception_ptr error;
  try {
    return body();
  } catch (...) {
    error = std::current_exception();
  }
  const HostErrorRecord& record = Describe(error);
  if (HostErrorMode() == kHostErrorsRaise) {
    if (g_delivery != nullptr) g_delivery(error, record);
    DeliverHostError(std::move(error), record);
  }
  if constexpr (!std::is_void_v<Result>) return Result{};
}

// ---- open and close (host_holder.cpp)
void InitPortImpl(uint16_t number, int32_t baud, unsigned char parity, uint16_t dataBits, uint16_t stopBits,
                  uint16_t inSize, uint16_t outSize, bool raiseLines);
void DonePortImpl();
// A speed the engine refuses closes the port; the refusal is kept in *refused when one is given.
void ChangeBaudImpl(int32_t baud, std::exception_ptr* refused = nullptr);

// ---- the waits (host_waits.cpp)
void KDelay(int32_t ms);
void DoProcessCommunicationsImpl();
// DoProcessCommunications: the yield, and in a host's polling loop a short park on the
// engine's signal (host_waits.cpp says when).
void PollEngineImpl();
void DelayMicrosImpl(int32_t us);
uint16_t GetLineErrorImpl();
bool CharReadyImpl();
// Waitdelay's body: waits up to ms for input, noting a device that went away.
void WaitdelayImpl(int32_t ms);
void GetCharImpl(unsigned char* destination);
void GetCharTimeoutImpl(unsigned char* destination, uint16_t ticks);
// The host's buffers as they cross the boundary: a short string, a 32-byte character set map, a
// 16-bit count at any address (short_string.h).
void GetBlockTimeoutImpl(void* buffer, uint16_t maximum, uint16_t* received, const void* terminators,
                         int32_t ticks);
void GetStringTimeoutImpl(void* destination, unsigned char maximum, const void* terminators, uint16_t ticks);
void FlushInImpl();
void FlushOutImpl();
// False when the device went away (status 101, the byte not queued).
bool PutCharImpl(unsigned char c);
void PutStringImpl(const std::string& text);
void PutBlockImpl(const void* data, int32_t count);
void DrainImpl(int32_t ms);
// Sets RTS or DTR and waits a little for the line to read back the level.
void SetLineImpl(bool on, bool (TQxComPort::*get)() const, void (TQxComPort::*set)(bool));
bool CheckLineBreakImpl();
void SendBreakImpl(uint16_t ticks);
void SetBreakImpl(bool on);

// ---- the trace (host_trace.cpp)
void InitTracingImpl(uint16_t size);
void AddTraceEntryImpl(unsigned char c);
void AddTraceTextImpl(const std::string& text);
void AddTraceTextTimedImpl(const std::string& text);
void DumpTraceImpl(const std::string& name);

}  // namespace qx::host_impl
