// The Win32 device layer on a real COM port: under Wine a pseudo-terminal that the pty rig
// (control mode) maps as a COM port and plays the far end of; with the rig's modem shim the
// modem lines work too. Cases that need the rig skip without it. Never run against a machine's
// own serial ports.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "device/win32_device.h"
#include "errors/result_codes.h"
#include "support/far_end/rig_client.h"
#include "support/far_end/rig_pty_test.h"
#include "support/far_end/test_port.h"
#include "support/helpers/eventually.h"
#include "support/helpers/pattern.h"
#include "support/helpers/take_input.h"

namespace {

using qx::TQxWin32Dispatcher;
using qxtest::TakeAll;
using qx::WaitOutcome;
using qxtest::Eventually;
using qxtest::Pattern;

constexpr uint8_t kRaiseBoth = qx::kLineRaiseDtr | qx::kLineRaiseRts;

// Exposes the device operations and counts the ones a close goes through.
class ProbeDispatcher : public TQxWin32Dispatcher {
 public:
  explicit ProbeDispatcher(bool startThreads = true) : TQxWin32Dispatcher(nullptr), startThreads_(startThreads) {}
  ~ProbeDispatcher() override { Shutdown(); }

  using TQxWin32Dispatcher::ComThreadSetup;
  using TQxWin32Dispatcher::ComThreadTeardown;
  using TQxWin32Dispatcher::DeviceCancelEventWait;
  using TQxWin32Dispatcher::DeviceErrors;
  using TQxWin32Dispatcher::DeviceModemStatus;
  using TQxWin32Dispatcher::DevicePurge;
  using TQxWin32Dispatcher::DeviceWaitEvent;

  void StartThreads() override {
    if (startThreads_) TQxWin32Dispatcher::StartThreads();
  }
  void StartThreadsAgain() { TQxWin32Dispatcher::StartThreads(); }
  void SetStop(bool on) { stop_ = on; }

  int32_t DevicePurge(int which) override {
    ++purges;
    return TQxWin32Dispatcher::DevicePurge(which);
  }
  int32_t DeviceClose() override {
    ++closes;
    return TQxWin32Dispatcher::DeviceClose();
  }

  std::atomic<int> purges{0};
  std::atomic<int> closes{0};

 private:
  bool startThreads_;
};

// A thread counts itself out just after it cleared its reference, so a close may return a
// moment before the count reaches 0.
bool AllThreadsGone(qx::TQxBaseDispatcher& d) {
  return Eventually([&] { return d.ActiveThreadCount() == 0 && !d.ThreadsStarted(); });
}

class Win32DeviceOnRig : public qxtest::RigPtyTest {
 protected:
  int32_t Open(qx::TQxBaseDispatcher& d, uint32_t outSize = 4096) {
    return d.OpenDispatcher(port_, 115200, 0, 8, 1, 4096, outSize, kRaiseBoth);
  }
  // Stalls the far end and fills every buffer up to it: the output thread's write then stays
  // pending.
  bool StallWithPendingWrite(qx::TQxBaseDispatcher& d, const std::vector<uint8_t>& block) {
    rig_.Stall(kRigPty, true);
    if (d.QueueOutputBlock(block.data(), static_cast<uint32_t>(block.size())) != 0) return false;
    uint32_t last = d.OutputWaiting();
    int still = 0;
    DWORD end = GetTickCount() + 20000;
    while (still < 5 && static_cast<int32_t>(end - GetTickCount()) > 0) {
      Sleep(100);
      uint32_t now = d.OutputWaiting();
      still = (now == last && now > 0) ? still + 1 : 0;
      last = now;
    }
    return still >= 5;
  }

};

TEST_F(Win32DeviceOnRig, QueuedBytesReachTheFarEndInOrder) {
  ProbeDispatcher d;
  ASSERT_EQ(Open(d, 8192), 0);
  EXPECT_NE(d.DeviceHandle(), -1);
  EXPECT_TRUE(d.ThreadsStarted());
  // More than the ring holds, so it wraps and is refilled while the output thread writes.
  auto sent = Pattern(20000, 7);
  std::vector<uint8_t> got;
  size_t queued = 0;
  DWORD end = GetTickCount() + 20000;
  while (got.size() < sent.size() && static_cast<int32_t>(end - GetTickCount()) > 0) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(3000, sent.size() - queued));
    if (n > 0 && d.QueueOutputBlock(sent.data() + queued, n) == 0) queued += n;
    auto part = rig_.Read(kRigPty, sent.size() - got.size(), 50);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, sent);
  d.CloseDispatcher();
  EXPECT_EQ(d.DeviceHandle(), -1);
  EXPECT_FALSE(d.IsOpen());
}

