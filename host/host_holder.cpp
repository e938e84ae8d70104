// The host interface's globals, the holder, the error boundary, and open and close.
//
// The exports that turn engine errors into a status (InitPort, InitPortDontSetDTRRTS,
// change_baud_rate, DonePort, DumpTrace) catch exactly what they list; every other error leaves
// an export through Edge() (host_internal.h), which records it here for the calling thread and,
// in raise mode, hands it to the host the platform's way (platform/host_error.h).
#define QXSC_BUILDING_LIBRARY
#include "quarlix_serialcm2.h"

#include <chrono>
#include <exception>
#include <new>
#include <string>

// The exception classes keep default visibility in the library although the host interface is
// built with hidden symbols: native C++ hosts catch them by their type information, which the
// library exports.
#pragma GCC visibility push(default)
#include "errors/exceptions.h"
#include "errors/result_codes.h"
#pragma GCC visibility pop
#include "host/export_logic.h"
#include "host/hires_clock.h"
#include "host/holder.h"
#include "host/host_internal.h"
#include "platform/host_error.h"
#include "platform/thread.h"
#include "port/engine_threads.h"

namespace qx {
namespace host_impl {

// How long an unload waits for the closed port's worker threads to leave the library's code.
constexpr int kThreadsOutLimitMs = 3000;

int32_t g_status = 0;
uint16_t g_charDelay = 1;
uint16_t g_crDelay = 1;
uint16_t g_multiplier = 1;
bool g_breakDetected = false;
bool g_traceLog = false;
int64_t g_traceStamp = 1;
bool g_portOpenFlag = false;
TSerialcom2* g_holder = nullptr;
host::ClockFn g_clock = MicrosecondClock;
host::ParkFn g_park = nullptr;
host::ErrorDelivery g_delivery = nullptr;

void Raise(int32_t code) { RaiseErrorCode(code); }

TQxComPort& Port() {
  if (g_holder == nullptr) Raise(kErrCommNotOpen);
  return g_holder->QxComPort1();
}
bool HolderOpen() { return g_holder != nullptr && g_holder->QxComPort1().Open(); }
void Yield() { Port().YieldToEngine(); }

// ---- a device that went away

bool DeviceLost() { return g_holder != nullptr && g_holder->QxComPort1().DeviceLost(); }

bool NoteLoss(bool status) {
  if (!DeviceLost()) return false;
  if (status) g_status = QXSC_STATUS_DEVICE_LOST;
  RecordHostError(kErrDeviceLost, "EDeviceLost", g_holder->QxComPort1().DeviceLostMessage().c_str());
  return true;
}

// ---- the error boundary

const HostErrorRecord& Describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EQxException& e) {
    return RecordHostError(e.ErrorCode, e.ClassName(), e.Message().c_str());
  } catch (const EInOutError& e) {
    return RecordHostError(e.ErrorCode, e.ClassName(), e.Message().c_str());
  } catch (const Exception& e) {
    return RecordHostError(0, e.ClassName(), e.Message().c_str());
  } catch (const std::bad_alloc&) {
    return RecordHostError(0, "EOutOfMemory", "Out of memory");
  } catch (const std::exception& e) {
    return RecordHostError(0, "Exception", e.what());
  } catch (...) {
    return RecordHostError(0, "Exception", "Unknown error");
  }
}

// ---- open and close

namespace {

// Closes the port. A trace or log that cannot be written at close stops that close with the
// port still open, and a log whose file cannot be opened keeps its entries, so a second close
// would fail the same way: after a failed close what could not be written is let go (trace
// and log off) and the close is made again, so the port ends closed. Engine errors are
// discarded; an I/O error is kept in *ioError when one is given, else discarded; any other error is
// discarded when anyError is set, else it leaves as it came. The port-open flag follows what
// the port says.
void CloseThroughDumps(bool anyError, std::exception_ptr* ioError = nullptr) {
  if (g_holder == nullptr) {
    g_portOpenFlag = false;
    return;
  }
  TQxComPort& port = g_holder->QxComPort1();
  for (int attempt = 0; attempt < 2 && port.PortState() == psOpen; ++attempt) {
    if (attempt > 0) {
      port.SetTracing(tlOff);
      port.SetLogging(tlOff);
    }
    try {
      port.SetOpen(false);
    } catch (const EQxException&) {
    } catch (const EInOutError&) {
      if (ioError != nullptr && !*ioError) *ioError = std::current_exception();
    } catch (...) {
      if (!anyError) throw;
    }
  }
  g_portOpenFlag = port.Open();
}

}  // namespace

// change_baud_rate's body: a speed the engine refuses closes the port. The refusal is kept in
// *refused when one is given (InitPort reports it as the reason of its failed open).
void ChangeBaudImpl(int32_t baud, std::exception_ptr* refused) {
  TQxComPort& port = Port();
  const int32_t rate = RoundedBaud(baud, port.BaseClock());
  auto closeQuietly = [refused] {
    if (refused != nullptr) *refused = std::current_exception();
    CloseThroughDumps(false);
  };
  try {
    // A request without a whole divisor (0, or far below 0) names no speed at all. It is
    // refused as the port refuses a speed it cannot set, with the unsupported-baud-rate error,
    // and answered the same way. (Handing 0 to the port would not do: to the engine 0 means
    // "keep the current speed".)
    if (rate == 0) Raise(kErrBaudRate);
    port.SetBaud(rate);
  } catch (const EQxException&) {
    closeQuietly();
  } catch (const EInOutError&) {
    closeQuietly();
  }
}

