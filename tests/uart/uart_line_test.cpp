// What only a real line shows, on the QEMU guest's 16550A under Linux's 8250 driver and on its
// FTDI USB adapter under ftdi_sio (run by scripts/uart-rig; natively and under Wine): the
// framing the driver programs into the device, a break from the far end, and the output the
// driver still holds after a write. The data path, the modem lines and breaks towards the far
// end are the dispatcher suite's cases, which run on these devices as one of its backends.
//
// The emulated UART takes no parity or framing errors and never overruns its FIFO (the
// emulator only hands it a byte it has room for), and the driver's receive buffers (640 KiB)
// take a minute to fill at the emulated line's pace: those codes are tested on the simulated
// device and on the pty with the modem shim.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "host/library_entry.h"
#include "quarlix_serialcm2.h"
#include "support/backends/rig_backend.h"
#include "support/helpers/eventually.h"

namespace qxtest {
namespace {

class UartLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RigClient::RealUart()) GTEST_SKIP() << "runs in the guest of scripts/uart-rig";
    uart_ = MakeUartBackend();
    ASSERT_EQ(uart_->SkipReason(), "");
  }
  void TearDown() override {
    dispatcher_.reset();
    uart_.reset();
  }
  int32_t Open(uint32_t baud = 115200, uint8_t parity = 0, uint8_t bits = 8, uint8_t stop = 1) {
    dispatcher_ = uart_->Make();
    return dispatcher_->OpenDispatcher(uart_->DeviceName(), baud, parity, bits, stop, 4096, 4096,
                                       qx::kLineRaiseDtr | qx::kLineRaiseRts);
  }
  qx::TQxBaseDispatcher& D() { return *dispatcher_; }
  std::vector<uint8_t> Receive(size_t n) {
    std::vector<uint8_t> got;
    Eventually([&] {
      uint8_t b;
      while (got.size() < n && D().TakeInputByte(b) == 0) got.push_back(b);
      return got.size() == n;
    });
    return got;
  }

  std::unique_ptr<RigBackend> uart_;
  std::unique_ptr<qx::TQxBaseDispatcher> dispatcher_;
};

// The driver takes the framing the device layer asks for and reads it back as it set it; the
// emulator passes the speed and stop bits the driver wrote into the UART on to the far end's
// tty (a pty always reads back 8 data bits without parity: its driver forces them, so it
// shows neither).
TEST_F(UartLine, FramingIsTakenByTheDriverAndDataPassesInIt) {
  const struct {
    uint32_t baud;
    uint8_t parity;  // 0 none, 1 odd, 2 even
    uint8_t bits, stop;
  } rows[] = {{115200, 0, 8, 1}, {9600, 2, 7, 1}, {19200, 1, 7, 2}, {57600, 2, 8, 2}, {1200, 0, 6, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.baud) + " parity " + std::to_string(r.parity) + " bits " +
                 std::to_string(r.bits) + " stop " + std::to_string(r.stop));
    if (RigClient::UsbAdapter() && r.bits < 7) {
      // ftdi_sio takes 7 or 8 data bits only and sets 8 for 5 or 6: natively the open succeeds
      // and reads 8 back, under Wine the port's settings do not take (87).
      std::printf("skipped on the USB adapter: %u data bits (its driver sets 8 instead)\n", r.bits);
      continue;
    }
    ASSERT_EQ(Open(r.baud, r.parity, r.bits, r.stop), 0);
    uint32_t baud = 0;
    uint16_t parity = 0;
    uint8_t bits = 0, stop = 0;
    D().ReadLine(baud, parity, bits, stop);
    EXPECT_EQ(baud, r.baud);
    EXPECT_EQ(parity, r.parity);
    EXPECT_EQ(bits, r.bits);
    EXPECT_EQ(stop, r.stop);
    RigLineSettings line;
    ASSERT_TRUE(Eventually([&] { return uart_->FarLine(line) && line.baud == r.baud; })) << line.baud;
    EXPECT_EQ(line.stopBits, r.stop);
    // Characters that fit the data bits go both ways.
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < 40; ++i) bytes.push_back(static_cast<uint8_t>((i * 37 + 5) & ((1u << r.bits) - 1)));
    ASSERT_EQ(D().QueueOutputBlock(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    EXPECT_EQ(uart_->FarRead(bytes.size(), kGenerousMs), bytes);
    uart_->FarWrite(bytes);
    EXPECT_EQ(Receive(bytes.size()), bytes);
    dispatcher_.reset();
  }
}

