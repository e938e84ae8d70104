// The dispatcher on every device backend: the simulated device, this system's real device layer
// on a pseudo-terminal, and in the QEMU guest of scripts/uart-rig the same layer on a real
// UART. Each case runs once per backend (see support/backends/dispatch_backend.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "errors/result_codes.h"
#include "support/backends/dispatch_backend.h"
#include "support/helpers/eventually.h"
#include "support/helpers/pattern.h"

namespace qxtest {
namespace {

constexpr uint32_t kOutSize = 4096;
// What a UART's transmitter may still send after a discard: its FIFO and shift register (16 and
// 1 characters on a 16550A), with room to spare.
constexpr uint64_t kUartFifoSlack = 64;

std::vector<BackendFactory> AllBackends() {
  auto all = SimulatedBackends();
  for (auto& b : DeviceBackends()) all.push_back(std::move(b));
  for (auto& b : NetworkBackends()) all.push_back(std::move(b));
  return all;
}

class BackendSuite : public ::testing::TestWithParam<BackendFactory> {
 protected:
  void SetUp() override {
    backend_ = GetParam().make();
    ASSERT_TRUE(backend_);
    std::string why = backend_->SkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    caps_ = backend_->Capabilities();
  }
  void TearDown() override {
    dispatcher_.reset();
    backend_.reset();
  }

  int32_t Open(uint8_t lineFlags = qx::kLineRaiseDtr | qx::kLineRaiseRts) {
    dispatcher_ = backend_->Make();
    return dispatcher_->OpenDispatcher(backend_->DeviceName(), 115200, 0, 8, 1, 4096, kOutSize, lineFlags);
  }
  qx::TQxBaseDispatcher& D() { return *dispatcher_; }

  // Takes n bytes out of the input ring, waiting for them as they arrive.
  std::vector<uint8_t> Receive(size_t n) {
    std::vector<uint8_t> got;
    Eventually([&] {
      uint8_t b;
      while (got.size() < n && D().TakeInputByte(b) == 0) got.push_back(b);
      return got.size() == n;
    });
    return got;
  }

