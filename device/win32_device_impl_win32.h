// The Win32 device layer's state behind TQxWin32Dispatcher (its Impl, with the system types) and
// the timings and limits of its calls, shared by its files:
//   win32_device_win32.cpp           construction, the loss of the device, settings, lines, errors
//   win32_device_open_win32.cpp      open and close, with the driver's settings saved and put back
//   win32_device_io_win32.cpp        DeviceRead, DevicePurge and the output thread's write
//   win32_device_com_thread_win32.cpp the com thread's event wait and its own looks
//   win32_read_ahead_win32.cpp       the com thread's read-ahead where the driver's waits fail
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "device/win32_device.h"
#include "device/win32_io_calls_win32.h"
#include "platform/lock.h"

namespace qx {

// Flags another program may have left in the driver that change the data this one sees: every
// request failing after a line error until it is acknowledged, 0x00 bytes dropped, input dropped
// while DSR is low, bytes with a parity error replaced. Cleared at open, with raw mode set.
constexpr uint32_t kDcbDataChanging = kDcbAbortOnError | kDcbNull | kDcbDsrSensitivity | kDcbErrorChar;

constexpr DWORD kEventMaskNt = 0x01F9;     // rx char, CTS, DSR, RLSD, break, error, ring
constexpr DWORD kEventMaskOlder = 0x21F9;  // the same plus the ring trailing edge
// What the com thread asks of a driver that refuses the full mask: first the received bytes and
// the two lines every driver has, then the received bytes alone. The lines and error bits the
// driver does not report are the com thread's own looks (LineChanges, the dispatch pass).
constexpr DWORD kEventMasksSmaller[] = {EV_RXCHAR | EV_CTS | EV_DSR, EV_RXCHAR};
constexpr DWORD kPurgeInput = PURGE_RXABORT | PURGE_RXCLEAR;   // 10
constexpr DWORD kPurgeOutput = PURGE_TXABORT | PURGE_TXCLEAR;  // 5
// The two kinds of DevicePurge: the output side (0), the input side (anything else).
constexpr int kPurgeKindOutput = 0;
// DeviceGetState's answer when the driver would not give its settings.
constexpr int32_t kGetStateFailed = -1;

// After this many event waits in a row that failed, the com thread stops asking the driver for
// events and waits for input with a read of its own instead (see the read-ahead below); a
// driver that holds no such read either gets a look each step (a millisecond, or a whole timer
// tick where the system's timer is coarse) instead of a spinning thread.
constexpr int kWaitFailuresBeforeBackoff = 2;
constexpr DWORD kWaitFailureBackoffMs = 20;  // the longest a look-for-yourself wait lasts
constexpr DWORD kPollStepMs = 1;

// The read-ahead: where the driver's event waits fail (a pseudo-terminal under Wine, which has
// no modem lines to watch), the com thread keeps one overlapped read pending on the driver.
// Such a read stays pending until the first bytes arrive and then completes with what came;
// those bytes wait in the device layer's buffer, which DeviceRead and the input count serve
// before anything else. Under Wine a read with the time-outs of ComThreadSetup does that. A
// driver that completes it at once with nothing (a real one does) gets the time-outs below.
// A read that brought at least kAheadBurstBytes found the driver with more queued, most likely
// (a pseudo-terminal under Wine hands over at most its line buffer, 4095 bytes, per read): the
// com thread reads on at once while its reads complete at once and the buffer has room, so
// that one fill of the input ring and one signal to the host carry the whole burst. A read that
// brought less found the driver drained: its bytes go to the ring at once.
constexpr uint32_t kReadAheadSize = 16384;
constexpr uint32_t kAheadBurstBytes = 2048;
// A read that brought kAheadFlowBytes and up, but too few to read on, is part of a flow that
// keeps coming: the next read starts after a pause of kAheadFlowPauseMs (a stop, a purge or
// freed room end it at once), so that it takes what came meanwhile in one go instead of a few
// bytes at a time. Each read costs the same whatever it brings (under Wine several requests to
// its server), so reads that bring more carry a flow further.
constexpr uint32_t kAheadFlowBytes = 512;
constexpr DWORD kAheadFlowPauseMs = 1;
// The read time-outs for a driver that does not hold a read under those of ComThreadSetup:
// interval and multiplier MAXDWORD with a constant make a read return at once with what the
// driver holds, and with nothing queued wait for the first byte up to the constant. An empty
// read that ends after about that long is a time-out: the driver held it.
constexpr DWORD kAheadWaitMs = 250;
constexpr ULONGLONG kAheadTimedOutMs = kAheadWaitMs / 2;
// How often the com thread looks at the modem lines and the error bits while it reads ahead:
// often where the driver can show lines, rarely where it cannot (a pseudo-terminal has none,
// and the dispatch thread's regular pass takes the driver's error bits anyway).
constexpr DWORD kLookWithLinesMs = 10;
constexpr DWORD kLookWithoutLinesMs = 250;
// Read-aheads in a row that ended with no byte, not cancelled and well before kAheadWaitMs even
// with the time-outs that wait for the first byte: the driver does not hold such a read, so the
// com thread looks for itself.
constexpr int kEmptyReadsBeforeGivingUp = 3;

// Step of the bounded waits for an overlapped operation that was cancelled, and how long a
// purge or the end of the com thread gives a cancelled read-ahead.
constexpr DWORD kCancelStepMs = 100;
constexpr ULONGLONG kCancelLimitMs = 5000;
// How long the com thread's event wait may go on once the stop flag is set. A cleared event
// mask or a cancel ends it at once on a driver that answers; a wait the system still holds
// after this is left to the system (see WaitRecord) and the thread ends. (Under Wine a real
// driver's wait is served by a helper thread of the system, which cannot start while the
// loader lock is held: a wait issued just before an unload may only end after it.)
constexpr ULONGLONG kStoppedWaitLimitMs = 1000;
// The close's wait for the com thread's pending operations to end, in steps of 1 ms.
constexpr DWORD kCloseStepMs = 1;
constexpr ULONGLONG kCloseLimitMs = 2000;
// The longest wait for a completed operation's event to be signalled.
constexpr DWORD kSignalWaitMs = 1000;
// DeviceRead asks only for what the driver holds, so its read completes at once on a driver
// that answers: one still pending after this is cancelled, and the cancel gets the second limit.
constexpr DWORD kQueuedReadLimitMs = 200;
constexpr DWORD kQueuedCancelLimitMs = 1000;
// The pause before a write the driver failed goes again (an abort or a stop ends it at once).
constexpr uint32_t kWriteRetryMs = 20;
// Before the close puts back a speed or framing other than the line's: characters the
// transmitter's FIFO may hold once the driver's queue is empty, and the margin on top of the
// time the queued characters need on the line.
constexpr uint64_t kFifoChars = 16;
constexpr ULONGLONG kDrainMarginMs = 100;
// The report of a lost device waits until the engine has taken the bytes this layer read before
// the loss (the engine reads nothing from a device it knows is gone), but no longer than this:
// a host that does not read must still learn of the loss.
constexpr ULONGLONG kLossReportHoldMs = 1000;

inline HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The status an overlapped record holds while its request is with the system.
constexpr ULONG_PTR kStatusPending = 0x103;

// The event for an overlapped record, with the low bit set: the system still signals the event
// when the request completes, but queues no completion packet for it (no completion port is
// bound to the handle, so none is ever wanted). Under Wine that saves a request to its server on
// every read and write. Waits are on the event itself, never on the record's marked value.
inline HANDLE RecordEvent(HANDLE event) {
  return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
}

// On the way out of a device operation, lock not held: a loss the operation found is reported,
// and the handle of a lost device closed once nothing of the layer is pending on it. Declared
// first in the operation, so it runs after the operation's own locks are let go.
template <class Impl>
auto LossCheckOnExit(Impl& d) {
  return [&d] {
    if (d.lost.load()) d.ReleaseLost();
  };
}

// Wine's errors for a terminal that hung up (its descriptor answers EIO): the control calls
// and writes fail with ERROR_NOT_READY, reads with ERROR_BROKEN_PIPE.
constexpr DWORD kErrorNotReady = 21;
constexpr DWORD kErrorBrokenPipe = 109;
constexpr DWORD kErrorDeviceNotConnected = 1167;
constexpr DWORD kErrorDeviceRemoved = 1617;

// Milliseconds on the system's monotonic clock, for the deadlines of the bounded waits (a
// count of Sleep(1) steps says nothing: a step lasts a whole timer tick on Windows).
inline ULONGLONG NowMs() { return GetTickCount64(); }

// The com thread's event wait: the overlapped record, the mask word the system fills and the
// record's event. On the heap, apart from the device layer's state: a wait that the system
// still holds when the com thread has to end (see kStoppedWaitLimitMs) keeps its record, which
// the system writes when it completes the wait at last, and its event, which it signals then,
// for the rest of the process. Such a record is never freed, nor its event closed, so that the
// late completion lands in memory and on a handle that nothing else uses.
struct WaitRecord {
  OVERLAPPED ov{};
  DWORD mask = 0;
  HANDLE event = nullptr;
};

// No time limit for CancelAndWait.
constexpr ULONGLONG kNoLimit = ~0ull;

// The one way this layer ends an overlapped request it gave the system: until ended() says the
// system has completed it, cancel() asks for its end (false: the request cannot be ended from
// here any more) and step() waits up to one step for it. True once it ended; false when limitMs
// passed first (kNoLimit: never) or cancel() gave up, and the request is then left with the
// system, which writes only into records that are never freed.
template <class Ended, class Cancel, class Step>
bool CancelAndWait(ULONGLONG limitMs, Ended ended, Cancel cancel, Step step) {
  const ULONGLONG end = limitMs == kNoLimit ? 0 : NowMs() + limitMs;
  for (;;) {
    if (ended()) return true;
    if (limitMs != kNoLimit && NowMs() >= end) return false;
    if (!cancel()) return false;
    step();
  }
}

struct TQxWin32Dispatcher::Impl {
  explicit Impl(TQxWin32Dispatcher* o) : owner(o) {}

