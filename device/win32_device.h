// TQxWin32Dispatcher: the dispatcher's device operations on the Windows communications
// interface (an overlapped COM port handle).
//
// The class adds no engine logic: each device operation is the matching system call, plus the
// overlapped-read plumbing, the com thread's event wait and the output thread's overlapped
// write with its abort. The system types live in the layer's Win32 files only (the state behind
// Impl, and the map of those files, is win32_device_impl_win32.h).
//
// Threads and the device handle:
//   dispatch thread  DeviceRead, DeviceErrors, DeviceModemStatus (one read record serves)
//   com thread       ComThreadSetup, DeviceWaitEvent, ComThreadTeardown (its own record/event,
//                    and the read-ahead's record where the driver's event waits fail); also
//                    DeviceRead, one reader at a time with the dispatch thread (the input lock)
//   output thread    DeviceWrite (its own record; the base's write-complete event)
//   queueing thread  DeviceWriteAtOnce, with the output thread's record, while it holds the
//                    drain token the output thread writes under (so never both at once)
//   owner's thread   open, close, purge, state, escape, break
// Every call that passes the device handle to the system does so under the device lock, and
// DeviceClose closes the handle under the same lock, so no thread hands the system a handle
// value that was closed (and possibly reused) meanwhile. Waits happen outside the lock.
//
// The driver keeps its settings from one program to the next. DeviceOpen saves the device
// state record and the time-outs as it finds them and clears the flags that would change the
// data (abort on error, null stripping, DSR sensitivity, error-character replacement) with raw
// mode set; DeviceClose puts both records back just before it closes the handle, once the
// engine's operations on it have ended.
//
// A device that goes away (a USB adapter pulled out, the far end of a terminal hung up): the
// first call whose failure says so (DeviceLossCode) records the loss, and it is reported to
// the dispatcher once the engine has taken the bytes the layer read before it (bounded: a host
// that does not read still learns of the loss). From then on no call reaches the handle: reads
// give what the layer had read and then nothing, writes end with kGone (nothing of the ring counts as sent),
// the status and state calls fail at once, and the com thread ends after one last pass. The layer cancels
// what it still has pending on the handle and closes it once those requests have ended, so that the system
// can give a device plugged back in its old name; DeviceClose then has nothing left to end on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dispatch/dispatcher.h"

namespace qx {

// True for the system errors that say the device itself went away: those a removed device
// gives under Windows (5 access denied, 6 invalid handle, 22 bad command, 31 general failure,
// 1167 device not connected, 1617 device removed) and those Wine gives once a terminal hung up
// (21 not ready for the control calls and writes, 109 broken pipe for reads). 995 (operation
// aborted) is not among them: see DeviceLossCode.
bool IsDeviceLossError(uint32_t err);

// The verdict on one failed device call with the system error err, never the 995 of a request
// this layer cancelled itself: the error to report the loss of the device with, or 0 while the
// device is still there. A 995 alone is no loss: a driver set to abort on line errors ends the
// pending requests with it once per line error. For a 995 the caller reads the driver's error
// bits: errorsRead when ClearCommError succeeded (the line error is acknowledged: no loss),
// else errorsError is its error (a loss code: the loss, with that code); abortBefore when the
// 995 before this one found ClearCommError failing too (two in a row: the loss, with 995).
uint32_t DeviceLossCode(uint32_t err, bool errorsRead = true, uint32_t errorsError = 0,
                        bool abortBefore = false);

// The driver's time-outs record (COMMTIMEOUTS, field by field), in milliseconds.
struct TDeviceTimeouts {
  uint32_t ReadIntervalTimeout;
  uint32_t ReadTotalTimeoutMultiplier;
  uint32_t ReadTotalTimeoutConstant;
  uint32_t WriteTotalTimeoutMultiplier;
  uint32_t WriteTotalTimeoutConstant;
};

class TQxWin32Dispatcher : public TQxBaseDispatcher {
 public:
  // The longest block the thread that queues it writes itself (DeviceWriteAtOnce). A lone short
  // block (a request, an echo) goes out with no hop to the output thread, which is most of the
  // time such a block takes. A longer one is the output thread's: a host queueing blocks back to
  // back then has them gathered into fewer, larger writes while the thread writes, and the
  // host's own thread does not spend its time in the driver.
  static constexpr uint32_t kWriteAtOnceMaxBytes = 256;
  explicit TQxWin32Dispatcher(TQxCustomComPort* owner);
  ~TQxWin32Dispatcher() override;

