// The Win32 device when its device goes away. The judgement of a failed call's error on its own
// (a table); then a removed device played on each I/O path by a scripted layer behind the I/O
// call seam, with the rig's pty as the device opened for real (no pseudo-terminal under Wine
// ends a pending request with 995 or 31, or fails with the codes of a removed USB adapter);
// and, under Wine for real, a pseudo-terminal whose far end hangs up while the device is open.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device/win32_device.h"
#include "device/win32_io_calls_win32.h"
#include "errors/result_codes.h"
#include "support/far_end/rig_client.h"
#include "support/far_end/rig_pty_test.h"
#include "support/far_end/test_port.h"
#include "support/helpers/eventually.h"
#include "support/helpers/pattern.h"
#include "support/helpers/take_input.h"

namespace {

using qx::TQxWin32Dispatcher;
using qxtest::Eventually;
using qxtest::Pattern;
using qxtest::TakeAll;

constexpr uint8_t kRaiseBoth = qx::kLineRaiseDtr | qx::kLineRaiseRts;
constexpr DWORD kNotReady = 21;         // Wine: a hung-up terminal's control calls and writes
constexpr DWORD kBrokenPipe = 109;      // Wine: a hung-up terminal's reads
constexpr DWORD kNotConnected = 1167;   // ERROR_DEVICE_NOT_CONNECTED
constexpr DWORD kDeviceRemoved = 1617;  // ERROR_DEVICE_REMOVED
// A thread ends, a device is seen gone, a close returns: generous bounds that catch a hang
// (a driver's status request may take 5 s at an unplug).
constexpr uint32_t kLossSeenMs = 5000;
constexpr auto kPromptClose = std::chrono::seconds(3);

// ---- the judgement

struct JudgeCase {
  DWORD err;
  bool errorsRead;
  DWORD errorsError;
  bool abortBefore;
  DWORD verdict;
};

TEST(Win32DeviceLossCode, JudgesEachErrorOfARemovedDevice) {
  const JudgeCase cases[] = {
      // Failing at once, or ending a pending request: the device is gone.
      {ERROR_ACCESS_DENIED, true, 0, false, ERROR_ACCESS_DENIED},
      {ERROR_INVALID_HANDLE, true, 0, false, ERROR_INVALID_HANDLE},
      {ERROR_BAD_COMMAND, true, 0, false, ERROR_BAD_COMMAND},
      {ERROR_GEN_FAILURE, true, 0, false, ERROR_GEN_FAILURE},
      {kNotConnected, true, 0, false, kNotConnected},
      {kDeviceRemoved, true, 0, false, kDeviceRemoved},
      {kNotReady, true, 0, false, kNotReady},
      {kBrokenPipe, true, 0, false, kBrokenPipe},
      // 995 with the driver's error bits read: an abort on a line error, acknowledged.
      {ERROR_OPERATION_ABORTED, true, 0, false, 0},
      {ERROR_OPERATION_ABORTED, true, 0, true, 0},
      // 995 with the error bits failing too: with a loss code at once, else the second time.
      {ERROR_OPERATION_ABORTED, false, ERROR_ACCESS_DENIED, false, ERROR_ACCESS_DENIED},
      {ERROR_OPERATION_ABORTED, false, kNotConnected, false, kNotConnected},
      {ERROR_OPERATION_ABORTED, false, ERROR_OPERATION_ABORTED, false, 0},
      {ERROR_OPERATION_ABORTED, false, ERROR_OPERATION_ABORTED, true, ERROR_OPERATION_ABORTED},
      // Errors of a device that is still there.
      {ERROR_NOT_SUPPORTED, true, 0, false, 0},  // Wine's event waits on a pseudo-terminal
      {ERROR_INVALID_PARAMETER, true, 0, false, 0},
      {ERROR_NO_SYSTEM_RESOURCES, true, 0, false, 0},
      {ERROR_COUNTER_TIMEOUT, true, 0, false, 0},
      {ERROR_IO_PENDING, true, 0, false, 0},
      {ERROR_NO_SYSTEM_RESOURCES, false, ERROR_ACCESS_DENIED, true, 0},  // only a 995 asks the bits
  };
  for (const JudgeCase& c : cases) {
    EXPECT_EQ(qx::DeviceLossCode(c.err, c.errorsRead, c.errorsError, c.abortBefore), c.verdict)
        << "error " << c.err << ", error bits " << (c.errorsRead ? "read" : "failed with ") << c.errorsError
        << (c.abortBefore ? ", after another such 995" : "");
  }
}

// ---- a removed device, scripted

// Which request of the layer meets the removal first.
enum class Path {
  kPendingWait,       // the com thread's pending event wait ends with the error
  kWaitAtOnce,        // the event wait that follows an event fails at once
  kPendingReadAhead,  // the com thread's pending read-ahead ends with the error
  kReadAtOnce,        // DeviceRead's read of bytes the driver reports fails at once
  kWriteAtOnce,       // the output thread's write fails at once
  kPendingWrite,      // the output thread's pending write ends with the error
};

// A scripted removable driver. Before the removal the event waits (and, where the case says
// so, the read-aheads and writes) stay pending in this layer until the mask is cleared or they
// are cancelled; everything else goes to the rig's pty. The removal ends the request of the
// case's path with the first error; from then on every call fails at once with the later
// error, and is counted.
struct Driver {
  std::mutex m;
  Path path = Path::kPendingWait;
  DWORD first = 0;
  DWORD later = 0;
  bool holdReads = false;
  bool holdWrites = false;
  bool armed = false;  // the removal: the next request of the path fails
  bool gone = false;   // the first failure happened
  LPOVERLAPPED heldWait = nullptr;
  LPDWORD heldWaitMask = nullptr;
  LPOVERLAPPED heldRead = nullptr;
  LPOVERLAPPED heldWrite = nullptr;
  std::map<LPOVERLAPPED, DWORD> failedWith;  // requests this layer ended with an error
  std::atomic<int> callsAfterGone{0};        // device calls after the first failure (not cancels)
  std::atomic<int> calls{0};                 // every device call (not cancels)
  std::atomic<int> waitsIssued{0};
  // Before the removal the driver's error bits show no input (what comes stays in the driver);
  // after it, the error bits and reads still work (a driver that hands over what it holds).
  bool hideInput = false;
  bool stillReads = false;
};

Driver* g_driver = nullptr;
constexpr LONG_PTR kStatusCancelled = static_cast<LONG_PTR>(0xC0000120L);
constexpr LONG_PTR kStatusFailed = static_cast<LONG_PTR>(0xC0000001L);

const qx::TQxWin32IoCalls& System() { return qx::SystemWin32IoCalls(); }

// Lock held. Ends a held request: with an error (kept for GetOverlappedResult), or cancelled.
void EndHeld(Driver& dr, LPOVERLAPPED& ov, DWORD err, LONG_PTR status = kStatusFailed) {
  if (ov == nullptr) return;
  if (status != kStatusCancelled && status != 0) dr.failedWith[ov] = err;
  ov->InternalHigh = 0;
  ov->Internal = status;
  SetEvent(ov->hEvent);
  ov = nullptr;
}

// Lock held. Counts a call; true (with the later error set) when the device is gone.
bool FailsNow(Driver& dr, bool readCall = false) {
  ++dr.calls;
  if (!dr.gone) return false;
  if (readCall && dr.stillReads) {
    ++dr.callsAfterGone;
    return false;
  }
  ++dr.callsAfterGone;
  SetLastError(dr.later);
  return true;
}

// Lock held. The first failure: from now on everything fails.
void GoneNow(Driver& dr) {
  dr.gone = true;
  dr.armed = false;
}

void Hold(LPOVERLAPPED ov) {
  ResetEvent(ov->hEvent);
  ov->Internal = STATUS_PENDING;
  ov->InternalHigh = 0;
  SetLastError(ERROR_IO_PENDING);
}

BOOL WINAPI DrWaitCommEvent(HANDLE, LPDWORD mask, LPOVERLAPPED ov) {
  Driver& dr = *g_driver;
  std::lock_guard<std::mutex> g(dr.m);
  if (FailsNow(dr)) return FALSE;
  ++dr.waitsIssued;
  if (dr.armed && dr.path == Path::kWaitAtOnce) {
    GoneNow(dr);
    SetLastError(dr.first);
    return FALSE;
  }
  dr.heldWait = ov;
  dr.heldWaitMask = mask;
  Hold(ov);
  return FALSE;
}

BOOL WINAPI DrSetCommMask(HANDLE h, DWORD mask) {
  Driver& dr = *g_driver;
  std::lock_guard<std::mutex> g(dr.m);
  if (FailsNow(dr)) return FALSE;
  if (mask == 0 && dr.heldWait != nullptr) {
    // A cleared mask ends the pending wait with no event, as the system does.
    *dr.heldWaitMask = 0;
    EndHeld(dr, dr.heldWait, 0, 0);
  }
  return System().setCommMask(h, mask);
}

BOOL WINAPI DrReadFile(HANDLE h, LPVOID buffer, DWORD n, LPDWORD count, LPOVERLAPPED ov) {
  Driver& dr = *g_driver;
  {
    std::lock_guard<std::mutex> g(dr.m);
    if (FailsNow(dr, true)) return FALSE;
    if (dr.armed && dr.path == Path::kReadAtOnce) {
      GoneNow(dr);
      SetLastError(dr.first);
      return FALSE;
    }
    if (dr.holdReads) {
      dr.heldRead = ov;
      Hold(ov);
      return FALSE;
    }
  }
  return System().readFile(h, buffer, n, count, ov);
}

BOOL WINAPI DrWriteFile(HANDLE h, LPCVOID data, DWORD n, LPDWORD count, LPOVERLAPPED ov) {
  Driver& dr = *g_driver;
  {
    std::lock_guard<std::mutex> g(dr.m);
    if (FailsNow(dr)) return FALSE;
    if (dr.armed && dr.path == Path::kWriteAtOnce) {
      GoneNow(dr);
      SetLastError(dr.first);
      return FALSE;
    }
    if (dr.holdWrites) {
      dr.heldWrite = ov;
      Hold(ov);
      return FALSE;
    }
  }
  return System().writeFile(h, data, n, count, ov);
}

BOOL WINAPI DrClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT stat) {
  bool hide;
  {
    std::lock_guard<std::mutex> g(g_driver->m);
    if (FailsNow(*g_driver, true)) return FALSE;
    hide = g_driver->hideInput && !g_driver->gone;
  }
  const BOOL ok = System().clearCommError(h, errors, stat);
  if (ok && hide && stat != nullptr) stat->cbInQue = 0;
  return ok;
}