  TQxWin32Dispatcher* const owner;  // for the report of a lost device
  // Guards every system call that takes the device handle, and the close of the handle.
  RecursiveLock lock;
  std::atomic<intptr_t> handle{-1};
  // The last system error of a failed device call (positive), for LastDeviceError.
  std::atomic<DWORD> lastError{0};

  // The device went away (set under the lock, see Lose; cleared by open and close). No call
  // reaches the handle from then on; it is closed once no request of this layer is pending on
  // it (ReleaseLost). The loss is reported to the dispatcher outside the lock (ReportLoss).
  std::atomic<bool> lost{false};
  std::atomic<bool> lossReportDue{false};
  DWORD lossError = 0;
  std::string lossWhat;
  ULONGLONG lossAt = 0;
  bool lossPassGiven = false;  // com thread: the pass after the loss ran
  bool losing = false;         // Lose runs (its own read is not judged)
  // The last 995 found ClearCommError failing too (a second such one is a loss).
  std::atomic<bool> abortBefore{false};
  // A write of the output thread is with the system; DeviceRead's read is waited for.
  std::atomic<bool> writePending{false};
  std::atomic<bool> queuedWaited{false};
  // This layer cancelled the pending read-ahead, or DeviceRead's read: their 995 is its own.
  bool aheadCancelled = false;
  bool queuedCancelled = false;