TEST_F(Win32DeviceOnRig, FarEndBytesReachTheInputRingInOrder) {
  ProbeDispatcher d;
  ASSERT_EQ(Open(d), 0);
  auto sent = Pattern(6000, 3);
  ASSERT_TRUE(rig_.Write(kRigPty, sent)) << rig_.LastError();
  std::vector<uint8_t> got;
  EXPECT_TRUE(Eventually([&] { TakeAll(d, got); return got.size() >= sent.size(); })) << got.size();
  EXPECT_EQ(got, sent);
}

TEST_F(Win32DeviceOnRig, InputReachesTheRingWithoutAnyTriggerWithinTheDispatchRhythm) {
  ProbeDispatcher d;
  ASSERT_EQ(Open(d), 0);
  // Single bytes, each given time to travel alone: each must be carried into the ring by a
  // device event or by the dispatch thread's periodic pass.
  for (uint8_t b : {uint8_t{0x00}, uint8_t{0x11}, uint8_t{0xFF}}) {
    ASSERT_TRUE(rig_.Write(kRigPty, std::vector<uint8_t>{b}));
    ASSERT_TRUE(Eventually([&] { return d.InputWaiting() == 1; })) << int(b);
    uint8_t got = 0;
    ASSERT_EQ(d.TakeInputByte(got), 0);
    EXPECT_EQ(got, b);
  }
  EXPECT_EQ(d.InputWaiting(), 0u);
}

TEST_F(Win32DeviceOnRig, DiscardDuringALongWriteLeavesNoWriteInTheRing) {
  ProbeDispatcher d;
  constexpr uint32_t kOut = 1u << 20;
  ASSERT_EQ(Open(d, kOut), 0);
  auto old_data = Pattern(kOut, 11);
  ASSERT_TRUE(StallWithPendingWrite(d, old_data)) << "the write never stalled";

  EXPECT_EQ(d.DiscardOutput(), 0);
  EXPECT_EQ(d.OutputWaiting(), 0u);
  EXPECT_EQ(d.OutputRoom(), kOut);

  // New bytes go to the start of the ring, where the abandoned write began. If that write still
  // ran, the far end would see them in the middle of the old stream, or old bytes after them.
  auto marker = Pattern(3000, 99);
  ASSERT_EQ(d.QueueOutputBlock(marker.data(), static_cast<uint32_t>(marker.size())), 0);
  rig_.Stall(kRigPty, false);
  std::vector<uint8_t> got;
  auto ends_with_marker = [&] {
    auto part = rig_.Read(kRigPty, 1u << 20, 20);
    got.insert(got.end(), part.begin(), part.end());
    return got.size() >= marker.size() && std::equal(marker.begin(), marker.end(), got.end() - marker.size());
  };
  ASSERT_TRUE(Eventually(ends_with_marker, 30000)) << "received " << got.size();
  // Nothing more trails the marker.
  Sleep(300);
  ASSERT_TRUE(ends_with_marker());
  size_t old_count = got.size() - marker.size();
  EXPECT_LT(old_count, old_data.size()) << "the write was not abandoned";
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + old_count, old_data.begin()))
      << "the stream before the marker is not a prefix of the abandoned block";
  d.CloseDispatcher();
}