namespace {

void OpenRoutine(uint16_t number, int32_t baud, unsigned char parity, uint16_t dataBits, uint16_t stopBits,
                 uint16_t inSize, uint16_t outSize, bool raiseLines, std::exception_ptr* refused) {
  KDelay(20);
  TQxComPort& port = Port();
  if (port.Open()) {
    port.SetOpen(false);
    g_portOpenFlag = false;
  }
  port.SetComNumber(number);
  port.SetBaud(9600);
  port.SetParity(static_cast<TParity>(ParityFromLetter(parity)));
  port.SetDataBits(dataBits);
  port.SetStopBits(stopBits);
  port.SetInSize(inSize);
  port.SetOutSize(outSize);
  if (raiseLines) {
    // The port is closed here: the levels are stored and applied when it opens.
    port.SetRTS(true);
    port.SetDTR(true);
  }
  port.SetOpen(true);
  g_portOpenFlag = true;
  ChangeBaudImpl(baud, refused);
  g_status = port.Open() ? QXSC_STATUS_OK : QXSC_STATUS_OPEN_FAILED;
}

// The reason of a failed open, in the calling thread's error record: the error's code, class
// and message, and what the device layer said of the open (the path the port's name led to,
// the system's text, a busy device's holder).
void RecordOpenFailure(const std::exception_ptr& error) {
  Describe(error);
  const char* detail = OpenFailureText();
  if (detail[0] == '\0') return;
  AppendHostErrorMessage(" (");
  AppendHostErrorMessage(detail);
  AppendHostErrorMessage(")");
}

}  // namespace

// InitPort and InitPortDontSetDTRRTS: at most two attempts, 100 ms apart; no error gets out.
// The reason of a failed open stays in the calling thread's error record in either error mode.
void InitPortImpl(uint16_t number, int32_t baud, unsigned char parity, uint16_t dataBits, uint16_t stopBits,
                  uint16_t inSize, uint16_t outSize, bool raiseLines) {
  for (int attempts = 0; attempts < 2; ++attempts) {
    ClearHostError();
    ForgetOpenFailure();
    try {
      std::exception_ptr refused;
      OpenRoutine(number, baud, parity, dataBits, stopBits, inSize, outSize, raiseLines, &refused);
      if (refused && !HolderOpen()) RecordOpenFailure(refused);
      return;
    } catch (...) {
      // A refused open (EOpenComm) or any other error of the open: the same either way.
      RecordOpenFailure(std::current_exception());
      CloseThroughDumps(true);
      g_status = QXSC_STATUS_OPEN_FAILED;
      KDelay(100);
    }
  }
}

// Engine errors of the close are discarded. A trace or log that cannot be written reaches the
// host as the I/O error it is, after the port has been closed all the same.
void DonePortImpl() {
  if (g_holder == nullptr || !g_portOpenFlag) return;
  g_portOpenFlag = false;
  std::exception_ptr ioError;
  CloseThroughDumps(false, &ioError);
  if (ioError) std::rethrow_exception(ioError);
}

}  // namespace host_impl

using namespace host_impl;

// ---- the holder

TSerialcom2::TSerialcom2() : port_(new TQxComPort(nullptr)) {
  // The stored description: applied while loading, so nothing opens or raises.
  port_->BeginLoading();
  port_->SetComNumber(1);
  port_->SetBaud(9600);
  port_->SetAutoOpen(false);
  port_->SetTraceName("SERIALCM.TRC");
  port_->SetLogName("SERIALCM.LOG");
  port_->Loaded();
}

TSerialcom2::~TSerialcom2() {
  try {
    FormDestroy();
  } catch (...) {
    // A trace that cannot be written at unload: the component's own teardown still closes.
  }
}

void TSerialcom2::FormDestroy() {
  if (port_->Open()) port_->SetOpen(false);
  g_portOpenFlag = false;
}

namespace host {

void ResetGlobals() {
  g_status = 0;
  g_charDelay = 1;
  g_crDelay = 1;
  g_multiplier = 1;
  g_breakDetected = false;
  g_traceLog = false;
  g_traceStamp = 1;
  g_portOpenFlag = false;
  g_clock = MicrosecondClock;
  g_park = nullptr;
}

void CreateHolder() {
  if (g_holder == nullptr) g_holder = new TSerialcom2();
}

void DestroyHolder() {
  delete g_holder;  // FormDestroy closes an open port and clears the port-open flag
  g_holder = nullptr;
  DonePortImpl();  // the final step of unloading: finds the flag clear and does nothing
  // Worker threads of the closed dispatcher may still be on their way out of the library's
  // code; give them a bounded moment before the code goes away, on the monotonic clock (a
  // Sleep(1) lasts a whole timer tick on Windows). A thread counts itself out as its last step
  // before it ends; the short pause after covers the instruction or two it still runs here
  // (its exit itself cannot be waited for: it needs the loader lock, held now).
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kThreadsOutLimitMs);
  while (LiveEngineThreads() > 0 && std::chrono::steady_clock::now() < end) Thread::Sleep(1);
  Thread::Sleep(5);
}

void AbandonHolder() {
  // The process is ending and its other threads are gone: what a close would write still gets
  // written, and nothing else is touched.
  if (g_holder != nullptr) g_holder->QxComPort1().WriteRecordsAtExit();
  g_holder = nullptr;
  g_portOpenFlag = false;
}

TSerialcom2* Holder() { return g_holder; }
bool PortOpenFlag() { return g_portOpenFlag; }
void SetErrorDelivery(ErrorDelivery delivery) { g_delivery = delivery; }
void SetWaitClock(ClockFn clock) { g_clock = clock ? clock : MicrosecondClock; }
void SetWaitPark(ParkFn park) { g_park = park; }

}  // namespace host

}  // namespace qx
