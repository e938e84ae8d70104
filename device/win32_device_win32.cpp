// The Win32 device layer: each device operation of the dispatcher on an overlapped COM handle.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "device/win32_device.h"
#include "device/win32_io_calls_win32.h"
#include "errors/exceptions.h"
#include "platform/host_error.h"
#include "platform/lock.h"
#include "platform/os_message.h"
#include "platform/scope_guard.h"
#include "platform/thread.h"
#include "errors/result_codes.h"

namespace qx {

namespace {

// The device state record is handed to the system as it is: it must be the DCB, field by field.
static_assert(sizeof(TDeviceState) == sizeof(DCB), "device state record and DCB differ in size");
static_assert(offsetof(TDeviceState, BaudRate) == offsetof(DCB, BaudRate), "DCB layout");
static_assert(offsetof(TDeviceState, wReserved) == offsetof(DCB, wReserved), "DCB layout");
static_assert(offsetof(TDeviceState, XonLim) == offsetof(DCB, XonLim), "DCB layout");
static_assert(offsetof(TDeviceState, ByteSize) == offsetof(DCB, ByteSize), "DCB layout");
static_assert(offsetof(TDeviceState, StopBits) == offsetof(DCB, StopBits), "DCB layout");
static_assert(offsetof(TDeviceState, XonChar) == offsetof(DCB, XonChar), "DCB layout");
static_assert(offsetof(TDeviceState, EvtChar) == offsetof(DCB, EvtChar), "DCB layout");
static_assert(offsetof(TDeviceState, wReserved1) == offsetof(DCB, wReserved1), "DCB layout");
// The device status record is the COMSTAT (flag word, input count, output count).
static_assert(sizeof(TDeviceStatus) == sizeof(COMSTAT), "device status record and COMSTAT differ");
// The time-outs record is the COMMTIMEOUTS.
static_assert(sizeof(TDeviceTimeouts) == sizeof(COMMTIMEOUTS), "time-outs record and COMMTIMEOUTS differ");
static_assert(offsetof(TDeviceTimeouts, WriteTotalTimeoutConstant) == offsetof(COMMTIMEOUTS, WriteTotalTimeoutConstant),
              "COMMTIMEOUTS layout");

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
constexpr uint32_t kReadAheadSize = 4096;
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

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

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
ULONGLONG NowMs() { return GetTickCount64(); }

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

}  // namespace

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

  // Output thread: every DeviceWrite; its event is the dispatcher's write-complete event.
  OVERLAPPED writeOv{};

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
  std::atomic<bool> readAhead{false};   // the com thread reads ahead (set and cleared under the lock)
  std::atomic<bool> alwaysReadAhead{false};
  bool aheadPending = false;            // a read-ahead is with the system
  bool aheadFailed = false;             // the driver cannot hold a read-ahead: look instead
  bool purging = false;                 // an input purge runs: no new read-ahead until it is done
  bool waitingForRoom = false;          // the buffer is full: DeviceRead wakes the com thread
  int emptyReads = 0;
  ULONGLONG aheadIssuedAt = 0;          // when the pending read-ahead was given to the driver
  bool aheadBounded = false;            // the read-ahead's own time-outs are set (kAheadWaitMs)
  bool aheadEmptyAtOnce = false;        // a read-ahead ended empty before they were set
  OVERLAPPED aheadOv{};
  HANDLE aheadHandle = nullptr;         // the device handle the pending read-ahead was given
  HANDLE aheadEvent = nullptr;          // manual reset: the read-ahead's completion
  HANDLE wakeEvent = nullptr;           // auto reset: room in the buffer, a purge done, a stop
  uint32_t aheadStart = 0, aheadEnd = 0;
  uint8_t ahead[kReadAheadSize] = {};
  // Com thread: when to look at the lines and the error bits next, and how often.
  DWORD nextLook = 0;
  DWORD lookPeriod = kLookWithLinesMs;
  bool linesReadable = false;           // the last modem-line look succeeded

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
  uint32_t LineChanges() {
    DWORD lines = 0;
    linesReadable = WithHandleJudged("GetCommModemStatus",
                                     [&](HANDLE h) { return Win32IoCalls().getCommModemStatus(h, &lines) != 0; });
    if (!linesReadable) return 0;
    DWORD diff = linesKnown ? (lines ^ lastLines) : 0;
    lastLines = lines;
    linesKnown = true;
    uint32_t m = 0;
    if (diff & MS_CTS_ON) m |= kEvCts;
    if (diff & MS_DSR_ON) m |= kEvDsr;
    if (diff & MS_RING_ON) m |= kEvRing;
    if (diff & MS_RLSD_ON) m |= kEvRlsd;
    return m & eventMask;
  }

