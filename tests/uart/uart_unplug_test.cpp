// A host program that loses its port's device: the guest's USB serial adapter unplugged in the
// middle of traffic (run by scripts/uart-rig on the adapter; natively and under Wine), through
// the library's exports in record mode. What it checks of each export on the lost device:
// every byte that came before the loss is received, in order; receives then end with status
// 101 and an EDeviceLost record; sends report nothing sent; no call waits past its own limit;
// DonePort frees everything; the adapter plugged back opens again on the same COM number.
//
// A call that never returns would leave the guest running until the rig stops it: a watchdog
// ends the process with a message instead, so a hang fails here (and the cases after it do
// not run).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/host_library.h"
#include "support/far_end/rig_client.h"
#include "support/helpers/host_values.h"
#include "support/helpers/pattern.h"
#include "support/helpers/process_counts.h"
#include "support/helpers/watchdog.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#ifndef QX_LIBRARY_PATH
#error "QX_LIBRARY_PATH names the built library"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The status word on a lost device (the header's QXSC_STATUS_DEVICE_LOST).
constexpr int32_t kDeviceLost = 101;

// What a call may take beyond its own limit: under Wine the driver's modem-status request at
// the unplug was seen to time out after 5 s (one call took 5.2 s).
constexpr double kMarginMs = 8000;
// A call that has not returned after this long is taken as hung.
constexpr auto kHangLimit = std::chrono::seconds(60);
// The engine should notice within about 100 ms; this only bounds a wait for it.
constexpr double kNoticeLimitMs = 10000;
constexpr uint32_t kSeed = 21;
constexpr size_t kStreamBytes = 400000;
constexpr uint32_t kStreamRate = 40000;  // bytes/s: well below what the emulated adapter carries

// The library, loaded once for the program (its process-wide objects outlive an unload).
e2e::Api& Library() {
  static e2e::Api api;
  static bool loaded = [] {
    std::string error;
    bool ok = e2e::LoadLibraryApi(QX_LIBRARY_PATH, api, &error);
    if (!ok) std::fprintf(stderr, "uart_unplug: %s\n", error.c_str());
    return ok;
  }();
  (void)loaded;
  return api;
}

class UartUnplug : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qxtest::RigClient::UsbAdapter()) GTEST_SKIP() << "runs on the USB adapter in the guest of scripts/uart-rig";
    com_ = e2e::RigCom();
    ASSERT_NE(com_, 0);
    ASSERT_NE(api().InitPort, nullptr) << "the library did not load";
    api().qx_set_error_mode(QX_ERRORS_RECORD);
    id_ = rig_.NewPty(com_, &path_);
    ASSERT_GE(id_, 0) << rig_.LastError();
#ifndef _WIN32
    threads_ = qxtest::CountProcess().threads;
#endif
  }
  void TearDown() override {
    if (id_ < 0) return;
    // Closed first: a descriptor still held would give the re-plugged adapter a new name.
    api().DonePort();
    if (unplugged_) Plug();
    if (!node_.empty() && node_ != path_) {
      // Back under a new name: once more with nothing held, for the old name and the next case.
      Unplug();
      Plug();
    }
    rig_.Close(id_);
  }

  e2e::Api& api() { return Library(); }

  // Runs call, which has its own time limit of limitMs, under the watchdog, and fails when it
  // took longer than that and the margin. Returns the milliseconds it took. The call's error
  // record goes into last_ (the next export call forgets it, AsyncStatus too).
  double Timed(const std::string& what, double limitMs, const std::function<void()>& call) {
    watchdog_.Begin(what);
    const auto t0 = Clock::now();
    call();
    const double took = qxtest::MsSince(t0);
    last_ = LastError();
    watchdog_.End();
    EXPECT_LE(took, limitMs + kMarginMs) << what << " took " << took << " ms (its limit: " << limitMs << " ms)";
    return took;
  }

  void Open() {
    Timed("InitPort", 0, [&] { api().InitPort(com_, 115200, 'N', 8, 1, 8192, 8192); });
    ASSERT_EQ(api().AsyncStatus(), 0) << LastError().message;
    ASSERT_EQ(api().IsComPortOpen(), 1);
  }
  // Opens the port once the node is back, retrying an open that finds nothing yet.
  void OpenWhenBack() {
    const auto end = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      Timed("InitPort", 0, [&] { api().InitPort(com_, 115200, 'N', 8, 1, 8192, 8192); });
      if (api().AsyncStatus() == 0 || Clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(api().AsyncStatus(), 0) << "InitPort after the re-plug: " << LastError().message;
    ASSERT_EQ(api().IsComPortOpen(), 1);
  }
  void Unplug() {
    ASSERT_TRUE(rig_.Unplug(id_)) << rig_.LastError();
    unplugged_ = true;
  }
  void Plug() {
    ASSERT_TRUE(rig_.Plug(id_, &node_)) << rig_.LastError();
    unplugged_ = false;
  }
  qxtest::RecordedError LastError() { return qxtest::ReadLastError(api().qx_last_error); }
  // The record of the last Timed call.
  void ExpectLossRecorded(const std::string& after) {
    const qxtest::RecordedError& e = last_;
    EXPECT_EQ(e.held, 1) << after << ": nothing recorded";
    EXPECT_EQ(e.className, "EDeviceLost") << after << ": " << e.message;
#ifndef _WIN32
    EXPECT_NE(e.message.find(path_), std::string::npos) << after << ": " << e.message;
#endif
  }

  // Bytes received with GetBlockTimeout (2 ticks a call) until at least n came or limitMs
  // passed.
  void ReceiveAtLeast(std::vector<uint8_t>& got, size_t n, double limitMs) {
    const auto t0 = Clock::now();
    std::vector<uint8_t> buf(1024);
    while (got.size() < n && qxtest::MsSince(t0) < limitMs) {
      uint16_t count = 0;
      Timed("GetBlockTimeout", 2 * 55.0, [&] {
        api().GetBlockTimeout(buf.data(), static_cast<uint16_t>(buf.size()), &count, nullptr, 2);
      });
      got.insert(got.end(), buf.begin(), buf.begin() + count);
    }
  }

  qxtest::Watchdog watchdog_{"uart_unplug", kHangLimit};
  qxtest::RigClient rig_;
  int id_ = -1;
  std::string path_;  // the adapter's node as the rig named it
  std::string node_;  // its node after the last re-plug
  uint16_t com_ = 0;
  bool unplugged_ = false;
  long threads_ = 0;
  qxtest::RecordedError last_;
};