// Bytes the ring handed to the driver before the close belong to the line: a close right after
// the ring drained throws none of them away, however slowly the far end reads them (under Wine
// a purge of the driver's output flushes the pty, and what its far end had not read was gone).
TEST_F(Win32DeviceOnRig, CloseAfterTheRingDrainedLosesNothingTheLineHolds) {
  ProbeDispatcher d;
  ASSERT_EQ(Open(d), 0);
  rig_.Stall(kRigPty, true);
  // More than the reading side's own buffer holds, so some of it still waits inside the pty.
  std::vector<uint8_t> sent;
  for (int k = 0; k < 10; ++k) {
    auto block = Pattern(1000, 20 + k);
    ASSERT_EQ(d.QueueOutputBlock(block.data(), static_cast<uint32_t>(block.size())), 0);
    sent.insert(sent.end(), block.begin(), block.end());
    ASSERT_TRUE(Eventually([&] { return d.OutputWaiting() == 0; })) << "block " << k;  // all in the driver
  }
  d.CloseDispatcher();
  rig_.Stall(kRigPty, false);
  const auto got = rig_.Read(kRigPty, sent.size(), 5000);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST_F(Win32DeviceOnRig, CloseWithAPendingWriteDiscardsItAndEndsEveryThread) {
  constexpr uint32_t kOut = 1u << 20;
  auto* d = new ProbeDispatcher();
  ASSERT_EQ(Open(*d, kOut), 0);
  ASSERT_TRUE(StallWithPendingWrite(*d, Pattern(kOut, 5)));
  d->CloseDispatcher();
  rig_.Stall(kRigPty, false);
  EXPECT_TRUE(AllThreadsGone(*d));
  EXPECT_EQ(d->DeviceHandle(), -1);
  delete d;
  // The line is free again, and whatever of the old block still drains back is not new output.
  ProbeDispatcher again;
  EXPECT_EQ(Open(again), 0);
}

TEST_F(Win32DeviceOnRig, SecondCloseSkipsTheDeviceSteps) {
  ProbeDispatcher d;
  ASSERT_EQ(Open(d), 0);
  d.CloseDispatcher();
  EXPECT_EQ(d.DeviceHandle(), -1);
  EXPECT_EQ(d.closes.load(), 1);
  int purges = d.purges.load();
  EXPECT_EQ(purges, 2);  // output, then input
  d.CloseDispatcher();
  EXPECT_EQ(d.closes.load(), 1);
  EXPECT_EQ(d.purges.load(), purges);
  EXPECT_TRUE(AllThreadsGone(d));
}

TEST_F(Win32DeviceOnRig, StartingRunningThreadsAgainRaises) {
  ProbeDispatcher d;
  ASSERT_EQ(Open(d), 0);
  try {
    d.StartThreadsAgain();
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Dispatcher already started");
  }
  // The running threads are untouched: the port still works and closes.
  ASSERT_EQ(d.QueueOutputByte(0x5A), 0);
  EXPECT_EQ(rig_.Read(kRigPty, 1, 5000), std::vector<uint8_t>{0x5A});
  d.CloseDispatcher();
  EXPECT_TRUE(AllThreadsGone(d));
}

TEST_F(Win32DeviceOnRig, ThreadsStartAgainAfterAStop) {
  ProbeDispatcher d;
  ASSERT_EQ(Open(d), 0);
  d.ReleaseDispatcher();  // stops the threads, frees the rings
  ASSERT_TRUE(Eventually([&] { return !d.ThreadsStarted(); }));
  EXPECT_NO_THROW(d.StartThreadsAgain());
  EXPECT_TRUE(d.ThreadsStarted());
  d.CloseDispatcher();
  EXPECT_TRUE(AllThreadsGone(d));
}

// ---- the device operations one by one, with no engine threads running

class Win32DeviceNoThreads : public Win32DeviceOnRig {};

TEST_F(Win32DeviceNoThreads, ClearedEventMaskEndsAPendingWaitWithNoEventBits) {
  ProbeDispatcher d(false);
  ASSERT_EQ(Open(d), 0);
  d.ComThreadSetup();
  std::atomic<bool> returned{false};
  std::atomic<bool> stopRequested{false};
  WaitOutcome outcome = WaitOutcome::kEvent;
  uint32_t mask = 0xFFFFFFFF;
  std::thread waiter([&] {
    // Until the stop: waits that end without an event are retried, as the com thread would.
    do {
      outcome = d.DeviceWaitEvent(mask);
    } while (outcome == WaitOutcome::kEvent && !stopRequested);
    returned = true;
  });
  Sleep(200);
  EXPECT_FALSE(returned.load()) << "the wait returned with nothing to report";
  stopRequested = true;
  d.SetStop(true);
  d.DeviceCancelEventWait();
  EXPECT_TRUE(Eventually([&] { return returned.load(); }));
  waiter.join();
  // Windows completes the wait with mask 0, Wine with error 995; both mean: stopped.
  EXPECT_TRUE(outcome == WaitOutcome::kEnd || mask == 0) << "mask " << mask;
  d.ComThreadTeardown();
  d.SetStop(false);
  d.CloseDispatcher();
}

TEST_F(Win32DeviceNoThreads, EventWaitsThatKeepFailingDoNotSpin) {
  ProbeDispatcher d(false);
  ASSERT_EQ(Open(d), 0);
  d.ComThreadSetup();
  // With no line activity for a second, a wait either blocks or (a driver that cannot watch the
  // lines) fails; failures in a row must back off rather than return thousands of times.
  int returns = 0;
  DWORD end = GetTickCount() + 1000;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    uint32_t mask = 0;
    while (!done && d.DeviceWaitEvent(mask) == WaitOutcome::kEvent) ++returns;
  });
  while (static_cast<int32_t>(end - GetTickCount()) > 0) Sleep(50);
  done = true;
  d.SetStop(true);
  d.DeviceCancelEventWait();
  waiter.join();
  EXPECT_LT(returns, 200) << "wait returns in a second";
  d.ComThreadTeardown();
  d.SetStop(false);
  d.CloseDispatcher();
}