  // Error bits the driver holds, kept for the next DeviceErrors; the error event when any.
  uint32_t ErrorChanges() {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!WithHandleJudged("ClearCommError",
                          [&](HANDLE h) { return Win32IoCalls().clearCommError(h, &errors, &stat) != 0; }) ||
        errors == 0) {
      return 0;
    }
    heldErrors.fetch_or(errors);
    return kEvErr & eventMask;
  }

  uint32_t Buffered() const { return aheadEnd - aheadStart; }

  // Lock held. Takes the result of a finished read-ahead: its bytes join the buffer. signalled:
  // the caller saw the read's event set (else it is looked at here). The bytes added. The event
  // stays signalled until the next read-ahead starts, and nobody waits on it while no
  // read-ahead is pending.
  uint32_t TakeAhead(bool signalled) {
    if (!aheadPending) return 0;
    // Still pending: the record says so without a system call (a signal seen with the record
    // still pending is not this read's). Done: the record may show it a moment before the
    // system signals the event, which must not land on the next read.
    if (!HasOverlappedIoCompleted(&aheadOv)) return 0;
    if (!signalled && WaitForSingleObject(aheadEvent, kSignalWaitMs) != WAIT_OBJECT_0) return 0;
    DWORD n = 0;
    const bool ok = Win32IoCalls().getOverlappedResult(aheadHandle, &aheadOv, &n, FALSE) != 0;
    const DWORD err = ok ? 0 : GetLastError();
    aheadPending = false;
    if (n > kReadAheadSize - aheadEnd) n = 0;  // never more than the room it was given
    aheadEnd += n;
    if (n > 0 || (ok && aheadBounded && NowMs() - aheadIssuedAt >= kAheadTimedOutMs)) {
      // Bytes, or a read the driver held until its time-out: it can hold a read-ahead.
      emptyReads = 0;
    } else if (ok && !aheadBounded) {
      // Completed with nothing under the time-outs that return at once: the com thread sets
      // those that wait for the first byte before the next read-ahead.
      aheadEmptyAtOnce = true;
    } else if (err != ERROR_OPERATION_ABORTED || !aheadCancelled) {
      // Neither a byte nor a cancel of this layer: a driver that completes the read at once,
      // or one that fails it. Either way the read-ahead would spin; a failure that shows the
      // device gone ends it (the com thread sees the loss).
      if (!ok) {
        lastError = err;
        if (Judge(err, "ReadFile")) return n;
      }
      ++emptyReads;
    }
    return n;
  }

  enum class Issue { kPending, kHeld, kRefused, kLost };

  // Lock held. Starts a read-ahead into the free end of the buffer (of at most limit bytes)
  // unless one is pending, or stop is set, a purge runs, the device is lost or the buffer is
  // full (kHeld; a full buffer waits for DeviceRead). kRefused when the driver would not take
  // the read, kLost when its refusal showed the device gone.
  Issue IssueAhead(bool stop, uint32_t limit = kReadAheadSize) {
    if (aheadPending) return Issue::kPending;
    const intptr_t raw = handle.load();
    if (stop || purging || lost || raw == -1) return Issue::kHeld;
    if (aheadStart == aheadEnd) {
      aheadStart = aheadEnd = 0;
    } else if (aheadStart > 0) {
      std::memmove(ahead, ahead + aheadStart, Buffered());
      aheadEnd -= aheadStart;
      aheadStart = 0;
    }
    if (aheadEnd == kReadAheadSize) {
      waitingForRoom = true;
      return Issue::kHeld;
    }
    waitingForRoom = false;
    aheadOv = OVERLAPPED{};
    aheadOv.hEvent = aheadEvent;
    aheadHandle = AsHandle(raw);
    aheadCancelled = false;
    ResetEvent(aheadEvent);
    aheadIssuedAt = NowMs();
    const DWORD room = std::min<DWORD>(kReadAheadSize - aheadEnd, limit);
    if (Win32IoCalls().readFile(aheadHandle, ahead + aheadEnd, room, nullptr, &aheadOv) ||
        GetLastError() == ERROR_IO_PENDING) {
      aheadPending = true;
      return Issue::kPending;
    }
    lastError = GetLastError();
    if (!losing && Judge(lastError.load(), "ReadFile")) return Issue::kLost;
    return Issue::kRefused;
  }

  // Lock not held. Cancels a pending read-ahead and takes what it read; bounded. A read the
  // system still holds after that keeps this object (its record and buffer) alive for good.
  void EndAhead() {
    const ULONGLONG end = NowMs() + kCancelLimitMs;
    for (;;) {
      {
        LockGuard g(lock);
        TakeAhead(false);
        if (!aheadPending) return;
        if (NowMs() >= end) {
          leftToSystem = true;
          return;
        }
        if (!aheadCancelled || !lost) {
          aheadCancelled = true;
          Win32IoCalls().cancelIoEx(aheadHandle, &aheadOv);
        }
      }
      WaitForSingleObject(aheadEvent, kCancelStepMs);
    }
  }

  // Switches the com thread to reading ahead; false when the driver showed it cannot.
  bool EnterReadAhead() {
    LockGuard g(lock);
    if (aheadFailed) return false;
    readAhead = true;
    emptyReads = 0;
    nextLook = GetTickCount();
    return true;
  }

  // Lock held. The driver cannot hold a read-ahead: the com thread looks for itself from now on.
  void GiveUpReadAhead() {
    aheadFailed = true;
    readAhead = false;
    waitingForRoom = false;
    aheadEmptyAtOnce = false;
    if (aheadBounded) SetReadTimeouts(0);
    aheadBounded = false;
  }

  // The driver's read time-outs: 0 makes a read return at once with what the driver holds (what
  // DeviceRead relies on); anything else is the longest a read with nothing queued waits for the
  // first byte (the read-ahead's).
  void SetReadTimeouts(DWORD waitMs) {
    COMMTIMEOUTS to{};
    to.ReadIntervalTimeout = MAXDWORD;
    if (waitMs != 0) {
      to.ReadTotalTimeoutMultiplier = MAXDWORD;
      to.ReadTotalTimeoutConstant = waitMs;
    }
    WithHandle([&](HANDLE h) { return Win32IoCalls().setCommTimeouts(h, &to) != 0; });
  }

  // Gives the driver the event mask, or the largest smaller one it takes; false when it takes
  // none, and its event waits are not to be relied on.
  bool SetDriverMask() {
    driverMask = eventMask;
    if (WithHandle([&](HANDLE h) { return Win32IoCalls().setCommMask(h, driverMask) != 0; })) return true;
    for (DWORD m : kEventMasksSmaller) {
      driverMask = m;
      if (WithHandle([&](HANDLE h) { return Win32IoCalls().setCommMask(h, driverMask) != 0; })) return true;
    }
    driverMask = 0;
    return false;
  }

  // The com thread's wait while it reads ahead: until bytes were read, a line or the error bits
  // changed, or stop is set (stopped = true). Keeps a read pending whenever the buffer has room.
  // Bytes read are reported at once; the next read starts with the next wait, after the
  // dispatch pass (the driver keeps what comes meanwhile), so that the steps of starting it are
  // not between a byte's arrival and its delivery. Returns the event bits (0 also when the
  // read-ahead was given up).
  uint32_t WaitForInput(const std::atomic<bool>& stop, bool& stopped) {
    stopped = false;
    bool signalled = false;
    for (;;) {
      uint32_t mask = 0;
      bool pending = false;
      {
        LockGuard g(lock);
        const uint32_t taken = TakeAhead(signalled);
        if (aheadEmptyAtOnce && !aheadBounded && !stop) {
          aheadBounded = true;
          SetReadTimeouts(kAheadWaitMs);
        }
        aheadEmptyAtOnce = false;
        if (taken > 0) {
          mask = kEvRxChar;
        } else if (!lost) {
          const Issue issued = emptyReads >= kEmptyReadsBeforeGivingUp ? Issue::kRefused : IssueAhead(stop);
          if (issued == Issue::kRefused) {
            GiveUpReadAhead();
            return 0;
          }
        }
        // The device is gone: the caller ends the com thread after the last pass.
        if (lost) return mask;
        pending = aheadPending;
      }
      if (stop || handle.load() == -1) {
        stopped = true;
        return mask;
      }
      // The lines and the error bits on their own rhythm, also while bytes keep coming.
      const DWORD now = GetTickCount();
      if (static_cast<int32_t>(now - nextLook) >= 0) {
        mask |= LineChanges() | ErrorChanges();
        lookPeriod = linesReadable ? kLookWithLinesMs : kLookWithoutLinesMs;
        nextLook = now + lookPeriod;
      }
      if (mask != 0) return mask;
      const DWORD left = static_cast<int32_t>(nextLook - now) > 0 ? nextLook - now : 0;
      // Waited on only while a read is pending: the event of one already taken stays set.
      HANDLE events[2] = {aheadEvent, wakeEvent};
      if (pending) {
        signalled = WaitForMultipleObjects(2, events, FALSE, left) == WAIT_OBJECT_0;
      } else {
        WaitForSingleObject(wakeEvent, left);
        signalled = false;
      }
    }
  }

  // Looks at the modem lines and the input queue each step until something is to be reported,
  // stop is set or kWaitFailureBackoffMs passed on the clock; the event bits (0: nothing). A
  // step is a wait on the wake event, which a stop sets: the look ends at once then. A step may
  // last a whole timer tick, so the time limit is a deadline, not a count of steps.
  uint32_t LookForEvents(const std::atomic<bool>& stop) {
    const ULONGLONG end = NowMs() + kWaitFailureBackoffMs;
    while (!stop) {
      const ULONGLONG now = NowMs();
      if (now >= end) break;
      const DWORD step = static_cast<DWORD>(std::min<ULONGLONG>(kPollStepMs, end - now));
      if (wakeEvent != nullptr) {
        WaitForSingleObject(wakeEvent, step);
      } else {
        Thread::Sleep(step);
      }
      if (stop || lost) break;
      uint32_t mask = LineChanges();
      const uint32_t gen = readGen.load();
      DWORD errors = 0;
      COMSTAT stat{};
      if (lost) break;
      if (WithHandleJudged("ClearCommError",
                           [&](HANDLE h) { return Win32IoCalls().clearCommError(h, &errors, &stat) != 0; })) {
        if (errors != 0) {
          heldErrors.fetch_or(errors);
          mask |= kEvErr & eventMask;
        }
        // A read between the two samples makes the count stale: look again next step.
        if (readGen.load() == gen) {
          if (gen != polledGen) {
            polledGen = gen;
            polledInQueue = 0;
          }
          if (stat.cbInQue < polledInQueue) polledInQueue = stat.cbInQue;
          if (stat.cbInQue > polledInQueue) {
            polledInQueue = stat.cbInQue;
            mask |= kEvRxChar;
          }
        }
      }
      if (lost) break;
      if (mask != 0) return mask;
    }
    return 0;
  }

  // Lock not held: the end of DeviceRead's pending read on h, waited for with a limit, then
  // cancelled; what it took until then counts. The bytes read (0 also when it failed), or 0
  // with queuedPending left set when even the cancel did not end it (the read is then left
  // with the system, which writes only into this object).
  DWORD AwaitQueuedRead(const TQxWin32IoCalls& io, HANDLE h) {
    if (WaitForSingleObject(queuedEvent, kQueuedReadLimitMs) != WAIT_OBJECT_0 &&
        !HasOverlappedIoCompleted(&queuedOv)) {
      {
        // After a close the read was ended with the handle, whose value may be reused now.
        LockGuard g(lock);
        if (handle.load() == reinterpret_cast<intptr_t>(h) && !queuedCancelled) {
          queuedCancelled = true;
          io.cancelIoEx(h, &queuedOv);
        }
      }
      if (WaitForSingleObject(queuedEvent, kQueuedCancelLimitMs) != WAIT_OBJECT_0 &&
          !HasOverlappedIoCompleted(&queuedOv)) {
        leftToSystem = true;
        queuedWaited = false;
        ReleaseLost();
        return 0;
      }
    }
    // The record may show completion a moment before the system signals the event, which must
    // not land on the next read.
    WaitForSingleObject(queuedEvent, kSignalWaitMs);
    DWORD count = 0;
    if (!io.getOverlappedResult(h, &queuedOv, &count, FALSE)) {
      const DWORD err = GetLastError();
      bool cancelled;
      {
        LockGuard g(lock);
        cancelled = queuedCancelled;
      }
      if (err != ERROR_OPERATION_ABORTED || !cancelled) {
        lastError = err;
        Judge(err, "ReadFile");
      }
    }
    queuedPending = false;
    queuedWaited = false;
    ReleaseLost();
    return std::min<DWORD>(count, sizeof queued);
  }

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
  bool Judge(DWORD err, const char* what) {
    LockGuard g(lock);
    if (lost) return true;
    const intptr_t raw = handle.load();
    if (raw == -1) return false;
    DWORD code = 0;
    const char* call = what;
    if (err == ERROR_OPERATION_ABORTED) {
      DWORD errors = 0;
      COMSTAT stat{};
      const bool read = Win32IoCalls().clearCommError(AsHandle(raw), &errors, &stat) != 0;
      const DWORD readError = read ? 0 : GetLastError();
      if (read && errors != 0) heldErrors.fetch_or(errors);
      code = DeviceLossCode(err, read, readError, abortBefore.load());
      abortBefore = !read;
      if (code != 0 && code == readError && IsDeviceLossError(readError)) call = "ClearCommError";
    } else {
      code = DeviceLossCode(err);
    }
    if (code == 0) return false;
    Lose(code, call);
    return true;
  }

  // Lock taken. Records the loss of the device: the first failure that showed it (the error
  // and the call) is reported; the requests this layer still has pending on the handle are
  // cancelled (their end is this layer's own), and the com thread's read-ahead wait is woken.
  // Bytes the driver still says it holds are taken with one read of that many, into the
  // read-ahead buffer, where DeviceRead finds them.
  void Lose(DWORD code, const char* what) {
    LockGuard g(lock);
    if (lost) return;
    const intptr_t raw = handle.load();
    if (raw == -1) return;
    const HANDLE h = AsHandle(raw);
    const TQxWin32IoCalls& io = Win32IoCalls();
    // A read of exactly what the driver holds completes at once; the release takes its bytes.
    bool salvaging = false;
    losing = true;
    if (code != ERROR_INVALID_HANDLE && std::strcmp(what, "ClearCommError") != 0 && !aheadPending &&
        !queuedWaited.load() && aheadEvent != nullptr) {
      DWORD errors = 0;
      COMSTAT stat{};
      if (io.clearCommError(h, &errors, &stat) && stat.cbInQue > 0) {
        if (errors != 0) heldErrors.fetch_or(errors);
        salvaging = IssueAhead(false, stat.cbInQue) == Issue::kPending;
      }
    }
    losing = false;
    lost = true;
    lossError = code;
    lossWhat = what;
    lossAt = NowMs();
    lastError = code;
    lossReportDue = true;
    if (waitPending.load() && wait != nullptr) io.cancelIoEx(h, &wait->ov);
    if (aheadPending && !aheadCancelled && !salvaging) {
      aheadCancelled = true;
      io.cancelIoEx(aheadHandle, &aheadOv);
    }
    if (writePending.load()) io.cancelIoEx(h, &writeOv);
    if (queuedWaited.load() && !queuedCancelled) {
      queuedCancelled = true;
      io.cancelIoEx(h, &queuedOv);
    }
    if (wakeEvent) SetEvent(wakeEvent);
  }

  // Lock not held. Reports a loss Lose recorded, once, to the dispatcher: once the bytes read
  // before it have been taken (see kLossReportHoldMs), or at once when forced (the close).
  void ReportLoss(bool force = false) {
    if (!lossReportDue.load()) return;
    DWORD code;
    std::string what;
    {
      LockGuard g(lock);
      if (!force && (Buffered() > 0 || aheadPending) && NowMs() - lossAt < kLossReportHoldMs) return;
      if (!lossReportDue.exchange(false)) return;
      code = lossError;
      what = lossWhat;
    }
    owner->ReportDeviceGone(static_cast<int32_t>(code), what);
  }

  // Once the device is lost: closes its handle when no request of this layer is pending on it
  // any more (every thread that ends one of them comes here), as DeviceClose does under the
  // same lock. The settings found at open do not go back: the device is gone.
  void ReleaseLost() {
    {
      LockGuard g(lock);
      if (lost && handle.load() != -1) {
        TakeAhead(false);
        if (!waitPending.load() && !aheadPending && !writePending.load() && !queuedWaited.load()) {
          CloseHandle(AsHandle(handle.load()));
          handle = -1;
          haveSavedState = haveSavedTimeouts = false;
        }
      }
    }
    ReportLoss();
  }
};