BOOL WINAPI DrGetCommModemStatus(HANDLE h, LPDWORD lines) {
  {
    std::lock_guard<std::mutex> g(g_driver->m);
    if (FailsNow(*g_driver)) return FALSE;
  }
  return System().getCommModemStatus(h, lines);
}

BOOL WINAPI DrSetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS to) {
  {
    std::lock_guard<std::mutex> g(g_driver->m);
    if (FailsNow(*g_driver)) return FALSE;
  }
  return System().setCommTimeouts(h, to);
}

BOOL WINAPI DrCancelIoEx(HANDLE h, LPOVERLAPPED ov) {
  Driver& dr = *g_driver;
  {
    std::lock_guard<std::mutex> g(dr.m);
    for (LPOVERLAPPED* held : {&dr.heldWait, &dr.heldRead, &dr.heldWrite}) {
      if (*held != nullptr && *held == ov) {
        EndHeld(dr, *held, 0, kStatusCancelled);
        return TRUE;
      }
    }
    if (dr.gone) return FALSE;
  }
  return System().cancelIoEx(h, ov);
}

BOOL WINAPI DrGetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD count, BOOL wait) {
  {
    std::lock_guard<std::mutex> g(g_driver->m);
    auto it = g_driver->failedWith.find(ov);
    if (it != g_driver->failedWith.end()) {
      const DWORD err = it->second;
      g_driver->failedWith.erase(it);
      *count = 0;
      SetLastError(err);
      return FALSE;
    }
  }
  return System().getOverlappedResult(h, ov, count, wait);
}