TEST_F(Win32DeviceNoThreads, OutputPurgeWithoutAnOutputThreadClearsTheReceiveSide) {
  ProbeDispatcher d(false);
  ASSERT_EQ(Open(d), 0);
  d.ComThreadSetup();  // read time-outs
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  ASSERT_TRUE(rig_.Write(kRigPty, bytes));
  qx::TDeviceStatus st{};
  ASSERT_TRUE(Eventually([&] { d.DeviceErrors(st); return st.InQueue == bytes.size(); })) << st.InQueue;
  // Queued but never written: no output thread takes it.
  ASSERT_EQ(d.QueueOutputBlock("xyz", 3), 0);
  EXPECT_EQ(d.DevicePurge(0), 0);
  d.DeviceErrors(st);
  EXPECT_EQ(st.InQueue, 0u);
  EXPECT_EQ(d.OutputWaiting(), 3u) << "the output ring is not the receive side";
  d.ComThreadTeardown();
  d.CloseDispatcher();
}

TEST_F(Win32DeviceNoThreads, StateRecordRoundTripsThroughTheDevice) {
  ProbeDispatcher d(false);
  ASSERT_EQ(Open(d), 0);
  struct Row {
    uint32_t baud;
    uint8_t parity, dataBits, stopBits;
  };
  // Standard speeds only: an emulation layer may turn others into a near standard one.
  const Row rows[] = {{9600, 0, 8, 1}, {19200, 2, 7, 1}, {57600, 1, 8, 2}, {115200, 0, 8, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.baud);
    ASSERT_EQ(d.ChangeLine(r.baud, r.parity, r.dataBits, r.stopBits), 0);
    qx::TDeviceState s = d.DeviceStateRecord();
    EXPECT_EQ(s.BaudRate, r.baud);
    EXPECT_EQ(s.Parity, r.parity);
    EXPECT_EQ(s.ByteSize, r.dataBits);
    EXPECT_EQ(s.StopBits, r.stopBits == 2 ? 2 : 0);
  }
  d.CloseDispatcher();
}

