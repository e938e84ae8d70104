// The Win32 device layer: each device operation of the dispatcher on an overlapped COM handle.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "device/win32_device.h"
#include "errors/exceptions.h"
#include "platform/lock.h"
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

constexpr DWORD kEventMaskNt = 0x01F9;     // rx char, CTS, DSR, RLSD, break, error, ring
constexpr DWORD kEventMaskOlder = 0x21F9;  // the same plus the ring trailing edge
constexpr DWORD kPurgeInput = PURGE_RXABORT | PURGE_RXCLEAR;   // 10
constexpr DWORD kPurgeOutput = PURGE_TXABORT | PURGE_TXCLEAR;  // 5

// After this many event waits in a row that failed, the com thread looks at the device itself
// instead: a driver that cannot wait for events (a pseudo-terminal behind an emulation layer
// that cannot read the modem lines) then costs a look each millisecond instead of a spinning
// thread, and a byte that arrives is seen within about a millisecond.
constexpr int kWaitFailuresBeforeBackoff = 2;
constexpr DWORD kWaitFailureBackoffMs = 20;  // the longest a look-for-yourself wait lasts
constexpr DWORD kPollStepMs = 1;
// Step of the bounded waits for an overlapped operation that was cancelled.
constexpr DWORD kCancelStepMs = 100;

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// CancelIoEx cancels an overlapped operation that another thread started. Looked up at run time
// so the library still loads on systems that lack it (there a write is waited out instead).
using CancelIoExFn = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);
CancelIoExFn CancelIoExProc() {
  static const CancelIoExFn fn = [] {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    FARPROC p = kernel ? GetProcAddress(kernel, "CancelIoEx") : nullptr;
    return reinterpret_cast<CancelIoExFn>(reinterpret_cast<void (*)()>(p));
  }();
  return fn;
}

}  // namespace

struct TQxWin32Dispatcher::Impl {
  // Guards every system call that takes the device handle, and the close of the handle.
  RecursiveLock lock;
  std::atomic<intptr_t> handle{-1};
  // The last system error of a failed device call (positive), for LastDeviceError.
  std::atomic<DWORD> lastError{0};

  // Dispatch thread: every DeviceRead.
  OVERLAPPED readOv{};
  HANDLE readEvent = nullptr;

  // Com thread: the event wait. The mask word the system fills lives here, not on a stack
  // frame, so it stays valid however the wait ends.
  OVERLAPPED waitOv{};
  HANDLE waitEvent = nullptr;
  DWORD waitMask = 0;
  DWORD eventMask = 0;
  int waitFailures = 0;
  // True from a wait that went pending until its result was taken: the close lets no such wait
  // outlive the handle, since the system still writes its mask word and record.
  std::atomic<bool> waitPending{false};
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

  // Event bits for the modem lines that changed since the last look. Windows keeps line changes
  // that come while no wait is pending for the next wait; an emulation layer may not, and one
  // whose waits fail reports none at all, so the com thread looks itself.
  uint32_t LineChanges() {
    DWORD lines = 0;
    if (!WithHandle([&](HANDLE h) { return GetCommModemStatus(h, &lines) != 0; })) return 0;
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

  // Looks at the modem lines and the input queue each millisecond until something is to be
  // reported, stop is set or kWaitFailureBackoffMs passed; the event bits (0: nothing).
  uint32_t LookForEvents(const std::atomic<bool>& stop) {
    for (DWORD waited = 0; waited < kWaitFailureBackoffMs && !stop; waited += kPollStepMs) {
      Sleep(kPollStepMs);
      uint32_t mask = LineChanges();
      const uint32_t gen = readGen.load();
      DWORD errors = 0;
      COMSTAT stat{};
      if (WithHandle([&](HANDLE h) { return ClearCommError(h, &errors, &stat) != 0; })) {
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
      if (mask != 0) return mask;
    }
    return 0;
  }

  // Runs call(handle) under the lock; false with ERROR_INVALID_HANDLE kept when no device is
  // open, else call's result with the system error kept on failure.
  template <class Call>
  bool WithHandle(Call call) {
    LockGuard g(lock);
    intptr_t h = handle.load();
    if (h == -1) {
      lastError = ERROR_INVALID_HANDLE;
      return false;
    }
    if (call(AsHandle(h))) return true;
    lastError = GetLastError();
    return false;
  }
};

TQxWin32Dispatcher::TQxWin32Dispatcher(TQxCustomComPort* owner) : TQxBaseDispatcher(owner), impl_(new Impl) {}

TQxWin32Dispatcher::~TQxWin32Dispatcher() {
  // Close and stop the threads while this layer's operations still exist.
  Shutdown();
  intptr_t h = impl_->handle.exchange(-1);
  if (h != -1) CloseHandle(AsHandle(h));
  if (impl_->readEvent) CloseHandle(impl_->readEvent);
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
    return kDeviceFailed;
  }
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ev) {
    impl_->lastError = GetLastError();
    CloseHandle(h);
    return kErrOutOfMemory;
  }
  LockGuard g(impl_->lock);
  impl_->readOv = OVERLAPPED{};
  impl_->readOv.hEvent = ev;
  impl_->readEvent = ev;
  impl_->handle = reinterpret_cast<intptr_t>(h);
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(h));
}