const qx::TQxWin32IoCalls kRemovable = {&DrWriteFile,     &DrReadFile,       &DrGetOverlappedResult,
                                        &DrCancelIoEx,    &DrClearCommError, &DrSetCommMask,
                                        &DrSetCommTimeouts, &DrWaitCommEvent, &DrGetCommModemStatus};

class Probe : public TQxWin32Dispatcher {
 public:
  Probe() : TQxWin32Dispatcher(nullptr) {}
  ~Probe() override { Shutdown(); }
};

// The com thread ended; the dispatch and output threads run on until the close.
constexpr int32_t kThreadsWithoutComThread = 2;

struct LossCase {
  const char* name;
  Path path;
  DWORD first;     // what the first request that meets the removal ends with
  DWORD later;     // what every call after it fails with
  DWORD reported;  // the error the loss is reported with
  const char* call;  // and the call (nullptr: whichever thread's call comes first)
};

class Win32RemovedDevice : public qxtest::RigPtyTest, public ::testing::WithParamInterface<LossCase> {
 protected:
  void SetUp() override {
    qxtest::RigPtyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    g_driver = &driver_;
    qx::SetWin32IoCalls(&kRemovable);
  }
  void TearDown() override {
    qx::SetWin32IoCalls(nullptr);
    qxtest::RigPtyTest::TearDown();
  }
  int32_t Open(qx::TQxBaseDispatcher& d) { return d.OpenDispatcher(port_, 115200, 0, 8, 1, 4096, 8192, kRaiseBoth); }
  bool Held(LPOVERLAPPED Driver::*which) {
    return Eventually([&] {
      std::lock_guard<std::mutex> g(driver_.m);
      return driver_.*which != nullptr;
    });
  }