  // Dispatch thread: every DeviceRead.
  OVERLAPPED readOv{};
  HANDLE readEvent = nullptr;

  // Com thread: the event wait's record (made by ComThreadSetup, freed by ComThreadTeardown,
  // or left to the system, see WaitRecord). The pointer is changed under the lock.
  WaitRecord* wait = nullptr;
  DWORD eventMask = 0;
  int waitFailures = 0;
  DWORD driverMask = 0;  // the event mask the driver took (eventMask, or a smaller one)
  // True from a wait that went pending until its result was taken or the record was left to
  // the system: the close waits (bounded) for it before it closes the handle.
  std::atomic<bool> waitPending{false};
  // A wait record or a read-ahead was left with the system: this object is never freed.
  std::atomic<bool> leftToSystem{false};
  DWORD lastLines = 0;  // modem lines at the last look, for the changes between waits
  bool linesKnown = false;

  // The com thread's own looks at the input queue (waits failing): a queue counts as news when
  // it grew since the last report, or when a read took input since then, so bytes left in the
  // driver (input ring full) are not reported again and again. readGen counts reads.
  std::atomic<uint32_t> readGen{0};
  uint32_t polledGen = 0;
  DWORD polledInQueue = 0;
  // Error bits that such a look took from the driver, kept for the next DeviceErrors.
  std::atomic<DWORD> heldErrors{0};
  // The input count DeviceErrors read from the driver, the thread that asked and the read count
  // then (under the lock): a DeviceRead by that thread with no read or input purge since (the
  // fill right after its look at the count) asks for that many without a ClearCommError of its
  // own. sampledBy 0: no count to go by.
  DWORD sampledInQueue = 0;
  DWORD sampledBy = 0;
  uint32_t sampledGen = 0;