TQxWin32Dispatcher::TQxWin32Dispatcher(TQxCustomComPort* owner) : TQxBaseDispatcher(owner), impl_(new Impl(this)) {}

bool IsDeviceLossError(uint32_t err) {
  switch (err) {
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_HANDLE:
    case kErrorNotReady:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case kErrorBrokenPipe:
    case kErrorDeviceNotConnected:
    case kErrorDeviceRemoved:
      return true;
    default:
      return false;
  }
}

uint32_t DeviceLossCode(uint32_t err, bool errorsRead, uint32_t errorsError, bool abortBefore) {
  if (IsDeviceLossError(err)) return err;
  if (err != ERROR_OPERATION_ABORTED || errorsRead) return 0;
  if (IsDeviceLossError(errorsError)) return errorsError;
  return abortBefore ? err : 0;
}

TQxWin32Dispatcher::~TQxWin32Dispatcher() {
  // Close and stop the threads while this layer's operations still exist.
  Shutdown();
  intptr_t h = impl_->handle.exchange(-1);
  if (h != -1) CloseHandle(AsHandle(h));
  if (impl_->readEvent) CloseHandle(impl_->readEvent);
  // The system may still write into a record or a buffer of this object, and signal its
  // events: they stay.
  if (impl_->leftToSystem.load()) (void)impl_.release();
}