// The far end streams a pattern and the adapter goes in the middle: what came is the pattern's
// start, in order, and receives then end with 101 (not the time-out's 1234) and an EDeviceLost
// record, without waiting out their limits; the port reads as closed, a send queues nothing and
// DonePort frees everything.
TEST_F(UartUnplug, AReceiveKeepsWhatCameAndThenReportsTheLoss) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(rig_.Stream(id_, kStreamBytes, kSeed, kStreamRate)) << rig_.LastError();
  std::vector<uint8_t> got;
  ReceiveAtLeast(got, 20000, 30000);
  ASSERT_GE(got.size(), 20000u) << "the stream did not come";
  const size_t before = got.size();
  ASSERT_NO_FATAL_FAILURE(Unplug());
  const long streamed = rig_.Streamed(id_);

  // Receives: what is left, then the loss.
  const auto unplugged = Clock::now();
  std::vector<uint8_t> buf(1024);
  int32_t status = 0;
  std::vector<int32_t> statuses;
  while (qxtest::MsSince(unplugged) < kNoticeLimitMs) {
    uint16_t count = 0;
    const int32_t ticks = 4;
    Timed("GetBlockTimeout", ticks * 55.0, [&] {
      api().GetBlockTimeout(buf.data(), static_cast<uint16_t>(buf.size()), &count, nullptr, ticks);
    });
    got.insert(got.end(), buf.begin(), buf.begin() + count);
    status = api().AsyncStatus();
    if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
    if (status == kDeviceLost) {
      // This receive may have met the driver's own stall at the unplug (its request waits out
      // a 5 s timeout, seen natively and under Wine), so only the receives after it show that
      // a lost device's receive does not wait out its limit.
      ExpectLossRecorded("the receive that ended with 101");
      break;
    }
    ASSERT_TRUE(status == 0 || status == QXSC_STATUS_TIMEOUT) << "status " << status;
  }
  std::string seen;
  for (int32_t s : statuses) seen += " " + std::to_string(s);
  EXPECT_EQ(status, kDeviceLost) << "for " << kNoticeLimitMs / 1000 << " s after the unplug the "
                                             << "receives ended with:" << seen;
  const std::vector<uint8_t> pattern = qxtest::Pattern(kStreamBytes, kSeed);
  ASSERT_LE(got.size(), pattern.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), pattern.begin())) << "what came is not the stream's start";
  EXPECT_GE(got.size(), before);
  std::printf("received %lu bytes (%lu before the unplug; the far end had sent %ld)\n",
              static_cast<unsigned long>(got.size()), static_cast<unsigned long>(before), streamed);

  // A receive after the reported loss: what came has all been taken, so 101 at once.
  uint16_t count = 1;
  const double blockTook =
      Timed("GetBlockTimeout", 20 * 55.0, [&] { api().GetBlockTimeout(buf.data(), 16, &count, nullptr, 20); });
  EXPECT_EQ(count, 0);
  EXPECT_EQ(api().AsyncStatus(), kDeviceLost);
  EXPECT_LT(blockTook, 20 * 55.0 / 2) << "a receive on the lost device waited out its limit";
  unsigned char c = 0;
  const double charTook = Timed("GetCharTimeout", 20 * 55.0, [&] { api().GetCharTimeout(&c, 20); });
  EXPECT_EQ(api().AsyncStatus(), kDeviceLost);
  EXPECT_LT(charTook, 20 * 55.0 / 2) << "a receive on the lost device waited out its limit";

  EXPECT_EQ(api().IsComPortOpen(), 0);
  const int32_t waiting = api().get_comport_outbuffused();
  const std::vector<uint8_t> block(512, 0x5A);
  int32_t r = -1;
  Timed("putBlock", 0, [&] { r = api().putBlock(block.data(), static_cast<int32_t>(block.size())); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(api().AsyncStatus(), kDeviceLost) << "putBlock on a lost device";
  ExpectLossRecorded("putBlock");
  EXPECT_EQ(api().get_comport_outbuffused(), waiting) << "putBlock queued on a lost device";
  Timed("Putchar", 0, [&] { api().Putchar('x'); });
  EXPECT_EQ(api().AsyncStatus(), kDeviceLost) << "Putchar on a lost device";
  Timed("DrainoutBuffer", 2000, [&] { api().DrainoutBuffer(2000); });
  Timed("checkdsr", 0, [&] { api().checkdsr(); });

#ifndef _WIN32
  // The engine let go of the device once it saw the loss, before any DonePort.
  EXPECT_EQ(qxtest::DescriptorsOn("/dev/ttyUSB"), std::vector<std::string>{})
      << "descriptors still open on the adapter";
#endif
  Timed("DonePort", 0, [&] { api().DonePort(); });
  EXPECT_EQ(api().IsComPortOpen(), 0);
#ifndef _WIN32
  EXPECT_EQ(qxtest::DescriptorsOn("/dev/ttyUSB"), std::vector<std::string>{});
  // Threads end a little after DonePort lets go of them.
  const auto t0 = Clock::now();
  while (qxtest::CountProcess().threads > threads_ && qxtest::MsSince(t0) < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(qxtest::CountProcess().threads, threads_) << "engine threads left after DonePort";
#endif
}

// The host sends a stream that the far end takes, and the adapter goes in the middle: within
// a bounded time every send reports the loss (101, recorded) and queues nothing; what the far
// end got is the start of what was sent.
TEST_F(UartUnplug, SendsStopReportingSuccess) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::vector<uint8_t> pattern = qxtest::Pattern(1 << 20, kSeed + 1);
  size_t sent = 0;
  auto send = [&](size_t n) {
    int32_t r = -1;
    Timed("putBlock", 0, [&] { r = api().putBlock(pattern.data() + sent, static_cast<int32_t>(n)); });
    EXPECT_EQ(r, 0);
    const int32_t status = api().AsyncStatus();
    if (status == 0) sent += n;
    return status;
  };
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(send(512), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NO_FATAL_FAILURE(Unplug());
  const auto unplugged = Clock::now();
  int32_t status = 0;
  size_t after = 0;
  while (qxtest::MsSince(unplugged) < kNoticeLimitMs) {
    status = send(512);
    if (status != 0) break;
    after += 512;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, kDeviceLost) << "putBlock reported success for " << kNoticeLimitMs / 1000
                                             << " s after the unplug (" << after << " bytes)";
  if (status == kDeviceLost) {
    ExpectLossRecorded("putBlock");
    const int32_t waiting = api().get_comport_outbuffused();
    EXPECT_EQ(send(512), kDeviceLost) << "a later send";
    EXPECT_EQ(api().get_comport_outbuffused(), waiting);
    QxShortString text = qxtest::Short("gone");
    Timed("Putstring", 0, [&] { api().Putstring(&text); });
    EXPECT_EQ(api().AsyncStatus(), kDeviceLost) << "Putstring on a lost device";
  }
  EXPECT_EQ(api().IsComPortOpen(), 0);
  const std::vector<uint8_t> atFarEnd = rig_.Read(id_, pattern.size(), 500);
  EXPECT_GT(atFarEnd.size(), 0u);
  EXPECT_LE(atFarEnd.size(), sent + after);
  EXPECT_TRUE(std::equal(atFarEnd.begin(), atFarEnd.end(), pattern.begin())) << "the far end got something else";
  Timed("DonePort", 0, [&] { api().DonePort(); });
}

// With the port left open on the lost device (its descriptor let go), the adapter plugged
// back gets its old name, and InitPort on the same COM number opens it: data goes both ways.
TEST_F(UartUnplug, ThePlugBackOpensOnTheSameComNumber) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(rig_.Stream(id_, kStreamBytes, kSeed, kStreamRate));
  std::vector<uint8_t> got;
  ReceiveAtLeast(got, 4000, 30000);
  ASSERT_NO_FATAL_FAILURE(Unplug());
  const auto t0 = Clock::now();
  while (api().IsComPortOpen() != 0 && qxtest::MsSince(t0) < kNoticeLimitMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(api().IsComPortOpen(), 0) << "the port still reads as open " << kNoticeLimitMs / 1000
                                      << " s after the unplug";
  ASSERT_NO_FATAL_FAILURE(Plug());
  EXPECT_EQ(node_, path_) << "the adapter came back under a new name: the old one was still held";
  Timed("DonePort", 0, [&] { api().DonePort(); });
  ASSERT_NO_FATAL_FAILURE(OpenWhenBack());

  const std::vector<uint8_t> out = qxtest::Pattern(3000, kSeed + 2);
  ASSERT_EQ(api().putBlock(out.data(), static_cast<int32_t>(out.size())), 0);
  EXPECT_EQ(rig_.Read(id_, out.size(), 10000), out);
  const std::vector<uint8_t> in = qxtest::Pattern(3000, kSeed + 3);
  ASSERT_TRUE(rig_.Write(id_, in));
  std::vector<uint8_t> back;
  ReceiveAtLeast(back, in.size(), 10000);
  EXPECT_EQ(back, in);
}

#ifndef _WIN32
// The port map names the adapter by a link that follows it, as /dev/serial/by-id/... does
// (the guest has no udev: the test keeps the link itself). Another program still holds the
// old node when the adapter comes back, so the kernel gives it a new number; the link is
// re-pointed to it and InitPort on the same COM number opens it. (Under Wine the prefix maps
// the COM number to a host path the Windows program cannot re-point.)
TEST_F(UartUnplug, APortMapLinkFollowsTheAdapterToItsNewName) {
  char dir[] = "/tmp/qx_by_id_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/usb-QEMU_QEMU_USB_SERIAL_1-0000:00:02.0-1-if00-port0";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  const std::string var = "SERIALCM_COM" + std::to_string(com_);
  // The map and the link as they were, for the next case, however this one ends.
  struct Restore {
    std::string var, mapped, link, dir;
    ~Restore() {
      if (mapped.empty()) {
        unsetenv(var.c_str());
      } else {
        setenv(var.c_str(), mapped.c_str(), 1);
      }
      unlink(link.c_str());
      rmdir(dir.c_str());
    }
  } restore{var, std::getenv(var.c_str()) ? std::getenv(var.c_str()) : "", link, dir};
  setenv(var.c_str(), link.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Open());
  const int other = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(other, 0);
  ASSERT_NO_FATAL_FAILURE(Unplug());
  const auto t0 = Clock::now();
  while (api().IsComPortOpen() != 0 && qxtest::MsSince(t0) < kNoticeLimitMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NO_FATAL_FAILURE(Plug());
  close(other);
  EXPECT_NE(node_, path_) << "the old node was held: the adapter should have a new number";
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(node_.c_str(), link.c_str()), 0);
  Timed("DonePort", 0, [&] { api().DonePort(); });
  ASSERT_NO_FATAL_FAILURE(OpenWhenBack());
  const std::vector<uint8_t> out = qxtest::Pattern(2000, kSeed + 4);
  ASSERT_EQ(api().putBlock(out.data(), static_cast<int32_t>(out.size())), 0);
  EXPECT_EQ(rig_.Read(id_, out.size(), 10000), out);
  const std::vector<uint8_t> in = qxtest::Pattern(2000, kSeed + 5);
  ASSERT_TRUE(rig_.Write(id_, in));
  std::vector<uint8_t> back;
  ReceiveAtLeast(back, in.size(), 10000);
  EXPECT_EQ(back, in);
  api().DonePort();
}
#endif

// Getchar's endless wait on an open port ends when the adapter goes: status 101, the
// destination not stored. Last: a wait that never ends stops the program here.
TEST_F(UartUnplug, GetcharsEndlessWaitEnds) {
  ASSERT_NO_FATAL_FAILURE(Open());
  std::atomic<bool> inside{false};
  std::thread unplugger([&] {
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rig_.Unplug(id_);
  });
  unsigned char c = 0xA5;
  watchdog_.Begin("Getchar on the unplugged adapter");
  inside = true;
  api().Getchar(&c);
  last_ = LastError();
  watchdog_.End();
  unplugger.join();
  unplugged_ = true;
  EXPECT_EQ(c, 0xA5) << "Getchar stored a byte";
  EXPECT_EQ(api().AsyncStatus(), kDeviceLost);
  ExpectLossRecorded("Getchar");
}

}  // namespace