  // Output thread: every DeviceWrite; its event is the dispatcher's write-complete event. The
  // queueing thread's DeviceWriteAtOnce uses the same record under the drain token.
  OVERLAPPED writeOv{};
  // The driver completes writes at once (set at open): the queueing thread may write itself.
  // Cleared for the rest of the opening by the first such write that went pending (a driver
  // that completes a write only once its bytes are on the line, or a line held by flow
  // control): those writes are the output thread's, which waits for them.
  std::atomic<bool> writesAtOnce{true};

  // With the com thread filling the input ring: room was freed in a ring that left bytes in
  // the read-ahead buffer; the com thread's next wait reports them (DeviceInputRoom).
  std::atomic<bool> roomNews{false};

  // Dispatch thread: the read of DeviceRead from the driver. The record, its event and the
  // buffer the driver fills live as long as this object, so that a read still with the system
  // after its limit and its cancel writes into nothing else (the object is then never freed).
  // queuedPending: such a read was left with the system; no read starts until it has ended.
  OVERLAPPED queuedOv{};
  HANDLE queuedEvent = nullptr;
  bool queuedPending = false;
  uint8_t queued[kInputRingSize] = {};

  // The com thread's read-ahead (see kReadAheadSize). Bytes read ahead wait in ahead[] from
  // aheadStart to aheadEnd; the pending read fills it from aheadEnd on, so DeviceRead taking
  // from the front never meets the system writing behind it. Everything here is under the lock
  // except the two events, which live as long as this object (made by the first com thread),
  // so that no thread ever waits on or signals an event that was closed meanwhile.
  std::atomic<bool> readAhead{false};  // the com thread reads ahead (set and cleared under the lock)
  std::atomic<bool> alwaysReadAhead{false};
  bool aheadPending = false;    // a read-ahead is with the system
  bool aheadFailed = false;     // the driver cannot hold a read-ahead: look instead
  bool purging = false;         // an input purge runs: no new read-ahead until it is done
  bool waitingForRoom = false;  // the buffer is full: DeviceRead wakes the com thread
  int emptyReads = 0;
  ULONGLONG aheadIssuedAt = 0;    // when the pending read-ahead was given to the driver
  bool aheadBounded = false;      // the read-ahead's own time-outs are set (kAheadWaitMs)
  bool aheadEmptyAtOnce = false;  // a read-ahead ended empty before they were set
  bool aheadDoneAtOnce = false;   // the pending read-ahead completed within its ReadFile
  // The com thread is handing the pending read-ahead to the driver with the lock let go (see
  // MakeAhead): the record reads as pending and TakeAhead takes nothing from it until the call
  // has returned and its outcome is in, so no thread closes the handle under the call.
  std::atomic<bool> aheadIssuing{false};
  bool aheadFlowing = false;  // the last read-ahead brought kAheadFlowBytes or more
  // The last read-ahead asked for more than one byte and brought one: the next asks for one.
  // Under Wine a read that brings less than it asked for costs the emulation a second look at
  // the time-outs (two requests to its server); one that brings all it asked for does not. After
  // a one-byte read that brought its byte the next asks for all the room again, so a stream that
  // turns into a flow costs one short read more.
  bool aheadSingle = false;
  DWORD aheadAsked = 0;  // the bytes the pending read-ahead asked for
  OVERLAPPED aheadOv{};
  HANDLE aheadHandle = nullptr;  // the device handle the pending read-ahead was given
  HANDLE aheadEvent = nullptr;   // manual reset: the read-ahead's completion
  HANDLE wakeEvent = nullptr;    // auto reset: room in the buffer, a purge done, a stop
  uint32_t aheadStart = 0, aheadEnd = 0;
  uint8_t ahead[kReadAheadSize] = {};
  // Com thread: when to look at the lines and the error bits next, and how often.
  DWORD nextLook = 0;
  DWORD lookPeriod = kLookWithLinesMs;
  bool linesReadable = false;  // the last modem-line look succeeded