int32_t TQxWin32Dispatcher::DeviceClose() {
  if (impl_->handle.load() == -1) return 0;  // nothing open: no device steps
  // Stop flag, the com thread's wait completed by an empty event mask, the com thread released.
  ReleaseComThreadForClose();
  // A wait the cleared mask has not ended yet is cancelled, and the close waits (bounded) until
  // the system has completed it: a handle closed under a pending wait leaves the emulation
  // layer's wait running against a handle that is gone.
  for (int step = 0; step < 200 && impl_->waitPending.load(); ++step) {
    {
      LockGuard g(impl_->lock);
      CancelIoExFn cancel = CancelIoExProc();
      if (cancel) cancel(AsHandle(impl_->handle.load()), &impl_->waitOv);
    }
    Sleep(5);
  }
  LockGuard g(impl_->lock);
  intptr_t h = impl_->handle.load();
  if (!CloseHandle(AsHandle(h))) {
    impl_->lastError = GetLastError();
    return kDeviceFailed;
  }
  impl_->handle = -1;
  // Closed after the handle, under the lock: a read of the dispatch thread never finds its
  // event gone while its handle is still there.
  if (impl_->readEvent) CloseHandle(impl_->readEvent);
  impl_->readEvent = nullptr;
  impl_->readOv.hEvent = nullptr;
  return 0;
}

int32_t TQxWin32Dispatcher::LastDeviceError() { return static_cast<int32_t>(impl_->lastError.load()); }

bool TQxWin32Dispatcher::DeviceSetQueues(uint32_t inSize, uint32_t outSize) {
  return impl_->WithHandle([&](HANDLE h) { return SetupComm(h, inSize, outSize) != 0; });
}

// ---- threads

void TQxWin32Dispatcher::StartThreads() { StartThreadsCommon(); }
void TQxWin32Dispatcher::StopThreads() { StopThreadsCommon(); }

// ---- line state, lines and errors

int32_t TQxWin32Dispatcher::DeviceEscape(int code) {
  impl_->WithHandle([&](HANDLE h) { return EscapeCommFunction(h, static_cast<DWORD>(code)) != 0; });
  return 0;
}

int32_t TQxWin32Dispatcher::DeviceGetState(TDeviceState& record) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!impl_->WithHandle([&](HANDLE h) { return GetCommState(h, &dcb) != 0; })) return -1;
  std::memcpy(&record, &dcb, sizeof record);
  return 0;
}