// A break from the far end reads as one NUL byte before what follows it, as a Windows driver
// delivers it (natively; Wine sets the tty to ignore the NUL). It reaches the line status from
// the driver's counter natively and from the break event under Wine, which reports no error
// bits.
TEST_F(UartLine, ABreakFromTheFarEndIsFound) {
  if (RigClient::UsbAdapter())
    GTEST_SKIP() << "a break from the far end does not reach the emulated adapter's driver "
                    "(no NUL byte, its break counter stays 0)";
  ASSERT_EQ(Open(), 0);
  ASSERT_TRUE(uart_->FarBreak());
  uart_->FarWrite({'A'});
  const std::vector<uint8_t> expected =
      uart_->Capabilities().breakReadsAsNul ? std::vector<uint8_t>{0x00, 'A'} : std::vector<uint8_t>{'A'};
  EXPECT_EQ(Receive(expected.size()), expected);
  EXPECT_EQ(D().InputWaiting(), 0u);
  EXPECT_TRUE(Eventually([&] { return D().TakeLineError() == 9; }));
  EXPECT_TRUE(D().TakeBreak());
  EXPECT_FALSE(D().TakeBreak());
}

// ---- output the driver still holds, on a line as slow as a real one at 9600 baud

class UartSlowLine : public UartLine {
 protected:
  static constexpr uint8_t kFiller = 0xEE;  // what fills the far end's pty; test bytes are below 0x80

  void SetUp() override {
    UartLine::SetUp();
    if (IsSkipped()) return;
    if (RigClient::UsbAdapter())
      GTEST_SKIP() << "the emulated adapter sends at once whatever the baud rate (2000 bytes at "
                      "9600 baud drain in under 10 ms), its line status never shows the "
                      "transmitter empty, and its far end cannot be slowed without stopping the "
                      "emulator";
    if (!uart_->Capabilities().driverOutputCounted) GTEST_SKIP() << "this device does not see what the tty holds";
  }
  void TearDown() override {
    if (attached_) {
      DonePort();
      qx::LibraryDetached(false);
    }
    // Nothing of this case is left for the next user of the line.
    dispatcher_.reset();
    if (uart_) FarTestBytes();
    UartLine::TearDown();
  }
  // The exports' port, as a loaded library has it.
  void AttachLibrary() {
    qx::LibraryAttached();
    attached_ = true;
  }
  bool attached_ = false;
  // The emulated UART sends as fast as its far end's pty takes bytes: that pty is filled first
  // (far end stalled, the output stalled, what is left discarded), then read at 960 bytes a
  // second, so from here the UART sends at about the pace of a 9600-baud line. Leaves the port
  // open at 9600 baud with nothing queued.
  void OpenSlowLine() {
    ASSERT_EQ(Open(9600), 0);
    uart_->StallFarEnd(true);
    const std::vector<uint8_t> filler(4096, kFiller);
    uint32_t last = UINT32_MAX;
    int still = 0;
    for (int round = 0; round < 400 && still < 4; ++round) {
      const uint32_t room = D().OutputRoom();
      if (room > 0) {
        ASSERT_EQ(D().QueueOutputBlock(filler.data(), room), 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const uint32_t now = D().OutputWaiting();
      still = now > 0 && now == last ? still + 1 : 0;
      last = now;
    }
    ASSERT_EQ(still, 4) << "the output never stalled";
    ASSERT_EQ(D().DiscardOutput(), 0);
    ASSERT_TRUE(uart_->FarPace(960));
    uart_->StallFarEnd(false);
  }
  // n test bytes, queued on the idle ring; returns once the ring has handed them all to the
  // driver (at once: a block queued on an idle ring is written straight away).
  std::vector<uint8_t> SendIntoTheDriver(uint32_t n) {
    std::vector<uint8_t> bytes(n);
    for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 37 + 5) & 0x7F);
    EXPECT_EQ(D().QueueOutputBlock(bytes.data(), n), 0);
    EXPECT_TRUE(Eventually([&] { return D().OutputRoom() == 4096; }));
    return bytes;
  }
  // Everything the far end has and gets from here, read unpaced until nothing more comes; the
  // filler left out.
  std::vector<uint8_t> FarTestBytes() {
    uart_->FarPace(0);
    std::vector<uint8_t> got;
    for (;;) {
      const std::vector<uint8_t> more = uart_->FarRead(1 << 20, 500);
      if (more.empty()) return got;
      for (uint8_t b : more)
        if (b != kFiller) got.push_back(b);
    }
  }
};