  // Owner's thread: the driver's settings as DeviceOpen found them, for DeviceClose.
  TDeviceState savedState{};
  TDeviceTimeouts savedTimeouts{};
  bool haveSavedState = false;
  bool haveSavedTimeouts = false;

  ~Impl() {
    if (queuedEvent) CloseHandle(queuedEvent);
    if (aheadEvent) CloseHandle(aheadEvent);
    if (wakeEvent) CloseHandle(wakeEvent);
  }

  // Event bits for the modem lines that changed since the last look. Windows keeps line changes
  // that come while no wait is pending for the next wait; an emulation layer may not, and one
  // whose waits fail reports none at all, so the com thread looks itself.
  uint32_t LineChanges();

  // Error bits the driver holds, kept for the next DeviceErrors; the error event when any.
  uint32_t ErrorChanges();

  uint32_t Buffered() const { return aheadEnd - aheadStart; }

  // Lock held. Takes the result of a finished read-ahead: its bytes join the buffer. signalled:
  // the caller saw the read's event set (else it is looked at here). The bytes added. The event
  // stays signalled until the next read-ahead starts (its ReadFile resets it), and nobody waits
  // on it while no read-ahead is pending.
  uint32_t TakeAhead(bool signalled);

  enum class Issue { kPending, kHeld, kRefused, kLost };

  // Lock held. Starts a read-ahead into the free end of the buffer (of at most limit bytes)
  // unless one is pending, or stop is set, a purge runs, the device is lost or the buffer is
  // full (kHeld; a full buffer waits for DeviceRead). kRefused when the driver would not take
  // the read, kLost when its refusal showed the device gone.
  Issue IssueAhead(bool stop, uint32_t limit = kReadAheadSize);
  // IssueAhead in its three steps, for the com thread, whose wait issues its reads with the lock
  // let go for the call: the host's thread then queues output and takes input meanwhile instead
  // of waiting behind the driver's requests (under Wine several to its server per read).
  // ReadyAhead (lock held) sets the read up as IssueAhead does and marks it pending and being
  // issued; kPending with the read ready (room: its size), or what IssueAhead says. CallAhead
  // (lock not held) gives it to the driver. FinishAhead (lock held) takes the call's outcome: a
  // cancel asked for meanwhile (a purge, a loss, a close) is made now, on the read that exists.
  Issue ReadyAhead(bool stop, uint32_t limit, DWORD& room);
  bool CallAhead(DWORD room, DWORD& err);
  Issue FinishAhead(bool done, DWORD err);
  // Lock not held (com thread only): the three steps, for a read of at most limit bytes.
  Issue MakeAhead(bool stop, uint32_t limit = kReadAheadSize);
  // Lock not held (com thread only): what the driver holds now (0 also when the look failed).
  // A read of at most that many completes within its call with all it asked for, which under
  // Wine saves the emulation's look at the time-outs (two requests to its server) that a read
  // left short makes. Error bits the look took wait for the next DeviceErrors and are reported
  // with the next wait's event bits (countErrors).
  DWORD DriverQueued();
  bool countErrors = false;
  bool aheadMore = false;  // com thread: a burst ended for want of room, the driver holds more

  // Lock not held. Cancels a pending read-ahead and takes what it read; bounded. A read the
  // system still holds after that keeps this object (its record and buffer) alive for good.
  void EndAhead();
  // What a wait on the read-ahead's event found (set: it was signalled), made right: a read
  // resets the event as it starts, so a signal that comes late for the read before may land on
  // the pending one; such a signal is reset here, so that no wait on the event spins. True when
  // the pending read has completed and its event was set.
  bool AheadSignal(bool set);
  // Lock held: cancels the pending read-ahead, marked as this layer's own cancel (its 995 is no
  // failure of the driver).
  void CancelAhead();

