// TQxWin32Dispatcher: the data paths: DeviceRead (what was read ahead first, then what the driver
// holds), DevicePurge, and the output thread's overlapped write with its abort.
#include "device/win32_device_impl_win32.h"

#include <cstring>

#include "platform/scope_guard.h"
#include "platform/thread.h"

namespace qx {

int32_t TQxWin32Dispatcher::DeviceRead(uint8_t* destination, uint32_t n) {
  if (!destination || n == 0) return 0;
  Impl& d = *impl_;
  ScopeGuard lossCheck(LossCheckOnExit(d));
  const TQxWin32IoCalls& io = Win32IoCalls();
  HANDLE h = nullptr;
  uint32_t early = 0;
  DWORD count = 0;
  bool pending = false;
  // A read that ends with the bytes read ahead alone (none, or what the buffer held).
  auto earlyOnly = [&] {
    if (early > 0) d.readGen.fetch_add(1);
    return static_cast<int32_t>(early);
  };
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
    if (early == n || d.readAhead || d.aheadPending || d.queuedPending) return earlyOnly();
    intptr_t raw = d.handle.load();
    if (raw == -1 || d.lost) return earlyOnly();
    h = AsHandle(raw);
    // Only what the driver holds, so the read completes at once whatever the time-outs (a read
    // asking for more waits on some drivers, and under Wine on a pseudo-terminal, for bytes
    // that may never come). The error bits this look takes wait for the next DeviceErrors.
    uint32_t want = std::min<uint32_t>(n - early, sizeof d.queued);
    DWORD errors = 0;
    COMSTAT stat{};
    // A count this thread read with no read or input purge since: the driver holds at least
    // that many still (only this layer takes bytes from it), so a read of that many completes
    // at once. Bytes that came since go with the next fill. A count of none is looked at again.
    const bool sampled =
        d.sampledBy == GetCurrentThreadId() && d.sampledGen == d.readGen.load() && d.sampledInQueue > 0;
    d.sampledBy = 0;
    if (sampled) {
      want = std::min<uint32_t>(want, d.sampledInQueue);
    } else if (io.clearCommError(h, &errors, &stat)) {
      if (errors != 0) d.heldErrors.fetch_or(errors);
      want = std::min<uint32_t>(want, stat.cbInQue);
    } else if (d.Judge(GetLastError(), "ClearCommError")) {
      want = 0;
    }
    if (want == 0) return earlyOnly();
    if (!d.queuedEvent) d.queuedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!d.queuedEvent) return earlyOnly();
    d.queuedOv = OVERLAPPED{};
    d.queuedOv.hEvent = RecordEvent(d.queuedEvent);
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

DWORD TQxWin32Dispatcher::Impl::AwaitQueuedRead(const TQxWin32IoCalls& io, HANDLE h) {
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
    d.sampledBy = 0;
    ok = d.WithHandle([&](HANDLE h) { return PurgeComm(h, kPurgeInput) != 0; });
    d.purging = false;
    if (d.wakeEvent) SetEvent(d.wakeEvent);
  }
  if (ok) return 0;
  return -static_cast<int32_t>(d.lastError.load());
}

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
    d.writeOv.hEvent = RecordEvent(AsHandle(writeComplete_.Native()));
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
  bool signalled = false;
  CancelAndWait(
      kNoLimit, [&] { return signalled || HasOverlappedIoCompleted(&d.writeOv); },
      [&] {
        LockGuard g(d.lock);
        intptr_t raw = d.handle.load();
        if (raw != -1) io.cancelIoEx(AsHandle(raw), &d.writeOv);
        return true;
      },
      [&] {
        signalled = WaitForSingleObject(AsHandle(writeComplete_.Native()), kCancelStepMs) == WAIT_OBJECT_0;
      });
  io.getOverlappedResult(h, &d.writeOv, &count, FALSE);
  writeComplete_.Reset();
  d.writePending = false;
  return WriteOutcome::kAborted;
}

bool TQxWin32Dispatcher::DeviceWritesAtOnce() { return impl_->writesAtOnce.load() && !impl_->lost.load(); }

int32_t TQxWin32Dispatcher::DeviceWriteAtOnce(const uint8_t* data, uint32_t n) {
  // The caller holds the output lock and the drain token: no system call here may wait for the
  // line, and nothing reports a loss from here (the output thread and the com thread do).
  Impl& d = *impl_;
  // A long block is the output thread's (it then writes what the host queues meanwhile with it).
  if (n > kWriteAtOnceMaxBytes) return -1;
  const TQxWin32IoCalls& io = Win32IoCalls();
  HANDLE h = nullptr;
  DWORD count = 0;
  {
    LockGuard g(d.lock);
    const intptr_t raw = d.handle.load();
    if (d.lost || raw == -1 || !d.writesAtOnce) return -1;
    h = AsHandle(raw);
    // No event: a write that completes within the call needs none, and under Wine an event
    // costs two requests to its server on every write (its reset as the write starts, its
    // signal as it ends). One the driver holds is looked at on its record (below).
    d.writeOv = OVERLAPPED{};
    if (io.writeFile(h, data, n, &count, &d.writeOv)) {
      d.abortBefore = false;
      return static_cast<int32_t>(std::min<DWORD>(count, n));
    }
    // A write that failed at once took nothing: the output thread writes the bytes again and
    // judges what its own write finds.
    if (GetLastError() != ERROR_IO_PENDING) return -1;
    d.writePending = true;
    d.writesAtOnce = false;
  }
  // The driver holds the write until the line has taken the bytes: it is ended here, so that
  // the system no longer reads from the ring once the output thread takes it over, and what the
  // driver took by then counts (the rest goes with the output thread's write).
  // The record says when it ended (once per opening at most: no write of this thread follows).
  CancelAndWait(
      kNoLimit, [&] { return HasOverlappedIoCompleted(&d.writeOv); },
      [&] {
        LockGuard g(d.lock);
        const intptr_t raw = d.handle.load();
        if (raw != -1) io.cancelIoEx(AsHandle(raw), &d.writeOv);
        return true;
      },
      [] { Thread::Sleep(kPollStepMs); });
  count = 0;
  io.getOverlappedResult(h, &d.writeOv, &count, FALSE);
  d.writePending = false;
  return static_cast<int32_t>(std::min<DWORD>(count, n));
}

void TQxWin32Dispatcher::DeviceInputRoom() {
  Impl& d = *impl_;
  // Input lock held: only events are set. Bytes a fill left in the read-ahead buffer are
  // reported by the com thread's next wait; bytes left in the driver, which its event wait
  // reported already, are the dispatch thread's to read.
  // (The wake event lives as long as this object: no lock is needed to set it.)
  if (d.readAhead.load() && d.wakeEvent != nullptr) {
    d.roomNews = true;
    SetEvent(d.wakeEvent);
  } else {
    wakeEvent_.Set();
  }
}

uint32_t TQxWin32Dispatcher::DeviceInputHeld() {
  // Only while reading ahead: DeviceRead then takes what the buffer holds and asks the driver
  // for nothing (the driver is the com thread's to read).
  Impl& d = *impl_;
  LockGuard g(d.lock);
  return d.readAhead.load() ? d.Buffered() : 0;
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