  // Stalls the far end and queues until the device can take no more: the output count then
  // stays where it is.
  // Queues output until nothing leaves the ring any more. A slow chain (an emulated UART, whose
  // host side moves bytes in bursts) can look still for a moment and then move again, so the
  // count must stay the same over several looks.
  void FillUntilStalled() {
    backend_->StallFarEnd(true);
    uint32_t last = UINT32_MAX;
    int still = 0;
    for (int round = 0; round < 400; ++round) {
      uint32_t room = D().OutputRoom();
      if (room > 0) {
        ASSERT_EQ(D().QueueOutputBlock(Pattern(room, round).data(), room), 0);
        queued_ += room;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      uint32_t now = D().OutputWaiting();
      still = now > 0 && now == last ? still + 1 : 0;
      if (still == 4) return;
      last = now;
    }
    FAIL() << "the output never stalled";
  }

  std::unique_ptr<DispatchBackend> backend_;
  BackendCapabilities caps_;
  std::unique_ptr<qx::TQxBaseDispatcher> dispatcher_;
  uint64_t queued_ = 0;  // bytes FillUntilStalled queued
};

TEST_P(BackendSuite, FarEndBytesReachTheInputRingWithoutATrigger) {
  ASSERT_EQ(Open(), 0);
  auto bytes = Pattern(37, 1);
  backend_->FarWrite(bytes);
  EXPECT_EQ(Receive(bytes.size()), bytes);
}

// With the 50 ms rhythm off only events and freed room start a pass. Bursts larger than the
// ring leave their last bytes in the driver while the ring is full, and nothing more arrives
// after them: those bytes come only if taking bytes out of the ring starts a pass. Taken by
// turns a byte and a run at a time, every burst arrives whole and in order.
TEST_P(BackendSuite, BurstsLargerThanTheRingArriveWithoutTheRhythm) {
  dispatcher_ = backend_->Make();
  D().SetDispatchRhythm(qx::kWaitInfinite);
  ASSERT_EQ(D().OpenDispatcher(backend_->DeviceName(), 115200, 0, 8, 1, 4096, kOutSize, 0), 0);
  uint8_t run[1500];
  uint32_t seed = 0;
  for (size_t beyond : {1u, 700u, 2500u, 3900u, 0u, 3000u}) {
    SCOPED_TRACE("bytes beyond the ring: " + std::to_string(beyond));
    std::vector<uint8_t> burst(qx::kInputRingSize + beyond);
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i * 7 + (i >> 8) * 3 + seed);
    ++seed;
    backend_->FarWrite(burst);
    std::vector<uint8_t> got;
    bool arrived = Eventually([&] {
      for (int turn = 0; got.size() < burst.size(); ++turn) {
        const size_t before = got.size();
        if (turn % 2 == 0) {
          uint8_t b;
          for (int i = 0; i < 97 && D().TakeInputByte(b) == 0; ++i) got.push_back(b);
        } else {
          uint32_t taken = 0;
          D().TakeInputBlock(run, sizeof run, nullptr, taken);
          got.insert(got.end(), run, run + taken);
        }
        if (got.size() == before) return false;
      }
      return true;
    });
    ASSERT_TRUE(arrived) << "stuck after " << got.size() << " of " << burst.size() << " bytes";
    ASSERT_TRUE(got == burst) << "the burst arrived changed";
  }
}

TEST_P(BackendSuite, QueuedBytesReachTheFarEndInOrder) {
  ASSERT_EQ(Open(), 0);
  std::vector<uint8_t> all;
  // Blocks of odd sizes, so the output ring's positions wrap on the way.
  for (uint32_t i = 0; i < 12; ++i) {
    auto block = Pattern(700 + i * 13, i);
    ASSERT_TRUE(Eventually([&] { return D().OutputRoom() >= block.size(); }));
    ASSERT_EQ(D().QueueOutputBlock(block.data(), static_cast<uint32_t>(block.size())), 0);
    all.insert(all.end(), block.begin(), block.end());
  }
  EXPECT_EQ(backend_->FarRead(all.size(), kGenerousMs), all);
  EXPECT_TRUE(Eventually([&] { return D().OutputWaiting() == 0; }));
}

TEST_P(BackendSuite, InputRingWrapsAt8191) {
  ASSERT_EQ(Open(), 0);
  auto first = Pattern(8000, 3);
  backend_->FarWrite(first);
  ASSERT_EQ(Receive(first.size()), first);
  auto second = Pattern(500, 9);  // runs over the end of the ring
  backend_->FarWrite(second);
  EXPECT_EQ(Receive(second.size()), second);
  EXPECT_EQ(D().InputWaiting(), 0u);
}

TEST_P(BackendSuite, ExactlyTheFreeRoomFillsTheRingAndOneMoreIsRefused) {
  if (!caps_.stall) GTEST_SKIP() << "the far end cannot stall";
  ASSERT_EQ(Open(), 0);
  FillUntilStalled();
  uint32_t room = D().OutputRoom();
  if (room > 0) {
    ASSERT_EQ(D().QueueOutputBlock(Pattern(room, 5).data(), room), 0);
  }
  // Room is the ring's; what waits is the ring's and, where it is counted, what the driver holds
  // on top of it.
  auto fullRingWaits = [&](uint32_t waiting) {
    return caps_.driverOutputCounted ? waiting >= kOutSize : waiting == kOutSize;
  };
  EXPECT_PRED1(fullRingWaits, D().OutputWaiting());
  EXPECT_EQ(D().OutputRoom(), 0u);
  EXPECT_TRUE(D().OutputFull());
  uint8_t one = 1;
  EXPECT_EQ(D().QueueOutputBlock(&one, 1), qx::kErrOutputBufferTooSmall);
  EXPECT_PRED1(fullRingWaits, D().OutputWaiting());
  backend_->StallFarEnd(false);
}

TEST_P(BackendSuite, DiscardOutputAbandonsALongWrite) {
  if (!caps_.stall) GTEST_SKIP() << "the far end cannot stall";
  ASSERT_EQ(Open(), 0);
  FillUntilStalled();
  EXPECT_EQ(D().DiscardOutput(), 0);
  EXPECT_EQ(D().OutputWaiting(), 0u);
  EXPECT_FALSE(D().OutputFull());
  backend_->StallFarEnd(false);
  backend_->FarRead(1 << 20, 300);  // whatever the device had already taken
  // The dispatcher goes on working after the abandoned write.
  std::vector<uint8_t> tail = {'e', 'n', 'd'};
  ASSERT_EQ(D().QueueOutputBlock(tail.data(), 3), 0);
  auto got = backend_->FarRead(3, kGenerousMs);
  EXPECT_EQ(got, tail);
}

TEST_P(BackendSuite, ClosingDiscardsPendingOutput) {
  if (!caps_.stall) GTEST_SKIP() << "the far end cannot stall";
  ASSERT_EQ(Open(), 0);
  FillUntilStalled();
  uint32_t pending = D().OutputWaiting();
  ASSERT_GT(pending, 0u);
  dispatcher_.reset();
  backend_->StallFarEnd(false);
  // What the device had taken before the close may still come (with a partly written chunk in
  // flight, up to that chunk more); the rest of the ring's pending bytes must not.
  auto got = backend_->FarRead(1 << 20, 500);
  const uint64_t inFlight = (caps_.partialPendingWrites ? std::min<uint64_t>(pending, kOutSize - 1) : 0) +
                            (caps_.driverOutputCounted ? kUartFifoSlack : 0);
  EXPECT_LE(got.size(), queued_ - pending + inFlight);
  EXPECT_LT(got.size(), queued_);
  EXPECT_TRUE(Eventually([] { return qx::TQxBaseDispatcher::LiveThreadCount() == 0; }));
}

TEST_P(BackendSuite, MissingDeviceGivesNotFound) {
  dispatcher_ = backend_->Make();
  EXPECT_EQ(dispatcher_->OpenDispatcher(backend_->MissingDeviceName(), 9600, 0, 8, 1, 4096, kOutSize, 0),
            caps_.missingDeviceResult);
  EXPECT_FALSE(dispatcher_->IsOpen());
  EXPECT_EQ(dispatcher_->ActiveThreadCount(), 0);
}

TEST_P(BackendSuite, BusyDeviceGivesAccessDenied) {
  if (!caps_.busyDevice) GTEST_SKIP() << "a second open is not refused here";
  ASSERT_EQ(Open(), 0);
  auto second = backend_->Make();
  EXPECT_EQ(second->OpenDispatcher(backend_->DeviceName(), 9600, 0, 8, 1, 4096, kOutSize, 0), -5);
  EXPECT_TRUE(D().IsOpen());
}

TEST_P(BackendSuite, OpenClose200TimesLeavesNothingBehind) {
  int descriptors = backend_->OpenDescriptorCount();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(Open(), 0) << "round " << i;
    dispatcher_.reset();
  }
  EXPECT_TRUE(Eventually([] { return qx::TQxBaseDispatcher::LiveThreadCount() == 0; }));
  if (descriptors >= 0) {
    EXPECT_EQ(backend_->OpenDescriptorCount(), descriptors);
  }
}

TEST_P(BackendSuite, ModemInputsReachTheShadowWithChangeBits) {
  if (!caps_.modemLines) GTEST_SKIP() << "no modem lines here";
  ASSERT_EQ(Open(), 0);
  ASSERT_TRUE(Eventually([&] { return (D().ModemShadow() & 0xF0) == 0; }));
  backend_->SetModemInputs({true, true, false, true});
  EXPECT_TRUE(Eventually([&] {
    return D().ModemShadow() == (qx::kMsCts | qx::kMsDsr | qx::kMsRlsd | 0x01 | 0x02 | 0x08);
  }));
  EXPECT_TRUE(D().CtsOn());
  EXPECT_EQ(D().ModemShadow() & 0x0F, 0x0Au);
  backend_->SetModemInputs({false, true, false, true});
  EXPECT_TRUE(Eventually([&] { return (D().ModemShadow() & 0x11) == 0x01; }));
  EXPECT_FALSE(D().CtsOn());
}

TEST_P(BackendSuite, DtrRtsAndBreaksReachTheFarEnd) {
  if (!caps_.modemLines) GTEST_SKIP() << "no modem lines here";
  ASSERT_EQ(Open(0), 0);
  EXPECT_TRUE(Eventually([&] {
    auto o = backend_->FarModemOutputs();
    return !o.dtr && !o.rts;
  }));
  EXPECT_EQ(D().DriveDtr(true), 0);
  EXPECT_TRUE(Eventually([&] {
    auto o = backend_->FarModemOutputs();
    return o.dtr && !o.rts;
  }));
  EXPECT_EQ(D().DriveRts(true), 0);
  EXPECT_EQ(D().DriveDtr(false), 0);
  EXPECT_TRUE(Eventually([&] {
    auto o = backend_->FarModemOutputs();
    return !o.dtr && o.rts;
  }));
  if (!caps_.breaksReachFarEnd) GTEST_SKIP() << "the far end does not see this device's breaks";
  int breaks = backend_->BreakCount();
  D().TimedBreak(1, false);
  EXPECT_TRUE(Eventually([&] { return backend_->BreakCount() == breaks + 1; }));
}

TEST_P(BackendSuite, InjectedLineErrorsComeOutAsCodes) {
  if (!caps_.lineErrors) GTEST_SKIP() << "no line errors here";
  ASSERT_EQ(Open(), 0);
  struct Step {
    uint32_t overrun, parity, framing, brk;
    int32_t code;
  };
  for (const Step& s : {Step{1, 0, 0, 0, 2}, Step{0, 1, 0, 0, 3}, Step{0, 0, 1, 0, 4}, Step{0, 0, 0, 1, 9}}) {
    backend_->InjectLineErrors(s.overrun, s.parity, s.framing, s.brk);
    int32_t code = 0;
    EXPECT_TRUE(Eventually([&] { return (code = D().TakeLineError()) != 0; })) << "code " << s.code;
    EXPECT_EQ(code, s.code);
    D().TakeBreak();
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendSuite, ::testing::ValuesIn(AllBackends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qxtest
