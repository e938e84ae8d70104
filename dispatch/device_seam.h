// The device seam: the operations the dispatcher calls on a serial device, the bit and code
// constants they speak in, and the outcomes of the com thread's wait and the output thread's
// write.
//
// A device layer (TQxWin32Dispatcher, TQxPosixDispatcher, the simulated device of the tests)
// derives from TQxBaseDispatcher and fills the operations left open here. The others have a
// default body: here where it needs nothing of the engine, in TQxBaseDispatcher where it uses
// the engine's threads and rings (StartThreads, StopThreads, DeviceQueueOutput). A new device
// writes only what differs.
//
// Who calls what: DeviceRead the dispatch thread and, with DeviceComThreadReads, the com
// thread, one at a time under the input lock; DeviceWrite and DeviceAfterChunk the output
// thread; DeviceWriteAtOnce a thread queueing output on an idle ring while the output thread is
// not writing; ComThreadSetup, DeviceWaitEvent and ComThreadTeardown the com thread; the rest
// the owner's thread and the dispatch thread (see TQxBaseDispatcher's lock notes).
#pragma once

#include <cstdint>
#include <string>

#include "dispatch/device_state.h"

namespace qx {

// Driver error bits of the line-error word.
constexpr uint32_t kErrRxOverflow = 0x01;
constexpr uint32_t kErrOverrun = 0x02;
constexpr uint32_t kErrParity = 0x04;
constexpr uint32_t kErrFraming = 0x08;
constexpr uint32_t kErrBreak = 0x10;

// Device event mask bits, as the com thread reports them to the dispatch thread.
constexpr uint32_t kEvRxChar = 0x0001;
constexpr uint32_t kEvCts = 0x0008;
constexpr uint32_t kEvDsr = 0x0010;
constexpr uint32_t kEvRlsd = 0x0020;
constexpr uint32_t kEvBreak = 0x0040;
constexpr uint32_t kEvErr = 0x0080;
constexpr uint32_t kEvRing = 0x0100;
constexpr uint32_t kEvRingTe = 0x2000;

// Modem status bits as the device reports them (the shadow's bits 4-7).
constexpr uint32_t kMsCts = 0x10;
constexpr uint32_t kMsDsr = 0x20;
constexpr uint32_t kMsRing = 0x40;
constexpr uint32_t kMsRlsd = 0x80;

// Escape codes of DeviceEscape.
constexpr int kEscSetXoff = 1;  // act as if XOFF had been received
constexpr int kEscSetXon = 2;   // act as if XON had been received
constexpr int kEscSetRts = 3;
constexpr int kEscClrRts = 4;
constexpr int kEscSetDtr = 5;
constexpr int kEscClrDtr = 6;
constexpr int kEscResetDevice = 7;
constexpr int kEscSetBreak = 8;
constexpr int kEscClrBreak = 9;

// What DevicePurge empties.
constexpr int kPurgeOutputSide = 0;  // the output ring and the driver's transmit side
constexpr int kPurgeInputSide = 1;   // the driver's receive side

// Parity codes of the device state record.
constexpr uint8_t kParityNone = 0;
constexpr uint8_t kParityOdd = 1;
constexpr uint8_t kParityEven = 2;
constexpr uint8_t kParityMark = 3;
constexpr uint8_t kParitySpace = 4;

// Stop codes of the device state record.
constexpr uint8_t kStopOne = 0;
constexpr uint8_t kStopOneAndHalf = 1;
constexpr uint8_t kStopTwo = 2;

// Outcome of one com-thread wait for device events.
enum class WaitOutcome { kEvent, kEnd };
// Outcome of one output-thread write of a chunk.
enum class WriteOutcome {
  kWritten,  // `written` bytes left the ring
  kRetry,    // the completion could not be read: nothing advances, the same bytes go again
  kDropped,  // the write failed: the chunk is dropped
  kAborted,  // the output-abort signal came: leave the drain at once
  kGone,     // the device is gone (reported with ReportDeviceGone): nothing advances, no more
             // writes until the next open
};

class TQxDeviceSeam {
 public:
  virtual ~TQxDeviceSeam() = default;
  TQxDeviceSeam(const TQxDeviceSeam&) = delete;
  TQxDeviceSeam& operator=(const TQxDeviceSeam&) = delete;

 protected:
  TQxDeviceSeam() = default;

