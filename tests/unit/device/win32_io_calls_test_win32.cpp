// The Win32 device's writes and reads against drivers that end a request in ways no
// pseudo-terminal under Wine does: a write failed at once (with an abort, or another error), a
// write cancelled after part of its bytes went out, a read that never completes. A scripted
// layer stands in for the system's write, read, cancel and error calls only for the requests
// a case scripts; every other request reaches the real device (a pty the rig maps as a COM port),
// so the bytes the far end sees are the ones the driver really took.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/win32_device.h"
#include "device/win32_io_calls_win32.h"
#include "support/far_end/rig_client.h"
#include "support/far_end/rig_pty_test.h"
#include "support/far_end/test_port.h"
#include "support/helpers/eventually.h"
#include "support/helpers/pattern.h"

namespace {

using qx::TQxWin32Dispatcher;
using qxtest::Eventually;
using qxtest::Pattern;

constexpr uint8_t kRaiseBoth = qx::kLineRaiseDtr | qx::kLineRaiseRts;
constexpr LONG_PTR kStatusCancelled = static_cast<LONG_PTR>(0xC0000120L);

// What the scripted layer does with the next requests. Unscripted requests go to the system.
struct Script {
  // Writes: fail at once with this error while failWrites is set (0: write).
  std::atomic<bool> failWrites{false};
  std::atomic<DWORD> failError{0};
  std::atomic<int> failedWrites{0};
  // The next write sends only its first cancelAfter bytes and then ends as cancelled.
  std::atomic<uint32_t> cancelAfter{0};
  std::atomic<int> cancelledWrites{0};
  // Reads: the input count the driver reports (UINT32_MAX: what it really holds), whether a
  // read stays pending until it is cancelled, and the bytes such a read took by then.
  std::atomic<uint32_t> reportQueued{UINT32_MAX};
  std::atomic<bool> holdReads{false};
  std::string takenBeforeCancel;
  std::atomic<bool> readHeld{false};
  std::atomic<int> cancels{0};
  LPOVERLAPPED heldOv = nullptr;
  LPVOID heldBuffer = nullptr;
  std::mutex m;
  std::vector<DWORD> readAsks;
};

Script* g_script = nullptr;

const qx::TQxWin32IoCalls& System() { return qx::SystemWin32IoCalls(); }

// A write of the real device that waits for its end (the device handle is overlapped).
bool WriteAll(HANDLE h, const void* data, DWORD n, DWORD& sent) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  sent = 0;
  BOOL ok = System().writeFile(h, data, n, &sent, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &sent, TRUE);
  CloseHandle(ov.hEvent);
  return ok != 0;
}

