// The Win32 device's read-ahead: the com thread waiting for input with a read of its own kept
// pending on the driver, the way it does where the driver's event waits fail (a pseudo-terminal
// under Wine without the modem shim). Here it is switched on from the start, so it runs on the
// rig's pty (shim or not) and on the real UART alike; cases also run with the event waits where
// the difference matters. Cases need the pty rig in control mode and skip without it.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/win32_device.h"
#include "support/far_end/rig_pty_test.h"
#include "support/far_end/test_port.h"
#include "support/helpers/eventually.h"
#include "support/helpers/pattern.h"
#include "support/helpers/take_input.h"

namespace {

using qx::TQxWin32Dispatcher;
using qxtest::TakeAll;
using qxtest::Eventually;

constexpr uint8_t kRaiseBoth = qx::kLineRaiseDtr | qx::kLineRaiseRts;

class AheadDispatcher : public TQxWin32Dispatcher {
 public:
  AheadDispatcher() : TQxWin32Dispatcher(nullptr) {}
  ~AheadDispatcher() override { Shutdown(); }

  // The input the device offers: bytes read ahead, and what the driver holds while no read-ahead
  // runs.
  uint32_t DeviceInputCount() {
    qx::TDeviceStatus st{};
    DeviceErrors(st);
    return st.InQueue;
  }
};

int ProcessHandles() {
  DWORD n = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &n) ? static_cast<int>(n) : -1;
}

class Win32ReadAhead : public qxtest::RigPtyTest {
 protected:
  // Opens with the read-ahead on or off; with it on, returns once the com thread reads ahead.
  void Open(AheadDispatcher& d, bool readAhead) {
    d.SetAlwaysReadAhead(readAhead);
    ASSERT_EQ(d.OpenDispatcher(port_, 115200, 0, 8, 1, 4096, 4096, kRaiseBoth), 0);
    if (readAhead) {
      ASSERT_TRUE(Eventually([&] { return d.ReadingAhead(); }, 5000)) << "the com thread does not read ahead";
    }
  }

};

TEST_F(Win32ReadAhead, BytesArrivingWhileTheComThreadWaitsAreDeliveredOnceInOrder) {
  for (bool readAhead : {true, false}) {
    SCOPED_TRACE(readAhead ? "read-ahead" : "event waits");
    AheadDispatcher d;
    Open(d, readAhead);
    // No rhythm pass: only the com thread's report of each arrival carries the bytes in.
    d.SetDispatchRhythm(qx::kWaitInfinite);
    for (uint8_t b : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0xFF}}) {
      ASSERT_TRUE(rig_.Write(kRigPty, std::vector<uint8_t>{b}));
      ASSERT_TRUE(Eventually([&] { return d.InputWaiting() == 1; }, 5000)) << int(b);
      uint8_t got = 0;
      ASSERT_EQ(d.TakeInputByte(got), 0);
      EXPECT_EQ(got, b);
    }
    // More than the read-ahead buffer and the input ring hold together: taken while it comes.
    const auto sent = qxtest::Pattern(20000, 5);
    ASSERT_TRUE(rig_.Write(kRigPty, sent)) << rig_.LastError();
    std::vector<uint8_t> got;
    EXPECT_TRUE(Eventually([&] { TakeAll(d, got); return got.size() >= sent.size(); }, 20000)) << got.size();
    EXPECT_EQ(got, sent);
    // Nothing is offered twice: neither the ring nor the device has anything left.
    Sleep(200);
    EXPECT_EQ(d.InputWaiting(), 0u);
    EXPECT_EQ(d.DeviceInputCount(), 0u);
    EXPECT_EQ(d.ReadingAhead(), readAhead);
    d.CloseDispatcher();
  }
}

