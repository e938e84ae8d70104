// What only a real line shows, on the QEMU guest's 16550A under Linux's 8250 driver (run by
// scripts/uart-rig; natively and under Wine): the framing the driver programs into the UART,
// and a break from the far end. The data path, the modem lines and breaks towards the far end are the
// dispatcher suite's cases, which run on this UART as one of its backends.
//
// The emulated UART takes no parity or framing errors and never overruns its FIFO (the
// emulator only hands it a byte it has room for), and the driver's receive buffers (640 KiB)
// take a minute to fill at the emulated line's pace: those codes are tested on the simulated
// device and on the pty with the modem shim.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/eventually.h"
#include "support/uart_backend.h"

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

  std::unique_ptr<UartBackend> uart_;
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

// A close right after the ring drained: what the driver still holds belongs to the line, and
// the far end gets every byte once it reads again. The far end stalls first, so the line backs up
// through the emulator into the driver's queue (a pty alone cannot show this: it keeps no
// output queue of its own, its count reads 0 however much its far end has not read). The far
// end reads again while the close is under way.
TEST_F(UartLine, ACloseAfterTheRingDrainedLetsOutWhatTheDriverHolds) {
  ASSERT_EQ(Open(), 0);
  uart_->StallFarEnd(true);
  std::vector<uint8_t> sent;
  // A block at a time, each once the ring has drained: more than the emulator and the far end's
  // pty take in (about 21 KB), less than that and the driver's queue (4 KB) together.
  for (int k = 0; k < 23; ++k) {
    std::vector<uint8_t> block(1000);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + k);
    ASSERT_EQ(D().QueueOutputBlock(block.data(), static_cast<uint32_t>(block.size())), 0);
    sent.insert(sent.end(), block.begin(), block.end());
    ASSERT_TRUE(Eventually([&] { return D().OutputWaiting() == 0; })) << "block " << k;
  }
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uart_->StallFarEnd(false);
  });
  D().CloseDispatcher();
  reader.join();
  const std::vector<uint8_t> got = uart_->FarRead(sent.size(), kGenerousMs);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

// A break from the far end: the driver is told to ignore its NUL (natively by the device
// layer, under Wine by Wine itself); the break reaches the line status from the driver's
// counter natively and from the break event under Wine, which reports no error bits.
TEST_F(UartLine, ABreakFromTheFarEndIsFound) {
  ASSERT_EQ(Open(), 0);
  ASSERT_TRUE(uart_->FarBreak());
  uart_->FarWrite({'A'});
  EXPECT_EQ(Receive(1), (std::vector<uint8_t>{'A'}));
  EXPECT_TRUE(Eventually([&] { return D().TakeLineError() == 9; }));
  EXPECT_TRUE(D().TakeBreak());
  EXPECT_FALSE(D().TakeBreak());
}

}  // namespace
}  // namespace qxtest
