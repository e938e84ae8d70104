// TQxPosixDispatcher: the dispatcher's device operations on a Linux serial descriptor.
//
// The device is a tty opened non-blocking; the com thread polls it for input beside an
// eventfd of its own (the sticky cancel) and, every 50 ms, samples the modem lines (TIOCMGET)
// and the driver's counters (TIOCGICOUNT: errors, and transitions of CTS/DSR/RI/DCD, so a
// pulse shorter than the period is still seen). A blocking TIOCMIWAIT is not used: it cannot
// be ended from another thread without a signal. The output thread writes with poll, beside
// the output-abort event.
//
// Port names: "\\.\COM<n>" (or "COM<n>") opens the path in the environment variable
// SERIALCM_COM<n>, else /dev/ttyS<n-1>; a name starting with '/' is opened as it is.
//
// What a plain pseudo-terminal gives: data both ways, any speed and the stop bits (kept by
// the kernel, not acted on), flow flags; it forces 8 data bits without parity and has no modem
// lines, error counters or break (those requests fail or do nothing, and the lines read off).
// A real UART gives all of them.
//
// The device is left as it was found: its termios, RS485 state and DTR/RTS levels are saved at
// open and put back at close. Speeds with a standard code are set with that code (what stty
// and other programs expect to read); only the others go through the arbitrary-rate code.
//
// Hardware flow: the kernel's CRTSCTS covers exactly "output waits for CTS and RTS follows the
// input" together, so it is used only when both are asked for. Every other combination is done
// here and in the engine: the output thread holds output while CTS or DSR (as asked) is low,
// and the engine raises and lowers DTR or RTS from the input ring's fill level
// (SetEngineHandshake).
//
// Output counts: a write hands its bytes to the tty at once, so output not yet on the line is
// the ring's plus the tty's queue (TIOCOUTQ), and the transmitter is empty only once the UART
// says so (TIOCSERGETLSR; without it, once the queue is empty). A discard of the output side
// flushes the tty's queue (TCOFLUSH) whenever it holds unsent bytes or the ring had output
// pending; a drained port holds none, and a pseudo-terminal never holds any (what was written
// is already the far end's input), so neither loses a byte. A plain pseudo-terminal (its device
// number, and no modem lines) is known at open, and its queue and transmitter are then not
// asked at all: counting output costs no system call there.
//
// RTS toggle without a driver RS485 mode ("by hand"): RTS goes up before a frame's first write
// and down once the transmitter has sent the last bit of it, waiting no longer than the queued
// bytes need at the line's speed (plus a margin); back-to-back chunks keep it up. A settings
// change during a frame leaves it up.
//
// A device that goes away (an unplugged adapter, the far end of a pty closed, a revoked tty):
// a call failing with one of LossErrno's errors, or a hang-up the poll reports that the tty's
// own request confirms, notes the loss; the com thread then takes what the tty still hands
// over into the input ring, reports the loss (ReportDeviceGone, the errno and the call) and
// puts a stand-in under the descriptor's number (LetGoOfLostDevice), so the tty is released at
// once while no engine thread can reach a number the system gave to someone else; its wait
// ends and the thread with it. A write to the lost device reports kGone, leaving its bytes in
// the ring. A one-off EAGAIN or EINTR is no loss.
//
// Threads: the device operations are called as the base class says (DeviceRead by the dispatch
// thread and the com thread, one at a time under the input lock; DeviceWrite by the output
// thread; DeviceWriteAtOnce by a thread queueing output on an idle ring, while the output
// thread is not writing; DeviceWaitEvent by the com thread).
// devLock_ guards the error-counter baseline and the pending error bits, which the com thread
// and DeviceErrors (any thread) both update.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dispatch/dispatcher.h"

struct iovec;

namespace qx {

class TQxPosixDispatcher : public TQxBaseDispatcher {
 public:
  explicit TQxPosixDispatcher(TQxCustomComPort* owner);
  ~TQxPosixDispatcher() override;

  // The path a device name opens ("" when the name maps to nothing).
  static std::string DevicePath(const std::string& name);
  // The engine's system error number for an errno value of a device call (2 not found, 5
  // access denied, ...; platform/system_error.h).
  static int32_t MapErrno(int err);
  // An errno that a call on an open tty gives once its device has gone away: the tty was hung
  // up or revoked (EIO, EBADF), the adapter unplugged (ENXIO, ENODEV), the far end of the line
  // closed (EPIPE). A refusal (ENOTTY, EINVAL) or a wait (EAGAIN, EINTR) is not one.
  static bool LossErrno(int err);

