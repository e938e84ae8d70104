// TQxWin32Dispatcher: the com thread's read-ahead: where the driver's event waits fail, one
// overlapped read kept pending on the driver, its bytes buffered for DeviceRead (see
// kReadAheadSize in win32_device_impl_win32.h).
#include "device/win32_device_impl_win32.h"

#include <cstring>

namespace qx {

uint32_t TQxWin32Dispatcher::Impl::TakeAhead(bool signalled) {
  if (!aheadPending || aheadIssuing.load()) return 0;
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
  aheadFlowing = n >= kAheadFlowBytes;
  aheadSingle = n == 1 && aheadAsked > 1;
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

TQxWin32Dispatcher::Impl::Issue TQxWin32Dispatcher::Impl::IssueAhead(bool stop, uint32_t limit) {
  DWORD room = 0;
  const Issue ready = ReadyAhead(stop, limit, room);
  if (ready != Issue::kPending || !aheadIssuing.load()) return ready;
  DWORD err = 0;
  const bool done = CallAhead(room, err);
  return FinishAhead(done, err);
}

TQxWin32Dispatcher::Impl::Issue TQxWin32Dispatcher::Impl::ReadyAhead(bool stop, uint32_t limit, DWORD& room) {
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
  // Pending from here on, for whoever looks at the record before the call has made it so.
  aheadOv.Internal = kStatusPending;
  aheadOv.hEvent = RecordEvent(aheadEvent);
  aheadHandle = AsHandle(raw);
  aheadCancelled = false;
  aheadDoneAtOnce = false;
  // The read resets the event as it starts (see WaitForInput for a signal that comes late).
  aheadIssuedAt = NowMs();
  room = std::min<DWORD>(kReadAheadSize - aheadEnd, limit);
  if (aheadSingle) room = 1;
  aheadAsked = room;
  aheadPending = true;
  aheadIssuing = true;
  return Issue::kPending;
}

bool TQxWin32Dispatcher::Impl::CallAhead(DWORD room, DWORD& err) {
  // The buffer from aheadEnd on is the read's alone: DeviceRead takes from the front, and
  // nothing moves the buffer while a read is pending.
  const bool done = Win32IoCalls().readFile(aheadHandle, ahead + aheadEnd, room, nullptr, &aheadOv) != 0;
  err = done ? 0 : GetLastError();
  return done;
}

TQxWin32Dispatcher::Impl::Issue TQxWin32Dispatcher::Impl::FinishAhead(bool done, DWORD err) {
  aheadIssuing = false;
  // A read that completes within the call has its event signalled by then: its result is taken
  // without a wait.
  aheadDoneAtOnce = done;
  if (done || err == ERROR_IO_PENDING) {
    // A cancel asked for while the call was being made found no read to end: it ends now.
    if (!done && aheadCancelled) Win32IoCalls().cancelIoEx(aheadHandle, &aheadOv);
    return Issue::kPending;
  }
  aheadPending = false;
  lastError = err;
  if (!losing && Judge(err, "ReadFile")) return Issue::kLost;
  return Issue::kRefused;
}

TQxWin32Dispatcher::Impl::Issue TQxWin32Dispatcher::Impl::MakeAhead(bool stop, uint32_t limit) {
  DWORD room = 0;
  {
    LockGuard g(lock);
    const Issue ready = ReadyAhead(stop, limit, room);
    if (ready != Issue::kPending || !aheadIssuing.load()) return ready;
  }
  DWORD err = 0;
  const bool done = CallAhead(room, err);
  LockGuard g(lock);
  return FinishAhead(done, err);
}

DWORD TQxWin32Dispatcher::Impl::DriverQueued() {
  DWORD errors = 0;
  COMSTAT stat{};
  if (!WithHandleJudged("ClearCommError",
                        [&](HANDLE h) { return Win32IoCalls().clearCommError(h, &errors, &stat) != 0; })) {
    return 0;
  }
  if (errors != 0) {
    heldErrors.fetch_or(errors);
    countErrors = true;
  }
  return stat.cbInQue;
}

void TQxWin32Dispatcher::Impl::EndAhead() {
  const bool ended = CancelAndWait(
      kCancelLimitMs,
      [this] {
        LockGuard g(lock);
        TakeAhead(false);
        return !aheadPending;
      },
      [this] {
        LockGuard g(lock);
        if (aheadPending && (!aheadCancelled || !lost)) CancelAhead();
        return true;
      },
      [this] {
        // A read the com thread is handing to the driver right now is waited for in short
        // steps: its call resets the event, which may still be set from the read before.
        if (aheadIssuing.load()) {
          Sleep(kCloseStepMs);
          return;
        }
        AheadSignal(WaitForSingleObject(aheadEvent, kCancelStepMs) == WAIT_OBJECT_0);
      });
  if (!ended) leftToSystem = true;
}

bool TQxWin32Dispatcher::Impl::AheadSignal(bool set) {
  if (!set || HasOverlappedIoCompleted(&aheadOv)) return set;
  // Set while the read is still pending: the late signal of the read before. Reset, unless the
  // read has completed meanwhile.
  ResetEvent(aheadEvent);
  return HasOverlappedIoCompleted(&aheadOv);
}

void TQxWin32Dispatcher::Impl::CancelAhead() {
  aheadCancelled = true;
  Win32IoCalls().cancelIoEx(aheadHandle, &aheadOv);
}

bool TQxWin32Dispatcher::Impl::EnterReadAhead() {
  LockGuard g(lock);
  if (aheadFailed) return false;
  readAhead = true;
  sampledBy = 0;  // the read-ahead takes from the driver without a count of reads
  emptyReads = 0;
  nextLook = GetTickCount();
  return true;
}

void TQxWin32Dispatcher::Impl::GiveUpReadAhead() {
  aheadFailed = true;
  readAhead = false;
  waitingForRoom = false;
  aheadEmptyAtOnce = false;
  if (aheadBounded) SetReadTimeouts(0);
  aheadBounded = false;
}

void TQxWin32Dispatcher::Impl::SetReadTimeouts(DWORD waitMs) {
  COMMTIMEOUTS to{};
  to.ReadIntervalTimeout = MAXDWORD;
  if (waitMs != 0) {
    to.ReadTotalTimeoutMultiplier = MAXDWORD;
    to.ReadTotalTimeoutConstant = waitMs;
  }
  WithHandle([&](HANDLE h) { return Win32IoCalls().setCommTimeouts(h, &to) != 0; });
}

uint32_t TQxWin32Dispatcher::Impl::WaitForInput(const std::atomic<bool>& stop, bool& stopped) {
  stopped = false;
  bool signalled = false;
  bool flowed = false;  // the last turn paused within a flow
  for (;;) {
    uint32_t mask = 0;
    bool pending = false;
    bool doneAtOnce = false;
    bool pause = false;
    bool issue = false;
    uint32_t taken = 0;
    {
      LockGuard g(lock);
      taken = TakeAhead(signalled);
    }
    // A burst (see kAheadBurstBytes): the next read goes at once for what the driver holds
    // now, and its bytes join these; once the driver holds nothing the burst is over. A read
    // for a sliver of what the driver holds would cost as much as one for all of it: once the
    // room left is that small, the burst is over too, and the read after the fill asks for
    // what the driver holds then, with no pause (aheadMore).
    for (uint32_t last = taken; last >= kAheadBurstBytes && !stop && !lost;) {
      const DWORD queued = DriverQueued();
      uint32_t room = 0;
      {
        LockGuard g(lock);
        room = kReadAheadSize - Buffered();
      }
      if (queued == 0) break;
      if (room < queued && room < kAheadFlowBytes) {
        aheadMore = true;
        break;
      }
      if (MakeAhead(stop, std::min<uint32_t>(queued, room)) != Issue::kPending) break;
      LockGuard g(lock);
      if (!aheadDoneAtOnce) break;
      last = TakeAhead(true);
      taken += last;
    }
    {
      LockGuard g(lock);
      if (aheadEmptyAtOnce && !aheadBounded && !stop) {
        aheadBounded = true;
        SetReadTimeouts(kAheadWaitMs);
      }
      aheadEmptyAtOnce = false;
      // Bytes a fill left here for want of room in the input ring are news once it has room.
      const bool roomFor = roomNews.exchange(false) && Buffered() > 0;
      if (taken > 0 || roomFor) {
        mask = kEvRxChar;
      } else if (!lost) {
        // A flow (see kAheadFlowBytes): the next read after a pause, outside the lock.
        pause = aheadFlowing && !aheadPending && !aheadMore;
        aheadFlowing = false;
        if (!pause && emptyReads >= kEmptyReadsBeforeGivingUp) {
          GiveUpReadAhead();
          return 0;
        }
        issue = !pause;
      }
    }
    // The next read, with the lock let go for the driver's call. After a flow's pause or a
    // burst it asks for what the driver holds (and waits for more when it holds nothing).
    DWORD queued = 0;
    if (issue && (flowed || aheadMore)) queued = DriverQueued();
    if (issue) aheadMore = false;
    if (issue && MakeAhead(stop, queued != 0 ? queued : kReadAheadSize) == Issue::kRefused) {
      LockGuard g(lock);
      GiveUpReadAhead();
      return 0;
    }
    {
      LockGuard g(lock);
      // The device is gone: the caller ends the com thread after the last pass.
      if (lost) return mask;
      pending = aheadPending;
      doneAtOnce = pending && aheadDoneAtOnce;
    }
    if (stop || handle.load() == -1) {
      stopped = true;
      return mask;
    }
    if (pause) {
      WaitForSingleObject(wakeEvent, kAheadFlowPauseMs);
      signalled = false;
      flowed = true;
      continue;
    }
    flowed = false;
    if (mask == 0 && doneAtOnce) {
      // The read just issued has completed already: taken on the next turn, without a wait.
      signalled = true;
      continue;
    }
    if (countErrors) {
      countErrors = false;
      mask |= kEvErr & eventMask;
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
      signalled = AheadSignal(WaitForMultipleObjects(2, events, FALSE, left) == WAIT_OBJECT_0);
    } else {
      WaitForSingleObject(wakeEvent, left);
      signalled = false;
    }
  }
}

void TQxWin32Dispatcher::SetAlwaysReadAhead(bool on) { impl_->alwaysReadAhead = on; }

bool TQxWin32Dispatcher::ReadingAhead() const { return impl_->readAhead.load(); }

}  // namespace qx