TEST_F(Win32ReadAhead, BytesReadAheadSurviveAnOutputPurgeAndGoWithAnInputPurge) {
  struct Row {
    const char* name;
    bool inputSide;
  };
  const Row rows[] = {{"output purge", false}, {"input purge", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AheadDispatcher d;
    Open(d, true);
    // The input ring fills up, and what is left stays in the read-ahead buffer (it holds 4096).
    constexpr uint32_t kBeyondRing = 3000;
    const auto sent = qxtest::Pattern(qx::kInputRingSize + kBeyondRing, 17);
    ASSERT_TRUE(rig_.Write(kRigPty, sent)) << rig_.LastError();
    ASSERT_TRUE(Eventually([&] { return d.InputWaiting() == qx::kInputRingSize; }, 10000)) << d.InputWaiting();
    ASSERT_TRUE(Eventually([&] { return d.DeviceInputCount() == kBeyondRing; }, 10000)) << d.DeviceInputCount();
    std::vector<uint8_t> got;
    if (!r.inputSide) {
      ASSERT_EQ(d.DiscardOutput(), 0);
      EXPECT_EQ(d.DeviceInputCount(), kBeyondRing);
      EXPECT_TRUE(Eventually([&] { TakeAll(d, got); return got.size() >= sent.size(); }, 10000)) << got.size();
      EXPECT_EQ(got, sent);
    } else {
      ASSERT_EQ(d.DiscardInput(), 0);
      EXPECT_EQ(d.InputWaiting(), 0u);
      EXPECT_EQ(d.DeviceInputCount(), 0u);
      // The line goes on: what comes next arrives alone.
      const auto after = qxtest::Pattern(500, 23);
      ASSERT_TRUE(rig_.Write(kRigPty, after));
      EXPECT_TRUE(Eventually([&] { TakeAll(d, got); return got.size() >= after.size(); }, 10000)) << got.size();
      Sleep(200);
      TakeAll(d, got);
      EXPECT_EQ(got, after);
    }
    d.CloseDispatcher();
  }
}

// Room a take frees in a full ring is filled from the read-ahead buffer by that take itself,
// before it returns (no turn of the com thread is waited for); a take too small to free half
// the ring leaves the buffer alone. Every byte arrives once and in order.
TEST_F(Win32ReadAhead, ATakeThatFreesRoomRefillsTheRingFromWhatWasReadAhead) {
  AheadDispatcher d;
  Open(d, true);
  constexpr uint32_t kBeyondRing = 3000;
  const auto sent = qxtest::Pattern(qx::kInputRingSize + kBeyondRing, 29);
  ASSERT_TRUE(rig_.Write(kRigPty, sent)) << rig_.LastError();
  ASSERT_TRUE(Eventually([&] { return d.InputWaiting() == qx::kInputRingSize; }, 10000)) << d.InputWaiting();
  ASSERT_TRUE(Eventually([&] { return d.DeviceInputCount() == kBeyondRing; }, 10000)) << d.DeviceInputCount();
  struct Take {
    uint32_t bytes;
    uint32_t ringAfter;    // what the ring holds right after the take
    uint32_t bufferAfter;  // what the read-ahead buffer holds then
  };
  const Take takes[] = {
      {100, qx::kInputRingSize - 100, kBeyondRing},                            // less than half: nothing moves
      {qx::kInputRingSize / 2, qx::kInputRingSize / 2 - 100 + kBeyondRing, 0},  // half and more: all of it
  };
  std::vector<uint8_t> got;
  for (const Take& t : takes) {
    SCOPED_TRACE(t.bytes);
    std::vector<uint8_t> buf(t.bytes);
    uint32_t taken = 0;
    ASSERT_EQ(d.TakeInputBlock(buf.data(), t.bytes, nullptr, taken), 0);
    ASSERT_EQ(taken, t.bytes);
    got.insert(got.end(), buf.begin(), buf.end());
    EXPECT_EQ(d.InputWaiting(), t.ringAfter);
    EXPECT_EQ(d.DeviceInputCount(), t.bufferAfter);
  }
  EXPECT_TRUE(Eventually([&] { TakeAll(d, got); return got.size() >= sent.size(); }, 10000)) << got.size();
  EXPECT_EQ(got, sent);
  d.CloseDispatcher();
}

TEST_F(Win32ReadAhead, CloseWithAReadPendingEndsAtOnceAndLeaksNothing) {
  // One opening first, so that what the process makes once (the sockets of the rig client, the
  // emulation layer's own) is not counted as a leak.
  {
    AheadDispatcher warm;
    Open(warm, true);
    warm.CloseDispatcher();
  }
  const int before = ProcessHandles();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto* d = new AheadDispatcher();
    Open(*d, true);
    if (round == 1) {
      // Bytes waiting in the device too.
      ASSERT_TRUE(rig_.Write(kRigPty, qxtest::Pattern(qx::kInputRingSize + 100, 3)));
      ASSERT_TRUE(Eventually([&] { return d->DeviceInputCount() == 100; }, 10000)) << d->DeviceInputCount();
    }
    const DWORD t0 = GetTickCount();
    d->CloseDispatcher();
    // Generous: a read nobody cancelled would keep the close waiting for its whole bound.
    EXPECT_LT(GetTickCount() - t0, 1500u) << "the close waited for the pending read";
    EXPECT_EQ(d->DeviceHandle(), -1);
    EXPECT_TRUE(Eventually([&] { return d->ActiveThreadCount() == 0 && !d->ThreadsStarted(); }, 5000));
    delete d;
  }
  if (before >= 0) {
    EXPECT_TRUE(Eventually([&] { return ProcessHandles() <= before; }, 5000)) << ProcessHandles() << " > " << before;
  }
  // The line is free again and nothing of before reaches a new opening.
  rig_.Flush(kRigPty);
  AheadDispatcher again;
  Open(again, true);
  ASSERT_TRUE(rig_.Write(kRigPty, std::vector<uint8_t>{0x42}));
  ASSERT_TRUE(Eventually([&] { return again.InputWaiting() == 1; }, 5000));
  uint8_t b = 0;
  EXPECT_EQ(again.TakeInputByte(b), 0);
  EXPECT_EQ(b, 0x42);
  again.CloseDispatcher();
}

TEST_F(Win32ReadAhead, ModemLineChangesAreSeenWhileReadingAhead) {
  if (!qxtest::RigClient::ModemLines()) GTEST_SKIP() << "needs the modem lines (shim or real UART)";
  AheadDispatcher d;
  Open(d, true);
  d.SetDispatchRhythm(qx::kWaitInfinite);
  qxtest::ModemInputs in;
  in.cts = true;
  in.dcd = true;
  ASSERT_TRUE(rig_.SetModemInputs(kRigPty, in)) << rig_.LastError();
  // Only the com thread's look reports the change, so the shadow follows it.
  EXPECT_TRUE(Eventually([&] { return (d.ModemShadow() & (qx::kMsCts | qx::kMsRlsd)) == (qx::kMsCts | qx::kMsRlsd); }, 5000))
      << d.ModemShadow();
  ASSERT_TRUE(rig_.SetModemInputs(kRigPty, qxtest::ModemInputs{}));
  EXPECT_TRUE(Eventually([&] { return (d.ModemShadow() & (qx::kMsCts | qx::kMsRlsd)) == 0; }, 5000)) << d.ModemShadow();
  d.CloseDispatcher();
}

}  // namespace