TEST_F(Win32DeviceNoThreads, EventWaitReportsReceivedBytesAndModemChanges) {
  if (!qxtest::RigClient::ShimActive()) GTEST_SKIP() << "needs the modem shim";
  ProbeDispatcher d(false);
  ASSERT_EQ(Open(d), 0);
  d.ComThreadSetup();
  std::atomic<uint32_t> seen{0};
  std::atomic<bool> stopRequested{false};
  std::thread waiter([&] {
    uint32_t mask = 0;
    while (!stopRequested && d.DeviceWaitEvent(mask) == WaitOutcome::kEvent) seen |= mask;
  });
  ASSERT_TRUE(rig_.Write(kRigPty, std::vector<uint8_t>{0x42}));
  EXPECT_TRUE(Eventually([&] { return (seen.load() & qx::kEvRxChar) != 0; })) << seen.load();
  qxtest::ModemInputs in;
  in.cts = true;
  in.dsr = true;
  ASSERT_TRUE(rig_.SetModemInputs(kRigPty, in)) << rig_.LastError();
  EXPECT_TRUE(Eventually([&] { return d.DeviceModemStatus() == (qx::kMsCts | qx::kMsDsr); }))
      << d.DeviceModemStatus();
  EXPECT_TRUE(Eventually([&] { return (seen.load() & (qx::kEvCts | qx::kEvDsr)) == (qx::kEvCts | qx::kEvDsr); }))
      << seen.load();
  stopRequested = true;
  d.SetStop(true);
  d.DeviceCancelEventWait();
  waiter.join();
  d.ComThreadTeardown();
  d.SetStop(false);
  rig_.SetModemInputs(kRigPty, qxtest::ModemInputs{});
  d.CloseDispatcher();
}

// ---- opening what is not there

class Win32DeviceMissing : public ::testing::Test {
 protected:
  void SetUp() override {
    // COM39 is reserved as "never mapped" for these tests; remove a stale mapping first.
    char target[512];
    if (QueryDosDeviceA("COM39", target, sizeof target) != 0) {
      DefineDosDeviceA(DDD_REMOVE_DEFINITION, "COM39", nullptr);
    }
    ASSERT_EQ(QueryDosDeviceA("COM39", target, sizeof target), 0u) << "COM39 is mapped to " << target;
  }
};

TEST_F(Win32DeviceMissing, OpenFailsWithTheSystemErrorAndLeavesNothingRunning) {
  struct Row {
    const char* name;
    int32_t expected;  // 0: any negative code
  };
  const Row rows[] = {
      {"\\\\.\\COM39", -2},
      {"\\\\.\\COM39:", 0},
      {"", 0},
      {"\\\\.\\", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ProbeDispatcher d;
    int32_t rc = d.OpenDispatcher(r.name, 115200, 0, 8, 1, 4096, 4096, kRaiseBoth);
    if (r.expected != 0) {
      EXPECT_EQ(rc, r.expected);
    } else {
      EXPECT_LT(rc, 0);
    }
    EXPECT_EQ(d.DeviceHandle(), -1);
    EXPECT_FALSE(d.IsOpen());
    EXPECT_FALSE(d.ThreadsStarted());
    EXPECT_EQ(d.ActiveThreadCount(), 0);
    EXPECT_EQ(d.closes.load(), 0);
    // Host calls on the closed dispatcher report, they do not crash.
    EXPECT_EQ(d.QueueOutputByte(1), qx::kErrOutputBufferTooSmall);
    uint8_t b;
    EXPECT_EQ(d.TakeInputByte(b), qx::kErrBufferIsEmpty);
  }
}

}  // namespace