int32_t TQxWin32Dispatcher::DeviceSetState(const TDeviceState& record) {
  DCB dcb;
  std::memcpy(&dcb, &record, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (impl_->WithHandle([&](HANDLE h) { return SetCommState(h, &dcb) != 0; })) return 0;
  return -static_cast<int32_t>(impl_->lastError.load());
}

uint32_t TQxWin32Dispatcher::DeviceErrors(TDeviceStatus& status) {
  DWORD errors = 0;
  COMSTAT stat{};
  if (impl_->WithHandle([&](HANDLE h) { return ClearCommError(h, &errors, &stat) != 0; })) {
    std::memcpy(&status, &stat, sizeof status);
  } else {
    errors = 0;
  }
  errors |= impl_->heldErrors.exchange(0);
  // What waits for output is what the output ring holds; the output thread hands the driver
  // one chunk at a time, so the driver's own count says little.
  status.OutQueue = OutputRingCount();
  return errors;
}

uint32_t TQxWin32Dispatcher::DeviceModemStatus() {
  DWORD lines = 0;
  if (!impl_->WithHandle([&](HANDLE h) { return GetCommModemStatus(h, &lines) != 0; })) return 0;
  return lines & (kMsCts | kMsDsr | kMsRing | kMsRlsd);
}

void TQxWin32Dispatcher::DeviceSetBreak(bool on) {
  impl_->WithHandle([&](HANDLE h) { return (on ? SetCommBreak(h) : ClearCommBreak(h)) != 0; });
}

int32_t TQxWin32Dispatcher::DeviceYield() {
  Sleep(0);
  return 0;
}

// ---- input

int32_t TQxWin32Dispatcher::DeviceReadFailed(int32_t) { return 0; }

int32_t TQxWin32Dispatcher::DeviceRead(uint8_t* destination, uint32_t n) {
  if (!destination || n == 0) return 0;
  DWORD count = 0;
  // With the com thread's time-outs (interval at its maximum, totals 0) a read completes at once
  // with what the driver holds, so the short wait for a pending one may stay under the lock.
  bool ok = impl_->WithHandle([&](HANDLE h) {
    if (ReadFile(h, destination, n, &count, &impl_->readOv)) return true;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    if (!GetOverlappedResult(h, &impl_->readOv, &count, TRUE)) return false;
    ResetEvent(impl_->readEvent);
    return true;
  });
  if (!ok) return 0;
  if (count > 0) impl_->readGen.fetch_add(1);
  return static_cast<int32_t>(count);
}

int32_t TQxWin32Dispatcher::DevicePurge(int which) {
  DWORD flags = kPurgeInput;
  if (which == 0 && OutputThreadRunning()) {
    // The output thread leaves its write (and makes sure the system no longer reads from the
    // ring) and acknowledges; then the ring is emptied.
    AbortOutputThread();
    flags = kPurgeOutput;
  }
  if (impl_->WithHandle([&](HANDLE h) { return PurgeComm(h, flags) != 0; })) return 0;
  return -static_cast<int32_t>(impl_->lastError.load());
}

// ---- com thread

void TQxWin32Dispatcher::ComThreadSetup() {
  Impl& d = *impl_;
  d.waitOv = OVERLAPPED{};
  d.waitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!d.waitEvent) throw Exception("Cannot create the event wait's event");
  d.waitOv.hEvent = d.waitEvent;
  d.waitFailures = 0;
  d.eventMask = IsNtFamily() ? kEventMaskNt : kEventMaskOlder;
  d.WithHandle([&](HANDLE h) { return SetCommMask(h, d.eventMask) != 0; });
  COMMTIMEOUTS to{};
  to.ReadIntervalTimeout = MAXDWORD;  // a read returns at once with what the driver holds
  d.WithHandle([&](HANDLE h) { return SetCommTimeouts(h, &to) != 0; });
  d.linesKnown = false;
  d.polledGen = d.readGen.load();
  d.polledInQueue = 0;
  d.heldErrors = 0;
  d.LineChanges();
}

void TQxWin32Dispatcher::ComThreadTeardown() {
  if (impl_->waitEvent) CloseHandle(impl_->waitEvent);
  impl_->waitEvent = nullptr;
  impl_->waitOv.hEvent = nullptr;
}