// Until it has left, a block the driver holds counts as waiting (room stays the ring's), and the
// transmitter is empty only once its last bit is out.
TEST_F(UartSlowLine, OutputTheDriverHoldsCountsAsWaitingUntilTheLineIsIdle) {
  OpenSlowLine();
  const std::vector<uint8_t> bytes = SendIntoTheDriver(3000);
  EXPECT_EQ(D().OutputRoom(), 4096u);
  EXPECT_GT(D().OutputWaiting(), 2000u);
  EXPECT_FALSE(D().TransmitterEmpty());
  ASSERT_TRUE(Eventually([&] { return D().TransmitterEmpty(); }));
  EXPECT_EQ(D().OutputWaiting(), 0u);
  EXPECT_EQ(FarTestBytes(), bytes);
}

// A new speed is set only after the bytes queued for the old one have left: the change waits
// for what the driver holds, not just for the ring.
TEST_F(UartSlowLine, ALineChangeWaitsUntilTheDriverHasSentEverything) {
  OpenSlowLine();
  const std::vector<uint8_t> bytes = SendIntoTheDriver(3000);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(D().ChangeLine(115200, 0, 8, 1), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(D().TransmitterEmpty());
  // 3000 characters need about 3 s at this pace.
  EXPECT_GT(took, std::chrono::milliseconds(1000)) << "the speed changed with the bytes still queued";
  EXPECT_EQ(FarTestBytes(), bytes);
}

// A discard or a close right after a block went into the driver keeps it off the line (the tty's
// queue is flushed; only what the UART's FIFO held goes out); a port whose transmitter is empty
// loses nothing at its close.
TEST_F(UartSlowLine, DiscardAndCloseKeepTheDriversBytesOffTheLineAndADrainedPortLosesNothing) {
  const struct {
    const char* what;
    bool close;
    bool drained;
  } rows[] = {{"discard", false, false}, {"close", true, false}, {"close when drained", true, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    OpenSlowLine();
    const std::vector<uint8_t> bytes = SendIntoTheDriver(r.drained ? 300 : 3000);
    if (r.drained) {
      ASSERT_TRUE(Eventually([&] { return D().TransmitterEmpty(); }));
    }
    if (r.close) {
      dispatcher_.reset();
    } else {
      EXPECT_EQ(D().DiscardOutput(), 0);
      EXPECT_EQ(D().OutputWaiting(), 0u);
      dispatcher_.reset();
    }
    const std::vector<uint8_t> got = FarTestBytes();
    if (r.drained) {
      EXPECT_EQ(got, bytes);
    } else {
      EXPECT_LT(got.size(), 200u) << "the discarded block went out";
    }
  }
}

// The host's view: DrainoutBuffer returns once the line is idle, so a host that drops RTS or
// switches the speed after it cuts nothing; transmitter_empty, CheckTE and the output count
// agree; flushoutbuffer right after putBlock keeps the block off the line.
TEST_F(UartSlowLine, DrainoutBufferReturnsOnceTheLineIsIdleAndFlushoutbufferDiscards) {
  const char* com = std::getenv("QX_TEST_COM");
  ASSERT_NE(com, nullptr);
  OpenSlowLine();
  dispatcher_.reset();
  AttachLibrary();
  InitPort(static_cast<uint16_t>(std::atoi(com)), 9600, 'N', 8, 1, 4096, 4096);
  ASSERT_EQ(AsyncStatus(), 0);
  std::vector<uint8_t> bytes(3000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 13 + 1) & 0x7F);
  ASSERT_EQ(putBlock(bytes.data(), static_cast<int32_t>(bytes.size())), 0);
  EXPECT_GT(get_comport_outbuffused(), 2000);
  EXPECT_EQ(transmitter_empty(), 0);
  EXPECT_EQ(CheckTE(), 0);
  const auto start = std::chrono::steady_clock::now();
  DrainoutBuffer(20000);
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000))
      << "DrainoutBuffer returned before the line was idle";
  EXPECT_EQ(transmitter_empty(), 1);
  EXPECT_EQ(CheckTE(), 1);
  EXPECT_EQ(get_comport_outbuffused(), 0);

  std::vector<uint8_t> flushed(3000, 0x55);
  ASSERT_EQ(putBlock(flushed.data(), static_cast<int32_t>(flushed.size())), 0);
  flushoutbuffer();
  EXPECT_EQ(get_comport_outbuffused(), 0);
  DonePort();
  std::vector<uint8_t> got = FarTestBytes();
  ASSERT_GE(got.size(), bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.begin()));
  EXPECT_LT(got.size() - bytes.size(), 200u) << "the flushed block went out";
}

}  // namespace
}  // namespace qxtest