  std::string DevicePathText() override;

  // What the open device turned out to support (valid while open; for tests and diagnostics).
  bool HasModemLines() const { return hasModemLines_.load(); }
  bool HasDriverRS485() const { return hasDriverRs485_; }

 protected:
  int32_t DeviceEscape(int code) override;
  int32_t DevicePurge(int which) override;
  uint32_t DeviceErrors(TDeviceStatus& status) override;
  uint32_t DeviceErrorsForOutput(TDeviceStatus& status) override;
  int32_t DeviceGetState(TDeviceState& record) override;
  int32_t DeviceRead(uint8_t* destination, uint32_t n) override;
  int32_t DeviceSetState(const TDeviceState& record) override;
  bool DeviceSetQueues(uint32_t inSize, uint32_t outSize) override;
  void StopThreads() override;
  int32_t DeviceOpen(const std::string& name, uint32_t inSize, uint32_t outSize) override;
  int32_t DeviceClose() override;
  int32_t DeviceYield() override;
  int32_t LastDeviceError() override;

  void ComThreadSetup() override;
  WaitOutcome DeviceWaitEvent(uint32_t& mask) override;
  WriteOutcome DeviceWrite(const uint8_t* data, uint32_t n, uint32_t& written) override;
  void DeviceAfterChunk() override;
  void DeviceCancelEventWait() override;
  uint32_t DeviceOutputHeld() override;
  bool DeviceTransmitterEmpty() override;
  bool DeviceComThreadReads() override { return true; }
  // The descriptor never blocks: a read comes back short once the driver is empty.
  bool DeviceReadsWithoutCount() override { return true; }
  // A fill that runs past the ring's end reads both pieces with one readv.
  bool DeviceReadsPieces() override { return true; }
  int32_t DeviceReadPieces(uint8_t* first, uint32_t n1, uint8_t* second, uint32_t n2) override;
  bool DeviceWritesAtOnce() override;
  int32_t DeviceWriteAtOnce(const uint8_t* data, uint32_t n) override;
  void DeviceInputRoom() override;
  uint32_t DeviceModemStatus() override;
  void DeviceSetBreak(bool on) override;

 private:
  // DeviceRead and DeviceReadPieces: one read (or readv) of the pieces given, and what a read
  // tells the com thread's wait (the driver emptied, input taken).
  int32_t ReadInto(const iovec* pieces, int count);
  // Records errno (mapped) as the last device error; returns the negated engine code.
  int32_t Fail(int err);
  // A call named `what` failed with err: when err says the device went away, notes the loss
  // (the first one counts) for the com thread to complete and returns true. Any thread, any
  // lock held.
  bool Lost(int err, const char* what);
  // Com thread, no lock held, once a loss is noted: takes what the tty still hands over into
  // the input ring, reports the loss to the engine, and lets go of the descriptor.
  void CompleteLoss();
  // Puts the read end of a pipe whose write end is closed in the device's place (fdLock_): the
  // tty is let go at once (so the system can give its name to a device plugged back), while
  // the number stays taken for any engine thread still on its way into a call with it; such a
  // call finds end-of-file, or EBADF for a write. Closed once the threads are gone.
  void LetGoOfLostDevice();
  // A hang-up the poll reported: true when the tty's own request fails as a lost device's does.
  bool HungUp(int fd);
  // Reads the error counters (TIOCGICOUNT) and the line levels; folds new errors into
  // pendingErrors_ and returns the device event bits of what changed since the last sample.
  uint32_t SampleLine();
  void ReleaseDeviceDescriptor();
  void SetRtsLevel(bool on);
  // Waits until the transmitter has sent its last bit, no longer than `queued` bytes (and a
  // UART FIFO's worth) need at the line's speed, plus a quarter and a margin; step waits about
  // a millisecond between looks, and its false ends the wait. False when step ended it.
  bool WaitTransmitterEmpty(int fd, uint32_t queued, const std::function<bool()>& step);
  // Puts back what DeviceOpen saved: termios, RS485 state, DTR and RTS.
  void RestoreSettings(int fd);
  // True when the output-abort event is signalled within ms (the signal is left for the engine).
  bool AbortSignalled(int ms);
  // Engine output flow: waits until the lines asked for are on and the driver's queue has room
  // for the next slice; false when an abort came first.
  bool WaitForOutputLines();
  // RS485 by hand: RTS up for a frame, and down at its end (both under rtsLock_); a purge ends
  // only a frame whose last bytes were written before the ring's reset number `resets`.
  void OpenFrame();
  void CloseFrame();
  void CloseFrameBefore(uint32_t resets);

