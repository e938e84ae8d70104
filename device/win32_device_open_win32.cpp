// TQxWin32Dispatcher: opening and closing the COM handle, with the driver's settings saved at
// open (and the flags that change data cleared) and put back at close.
#include "device/win32_device_impl_win32.h"

#include <string>

#include "errors/result_codes.h"
#include "platform/host_error.h"
#include "platform/os_message.h"

namespace qx {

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
    impl_->writesAtOnce = true;
    impl_->roomNews = false;
    impl_->sampledBy = 0;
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
  const bool ended = CancelAndWait(
      kCloseLimitMs,
      [&d] {
        d.TakeAhead(false);
        return !d.waitPending.load() && !d.aheadPending;
      },
      [&d] {
        if (d.handle.load() == -1) return false;
        if (d.waitPending.load() && d.wait != nullptr) CancelIoEx(AsHandle(d.handle.load()), &d.wait->ov);
        if (d.aheadPending) {
          d.aheadCancelled = true;
          CancelIoEx(d.aheadHandle, &d.aheadOv);
        }
        return true;
      },
      [&d] {
        // Let go while the system completes them (the com thread takes the lock to end its wait).
        d.lock.Leave();
        Sleep(kCloseStepMs);
        d.lock.Enter();
      });
  if (!ended) d.leftToSystem = true;
  // A read-ahead the com thread is still handing to the driver with the lock let go (it has
  // taken the handle's value) is let finish first: the call returns at once, pending or not,
  // and the handle closed under it could be another's by then.
  while (d.aheadIssuing.load()) {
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

}  // namespace qx