  Driver driver_;
};

// The device goes away on the case's path: the loss is reported once with the error that
// showed it, the com thread ends, the handle is let go, no call reaches the device after that
// (reads, status, writes answer from the layer), the ring keeps the bytes that were not sent,
// and the close is prompt.
TEST_P(Win32RemovedDevice, IsReportedOnceAndNothingReachesTheDeviceAfterIt) {
  const LossCase& c = GetParam();
  Probe d;
  driver_.path = c.path;
  driver_.first = c.first;
  driver_.later = c.later;
  driver_.holdReads = c.path == Path::kPendingReadAhead;
  driver_.holdWrites = c.path == Path::kPendingWrite;
  if (c.path == Path::kPendingReadAhead) d.SetAlwaysReadAhead(true);
  ASSERT_EQ(Open(d), 0);
  const auto unsent = Pattern(1500, 3);
  switch (c.path) {
    case Path::kPendingWait:
      ASSERT_TRUE(Held(&Driver::heldWait));
      {
        std::lock_guard<std::mutex> g(driver_.m);
        GoneNow(driver_);
        EndHeld(driver_, driver_.heldWait, c.first);
      }
      break;
    case Path::kWaitAtOnce:
      ASSERT_TRUE(Held(&Driver::heldWait));
      {
        // An event ends the pending wait; the next one meets the removal.
        std::lock_guard<std::mutex> g(driver_.m);
        driver_.armed = true;
        *driver_.heldWaitMask = EV_RXCHAR;
        EndHeld(driver_, driver_.heldWait, 0, 0);
      }
      break;
    case Path::kPendingReadAhead:
      ASSERT_TRUE(Held(&Driver::heldRead));
      {
        std::lock_guard<std::mutex> g(driver_.m);
        GoneNow(driver_);
        EndHeld(driver_, driver_.heldRead, c.first);
      }
      break;
    case Path::kReadAtOnce:
      ASSERT_TRUE(Held(&Driver::heldWait));
      {
        std::lock_guard<std::mutex> g(driver_.m);
        driver_.armed = true;
      }
      // Bytes the driver reports: the dispatch pass reads them, and the read fails.
      ASSERT_TRUE(rig_.Write(kRigPty, std::string("lost")));
      break;
    case Path::kWriteAtOnce:
      {
        std::lock_guard<std::mutex> g(driver_.m);
        driver_.armed = true;
      }
      ASSERT_EQ(d.QueueOutputBlock(unsent.data(), static_cast<uint32_t>(unsent.size())), 0);
      break;
    case Path::kPendingWrite:
      ASSERT_EQ(d.QueueOutputBlock(unsent.data(), static_cast<uint32_t>(unsent.size())), 0);
      ASSERT_TRUE(Held(&Driver::heldWrite));
      {
        std::lock_guard<std::mutex> g(driver_.m);
        GoneNow(driver_);
        EndHeld(driver_, driver_.heldWrite, c.first);
      }
      break;
  }
  ASSERT_TRUE(Eventually([&] { return d.DeviceGone(); }, kLossSeenMs)) << "the loss was never reported";
  EXPECT_EQ(d.DeviceGoneError(), static_cast<int32_t>(c.reported));
  if (c.call != nullptr) {
    EXPECT_EQ(d.DeviceGoneWhat(), c.call);
  }
  EXPECT_TRUE(Eventually([&] { return d.DeviceHandle() == -1; }, kLossSeenMs))
      << "the handle of the lost device stays open";
  EXPECT_TRUE(Eventually([&] { return d.ActiveThreadCount() == kThreadsWithoutComThread; }, kLossSeenMs))
      << "the com thread runs on: " << d.ActiveThreadCount() << " threads";
  const int afterFirst = driver_.callsAfterGone.load();
  EXPECT_LE(afterFirst, 4) << "calls kept reaching the gone device";
  if (c.path == Path::kWriteAtOnce || c.path == Path::kPendingWrite) {
    EXPECT_EQ(d.OutputWaiting(), unsent.size()) << "bytes the device never took counted as sent";
  }

  // Nothing more reaches the device: the dispatch thread's passes, reads, status and writes.
  const int calls = driver_.calls.load();
  const uint32_t waiting = d.OutputWaiting();
  d.QueueOutputBlock("more", 4);
  Sleep(300);
  uint8_t b = 0;
  d.TakeInputByte(b);
  d.RefreshLineStatus();
  EXPECT_EQ(driver_.calls.load(), calls) << "a call reached the gone device";
  EXPECT_GE(d.OutputWaiting(), waiting) << "the ring advanced past bytes the device never took";

  const auto t0 = std::chrono::steady_clock::now();
  d.CloseDispatcher();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kPromptClose) << "the close of a lost device is slow";
  EXPECT_TRUE(Eventually([&] { return d.ActiveThreadCount() == 0 && !d.ThreadsStarted(); }));
  EXPECT_EQ(driver_.calls.load(), calls) << "the close reached the gone device";
  EXPECT_EQ(d.DeviceHandle(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Win32RemovedDevice,
    ::testing::Values(
        LossCase{"PendingWaitEndsWith995ThenErrorBitsFailWith5", Path::kPendingWait, ERROR_OPERATION_ABORTED,
                 ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, "ClearCommError"},
        LossCase{"PendingWaitEndsWith31", Path::kPendingWait, ERROR_GEN_FAILURE, ERROR_BAD_COMMAND, ERROR_GEN_FAILURE,
                 "WaitCommEvent"},
        LossCase{"A995RepeatsWhileErrorBitsFailToo", Path::kPendingWait, ERROR_OPERATION_ABORTED,
                 ERROR_OPERATION_ABORTED, ERROR_OPERATION_ABORTED, nullptr},  // whichever call meets it
        LossCase{"NextWaitFailsAtOnceWith1617", Path::kWaitAtOnce, kDeviceRemoved, kDeviceRemoved, kDeviceRemoved,
                 "WaitCommEvent"},
        LossCase{"PendingReadAheadEndsWith995ThenErrorBitsFailWith6", Path::kPendingReadAhead, ERROR_OPERATION_ABORTED,
                 ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE, "ClearCommError"},
        LossCase{"PendingReadAheadEndsWith109", Path::kPendingReadAhead, kBrokenPipe, kNotReady, kBrokenPipe,
                 "ReadFile"},
        LossCase{"ReadFailsAtOnceWith1167", Path::kReadAtOnce, kNotConnected, kNotConnected, kNotConnected,
                 "ReadFile"},
        LossCase{"WriteFailsAtOnceWith22", Path::kWriteAtOnce, ERROR_BAD_COMMAND, ERROR_BAD_COMMAND,
                 ERROR_BAD_COMMAND, "WriteFile"},
        LossCase{"WriteFailsAtOnceWith1617", Path::kWriteAtOnce, kDeviceRemoved, kDeviceRemoved, kDeviceRemoved,
                 "WriteFile"},
        LossCase{"PendingWriteEndsWith31", Path::kPendingWrite, ERROR_GEN_FAILURE, kNotConnected, ERROR_GEN_FAILURE,
                 "WriteFile"},
        LossCase{"PendingWriteEndsWith995ThenErrorBitsFailWith1167", Path::kPendingWrite, ERROR_OPERATION_ABORTED,
                 kNotConnected, kNotConnected, "ClearCommError"}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

// With abort-on-error (which the layer clears at open, but a driver may apply all the same) a
// line error ends the pending wait with 995 once; the driver's error bits are readable. The
// device is still there: no loss, the com thread waits on the driver again (no fallback to a
// read-ahead), and bytes still come in.
TEST_F(Win32RemovedDevice, AOneOffAbortAfterALineErrorIsNoLoss) {
  Probe d;
  ASSERT_EQ(Open(d), 0);
  ASSERT_TRUE(Held(&Driver::heldWait));
  const int waits = driver_.waitsIssued.load();
  {
    std::lock_guard<std::mutex> g(driver_.m);
    EndHeld(driver_, driver_.heldWait, ERROR_OPERATION_ABORTED);
  }
  ASSERT_TRUE(Eventually([&] { return driver_.waitsIssued.load() > waits; })) << "the com thread did not wait again";
  ASSERT_TRUE(Held(&Driver::heldWait));
  Sleep(300);
  EXPECT_FALSE(d.DeviceGone()) << "a one-off abort taken as a loss: " << d.DeviceGoneError();
  EXPECT_NE(d.DeviceHandle(), -1);
  EXPECT_FALSE(d.ReadingAhead()) << "the abort counted as a failed event wait";
  ASSERT_TRUE(rig_.Write(kRigPty, std::string("still")));
  EXPECT_TRUE(Eventually([&] { return d.InputWaiting() == 5; }));
  EXPECT_EQ(TakeAll(d), (std::vector<uint8_t>{'s', 't', 'i', 'l', 'l'}));
  d.CloseDispatcher();
  EXPECT_FALSE(d.DeviceGone());
}

// Bytes the driver still holds when the device goes (a driver that hands them over after its
// first failure) are taken before the handle is let go, and reach the host after what came
// before.
TEST_F(Win32RemovedDevice, WhatTheDriverStillHoldsAtTheLossIsTaken) {
  Probe d;
  driver_.hideInput = true;
  driver_.stillReads = true;
  driver_.later = kNotConnected;
  ASSERT_EQ(Open(d), 0);
  ASSERT_TRUE(Held(&Driver::heldWait));
  const std::string held = "held by the driver";
  ASSERT_TRUE(rig_.Write(kRigPty, held));
  ASSERT_TRUE(Eventually([&] {
    DWORD errors = 0;
    COMSTAT stat{};
    return System().clearCommError(reinterpret_cast<HANDLE>(d.DeviceHandle()), &errors, &stat) &&
           stat.cbInQue == held.size();
  }));
  EXPECT_EQ(d.InputWaiting(), 0u);
  {
    std::lock_guard<std::mutex> g(driver_.m);
    GoneNow(driver_);
    EndHeld(driver_, driver_.heldWait, ERROR_GEN_FAILURE);
  }
  ASSERT_TRUE(Eventually([&] { return d.DeviceGone(); }, kLossSeenMs));
  EXPECT_EQ(d.DeviceGoneError(), static_cast<int32_t>(ERROR_GEN_FAILURE));
  EXPECT_TRUE(Eventually([&] { return d.DeviceHandle() == -1; }, kLossSeenMs));
  EXPECT_TRUE(Eventually([&] { return d.InputWaiting() == held.size(); })) << d.InputWaiting();
  const auto got = TakeAll(d);
  EXPECT_EQ(std::string(got.begin(), got.end()), held);
  d.CloseDispatcher();
}

// ---- a pseudo-terminal that hangs up, under Wine for real

struct HangUpCase {
  const char* name;
  bool readAhead;  // the com thread reads ahead (as on a driver whose event waits fail)
};

class Win32HungUpTerminal : public qxtest::RigPtyTest, public ::testing::WithParamInterface<HangUpCase> {
 protected:
  // A COM number of this test's own for the ptys it makes: its rig's port number plus 100, so
  // parallel test programs sharing the prefix do not meet.
  int OwnCom() const {
    size_t i = port_.find_last_not_of("0123456789");
    const int base = i == std::string::npos ? 0 : std::atoi(port_.c_str() + i + 1);
    return base + 100;
  }
  std::string ComName(int com) const { return "\\\\.\\COM" + std::to_string(com); }
};

// The far end closes while the device is open: the bytes that came before stay for the host,
// the loss is reported with Wine's error, the handle is let go and the com thread ends, the
// ring keeps what could not be sent; the close is prompt, and the same COM number opens again
// once a terminal is there again.
TEST_P(Win32HungUpTerminal, TheLossIsSeenAndTheSameComNumberOpensAgain) {
  const int com = OwnCom();
  std::string path;
  int id = rig_.NewPty(com, &path);
  ASSERT_GE(id, 0) << rig_.LastError();
  Probe d;
  d.SetAlwaysReadAhead(GetParam().readAhead);
  ASSERT_EQ(d.OpenDispatcher(ComName(com), 115200, 0, 8, 1, 4096, 8192, kRaiseBoth), 0);
  const std::string before = "before the hang-up";
  ASSERT_TRUE(rig_.Write(id, before));
  ASSERT_TRUE(Eventually([&] { return d.InputWaiting() == before.size(); }));
  ASSERT_EQ(d.QueueOutputBlock("out", 3), 0);
  EXPECT_EQ(rig_.Read(id, 3, 5000), (std::vector<uint8_t>{'o', 'u', 't'}));

  ASSERT_TRUE(rig_.Close(id)) << rig_.LastError();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return d.DeviceGone(); }, kLossSeenMs)) << "the hang-up was never reported";
  const auto seenAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::cout << "[ measured ] hang-up seen after " << seenAfter.count() << " ms: " << d.DeviceGoneWhat()
            << " failed with " << d.DeviceGoneError() << std::endl;
  EXPECT_TRUE(d.DeviceGoneError() == static_cast<int32_t>(kNotReady) ||
              d.DeviceGoneError() == static_cast<int32_t>(kBrokenPipe))
      << d.DeviceGoneWhat() << " failed with " << d.DeviceGoneError();
  EXPECT_TRUE(Eventually([&] { return d.DeviceHandle() == -1; }, kLossSeenMs)) << "the handle stays open";
  EXPECT_TRUE(Eventually([&] { return d.ActiveThreadCount() == kThreadsWithoutComThread; }, kLossSeenMs));
  const auto got = TakeAll(d);
  EXPECT_EQ(std::string(got.begin(), got.end()), before);
  // The engine refuses output for a lost device, or queues it: then it stays, unsent.
  const int32_t queued = d.QueueOutputBlock("after", 5);
  Sleep(300);
  if (queued == 0) {
    EXPECT_EQ(d.OutputWaiting(), 5u) << "bytes sent into a terminal that hung up";
  } else {
    EXPECT_EQ(queued, qx::kErrDeviceLost);
    EXPECT_EQ(d.OutputWaiting(), 0u);
  }
  const auto c0 = std::chrono::steady_clock::now();
  d.CloseDispatcher();
  EXPECT_LT(std::chrono::steady_clock::now() - c0, kPromptClose);

  // A terminal under the same COM number again: it opens, and bytes flow both ways.
  id = rig_.NewPty(com, &path);
  ASSERT_GE(id, 0) << rig_.LastError();
  ASSERT_EQ(d.OpenDispatcher(ComName(com), 115200, 0, 8, 1, 4096, 8192, kRaiseBoth), 0);
  EXPECT_FALSE(d.DeviceGone());
  ASSERT_TRUE(rig_.Write(id, std::string("again")));
  EXPECT_TRUE(Eventually([&] { return d.InputWaiting() == 5; }));
  ASSERT_EQ(d.QueueOutputBlock("back", 4), 0);
  EXPECT_EQ(rig_.Read(id, 4, 5000), (std::vector<uint8_t>{'b', 'a', 'c', 'k'}));
  d.CloseDispatcher();
  rig_.Close(id);
}

INSTANTIATE_TEST_SUITE_P(ComThread, Win32HungUpTerminal,
                         ::testing::Values(HangUpCase{"WaitingForEvents", false}, HangUpCase{"ReadingAhead", true}),
                         [](const ::testing::TestParamInfo<HangUpCase>& info) { return info.param.name; });

}  // namespace
