// The Win32 device's com thread against drivers no pseudo-terminal under Wine plays: one that
// refuses the full event mask but takes a smaller one, one that takes no mask at all, and one
// whose reads follow the documented read time-outs (with interval MAXDWORD and zero totals a
// read with nothing queued completes at once, empty; with interval and multiplier MAXDWORD and
// a constant it waits for the first byte up to the constant). A scripted layer stands in for
// the system's event mask, event wait, time-out, read and cancel calls; the device itself is the
// rig's pty, opened for real.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/win32_device.h"
#include "device/win32_io_calls_win32.h"
#include "support/far_end/rig_pty_test.h"
#include "support/far_end/test_port.h"
#include "support/helpers/eventually.h"

namespace {

using qxtest::Eventually;

constexpr uint8_t kRaiseBoth = qx::kLineRaiseDtr | qx::kLineRaiseRts;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120UL;
constexpr DWORD kFullMask = 0x01F9;
constexpr DWORD kSmallMask = EV_RXCHAR | EV_CTS | EV_DSR;

struct FakeDriver {
  std::mutex m;
  // Event masks: the bits the driver takes (a mask with any other bit is refused), the masks
  // asked for, the one in effect.
  DWORD takes = kFullMask;
  std::vector<DWORD> masksAsked;
  DWORD mask = 0;
  // Event waits: held until the mask is cleared or they are cancelled, or failed at once.
  bool failWaits = false;
  std::atomic<int> waits{0};
  LPOVERLAPPED heldWait = nullptr;
  LPDWORD heldWaitMask = nullptr;
  // Read time-outs: the last set, and those in effect when each read was given.
  COMMTIMEOUTS timeouts{};
  std::vector<COMMTIMEOUTS> readTimeouts;
  // Reads: the one held, when its time-out ends it, bytes to hand to it.
  LPOVERLAPPED heldRead = nullptr;
  LPVOID heldBuffer = nullptr;
  DWORD heldRoom = 0;
  ULONGLONG heldUntil = 0;
  std::string toDeliver;
  std::atomic<int> emptyAtOnce{0};
  std::atomic<int> timedOut{0};
};

FakeDriver* g_fake = nullptr;

void Complete(LPOVERLAPPED ov, ULONG_PTR status, DWORD count) {
  ov->InternalHigh = count;
  ov->Internal = status;
  SetEvent(ov->hEvent);
}

BOOL WINAPI FakeSetCommMask(HANDLE, DWORD mask) {
  FakeDriver& f = *g_fake;
  std::lock_guard<std::mutex> g(f.m);
  if (mask == 0) {
    f.mask = 0;
    if (f.heldWait != nullptr) {
      *f.heldWaitMask = 0;
      Complete(f.heldWait, 0, 0);
      f.heldWait = nullptr;
    }
    return TRUE;
  }
  f.masksAsked.push_back(mask);
  if (mask & ~f.takes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  f.mask = mask;
  return TRUE;
}

BOOL WINAPI FakeWaitCommEvent(HANDLE, LPDWORD mask, LPOVERLAPPED ov) {
  FakeDriver& f = *g_fake;
  std::lock_guard<std::mutex> g(f.m);
  ++f.waits;
  if (f.mask == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (f.failWaits) {
    // As Wine fails every wait on a pseudo-terminal (no modem lines to watch): not a loss.
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  ov->Internal = STATUS_PENDING;
  f.heldWait = ov;
  f.heldWaitMask = mask;
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

BOOL WINAPI FakeSetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS to) {
  {
    std::lock_guard<std::mutex> g(g_fake->m);
    g_fake->timeouts = *to;
  }
  return qx::SystemWin32IoCalls().setCommTimeouts(h, to);
}

// Delivers waiting bytes to the held read. Lock held.
void Deliver(FakeDriver& f) {
  if (f.heldRead == nullptr || f.toDeliver.empty()) return;
  const DWORD n = static_cast<DWORD>(std::min<size_t>(f.toDeliver.size(), f.heldRoom));
  std::memcpy(f.heldBuffer, f.toDeliver.data(), n);
  f.toDeliver.erase(0, n);
  Complete(f.heldRead, 0, n);
  f.heldRead = nullptr;
}

BOOL WINAPI FakeReadFile(HANDLE, LPVOID buffer, DWORD n, LPDWORD, LPOVERLAPPED ov) {
  FakeDriver& f = *g_fake;
  std::lock_guard<std::mutex> g(f.m);
  const COMMTIMEOUTS to = f.timeouts;
  f.readTimeouts.push_back(to);
  ov->Internal = STATUS_PENDING;
  f.heldRead = ov;
  f.heldBuffer = buffer;
  f.heldRoom = n;
  if (!f.toDeliver.empty()) {
    Deliver(f);
    return TRUE;
  }
  if (to.ReadIntervalTimeout == MAXDWORD && to.ReadTotalTimeoutMultiplier == 0 && to.ReadTotalTimeoutConstant == 0) {
    // Nothing queued: done at once, with nothing.
    f.heldRead = nullptr;
    ++f.emptyAtOnce;
    Complete(ov, 0, 0);
    return TRUE;
  }
  const DWORD bound = to.ReadTotalTimeoutConstant;
  f.heldUntil = bound != 0 ? GetTickCount64() + bound : 0;
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

BOOL WINAPI FakeCancelIoEx(HANDLE h, LPOVERLAPPED ov) {
  FakeDriver& f = *g_fake;
  {
    std::lock_guard<std::mutex> g(f.m);
    if (ov != nullptr && ov == f.heldRead) {
      Complete(ov, kStatusCancelled, 0);
      f.heldRead = nullptr;
      return TRUE;
    }
    if (ov != nullptr && ov == f.heldWait) {
      Complete(ov, kStatusCancelled, 0);
      f.heldWait = nullptr;
      return TRUE;
    }
  }
  return qx::SystemWin32IoCalls().cancelIoEx(h, ov);
}

// The calls left out are the system's.
const qx::TQxWin32IoCalls kFake = {nullptr, &FakeReadFile, nullptr, &FakeCancelIoEx, nullptr,
                                   &FakeSetCommMask, &FakeSetCommTimeouts, &FakeWaitCommEvent, nullptr};

class Device : public qx::TQxWin32Dispatcher {
 public:
  Device() : TQxWin32Dispatcher(nullptr) {}
  ~Device() override { Shutdown(); }
};

class Win32CommEvents : public qxtest::RigPtyTest {
 protected:
  void SetUp() override {
    qxtest::RigPtyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    g_fake = &fake_;
    qx::SetWin32IoCalls(&kFake);
    // The driver's clock: a held read ends empty when its time-out is up.
    clock_ = std::thread([this] {
      while (!stopClock_) {
        {
          std::lock_guard<std::mutex> g(fake_.m);
          Deliver(fake_);
          if (fake_.heldRead != nullptr && fake_.heldUntil != 0 && GetTickCount64() >= fake_.heldUntil) {
            ++fake_.timedOut;
            Complete(fake_.heldRead, 0, 0);
            fake_.heldRead = nullptr;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void TearDown() override {
    if (clock_.joinable()) {
      stopClock_ = true;
      clock_.join();
      qx::SetWin32IoCalls(nullptr);
    }
    qxtest::RigPtyTest::TearDown();
  }
  void Open(Device& d) { ASSERT_EQ(d.OpenDispatcher(port_, 115200, 0, 8, 1, 4096, 4096, kRaiseBoth), 0); }

  FakeDriver fake_;
  std::thread clock_;
  std::atomic<bool> stopClock_{false};
};

TEST_F(Win32CommEvents, ADriverRefusingTheFullMaskGetsASmallerOneAndKeepsItsEventWaits) {
  fake_.takes = kSmallMask;
  Device d;
  Open(d);
  ASSERT_TRUE(Eventually([&] { return fake_.waits.load() >= 1; }, 5000));
  // The wait stays with the driver: no failures, no read-ahead.
  Sleep(600);
  EXPECT_FALSE(d.ReadingAhead());
  EXPECT_EQ(fake_.waits.load(), 1);
  {
    std::lock_guard<std::mutex> g(fake_.m);
    ASSERT_GE(fake_.masksAsked.size(), 2u);
    EXPECT_EQ(fake_.masksAsked[0], kFullMask);
    EXPECT_EQ(fake_.mask, kSmallMask);
    EXPECT_TRUE(fake_.readTimeouts.empty()) << "a read-ahead ran";
  }
  d.CloseDispatcher();
}

TEST_F(Win32CommEvents, ADriverTakingNoMaskIsNotAskedForEventWaitsAndIsReadAhead) {
  fake_.takes = 0;
  Device d;
  Open(d);
  ASSERT_TRUE(Eventually([&] { return d.ReadingAhead(); }, 5000));
  Sleep(300);
  EXPECT_TRUE(d.ReadingAhead());
  EXPECT_EQ(fake_.waits.load(), 0);
  d.CloseDispatcher();
}

// The driver completes an empty read at once under the com thread's usual time-outs, and holds
// it for the first byte under the read-ahead's own.
TEST_F(Win32CommEvents, FailingEventWaitsLeadToAReadAheadThatWaitsForTheFirstByte) {
  fake_.failWaits = true;
  Device d;
  Open(d);
  ASSERT_TRUE(Eventually([&] { return d.ReadingAhead(); }, 5000));
  // One read returned at once with nothing; every later one had the time-outs that wait.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(fake_.m);
    return fake_.readTimeouts.size() >= 2;
  }, 5000));
  {
    std::lock_guard<std::mutex> g(fake_.m);
    const COMMTIMEOUTS& to = fake_.readTimeouts.back();
    EXPECT_EQ(to.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(to.ReadTotalTimeoutMultiplier, MAXDWORD);
    EXPECT_GT(to.ReadTotalTimeoutConstant, 0u);
    EXPECT_LE(to.ReadTotalTimeoutConstant, 1000u);
  }
  // Empty reads that ended by their time-out, more than a driver that cannot hold a read gets:
  // the com thread still reads ahead.
  ASSERT_TRUE(Eventually([&] { return fake_.timedOut.load() >= 5; }, 10000)) << fake_.timedOut.load();
  EXPECT_TRUE(d.ReadingAhead());
  EXPECT_EQ(fake_.emptyAtOnce.load(), 1);
  // And bytes come in through it.
  {
    std::lock_guard<std::mutex> g(fake_.m);
    fake_.toDeliver = "abc";
  }
  EXPECT_TRUE(Eventually([&] { return d.InputWaiting() == 3; }, 5000)) << d.InputWaiting();
  EXPECT_TRUE(d.ReadingAhead());
  d.CloseDispatcher();
}

}  // namespace