intptr_t TQxWin32Dispatcher::DeviceHandle() const { return impl_->handle.load(); }

bool TQxWin32Dispatcher::IsNtFamily() {
  static const bool nt = [] {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    // Only the platform identifier is read, which the compatibility shims leave alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    BOOL ok = GetVersionExA(&info);
#pragma GCC diagnostic pop
    return !ok || info.dwPlatformId == VER_PLATFORM_WIN32_NT;
  }();
  return nt;
}

// ---- open and close

namespace {

// Notes, for the host's error record, why the open of name failed: the name and the system's
// text for err (one line, without the trailing line end and full stop).
void NoteOpenFailed(const std::string& name, DWORD err) {
  std::string text = name.compare(0, 4, "\\\\.\\") == 0 ? name.substr(4) : name;
  std::string system;
  if (!SystemMessageText(err, system)) system = "system error " + std::to_string(err);
  for (char& c : system) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!system.empty() && (system.back() == ' ' || system.back() == '.')) system.pop_back();
  text += ": " + system + " (error " + std::to_string(err) + ")";
  NoteOpenFailure(text.c_str());
}

}  // namespace

int32_t TQxWin32Dispatcher::DeviceOpen(const std::string& name, uint32_t, uint32_t) {
  if (impl_->handle.load() != -1) {
    // One opening per dispatcher: the device is already open.
    impl_->lastError = ERROR_ACCESS_DENIED;
    return kDeviceFailed;
  }
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    impl_->lastError = GetLastError();
    NoteOpenFailed(name, impl_->lastError);
    return kDeviceFailed;
  }
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ev) {
    impl_->lastError = GetLastError();
    CloseHandle(h);
    return kErrOutOfMemory;
  }
  {
    LockGuard g(impl_->lock);
    impl_->readOv = OVERLAPPED{};
    impl_->readOv.hEvent = ev;
    impl_->readEvent = ev;
    impl_->aheadStart = impl_->aheadEnd = 0;
    impl_->lost = false;
    impl_->lossReportDue = false;
    impl_->lossPassGiven = false;
    impl_->abortBefore = false;
    impl_->handle = reinterpret_cast<intptr_t>(h);
  }
  if (!SaveAndClearDriverSettings()) {
    // A driver that keeps a flag that changes the data would pass it on unseen: no opening.
    {
      LockGuard g(impl_->lock);
      impl_->handle = -1;
      CloseHandle(h);
      CloseHandle(ev);
      impl_->readEvent = nullptr;
      impl_->readOv.hEvent = nullptr;
    }
    NoteOpenFailed(name, impl_->lastError);
    return kDeviceFailed;
  }
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(h));
}

bool TQxWin32Dispatcher::SaveAndClearDriverSettings() {
  Impl& d = *impl_;
  // An error the previous program left unacknowledged is acknowledged first: under its abort on
  // error the driver fails every other request until then, the settings calls among them.
  d.WithHandle([](HANDLE h) {
    DWORD errors = 0;
    COMSTAT stat{};
    return ClearCommError(h, &errors, &stat) != 0;
  });
  d.haveSavedTimeouts = DriverGetTimeouts(d.savedTimeouts);
  TDeviceState state{};
  d.haveSavedState = DriverGetState(state);
  // A driver that gives no settings gets none written either; the engine goes on as it can.
  if (!d.haveSavedState) return true;
  d.savedState = state;
  if ((state.Flags & kDcbBinary) && !(state.Flags & kDcbDataChanging)) return true;
  state.Flags = (state.Flags | kDcbBinary) & ~kDcbDataChanging;
  if (DriverSetState(state)) return true;
  d.haveSavedState = d.haveSavedTimeouts = false;
  return false;
}

void TQxWin32Dispatcher::LetDriverOutputGo() {
  Impl& d = *impl_;
  if (!d.haveSavedState) return;
  TDeviceState now{};
  if (!DriverGetState(now)) return;
  const TDeviceState& was = d.savedState;
  if (now.BaudRate == was.BaudRate && now.ByteSize == was.ByteSize && now.Parity == was.Parity &&
      now.StopBits == was.StopBits) {
    return;
  }
  const uint64_t baud = BaudFromCode(now.BaudRate);
  if (baud == 0) return;
  const uint64_t bits = 2u + now.ByteSize + (now.Parity != 0 ? 1u : 0u) + (now.StopBits != 0 ? 1u : 0u);
  const uint64_t charUs = (bits * 1000000u + baud - 1) / baud;
  auto queued = [&d]() -> uint64_t {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!d.WithHandle([&](HANDLE h) { return ClearCommError(h, &errors, &stat) != 0; })) return 0;
    return stat.cbOutQue;
  };
  // Bounded by the time what is queued needs on the line, so a held line cannot hold the close.
  uint64_t left = queued();
  const ULONGLONG end = NowMs() + ((left + kFifoChars) * charUs * 5 / 4) / 1000 + kDrainMarginMs;
  while (left > 0 && NowMs() < end) {
    Sleep(kCloseStepMs);
    left = queued();
  }
  const ULONGLONG fifoEnd = std::min<ULONGLONG>(end, NowMs() + (kFifoChars * charUs + 999) / 1000);
  while (NowMs() < fifoEnd) Sleep(kCloseStepMs);
}

void TQxWin32Dispatcher::RestoreDriverSettings() {
  Impl& d = *impl_;
  if (d.haveSavedTimeouts) DriverSetTimeouts(d.savedTimeouts);
  if (d.haveSavedState) DriverSetState(d.savedState);
  d.haveSavedState = d.haveSavedTimeouts = false;
}