BOOL WINAPI ScriptedWriteFile(HANDLE h, LPCVOID data, DWORD n, LPDWORD count, LPOVERLAPPED ov) {
  Script& s = *g_script;
  if (s.failWrites) {
    ++s.failedWrites;
    SetLastError(s.failError);
    return FALSE;
  }
  const uint32_t part = s.cancelAfter.exchange(0);
  if (part > 0 && part < n) {
    // The driver took the first part, then the write was cancelled: it went pending and ends
    // with the cancelled status and the part's count, as the system reports a cancelled write.
    DWORD sent = 0;
    if (!WriteAll(h, data, part, sent) || sent != part) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    ResetEvent(ov->hEvent);
    ov->InternalHigh = sent;
    ov->Internal = kStatusCancelled;
    SetEvent(ov->hEvent);
    ++s.cancelledWrites;
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  return System().writeFile(h, data, n, count, ov);
}

BOOL WINAPI ScriptedReadFile(HANDLE h, LPVOID buffer, DWORD n, LPDWORD count, LPOVERLAPPED ov) {
  Script& s = *g_script;
  {
    std::lock_guard<std::mutex> g(s.m);
    s.readAsks.push_back(n);
    if (s.holdReads) {
      // Pending until cancelled.
      ResetEvent(ov->hEvent);
      ov->Internal = STATUS_PENDING;
      ov->InternalHigh = 0;
      s.heldOv = ov;
      s.heldBuffer = buffer;
      s.readHeld = true;
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
  }
  return System().readFile(h, buffer, n, count, ov);
}

BOOL WINAPI ScriptedCancelIoEx(HANDLE h, LPOVERLAPPED ov) {
  Script& s = *g_script;
  {
    std::lock_guard<std::mutex> g(s.m);
    if (s.heldOv != nullptr && ov == s.heldOv) {
      ++s.cancels;
      const std::string& part = s.takenBeforeCancel;
      std::copy(part.begin(), part.end(), static_cast<char*>(s.heldBuffer));
      ov->InternalHigh = part.size();
      ov->Internal = kStatusCancelled;
      SetEvent(ov->hEvent);
      s.heldOv = nullptr;
      return TRUE;
    }
  }
  return System().cancelIoEx(h, ov);
}

BOOL WINAPI ScriptedClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT stat) {
  BOOL ok = System().clearCommError(h, errors, stat);
  const uint32_t q = g_script->reportQueued;
  if (ok && stat != nullptr && q != UINT32_MAX) stat->cbInQue = q;
  return ok;
}

const qx::TQxWin32IoCalls kScripted = {&ScriptedWriteFile, &ScriptedReadFile, &GetOverlappedResult,
                                       &ScriptedCancelIoEx, &ScriptedClearCommError, nullptr, nullptr, nullptr, nullptr};

class Probe : public TQxWin32Dispatcher {
 public:
  explicit Probe(bool startThreads) : TQxWin32Dispatcher(nullptr), startThreads_(startThreads) {}
  ~Probe() override { Shutdown(); }
  using TQxWin32Dispatcher::ComThreadSetup;
  using TQxWin32Dispatcher::DeviceGetState;
  using TQxWin32Dispatcher::DeviceRead;
  void StartThreads() override {
    if (startThreads_) TQxWin32Dispatcher::StartThreads();
  }

 private:
  bool startThreads_;
};

class Win32ScriptedDriver : public qxtest::RigPtyTest {
 protected:
  void SetUp() override {
    qxtest::RigPtyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    g_script = &script_;
    qx::SetWin32IoCalls(&kScripted);
  }
  void TearDown() override {
    qx::SetWin32IoCalls(nullptr);
    qxtest::RigPtyTest::TearDown();
  }
  int32_t Open(qx::TQxBaseDispatcher& d) { return d.OpenDispatcher(port_, 115200, 0, 8, 1, 4096, 8192, kRaiseBoth); }
  // Everything the far end gets until it has `expect` bytes, and whatever follows within a
  // moment (a byte sent twice would).
  std::vector<uint8_t> FarEndGets(size_t expect) {
    std::vector<uint8_t> got = rig_.Read(kRigPty, expect, 10000);
    auto more = rig_.Read(kRigPty, 1u << 16, 300);
    got.insert(got.end(), more.begin(), more.end());
    return got;
  }

  Script script_;
};

// ---- writes

TEST_F(Win32ScriptedDriver, AWriteCancelledPartWaySendsTheRestOnceAndNothingTwice) {
  Probe d(true);
  ASSERT_EQ(Open(d), 0);
  const auto sent = Pattern(3000, 11);
  script_.cancelAfter = 1000;
  ASSERT_EQ(d.QueueOutputBlock(sent.data(), static_cast<uint32_t>(sent.size())), 0);
  EXPECT_EQ(FarEndGets(sent.size()), sent);
  EXPECT_EQ(script_.cancelledWrites.load(), 1);
  EXPECT_TRUE(Eventually([&] { return d.OutputWaiting() == 0; }));
  d.CloseDispatcher();
}

struct FailedWriteCase {
  const char* name;
  DWORD error;
};

class Win32FailedWrite : public Win32ScriptedDriver, public ::testing::WithParamInterface<FailedWriteCase> {};

// A write the driver fails at once, with an error that does not say the device is gone (an
// abort whose line error the driver's error bits explain, no resources, a time-out), took
// nothing: the bytes stay in the ring (counted as waiting, not as sent), go again at a pace that
// is not a spin, and reach the far end once. (Errors that say the device is gone: the loss
// tests.)
TEST_P(Win32FailedWrite, IsNotCountedAsSentAndGoesAgainOnce) {
  Probe d(true);
  ASSERT_EQ(Open(d), 0);
  const auto sent = Pattern(2000, 5);
  script_.failError = GetParam().error;
  script_.failWrites = true;
  ASSERT_EQ(d.QueueOutputBlock(sent.data(), static_cast<uint32_t>(sent.size())), 0);
  ASSERT_TRUE(Eventually([&] { return script_.failedWrites.load() >= 1; }));
  const int before = script_.failedWrites.load();
  Sleep(500);
  EXPECT_EQ(d.OutputWaiting(), sent.size()) << "bytes of a failed write counted as sent";
  EXPECT_GT(script_.failedWrites.load(), before) << "the failed bytes were not written again";
  EXPECT_LT(script_.failedWrites.load() - before, 100) << "a failing driver makes the output thread spin";
  script_.failWrites = false;
  EXPECT_EQ(FarEndGets(sent.size()), sent);
  EXPECT_TRUE(Eventually([&] { return d.OutputWaiting() == 0; }));
  d.CloseDispatcher();
}

// While the driver keeps failing, a discard takes the bytes: none of them goes out afterwards.
TEST_P(Win32FailedWrite, ADiscardTakesTheBytesOfAWriteThatKeepsFailing) {
  Probe d(true);
  ASSERT_EQ(Open(d), 0);
  script_.failError = GetParam().error;
  script_.failWrites = true;
  ASSERT_EQ(d.QueueOutputBlock("discarded", 9), 0);
  ASSERT_TRUE(Eventually([&] { return script_.failedWrites.load() >= 2; }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(d.DiscardOutput(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "the abort was not answered";
  EXPECT_EQ(d.OutputWaiting(), 0u);
  script_.failWrites = false;
  ASSERT_EQ(d.QueueOutputBlock("kept", 4), 0);
  EXPECT_EQ(FarEndGets(4), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
  d.CloseDispatcher();
}

INSTANTIATE_TEST_SUITE_P(Errors, Win32FailedWrite,
                         ::testing::Values(FailedWriteCase{"OperationAborted", ERROR_OPERATION_ABORTED},
                                           FailedWriteCase{"NoSystemResources", ERROR_NO_SYSTEM_RESOURCES},
                                           FailedWriteCase{"CounterTimeout", ERROR_COUNTER_TIMEOUT}),
                         [](const ::testing::TestParamInfo<FailedWriteCase>& info) { return info.param.name; });

// ---- reads

TEST_F(Win32ScriptedDriver, AReadAsksForWhatTheDriverHoldsNotForAllTheRoom) {
  Probe d(false);
  ASSERT_EQ(Open(d), 0);
  d.ComThreadSetup();
  const std::vector<uint8_t> bytes = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(rig_.Write(kRigPty, bytes));
  ASSERT_TRUE(Eventually([&] {
    DWORD errors = 0;
    COMSTAT stat{};
    return ClearCommError(reinterpret_cast<HANDLE>(d.DeviceHandle()), &errors, &stat) && stat.cbInQue == 5;
  }));
  uint8_t buf[4096] = {};
  EXPECT_EQ(d.DeviceRead(buf, sizeof buf), 5);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), bytes);
  {
    std::lock_guard<std::mutex> g(script_.m);
    ASSERT_EQ(script_.readAsks.size(), 1u);
    EXPECT_EQ(script_.readAsks[0], 5u) << "the read asked for more than the driver holds";
  }
  // Nothing held: no read at all (one asking for bytes that are not there may wait for them).
  EXPECT_EQ(d.DeviceRead(buf, sizeof buf), 0);
  {
    std::lock_guard<std::mutex> g(script_.m);
    EXPECT_EQ(script_.readAsks.size(), 1u);
  }
  d.CloseDispatcher();
}

// A read that never completes holds no lock: another thread's device call goes on meanwhile,
// and the read ends by its limit, with what the driver took before the cancel.
TEST_F(Win32ScriptedDriver, AReadThatNeverCompletesHoldsNoLockAndEndsByItsLimit) {
  Probe d(false);
  ASSERT_EQ(Open(d), 0);
  d.ComThreadSetup();
  script_.reportQueued = 7;
  script_.holdReads = true;
  script_.takenBeforeCancel = "ab";
  std::atomic<bool> readDone{false};
  int32_t got = -1;
  uint8_t buf[64] = {};
  const auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration readTook{};
  std::thread reader([&] {
    got = d.DeviceRead(buf, sizeof buf);
    readTook = std::chrono::steady_clock::now() - t0;
    readDone = true;
  });
  ASSERT_TRUE(Eventually([&] { return script_.readHeld.load(); }));
  // The other call runs on a thread of its own, so that a read holding the lock shows as a
  // call that does not return, not as a test that hangs.
  std::atomic<bool> callDone{false};
  std::atomic<bool> readDoneWhenCalled{true};
  std::thread other([&] {
    readDoneWhenCalled = readDone.load();
    qx::TDeviceState state{};
    d.DeviceGetState(state);
    callDone = true;
  });
  const bool returned = Eventually([&] { return callDone.load(); }, 5000);
  EXPECT_TRUE(returned) << "a device call waited for a read that never completes";
  EXPECT_FALSE(readDoneWhenCalled.load()) << "the call did not overlap the pending read";
  ASSERT_TRUE(Eventually([&] { return readDone.load(); }, 5000)) << "the read did not end by its limit";
  reader.join();
  other.join();
  EXPECT_EQ(got, 2);
  EXPECT_EQ(std::string(buf, buf + 2), "ab");
  EXPECT_EQ(script_.cancels.load(), 1);
  EXPECT_GE(readTook, std::chrono::milliseconds(100)) << "the read did not wait for its completion";
  {
    std::lock_guard<std::mutex> g(script_.m);
    ASSERT_FALSE(script_.readAsks.empty());
    EXPECT_EQ(script_.readAsks[0], 7u);
  }
  script_.holdReads = false;
  d.CloseDispatcher();
}

}  // namespace
