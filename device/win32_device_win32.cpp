// TQxWin32Dispatcher: construction, the loss of the device (judged, recorded, reported, let go
// of), the settings, lines and error calls, and the table of system calls the I/O paths use.
#include "device/win32_device_impl_win32.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "errors/result_codes.h"
#include "platform/scope_guard.h"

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
static_assert(offsetof(TDeviceTimeouts, WriteTotalTimeoutConstant) ==
                  offsetof(COMMTIMEOUTS, WriteTotalTimeoutConstant),
              "COMMTIMEOUTS layout");

}  // namespace

TQxWin32Dispatcher::TQxWin32Dispatcher(TQxCustomComPort* owner)
    : TQxBaseDispatcher(owner), impl_(new Impl(this)) {}

bool IsDeviceLossError(uint32_t err) {
  switch (err) {
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_HANDLE:
    case kErrorNotReady:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case kErrorBrokenPipe:
    case kErrorDeviceNotConnected:
    case kErrorDeviceRemoved: return true;
    default: return false;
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

// ---- the loss of the device

bool TQxWin32Dispatcher::Impl::Judge(DWORD err, const char* what) {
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

void TQxWin32Dispatcher::Impl::Lose(DWORD code, const char* what) {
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
  if (aheadPending && !aheadCancelled && !salvaging) CancelAhead();
  if (writePending.load()) io.cancelIoEx(h, &writeOv);
  if (queuedWaited.load() && !queuedCancelled) {
    queuedCancelled = true;
    io.cancelIoEx(h, &queuedOv);
  }
  if (wakeEvent) SetEvent(wakeEvent);
}

void TQxWin32Dispatcher::Impl::ReportLoss(bool force) {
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

void TQxWin32Dispatcher::Impl::ReleaseLost() {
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
    if (d.readAhead && !d.lost && d.handle.load() != -1) {
      // While the com thread reads ahead, what the driver holds is its to read (at once while
      // the buffer has room), so only the buffer is offered as input that waits: DeviceRead
      // gives nothing beyond it. The driver's error bits are the com thread's to take, on the
      // rhythm of its looks (they wait in heldErrors, and the look reports them as an event):
      // no call on the byte path.
      status = TDeviceStatus{};
      status.InQueue = d.Buffered();
    } else if (d.WithHandleJudged("ClearCommError", [&](HANDLE h) {
                 return Win32IoCalls().clearCommError(h, &errors, &stat) != 0;
               })) {
      // Bytes read ahead (by a read-ahead since given up) count as input that waits.
      stat.cbInQue += d.Buffered();
      std::memcpy(&status, &stat, sizeof status);
      // DeviceRead on this thread right after this (a fill) asks for this count without a look
      // of its own.
      d.sampledInQueue = stat.cbInQue - d.Buffered();
      d.sampledBy = GetCurrentThreadId();
      d.sampledGen = d.readGen.load();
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

const TQxWin32IoCalls kSystemIoCalls = {&WriteFile,       &ReadFile,       &GetOverlappedResult,
                                        &CancelIoEx,      &ClearCommError, &SetCommMask,
                                        &SetCommTimeouts, &WaitCommEvent,  &GetCommModemStatus};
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

}  // namespace qx