int32_t TQxWin32Dispatcher::DeviceClose() {
  Impl& d = *impl_;
  // Nothing open: no device steps. A lost device whose handle the layer closed already has
  // only this layer's own state to let go of.
  if (d.handle.load() == -1 && !d.lost.load()) return 0;
  d.ReportLoss(true);
  // Stop flag, the com thread's wait completed by an empty event mask (and its read-ahead wait
  // woken), the com thread released.
  ReleaseComThreadForClose();
  // A lost device takes no more output (nor settings, below).
  if (!d.lost.load()) LetDriverOutputGo();
  // A wait the cleared mask has not ended yet, and a pending read-ahead, are cancelled, and the
  // close waits (bounded) until the system has completed them: a handle closed under a pending
  // operation leaves the emulation layer's operation running against a handle that is gone.
  // The last look and the close are under one hold of the lock, so nothing starts in between.
  // Past the limit the handle is closed all the same, which ends every request a driver still
  // holds; what the system may write after that lands in records that are never freed.
  LockGuard g(d.lock);
  const ULONGLONG end = NowMs() + kCloseLimitMs;
  for (;;) {
    d.TakeAhead(false);
    if (!d.waitPending.load() && !d.aheadPending) break;
    if (NowMs() >= end || d.handle.load() == -1) {
      d.leftToSystem = true;
      break;
    }
    if (d.waitPending.load() && d.wait != nullptr) CancelIoEx(AsHandle(d.handle.load()), &d.wait->ov);
    if (d.aheadPending) {
      d.aheadCancelled = true;
      CancelIoEx(d.aheadHandle, &d.aheadOv);
    }
    // Let go while the system completes them (the com thread takes the lock to end its wait).
    d.lock.Leave();
    Sleep(kCloseStepMs);
    d.lock.Enter();
  }
  // The settings found at open go back while nothing of the engine can reach the handle any
  // more (every call takes this lock), so no read meets the earlier program's time-outs.
  const bool lost = d.lost.load();
  if (!lost) RestoreDriverSettings();
  intptr_t h = d.handle.load();
  if (h != -1 && !CloseHandle(AsHandle(h)) && !lost) {
    d.lastError = GetLastError();
    return kDeviceFailed;
  }
  d.handle = -1;
  d.lost = false;
  d.haveSavedState = d.haveSavedTimeouts = false;
  // What was read ahead belongs to this opening.
  d.aheadStart = d.aheadEnd = 0;
  // Closed after the handle, under the lock: a read of the dispatch thread never finds its
  // event gone while its handle is still there.
  if (d.readEvent) CloseHandle(d.readEvent);
  d.readEvent = nullptr;
  d.readOv.hEvent = nullptr;
  return 0;
}

int32_t TQxWin32Dispatcher::LastDeviceError() { return static_cast<int32_t>(impl_->lastError.load()); }

bool TQxWin32Dispatcher::DeviceSetQueues(uint32_t inSize, uint32_t outSize) {
  return impl_->WithHandle([&](HANDLE h) { return SetupComm(h, inSize, outSize) != 0; });
}

// ---- line state, lines and errors

int32_t TQxWin32Dispatcher::DeviceEscape(int code) {
  impl_->WithHandle([&](HANDLE h) { return EscapeCommFunction(h, static_cast<DWORD>(code)) != 0; });
  return 0;
}

int32_t TQxWin32Dispatcher::DeviceGetState(TDeviceState& record) {
  TDeviceState got{};
  if (!DriverGetState(got)) return kGetStateFailed;
  record = got;
  return 0;
}

int32_t TQxWin32Dispatcher::DeviceSetState(const TDeviceState& record) {
  if (DriverSetState(record)) return 0;
  return -static_cast<int32_t>(impl_->lastError.load());
}

bool TQxWin32Dispatcher::DriverGetState(TDeviceState& record) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!impl_->WithHandle([&](HANDLE h) { return GetCommState(h, &dcb) != 0; })) return false;
  std::memcpy(&record, &dcb, sizeof record);
  return true;
}

bool TQxWin32Dispatcher::DriverSetState(const TDeviceState& record) {
  DCB dcb;
  std::memcpy(&dcb, &record, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  return impl_->WithHandle([&](HANDLE h) { return SetCommState(h, &dcb) != 0; });
}

bool TQxWin32Dispatcher::DriverGetTimeouts(TDeviceTimeouts& timeouts) {
  COMMTIMEOUTS to{};
  if (!impl_->WithHandle([&](HANDLE h) { return GetCommTimeouts(h, &to) != 0; })) return false;
  std::memcpy(&timeouts, &to, sizeof timeouts);
  return true;
}

bool TQxWin32Dispatcher::DriverSetTimeouts(const TDeviceTimeouts& timeouts) {
  COMMTIMEOUTS to;
  std::memcpy(&to, &timeouts, sizeof to);
  return impl_->WithHandle([&](HANDLE h) { return Win32IoCalls().setCommTimeouts(h, &to) != 0; });
}

uint32_t TQxWin32Dispatcher::DeviceErrors(TDeviceStatus& status) {
  Impl& d = *impl_;
  ScopeGuard lossCheck(LossCheckOnExit(d));
  DWORD errors = 0;
  COMSTAT stat{};
  {
    LockGuard g(d.lock);
    if (d.WithHandleJudged("ClearCommError",
                           [&](HANDLE h) { return Win32IoCalls().clearCommError(h, &errors, &stat) != 0; })) {
      // Bytes read ahead count as input that waits. While the com thread reads ahead, what the
      // driver holds is its to read (at once while the buffer has room), so only the buffer is
      // offered: DeviceRead gives nothing beyond it.
      stat.cbInQue = d.readAhead ? d.Buffered() : stat.cbInQue + d.Buffered();
      std::memcpy(&status, &stat, sizeof status);
    } else {
      errors = 0;
      // A lost device holds nothing any more; what was read ahead before the loss still waits.
      if (d.lost) {
        status = TDeviceStatus{};
        status.InQueue = d.Buffered();
      }
    }
  }
  errors |= d.heldErrors.exchange(0);
  // What waits for output is what the output ring holds; the output thread hands the driver
  // one chunk at a time, so the driver's own count says little.
  status.OutQueue = OutputRingCount();
  return errors;
}

uint32_t TQxWin32Dispatcher::DeviceModemStatus() {
  ScopeGuard lossCheck(LossCheckOnExit(*impl_));
  DWORD lines = 0;
  if (!impl_->WithHandleJudged("GetCommModemStatus",
                               [&](HANDLE h) { return Win32IoCalls().getCommModemStatus(h, &lines) != 0; })) {
    return 0;
  }
  return lines & (kMsCts | kMsDsr | kMsRing | kMsRlsd);
}

void TQxWin32Dispatcher::DeviceSetBreak(bool on) {
  impl_->WithHandle([&](HANDLE h) { return (on ? SetCommBreak(h) : ClearCommBreak(h)) != 0; });
}

int32_t TQxWin32Dispatcher::DeviceYield() {
  Sleep(0);
  return 0;
}

// ---- the system calls of the write and read paths

namespace {

const TQxWin32IoCalls kSystemIoCalls = {&WriteFile,      &ReadFile,       &GetOverlappedResult,
                                        &CancelIoEx,     &ClearCommError, &SetCommMask,
                                        &SetCommTimeouts, &WaitCommEvent, &GetCommModemStatus};
std::atomic<const TQxWin32IoCalls*> g_ioCalls{&kSystemIoCalls};
// A test's table with the calls it left out filled in (set only while no device is open).
TQxWin32IoCalls g_testCalls{};

template <typename Call>
void FillIn(Call& call, Call system) {
  if (call == nullptr) call = system;
}

}  // namespace

const TQxWin32IoCalls& SystemWin32IoCalls() { return kSystemIoCalls; }
const TQxWin32IoCalls& Win32IoCalls() { return *g_ioCalls.load(); }
void SetWin32IoCalls(const TQxWin32IoCalls* calls) {
  if (calls == nullptr) {
    g_ioCalls = &kSystemIoCalls;
    return;
  }
  g_testCalls = *calls;
  FillIn(g_testCalls.writeFile, kSystemIoCalls.writeFile);
  FillIn(g_testCalls.readFile, kSystemIoCalls.readFile);
  FillIn(g_testCalls.getOverlappedResult, kSystemIoCalls.getOverlappedResult);
  FillIn(g_testCalls.cancelIoEx, kSystemIoCalls.cancelIoEx);
  FillIn(g_testCalls.clearCommError, kSystemIoCalls.clearCommError);
  FillIn(g_testCalls.setCommMask, kSystemIoCalls.setCommMask);
  FillIn(g_testCalls.setCommTimeouts, kSystemIoCalls.setCommTimeouts);
  FillIn(g_testCalls.waitCommEvent, kSystemIoCalls.waitCommEvent);
  FillIn(g_testCalls.getCommModemStatus, kSystemIoCalls.getCommModemStatus);
  g_ioCalls = &g_testCalls;
}

// ---- input

int32_t TQxWin32Dispatcher::DeviceRead(uint8_t* destination, uint32_t n) {
  if (!destination || n == 0) return 0;
  Impl& d = *impl_;
  ScopeGuard lossCheck(LossCheckOnExit(d));
  const TQxWin32IoCalls& io = Win32IoCalls();
  HANDLE h = nullptr;
  uint32_t early = 0;
  DWORD count = 0;
  bool pending = false;
  {
    LockGuard g(d.lock);
    // Bytes read ahead first: they came before anything the driver still holds.
    early = std::min(n, d.Buffered());
    if (early > 0) {
      std::memcpy(destination, d.ahead + d.aheadStart, early);
      d.aheadStart += early;
      if (d.waitingForRoom) {
        d.waitingForRoom = false;
        SetEvent(d.wakeEvent);
      }
    }
    // While a read-ahead runs, the driver is the com thread's to read: a second read would queue
    // behind the pending one and wait with it. A read of this thread still with the system
    // (given up after its limit) ends before the next one starts; what it takes so late is not
    // this opening's input any more.
    if (d.queuedPending && HasOverlappedIoCompleted(&d.queuedOv)) d.queuedPending = false;
    if (early == n || d.readAhead || d.aheadPending || d.queuedPending) {
      if (early > 0) d.readGen.fetch_add(1);
      return static_cast<int32_t>(early);
    }
    intptr_t raw = d.handle.load();
    if (raw == -1 || d.lost) {
      if (early > 0) d.readGen.fetch_add(1);
      return static_cast<int32_t>(early);
    }
    h = AsHandle(raw);
    // Only what the driver holds, so the read completes at once whatever the time-outs (a read
    // asking for more waits on some drivers, and under Wine on a pseudo-terminal, for bytes
    // that may never come). The error bits this look takes wait for the next DeviceErrors.
    uint32_t want = std::min<uint32_t>(n - early, sizeof d.queued);
    DWORD errors = 0;
    COMSTAT stat{};
    if (io.clearCommError(h, &errors, &stat)) {
      if (errors != 0) d.heldErrors.fetch_or(errors);
      want = std::min<uint32_t>(want, stat.cbInQue);
    } else if (d.Judge(GetLastError(), "ClearCommError")) {
      want = 0;
    }
    if (want == 0) {
      if (early > 0) d.readGen.fetch_add(1);
      return static_cast<int32_t>(early);
    }
    if (!d.queuedEvent) d.queuedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!d.queuedEvent) {
      if (early > 0) d.readGen.fetch_add(1);
      return static_cast<int32_t>(early);
    }
    d.queuedOv = OVERLAPPED{};
    d.queuedOv.hEvent = d.queuedEvent;
    d.queuedCancelled = false;
    ResetEvent(d.queuedEvent);
    bool done = io.readFile(h, d.queued, want, &count, &d.queuedOv) != 0;
    if (!done) {
      if (GetLastError() != ERROR_IO_PENDING) {
        d.lastError = GetLastError();
        count = 0;
        d.Judge(d.lastError.load(), "ReadFile");
      } else {
        // Waited for outside the lock (below).
        d.queuedPending = pending = true;
        d.queuedWaited = true;
        count = 0;
      }
    }
  }
  if (pending) count = d.AwaitQueuedRead(io, h);
  if (count > 0) std::memcpy(destination + early, d.queued, count);
  if (early + count > 0) d.readGen.fetch_add(1);
  return static_cast<int32_t>(early + count);
}

int32_t TQxWin32Dispatcher::DevicePurge(int which) {
  Impl& d = *impl_;
  ScopeGuard lossCheck(LossCheckOnExit(d));
  if (d.lost.load()) {
    // Nothing to purge in a device that is gone: the output thread lets go of what it holds,
    // and what was read ahead goes.
    if (which == kPurgeKindOutput) {
      if (OutputThreadRunning() && OutputRingCount() != 0) AbortOutputThread();
      return 0;
    }
    d.EndAhead();
    LockGuard g(d.lock);
    d.aheadStart = d.aheadEnd = 0;
    return 0;
  }
  if (which == kPurgeKindOutput && OutputThreadRunning()) {
    // Nothing of the engine's pending: every write has completed, so what the driver holds was
    // written and is the line's now (under Wine a purge flushes the tty, and on a pseudo-terminal
    // that is what its far end has not read yet), so a drained port's close loses none of it.
    if (OutputRingCount() == 0) return 0;
    // The output thread leaves its write (and makes sure the system no longer reads from the
    // ring) and acknowledges; then the ring is emptied. What was read ahead stays.
    AbortOutputThread();
    if (d.WithHandle([&](HANDLE h) { return PurgeComm(h, kPurgeOutput) != 0; })) return 0;
    return -static_cast<int32_t>(d.lastError.load());
  }
  // The input side: bytes read ahead go with the driver's. A pending read-ahead is ended first
  // (what it read came before the purge), and none starts again until the driver is purged.
  {
    LockGuard g(d.lock);
    d.purging = true;
  }
  d.EndAhead();
  bool ok;
  {
    LockGuard g(d.lock);
    d.aheadStart = d.aheadEnd = 0;
    ok = d.WithHandle([&](HANDLE h) { return PurgeComm(h, kPurgeInput) != 0; });
    d.purging = false;
    if (d.wakeEvent) SetEvent(d.wakeEvent);
  }
  if (ok) return 0;
  return -static_cast<int32_t>(d.lastError.load());
}

// ---- com thread

void TQxWin32Dispatcher::ComThreadSetup() {
  Impl& d = *impl_;
  if (d.wait == nullptr) {
    auto* record = new WaitRecord();
    record->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!record->event) {
      delete record;
      throw Exception("Cannot create the event wait's event");
    }
    record->ov.hEvent = record->event;
    LockGuard g(d.lock);
    d.wait = record;
  }
  if (!d.aheadEvent) d.aheadEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!d.wakeEvent) d.wakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!d.aheadEvent || !d.wakeEvent) throw Exception("Cannot create the read-ahead's events");
  d.waitFailures = 0;
  {
    // Bytes read ahead by an earlier com thread of this opening stay for DeviceRead.
    LockGuard g(d.lock);
    d.readAhead = false;
    d.aheadFailed = false;
    d.waitingForRoom = false;
    d.emptyReads = 0;
    d.aheadBounded = false;
    d.aheadEmptyAtOnce = false;
  }
  d.eventMask = IsNtFamily() ? kEventMaskNt : kEventMaskOlder;
  // A read returns at once with what the driver holds; the read-ahead sets its own time-outs.
  TDeviceTimeouts to{};
  to.ReadIntervalTimeout = MAXDWORD;
  DriverSetTimeouts(to);
  if (!d.SetDriverMask()) {
    // No mask at all: every event wait would fail. Wait for input with a read-ahead at once.
    d.waitFailures = kWaitFailuresBeforeBackoff;
    d.EnterReadAhead();
  }
  d.linesKnown = false;
  d.polledGen = d.readGen.load();
  d.polledInQueue = 0;
  d.heldErrors = 0;
  d.LineChanges();
}

void TQxWin32Dispatcher::ComThreadTeardown() {
  // A read-ahead still pending (the stop came while the com thread waited for the dispatch
  // thread) ends here; its bytes stay for DeviceRead.
  impl_->EndAhead();
  {
    LockGuard g(impl_->lock);
    impl_->readAhead = false;
    impl_->waitingForRoom = false;
  }
  WaitRecord* record = nullptr;
  {
    LockGuard g(impl_->lock);
    std::swap(record, impl_->wait);
  }
  if (record != nullptr) {
    CloseHandle(record->event);
    delete record;
  }
}

WaitOutcome TQxWin32Dispatcher::ComThreadLost(uint32_t& mask) {
  Impl& d = *impl_;
  // What a read-ahead took before the loss stays for DeviceRead; the handle goes once nothing
  // of this layer is pending on it.
  d.EndAhead();
  d.ReleaseLost();
  if (d.lossPassGiven || stop_) return WaitOutcome::kEnd;
  // One more pass of the dispatch thread, now: it takes the bytes read before the loss, whose
  // report waits for that (see ReportLoss).
  d.lossPassGiven = true;
  mask |= kEvRxChar | (kEvErr & d.eventMask);
  return WaitOutcome::kEvent;
}

WaitOutcome TQxWin32Dispatcher::DeviceWaitEvent(uint32_t& mask) {
  Impl& d = *impl_;
  mask = 0;
  if (d.lost) return ComThreadLost(mask);
  if (!d.readAhead && d.alwaysReadAhead) d.EnterReadAhead();
  if (d.readAhead) {
    bool stopped = false;
    mask = d.WaitForInput(stop_, stopped);
    if (stopped) {
      d.EndAhead();
      return WaitOutcome::kEnd;
    }
    if (d.lost) return ComThreadLost(mask);
    // Also after the read-ahead was given up (mask 0): the next wait asks the driver again,
    // fails and looks for itself.
    if (mask & kEvRing) ringSeen_ = true;
    return WaitOutcome::kEvent;
  }
  const uint32_t missed = d.LineChanges();
  if (d.lost) return ComThreadLost(mask);
  if (missed != 0) {
    // A line changed while no wait was pending. (After a real line event this repeats it once,
    // which costs one status refresh and no change bit.)
    mask = missed;
    if (mask & kEvRing) ringSeen_ = true;
    return WaitOutcome::kEvent;
  }
  DWORD err = 0;
  HANDLE h = nullptr;
  bool issued = false;
  bool ok = false;
  // Only this thread makes, frees or gives up the record; the lock orders that against the
  // close's look at it.
  WaitRecord* const record = d.wait;
  {
    LockGuard g(d.lock);
    intptr_t raw = d.handle.load();
    if (raw == -1 || record == nullptr) return WaitOutcome::kEnd;
    // Lost since the look above: the next wait ends the thread (outside this lock).
    if (d.lost) return WaitOutcome::kEvent;
    // Whoever stops the wait sets the stop flag first and then clears the event mask under this
    // lock: a wait issued after that would run with an empty mask, which some drivers never
    // complete.
    if (stop_) return WaitOutcome::kEnd;
    h = AsHandle(raw);
    record->mask = 0;
    ResetEvent(record->event);
    ok = Win32IoCalls().waitCommEvent(h, &record->mask, &record->ov) != 0;
    if (!ok) err = GetLastError();
    issued = ok || err == ERROR_IO_PENDING;
    if (!ok && err == ERROR_IO_PENDING) d.waitPending = true;
  }
  if (!ok && err == ERROR_IO_PENDING) {
    // Wait on the record's own event (not the file handle, which a close may take away). Both
    // a cleared event mask and a close complete the wait; should neither have done so once the
    // stop flag is set, the wait is cancelled, and given up when even that does not end it.
    // A lost device's wait was cancelled when the loss was recorded; it is given up alike.
    ULONGLONG giveUpAt = 0;
    bool gaveUp = false;
    while (WaitForSingleObject(record->event, kCancelStepMs) != WAIT_OBJECT_0 &&
           !HasOverlappedIoCompleted(&record->ov)) {
      if (!stop_ && !d.lost) continue;
      if (giveUpAt == 0) giveUpAt = NowMs() + kStoppedWaitLimitMs;
      LockGuard g(d.lock);
      if (NowMs() >= giveUpAt) {
        // Left to the system with its event (see WaitRecord); the thread ends.
        d.wait = nullptr;
        d.leftToSystem = true;
        d.waitPending = false;
        gaveUp = true;
        break;
      }
      intptr_t raw = d.handle.load();
      if (raw != -1 && !d.lost) CancelIoEx(AsHandle(raw), &record->ov);
    }
    if (gaveUp) return d.lost ? ComThreadLost(mask) : WaitOutcome::kEnd;
    // The record may show completion a moment before the system signals its event: wait for
    // the signal (bounded), so it does not land on an event already closed or reused.
    WaitForSingleObject(record->event, kSignalWaitMs);
    DWORD unused = 0;
    ok = Win32IoCalls().getOverlappedResult(h, &record->ov, &unused, FALSE) != 0;
    if (!ok) err = GetLastError();
    ResetEvent(record->event);
    d.waitPending = false;
  }
  if (d.lost) return ComThreadLost(mask);
  if (ok) {
    // A wait stopped by clearing the event mask completes here with mask 0 on Windows; the
    // caller sees the stop flag.
    d.waitFailures = 0;
    d.abortBefore = false;
    mask = record->mask;
    // A driver that reports the break event but not the break bit in ClearCommError (Wine on a
    // real serial line) still has the break reach the line status.
    if (mask & kEvBreak) d.heldErrors.fetch_or(CE_BREAK);
    if (mask & (kEvRing | kEvRingTe)) ringSeen_ = true;
    return WaitOutcome::kEvent;
  }
  if (stop_ || d.handle.load() == -1) return WaitOutcome::kEnd;  // stopped (error 995) or closed
  if (!issued && err == ERROR_INVALID_PARAMETER && (d.driverMask & kEvRingTe)) {
    // The driver refused the trailing-edge ring bit.
    d.eventMask = d.driverMask = kEventMaskNt;
    d.WithHandle([&](HANDLE hh) { return Win32IoCalls().setCommMask(hh, d.eventMask) != 0; });
    return WaitOutcome::kEvent;
  }
  // A failure that shows the device gone (a removed device's wait ends with 995 or 31, a later
  // one fails at once) ends the com thread; none of the fallbacks below would ever see input.
  if (d.Judge(err, "WaitCommEvent")) return ComThreadLost(mask);
  if (issued && err == ERROR_OPERATION_ABORTED) {
    // A line error ended the wait under abort-on-error; its bits were read and wait for the
    // dispatch pass. The driver's waits work: no failure of theirs.
    mask = (kEvErr & d.eventMask) | d.LineChanges();
    if (d.lost) return ComThreadLost(mask);
    if (mask & kEvRing) ringSeen_ = true;
    return WaitOutcome::kEvent;
  }
  // Any other failure: go on, so the dispatch thread runs a pass; but do not spin when the
  // driver keeps failing every wait at once: wait for input with a read-ahead from the next
  // wait on, or, where the driver cannot hold one, look for events each millisecond.
  if (++d.waitFailures >= kWaitFailuresBeforeBackoff) {
    mask = d.EnterReadAhead() ? d.LineChanges() : d.LookForEvents(stop_);
  } else {
    mask = d.LineChanges();
  }
  if (d.lost) return ComThreadLost(mask);
  if (mask & kEvRing) ringSeen_ = true;
  return WaitOutcome::kEvent;
}

void TQxWin32Dispatcher::DeviceCancelEventWait() {
  impl_->WithHandle([](HANDLE h) { return Win32IoCalls().setCommMask(h, 0) != 0; });
  // A com thread that reads ahead waits on its own events: it sees the stop flag now.
  LockGuard g(impl_->lock);
  if (impl_->wakeEvent) SetEvent(impl_->wakeEvent);
}

void TQxWin32Dispatcher::SetAlwaysReadAhead(bool on) { impl_->alwaysReadAhead = on; }

bool TQxWin32Dispatcher::ReadingAhead() const { return impl_->readAhead.load(); }

// ---- output

WriteOutcome TQxWin32Dispatcher::DeviceWrite(const uint8_t* data, uint32_t n, uint32_t& written) {
  Impl& d = *impl_;
  ScopeGuard lossCheck(LossCheckOnExit(d));
  const TQxWin32IoCalls& io = Win32IoCalls();
  written = 0;
  HANDLE h = nullptr;
  DWORD count = 0;
  DWORD err = 0;
  bool ok = false;
  {
    LockGuard g(d.lock);
    // A lost device takes nothing: the bytes stay in the ring, unsent.
    if (d.lost) return WriteOutcome::kGone;
    intptr_t raw = d.handle.load();
    if (raw == -1) return WriteOutcome::kDropped;
    h = AsHandle(raw);
    d.writeOv = OVERLAPPED{};
    d.writeOv.hEvent = AsHandle(writeComplete_.Native());
    ok = io.writeFile(h, data, n, &count, &d.writeOv) != 0;
    if (!ok) err = GetLastError();
    if (!ok && err == ERROR_IO_PENDING) d.writePending = true;
  }
  if (ok) {
    written = std::min<DWORD>(count, n);
    d.abortBefore = false;
    return WriteOutcome::kWritten;
  }
  // A write that failed at once, an abort (995) among them, took nothing: it goes again.
  if (err != ERROR_IO_PENDING) return WriteFailed(static_cast<uint32_t>(err));

  int which;
  do {
    which = Event::WaitAny(writeComplete_, outputAbort_, kWaitInfinite);
    // A signal while the record still shows the write pending is not its completion.
  } while (which == 0 && !HasOverlappedIoCompleted(&d.writeOv));
  if (which == 0) {
    // Completed, or ended part-way (cancelled, or failed): the ring advances by what the driver
    // took, and the rest goes with the next write, so no byte goes twice. A write that took
    // nothing goes again.
    ok = io.getOverlappedResult(h, &d.writeOv, &count, FALSE) != 0;
    if (!ok) err = GetLastError();
    writeComplete_.Reset();
    d.writePending = false;
    written = std::min<DWORD>(count, n);
    // What the driver took before a loss counts; the rest stays in the ring.
    if (ok || written > 0) {
      if (ok) d.abortBefore = false;
      return WriteOutcome::kWritten;
    }
    // A write this layer cancelled when the loss was recorded.
    if (d.lost) return WriteOutcome::kGone;
    return WriteFailed(static_cast<uint32_t>(err));
  }
  // Abort. Purging the driver's transmit queue does not end a pending overlapped write on every
  // system, and the write reads from the output ring, which is about to be reset or freed: cancel
  // it and wait until the system has let go of the ring.
  for (;;) {
    {
      LockGuard g(d.lock);
      intptr_t raw = d.handle.load();
      if (raw != -1) io.cancelIoEx(AsHandle(raw), &d.writeOv);
    }
    if (WaitForSingleObject(d.writeOv.hEvent, kCancelStepMs) == WAIT_OBJECT_0) break;
    if (HasOverlappedIoCompleted(&d.writeOv)) break;
  }
  io.getOverlappedResult(h, &d.writeOv, &count, FALSE);
  writeComplete_.Reset();
  d.writePending = false;
  return WriteOutcome::kAborted;
}

WriteOutcome TQxWin32Dispatcher::WriteFailed(uint32_t err) {
  Impl& d = *impl_;
  d.lastError = static_cast<DWORD>(err);
  // A write that shows the device gone: nothing of the chunk counts as sent, and no write
  // follows. A driver set to abort on a line error fails every request with 995 until its
  // errors are read: the judgement reads them (their bits wait for the next DeviceErrors).
  if (d.Judge(static_cast<DWORD>(err), "WriteFile")) return WriteOutcome::kGone;
  // Nothing of the chunk counts as sent. It goes again after a pause, so a driver that keeps
  // failing does not make the thread spin; an abort or a stop ends the pause, and the bytes
  // are then the abort's.
  if (outputAbort_.Wait(kWriteRetryMs)) return WriteOutcome::kAborted;
  return WriteOutcome::kRetry;
}

}  // namespace qx