  // Switches the com thread to reading ahead; false when the driver showed it cannot.
  bool EnterReadAhead();

  // Lock held. The driver cannot hold a read-ahead: the com thread looks for itself from now on.
  void GiveUpReadAhead();

  // The driver's read time-outs: 0 makes a read return at once with what the driver holds (what
  // DeviceRead relies on); anything else is the longest a read with nothing queued waits for the
  // first byte (the read-ahead's).
  void SetReadTimeouts(DWORD waitMs);

  // Gives the driver the event mask, or the largest smaller one it takes; false when it takes
  // none, and its event waits are not to be relied on.
  bool SetDriverMask();

  // The com thread's wait while it reads ahead: until bytes were read, a line or the error bits
  // changed, or stop is set (stopped = true). Keeps a read pending whenever the buffer has room.
  // Bytes read are reported at once, after the reads of a burst (kAheadBurstBytes); otherwise
  // the next read starts with the next wait, after the fill (the driver keeps what comes
  // meanwhile), so that the steps of starting it are not between a byte's arrival and its
  // delivery, and within a flow after a pause (kAheadFlowBytes). Returns the event bits (0 also
  // when the read-ahead was given up).
  uint32_t WaitForInput(const std::atomic<bool>& stop, bool& stopped);

  // Looks at the modem lines and the input queue each step until something is to be reported,
  // stop is set or kWaitFailureBackoffMs passed on the clock; the event bits (0: nothing). A
  // step is a wait on the wake event, which a stop sets: the look ends at once then. A step may
  // last a whole timer tick, so the time limit is a deadline, not a count of steps.
  uint32_t LookForEvents(const std::atomic<bool>& stop);

  // Lock not held: the end of DeviceRead's pending read on h, waited for with a limit, then
  // cancelled; what it took until then counts. The bytes read (0 also when it failed), or 0
  // with queuedPending left set when even the cancel did not end it (the read is then left
  // with the system, which writes only into this object).
  DWORD AwaitQueuedRead(const TQxWin32IoCalls& io, HANDLE h);

  // Runs call(handle) under the lock; false with ERROR_INVALID_HANDLE kept when no device is
  // open, else call's result with the system error kept on failure.
  // On a lost device it fails at once with the loss's error, without a call.
  template <class Call>
  bool WithHandle(Call call) {
    LockGuard g(lock);
    intptr_t h = handle.load();
    if (lost) {
      lastError = lossError;
      return false;
    }
    if (h == -1) {
      lastError = ERROR_INVALID_HANDLE;
      return false;
    }
    if (call(AsHandle(h))) return true;
    lastError = GetLastError();
    return false;
  }

  // WithHandle for a call of the I/O paths named what, whose failure is judged: true when it
  // succeeded; false when it failed, also when that showed the device gone (see Judge).
  template <class Call>
  bool WithHandleJudged(const char* what, Call call) {
    LockGuard g(lock);
    if (WithHandle(call)) return true;
    if (!lost && handle.load() != -1) Judge(lastError.load(), what);
    return false;
  }

  // A device call named what failed with the system error err (never a 995 of a request this
  // layer cancelled). True when the device is gone, now or before (see DeviceLossCode); the
  // loss is then recorded (Lose). A 995 reads the driver's error bits first: a line error
  // under abort-on-error is acknowledged that way, and its bits wait for DeviceErrors.
  bool Judge(DWORD err, const char* what);

  // Lock taken. Records the loss of the device: the first failure that showed it (the error
  // and the call) is reported; the requests this layer still has pending on the handle are
  // cancelled (their end is this layer's own), and the com thread's read-ahead wait is woken.
  // Bytes the driver still says it holds are taken with one read of that many, into the
  // read-ahead buffer, where DeviceRead finds them.
  void Lose(DWORD code, const char* what);

  // Lock not held. Reports a loss Lose recorded, once, to the dispatcher: once the bytes read
  // before it have been taken (see kLossReportHoldMs), or at once when forced (the close).
  void ReportLoss(bool force = false);

  // Once the device is lost: closes its handle when no request of this layer is pending on it
  // any more (every thread that ends one of them comes here), as DeviceClose does under the
  // same lock. The settings found at open do not go back: the device is gone.
  void ReleaseLost();
};

}  // namespace qx