  // ---- the device: open and close, settings, lines, queues
  virtual int32_t DeviceEscape(int code) = 0;
  virtual int32_t DevicePurge(int which) = 0;
  virtual uint32_t DeviceErrors(TDeviceStatus& status) = 0;
  // DeviceErrors for a caller that wants the errors and the output count only (queueing and
  // counting output): a device may leave the input count 0 and save the query for it.
  virtual uint32_t DeviceErrorsForOutput(TDeviceStatus& status) { return DeviceErrors(status); }
  // A device read failed with code (FillInput); nothing to do for a device that notes its own
  // failures where they happen.
  virtual int32_t DeviceReadFailed(int32_t) { return 0; }
  virtual int32_t DeviceGetState(TDeviceState& record) = 0;
  virtual int32_t DeviceRead(uint8_t* destination, uint32_t n) = 0;
  virtual int32_t DeviceSetState(const TDeviceState& record) = 0;
  // Output the host queues (default: into the output ring for the output thread).
  virtual int32_t DeviceQueueOutput(const uint8_t* data, uint32_t n) = 0;
  virtual bool DeviceSetQueues(uint32_t inSize, uint32_t outSize) = 0;
  // The three engine threads (default: started and stopped as for every device).
  virtual void StartThreads() = 0;
  virtual void StopThreads() = 0;
  // The device handle (>= 0), -1 with the OS error in LastDeviceError(), or -8.
  virtual int32_t DeviceOpen(const std::string& name, uint32_t inSize, uint32_t outSize) = 0;
  virtual int32_t DeviceClose() = 0;
  // The close is about to discard what is pending and close the device, the engine's threads
  // still running (default: nothing). A device whose line holds bytes out of the engine's sight
  // lets them reach the line here, within a bounded time.
  virtual void DeviceCloseBegins() {}
  virtual int32_t DeviceYield() = 0;
  // The OS error of the last failed device call, as a positive system error number
  // (2 not found, 5 access denied, ...).
  virtual int32_t LastDeviceError() = 0;

  // Device operations behind the thread run routines and the status operations.
  virtual void ComThreadSetup() = 0;                        // event mask and read time-outs
  virtual WaitOutcome DeviceWaitEvent(uint32_t& mask) = 0;  // blocks until a device event
  virtual void ComThreadTeardown() {}
  virtual WriteOutcome DeviceWrite(const uint8_t* data, uint32_t n, uint32_t& written) = 0;
  virtual void DeviceAfterChunk() {}         // RS485 by hand: wait, RTS off
  virtual void DeviceCancelEventWait() = 0;  // a pending DeviceWaitEvent returns
  virtual uint32_t DeviceModemStatus() = 0;  // kMs* bits, 0 on failure
  virtual void DeviceSetBreak(bool on) = 0;
  // The fast paths a device may offer; the defaults offer none, and the threads then work as
  // three hops. DeviceComThreadReads: DeviceRead may be called on the com thread (FillInput
  // there). DeviceWritesAtOnce: a write from the queueing thread never waits now (no output
  // flow or RS485 framing of the device's own), and DeviceWriteAtOnce makes it: the bytes the
  // device took (0 when it would have to wait), or -1 when the output thread must write them.
  virtual bool DeviceComThreadReads() { return false; }
  virtual bool DeviceWritesAtOnce() { return false; }
  virtual int32_t DeviceWriteAtOnce(const uint8_t*, uint32_t) { return -1; }
  // With DeviceComThreadReads: the com thread's wait has just looked at the line, so its fill
  // may read without a status query first when DeviceRead never blocks and comes back short
  // once the driver is empty (a non-blocking tty): the fill asks for all the room at once.
  virtual bool DeviceReadsWithoutCount() { return false; }
  // A fill whose room runs past the end of the input ring reads both pieces with one call when
  // DeviceReadsPieces says so: DeviceReadPieces takes bytes into `first` and, only once that is
  // full, into `second`, and returns the bytes taken (or < 0 as DeviceRead does). A device
  // whose reads never block gives what it holds at once (a tty: readv).
  virtual bool DeviceReadsPieces() { return false; }
  virtual int32_t DeviceReadPieces(uint8_t*, uint32_t, uint8_t*, uint32_t) { return -1; }
  // With DeviceComThreadReads: the input ring has room again for bytes a fill left in the
  // driver; the com thread's wait reports them as news (input lock held: do not block).
  virtual void DeviceInputRoom() {}
  // With DeviceComThreadReads: bytes the device layer has read from the driver already and
  // holds, which DeviceRead hands over without a system call. The thread that freed room in
  // the input ring fills it from them itself (input lock held), instead of a wake-up of the
  // com thread for them. The default holds none.
  virtual uint32_t DeviceInputHeld() { return 0; }
  // Output the driver holds beyond the output ring (written to it, not yet sent), and whether
  // its transmitter is empty. The defaults suit a device whose writes complete only once the
  // driver has passed the bytes on, so the ring still counts them until then.
  virtual uint32_t DeviceOutputHeld() { return 0; }
  virtual bool DeviceTransmitterEmpty() { return true; }
};

}  // namespace qx