  std::atomic<int> fd_{-1};
  // fd_ is /dev/null standing in for the closed device while threads may still touch it, so
  // its number cannot be reused under them; closed once the threads are gone.
  std::atomic<bool> placeholder_{false};
  std::mutex fdLock_;  // the swaps of fd_ for a placeholder, and its release
  std::string path_;   // the path opened (owner's thread, while no engine thread runs)
  // A loss noted (Lost) and not yet completed or already completed: until the next open.
  std::atomic<bool> lossNoted_{false};
  std::mutex lossLock_;  // lossErr_, lossWhat_
  int lossErr_ = 0;
  std::string lossWhat_;
  int cancelFd_ = -1;  // eventfd: DeviceCancelEventWait, sticky until the next open
  int rescanFd_ = -1;  // eventfd: a read took input while the com thread was not polling the device
  std::atomic<int32_t> lastError_{0};

  // The settings last written; fields termios cannot hold come back from here.
  TDeviceState lastSet_{};
  bool haveLastSet_ = false;
  std::mutex stateLock_;  // lastSet_, haveLastSet_, driverRs485On_

  // What the device held when it was opened (owner's thread: DeviceOpen, DeviceClose).
  struct SavedSettings;
  std::unique_ptr<SavedSettings> saved_;

  // Line timing of the settings last written, for the output thread: one character's time on
  // the line in microseconds (0 before the first setting).
  std::atomic<uint32_t> charTimeUs_{0};
  // Output flow the engine does: hold output while CTS / DSR is low.
  std::atomic<bool> holdOnCts_{false}, holdOnDsr_{false};
  // RS485 by hand: a frame is open (RTS raised for it) until the transmitter has emptied.
  std::mutex rtsLock_;  // frameOpen_ and the RTS level changes of the frame
  bool frameOpen_ = false;
  uint32_t frameResets_ = 0;  // the output ring's reset count at the frame's last write
  uint32_t lastWritten_ = 0;  // bytes of the last write (output thread)
  // The last write left bytes behind: the driver was full then, so the next write waits for
  // room first instead of a write that would only fail with EAGAIN (output thread, and the
  // queueing thread's write at once; cleared by a write the driver took whole).
  std::atomic<bool> driverFull_{false};

  std::mutex devLock_;  // guards the sample baseline and the pending bits below
  bool haveSample_ = false;
  uint32_t lastLevels_ = 0;
  int32_t lastCounts_[9] = {};  // cts dsr rng dcd frame overrun parity brk buf_overrun
  uint32_t pendingErrors_ = 0;  // driver error bits not yet taken by DeviceErrors
  uint32_t pendingEvents_ = 0;  // event bits not yet taken by the com thread
  // Characters count as received when the driver's queue grew since the last report, or when
  // anything was read since the sample that report was made on. readGen_ counts reads.
  uint32_t lastInQueue_ = 0;  // input count at the last character-received report
  uint64_t readGen_ = 0;      // reads that took input
  uint64_t reportedGen_ = 0;  // readGen_ as sampled for the last look at the queue
  // The com thread waits without the device in its poll set (input left in the driver); a read
  // that takes input then signals rescanFd_ so the queue is looked at again at once.
  bool parked_ = false;
  // The input ring has room again for what a fill left here: the queue is news at the next look.
  bool roomNews_ = false;
  bool hangup_ = false;  // the device reports hang-up: stop polling it (com thread)
  // When the com thread's wait last sampled the line (com thread).
  std::chrono::steady_clock::time_point lastSample_{};
  // The last read came back short: the driver held nothing more then, so the com thread's next
  // wait polls the device without counting its queue first, and input the poll reports is news.
  // Cleared by that report (bytes a fill leaves in the driver are counted again).
  bool driverEmpty_ = false;
  // The driver has no error counters / no modem lines (the request is not supported): the
  // samples leave them out until the next open.
  std::atomic<bool> noCounters_{false}, noLevels_{false};

  // The device is a plain pseudo-terminal (either end): a write lands in the far end's input at
  // once, so the tty never holds output and its transmitter is always empty. Set at open.
  std::atomic<bool> holdsNoOutput_{false};

  std::atomic<bool> hasModemLines_{false};
  bool hasDriverRs485_ = false;
  bool driverRs485On_ = false;
  std::atomic<bool> rs485ByHand_{false};  // RTS toggle asked for and the driver cannot do it
};

}  // namespace qx