  // The open device's handle value, -1 when no device is open.
  intptr_t DeviceHandle() const;

  // True on the NT platform family (read once per process).
  static bool IsNtFamily();

  // Where the driver's event waits fail (a pseudo-terminal under Wine), the com thread waits
  // for input with a read of its own kept pending on the driver, and the bytes that read takes
  // wait in this layer, where DeviceRead and the input count find them first. On: the com
  // threads started from now on do so from their start on any driver, where the waits work too
  // (the tests use it to run that path on every line). Any thread may call it.
  void SetAlwaysReadAhead(bool on);
  // True while the com thread reads ahead instead of waiting for the driver's events.
  bool ReadingAhead() const;

 protected:
  int32_t DeviceEscape(int code) override;
  int32_t DevicePurge(int which) override;
  uint32_t DeviceErrors(TDeviceStatus& status) override;
  int32_t DeviceGetState(TDeviceState& record) override;
  int32_t DeviceRead(uint8_t* destination, uint32_t n) override;
  int32_t DeviceSetState(const TDeviceState& record) override;
  bool DeviceSetQueues(uint32_t inSize, uint32_t outSize) override;
  int32_t DeviceOpen(const std::string& name, uint32_t inSize, uint32_t outSize) override;
  int32_t DeviceClose() override;
  int32_t DeviceYield() override;
  int32_t LastDeviceError() override;

  void ComThreadSetup() override;
  WaitOutcome DeviceWaitEvent(uint32_t& mask) override;
  void ComThreadTeardown() override;
  WriteOutcome DeviceWrite(const uint8_t* data, uint32_t n, uint32_t& written) override;
  void DeviceCancelEventWait() override;
  uint32_t DeviceModemStatus() override;
  void DeviceSetBreak(bool on) override;
  // The short paths: the com thread fills the input ring itself when its wait saw bytes, and
  // the thread that queues a short block on an idle ring writes it itself while the driver
  // takes writes at once (see DeviceWriteAtOnce).
  bool DeviceComThreadReads() override { return true; }
  bool DeviceWritesAtOnce() override;
  int32_t DeviceWriteAtOnce(const uint8_t* data, uint32_t n) override;
  void DeviceInputRoom() override;
  uint32_t DeviceInputHeld() override;

  // The driver's settings calls on the open device (GetCommState, SetCommState,
  // GetCommTimeouts, SetCommTimeouts), through which every read and write of the two records
  // goes. False when the call failed or no device is open (the system error is kept for
  // LastDeviceError). Virtual for the tests, which stand a model of a driver that keeps
  // every field between opens behind them where the emulation layer does not.
  virtual bool DriverGetState(TDeviceState& record);
  virtual bool DriverSetState(const TDeviceState& record);
  virtual bool DriverGetTimeouts(TDeviceTimeouts& timeouts);
  virtual bool DriverSetTimeouts(const TDeviceTimeouts& timeouts);

 private:
  // A write of the output thread that failed with the system error err: nothing advances.
  WriteOutcome WriteFailed(uint32_t err);
  // The com thread on a lost device: the last pass (mask set, kEvent) once, then kEnd.
  WaitOutcome ComThreadLost(uint32_t& mask);
  // DeviceOpen: saves what the driver holds and clears the flags that change data; false when
  // the driver would not take that (the system error kept). DeviceClose: lets the driver's
  // output go out at its own speed, then, under the device lock, puts the records back.
  bool SaveAndClearDriverSettings();
  void LetDriverOutputGo();
  void RestoreDriverSettings();

  struct Impl;  // the overlapped records, events and the device lock (system types)
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx
