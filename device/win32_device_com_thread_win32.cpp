// TQxWin32Dispatcher: the com thread: its event wait on the driver, the looks at lines, errors
// and the input queue where the driver's waits fail, and the cancel that ends the wait.
#include "device/win32_device_impl_win32.h"

#include <utility>

#include "errors/exceptions.h"
#include "platform/thread.h"

namespace qx {

uint32_t TQxWin32Dispatcher::Impl::LineChanges() {
  DWORD lines = 0;
  linesReadable = WithHandleJudged(
      "GetCommModemStatus", [&](HANDLE h) { return Win32IoCalls().getCommModemStatus(h, &lines) != 0; });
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

uint32_t TQxWin32Dispatcher::Impl::ErrorChanges() {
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

bool TQxWin32Dispatcher::Impl::SetDriverMask() {
  driverMask = eventMask;
  if (WithHandle([&](HANDLE h) { return Win32IoCalls().setCommMask(h, driverMask) != 0; })) return true;
  for (DWORD m : kEventMasksSmaller) {
    driverMask = m;
    if (WithHandle([&](HANDLE h) { return Win32IoCalls().setCommMask(h, driverMask) != 0; })) return true;
  }
  driverMask = 0;
  return false;
}

uint32_t TQxWin32Dispatcher::Impl::LookForEvents(const std::atomic<bool>& stop) {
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

void TQxWin32Dispatcher::ComThreadSetup() {
  Impl& d = *impl_;
  if (d.wait == nullptr) {
    auto* record = new WaitRecord();
    record->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!record->event) {
      delete record;
      throw Exception("Cannot create the event wait's event");
    }
    record->ov.hEvent = RecordEvent(record->event);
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
    bool signalled = false;
    auto ended = [&] { return signalled || HasOverlappedIoCompleted(&record->ov); };
    auto step = [&] { signalled = WaitForSingleObject(record->event, kCancelStepMs) == WAIT_OBJECT_0; };
    for (step(); !ended() && !stop_ && !d.lost;) step();
    const bool gaveUp = !CancelAndWait(
        kStoppedWaitLimitMs, ended,
        [&] {
          LockGuard g(d.lock);
          intptr_t raw = d.handle.load();
          if (raw != -1 && !d.lost) CancelIoEx(AsHandle(raw), &record->ov);
          return true;
        },
        step);
    if (gaveUp) {
      // Left to the system with its event (see WaitRecord); the thread ends.
      LockGuard g(d.lock);
      d.wait = nullptr;
      d.leftToSystem = true;
      d.waitPending = false;
      return d.lost ? ComThreadLost(mask) : WaitOutcome::kEnd;
    }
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

}  // namespace qx