WaitOutcome TQxWin32Dispatcher::DeviceWaitEvent(uint32_t& mask) {
  Impl& d = *impl_;
  mask = 0;
  if (uint32_t missed = d.LineChanges()) {
    // A line changed while no wait was pending. (After a real line event this repeats it once,
    // which costs one status refresh and no change bit.)
    mask = missed;
    if (mask & kEvRing) ringSeen_ = true;
    return WaitOutcome::kEvent;
  }
  d.waitMask = 0;
  DWORD err = 0;
  HANDLE h = nullptr;
  bool issued = false;
  bool ok = false;
  {
    LockGuard g(d.lock);
    intptr_t raw = d.handle.load();
    if (raw == -1 || !d.waitEvent) return WaitOutcome::kEnd;
    // Whoever stops the wait sets the stop flag first and then clears the event mask under this
    // lock: a wait issued after that would run with an empty mask, which some drivers never
    // complete.
    if (stop_) return WaitOutcome::kEnd;
    h = AsHandle(raw);
    ResetEvent(d.waitEvent);
    ok = WaitCommEvent(h, &d.waitMask, &d.waitOv) != 0;
    if (!ok) err = GetLastError();
    issued = ok || err == ERROR_IO_PENDING;
    if (!ok && err == ERROR_IO_PENDING) d.waitPending = true;
  }
  if (!ok && err == ERROR_IO_PENDING) {
    // Wait on the record's own event (not the file handle, which a close may take away). Both
    // a cleared event mask and a close complete the wait; should neither have done so once the
    // stop flag is set, the wait is cancelled.
    while (WaitForSingleObject(d.waitEvent, kCancelStepMs) != WAIT_OBJECT_0 && !HasOverlappedIoCompleted(&d.waitOv)) {
      if (stop_) {
        LockGuard g(d.lock);
        intptr_t raw = d.handle.load();
        CancelIoExFn cancel = CancelIoExProc();
        if (raw != -1 && cancel) cancel(AsHandle(raw), &d.waitOv);
      }
    }
    // The record may show completion a moment before the system signals its event: wait for
    // the signal (bounded), so it does not land on an event already closed or reused.
    WaitForSingleObject(d.waitEvent, 1000);
    DWORD unused = 0;
    ok = GetOverlappedResult(h, &d.waitOv, &unused, FALSE) != 0;
    if (!ok) err = GetLastError();
    ResetEvent(d.waitEvent);
    d.waitPending = false;
  }
  if (ok) {
    // A wait stopped by clearing the event mask completes here with mask 0 on Windows; the
    // caller sees the stop flag.
    d.waitFailures = 0;
    mask = d.waitMask;
    // A driver that reports the break event but not the break bit in ClearCommError (Wine on a
    // real serial line) still has the break reach the line status.
    if (mask & kEvBreak) d.heldErrors.fetch_or(CE_BREAK);
    if (mask & (kEvRing | kEvRingTe)) ringSeen_ = true;
    return WaitOutcome::kEvent;
  }
  if (stop_ || d.handle.load() == -1) return WaitOutcome::kEnd;  // stopped (error 995) or closed
  if (!issued && err == ERROR_INVALID_PARAMETER && (d.eventMask & kEvRingTe)) {
    // The driver refused the trailing-edge ring bit.
    d.eventMask = kEventMaskNt;
    d.WithHandle([&](HANDLE hh) { return SetCommMask(hh, d.eventMask) != 0; });
    return WaitOutcome::kEvent;
  }
  // Any other failure: go on, so the dispatch thread runs a pass; but do not spin when the
  // driver keeps failing every wait at once.
  if (++d.waitFailures >= kWaitFailuresBeforeBackoff) {
    mask = d.LookForEvents(stop_);
  } else {
    mask = d.LineChanges();
  }
  if (mask & kEvRing) ringSeen_ = true;
  return WaitOutcome::kEvent;
}

void TQxWin32Dispatcher::DeviceCancelEventWait() {
  impl_->WithHandle([](HANDLE h) { return SetCommMask(h, 0) != 0; });
}

// ---- output

int32_t TQxWin32Dispatcher::DeviceQueueOutput(const uint8_t* data, uint32_t n) { return CopyIntoOutputRing(data, n); }

WriteOutcome TQxWin32Dispatcher::DeviceWrite(const uint8_t* data, uint32_t n, uint32_t& written) {
  Impl& d = *impl_;
  written = 0;
  HANDLE h = nullptr;
  DWORD count = 0;
  DWORD err = 0;
  bool ok = false;
  {
    LockGuard g(d.lock);
    intptr_t raw = d.handle.load();
    if (raw == -1) return WriteOutcome::kDropped;
    h = AsHandle(raw);
    d.writeOv = OVERLAPPED{};
    d.writeOv.hEvent = AsHandle(writeComplete_.Native());
    ok = WriteFile(h, data, n, &count, &d.writeOv) != 0;
    if (!ok) err = GetLastError();
  }
  if (ok) {
    written = count;
    return WriteOutcome::kWritten;
  }
  if (err != ERROR_IO_PENDING) return WriteOutcome::kDropped;

  int which = Event::WaitAny(writeComplete_, outputAbort_, kWaitInfinite);
  if (which == 0) {
    if (!GetOverlappedResult(h, &d.writeOv, &count, FALSE)) return WriteOutcome::kRetry;
    written = count;
    writeComplete_.Reset();
    return WriteOutcome::kWritten;
  }
  // Abort. Purging the driver's transmit queue does not end a pending overlapped write on every
  // system, and the write reads from the output ring, which is about to be reset or freed: cancel
  // it and wait until the system has let go of the ring.
  for (;;) {
    {
      LockGuard g(d.lock);
      intptr_t raw = d.handle.load();
      CancelIoExFn cancel = CancelIoExProc();
      if (raw != -1 && cancel) cancel(AsHandle(raw), &d.writeOv);
    }
    if (WaitForSingleObject(d.writeOv.hEvent, kCancelStepMs) == WAIT_OBJECT_0) break;
    if (HasOverlappedIoCompleted(&d.writeOv)) break;
  }
  GetOverlappedResult(h, &d.writeOv, &count, FALSE);
  writeComplete_.Reset();
  return WriteOutcome::kAborted;
}

}  // namespace qx
