// The system calls of the Linux device's short paths, counted: a round trip of single bytes and
// a block sent while nothing arrives ask the driver for no queue count on the way (the com
// thread's fill reads what is there, its wait polls a drained driver, queueing output takes
// the errors alone), and counting output on a pseudo-terminal, which never holds any, asks
// the driver nothing. The count comes from an ioctl of this program's own that forwards every
// request to the kernel unchanged; the sanitizer builds keep their own ioctl and skip the test.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "device/posix_device.h"
#include "errors/result_codes.h"
#include "support/far_end/rig_client.h"
#include "support/far_end/test_pty_posix.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_COUNTS_IOCTL 0
#else
#define QX_COUNTS_IOCTL 1
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int> g_inputCounts{0};   // FIONREAD requests while counting
std::atomic<int> g_outputCounts{0};  // TIOCOUTQ and TIOCSERGETLSR requests while counting
std::atomic<int> g_counterSamples{0};  // TIOCGICOUNT requests while counting
// Reads of two pieces at once on the device under test (its pty slave's device number), and
// the bytes they put into the second piece.
std::atomic<dev_t> g_device{0};
std::atomic<int> g_pieceReads{0};
std::atomic<long> g_secondPieceBytes{0};
// Writes to the device under test, and those of them the driver refused for want of room.
std::atomic<int> g_deviceWrites{0};
std::atomic<int> g_refusedWrites{0};

}  // namespace

#if QX_COUNTS_IOCTL
extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (g_counting.load() && request == FIONREAD) ++g_inputCounts;
  if (g_counting.load() && (request == TIOCOUTQ || request == TIOCSERGETLSR)) ++g_outputCounts;
  if (g_counting.load() && request == TIOCGICOUNT) ++g_counterSamples;
  using Ioctl = int (*)(int, unsigned long, ...);
  static const Ioctl next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  return next(fd, request, arg);
}

extern "C" ssize_t readv(int fd, const iovec* pieces, int count) {
  using Readv = ssize_t (*)(int, const iovec*, int);
  static const Readv next = reinterpret_cast<Readv>(dlsym(RTLD_NEXT, "readv"));
  const ssize_t r = next(fd, pieces, count);
  struct stat st {};
  if (g_counting.load() && count == 2 && fstat(fd, &st) == 0 && st.st_rdev == g_device.load()) {
    ++g_pieceReads;
    if (r > static_cast<ssize_t>(pieces[0].iov_len)) g_secondPieceBytes += r - static_cast<ssize_t>(pieces[0].iov_len);
  }
  return r;
}

extern "C" ssize_t write(int fd, const void* data, size_t n) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  const ssize_t r = next(fd, data, n);
  const int err = errno;
  struct stat st {};
  if (g_counting.load() && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == g_device.load()) {
    ++g_deviceWrites;
    if (r < 0 && err == EAGAIN) ++g_refusedWrites;
  }
  errno = err;
  return r;
}
#endif

namespace {

using qx::TQxPosixDispatcher;
using qxtest::TestPty;

constexpr uint8_t kRaiseBoth = qx::kLineRaiseDtr | qx::kLineRaiseRts;

// Takes one byte from the ring, within a generous limit that only catches a hang.
bool TakeOne(TQxPosixDispatcher& d, uint8_t& byte) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    uint32_t taken = 0;
    if (d.TakeInputBlock(&byte, 1, nullptr, taken) == 0 && taken == 1) return true;
    std::this_thread::yield();
  }
  return false;
}

// A dispatcher open on the pty's slave, whose calls the counters watch (g_device).
std::unique_ptr<TQxPosixDispatcher> OpenWatched(TestPty& pty, uint32_t outputSize) {
  struct stat st {};
  if (stat(pty.Slave().c_str(), &st) != 0) return nullptr;
  g_device = st.st_rdev;
  auto d = std::make_unique<TQxPosixDispatcher>(nullptr);
  if (d->OpenDispatcher(pty.Slave(), 115200, 0, 8, 0, 4096, outputSize, kRaiseBoth) != 0) return nullptr;
  return d;
}

// count bytes of a pattern that repeats at no block or ring size.
std::string Pattern(size_t count, size_t step, size_t shift) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += static_cast<char>((i * step + i / shift) & 0xFF);
  return s;
}

TEST(HotPathCalls, RoundTripsAskForNoInputCount) {
  if (!QX_COUNTS_IOCTL) GTEST_SKIP() << "the sanitizers intercept ioctl themselves";
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  auto d = std::make_unique<TQxPosixDispatcher>(nullptr);
  ASSERT_EQ(d->OpenDispatcher(pty.Slave(), 115200, 0, 8, 0, 4096, 4096, kRaiseBoth), 0);
  // The far end echoes every byte at once.
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      const std::string b = pty.Read(1, 20);
      if (!b.empty()) pty.Write(b);
    }
  });
  constexpr int kTrips = 400;
  g_inputCounts = 0;
  g_counting = true;
  int good = 0;
  for (int i = 0; i < kTrips; ++i) {
    const uint8_t out = static_cast<uint8_t>(i);
    uint8_t in = static_cast<uint8_t>(~out);
    ASSERT_EQ(d->QueueOutputByte(out), 0);
    ASSERT_TRUE(TakeOne(*d, in)) << "trip " << i;
    good += in == out;
  }
  g_counting = false;
  stop = true;
  echo.join();
  d->CloseDispatcher();
  EXPECT_EQ(good, kTrips);
  // A count on every send, before every fill and around every wait would be about four a
  // trip. The dispatch thread's 50 ms pass may still count, a few times on a loaded machine.
  EXPECT_LT(g_inputCounts.load(), kTrips / 4) << "FIONREAD requests in " << kTrips << " round trips";
}

TEST(HotPathCalls, OutputCountsOnAPtyAskTheDriverNothing) {
  if (!QX_COUNTS_IOCTL) GTEST_SKIP() << "the sanitizers intercept ioctl themselves";
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  auto d = std::make_unique<TQxPosixDispatcher>(nullptr);
  ASSERT_EQ(d->OpenDispatcher(pty.Slave(), 115200, 0, 8, 0, 4096, 65535, kRaiseBoth), 0);
  // A host sending blocks and watching its output drain, as a bulk sender does: the ring's
  // count, what the tty holds (nothing, on a pty) and the transmitter's state on every pass.
  const std::string block(1000, 'b');
  std::string got;
  g_outputCounts = 0;
  g_counting = true;
  int looks = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(d->QueueOutputBlock(block.data(), static_cast<uint32_t>(block.size())), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      ++looks;
      if (d->OutputWaiting() == 0 && d->TransmitterEmpty()) break;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "block " << i << " never drained";
      got += pty.Read(block.size(), 1);
    }
  }
  g_counting = false;
  got += pty.Read(20 * block.size() - got.size(), 1000);
  d->CloseDispatcher();
  EXPECT_EQ(got, std::string(20 * block.size(), 'b'));
  EXPECT_EQ(g_outputCounts.load(), 0) << "queue and transmitter requests in " << looks << " looks";
}

TEST(HotPathCalls, FillsPastTheRingsEndReadOnceAndKeepOrder) {
  if (!QX_COUNTS_IOCTL) GTEST_SKIP() << "the sanitizers intercept readv themselves";
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  auto d = OpenWatched(pty, 4096);
  ASSERT_TRUE(d);
  // Blocks of a size that does not divide the ring's, sent while the host takes what came: the
  // fills wrap at other places each time, the last slots before the end and the first after it.
  constexpr size_t kBlock = 3001, kBlocks = 40;
  const std::string sent = Pattern(kBlock * kBlocks, 7, 251);
  g_pieceReads = 0;
  g_secondPieceBytes = 0;
  g_counting = true;
  std::thread far([&] {
    for (size_t b = 0; b < kBlocks; ++b) pty.Write(sent.substr(b * kBlock, kBlock));
  });
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < end) {
    uint8_t buf[5000];
    uint32_t taken = 0;
    if (d->TakeInputBlock(buf, sizeof buf, nullptr, taken) == 0) got.append(reinterpret_cast<char*>(buf), taken);
    else std::this_thread::yield();
  }
  far.join();
  g_counting = false;
  d->CloseDispatcher();
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes came out of order or changed";
  // Each fill that ran past the end took both pieces with one call, and the second piece (the
  // ring's start) got bytes, which the comparison above shows in their place.
  EXPECT_GT(g_pieceReads.load(), 0);
  EXPECT_GT(g_secondPieceBytes.load(), 0);
}

// Bulk output to a far end that reads slowly: the driver fills again and again. A write the
// driver took only part of means it is full, so the output thread waits for room before its
// next write instead of a write the driver refuses first; every byte arrives once and in order.
TEST(HotPathCalls, OutputToAFullDriverWaitsForRoomBeforeItsNextWrite) {
  if (!QX_COUNTS_IOCTL) GTEST_SKIP() << "the sanitizers intercept write themselves";
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  auto d = OpenWatched(pty, 65535);
  ASSERT_TRUE(d);
  constexpr size_t kBlock = 4096, kBlocks = 96;
  const std::string sent = Pattern(kBlock * kBlocks, 13, 509);
  g_deviceWrites = 0;
  g_refusedWrites = 0;
  g_counting = true;
  // The far end starts late (the driver fills at once) and pauses after each read.
  std::string got;
  std::thread far([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < end) {
      got += pty.Read(std::min<size_t>(8192, sent.size() - got.size()), 100);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (size_t b = 0; b < kBlocks; ++b) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int32_t result;
    while ((result = d->QueueOutputBlock(sent.data() + b * kBlock, kBlock)) == qx::kErrOutputBufferTooSmall &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_EQ(result, 0) << "block " << b;
  }
  far.join();
  g_counting = false;
  d->CloseDispatcher();
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes came out of order or changed";
  // Before each wait for room, a refused write would be about every other write.
  EXPECT_GT(g_deviceWrites.load(), 20);
  EXPECT_LE(g_refusedWrites.load() * 10, g_deviceWrites.load())
      << g_refusedWrites.load() << " of " << g_deviceWrites.load() << " writes refused";
}

// A UART as the rig's modem shim plays it behind a pty (error counters and modem lines answered):
// each byte's trip samples the counters once when it is queued and once when the com thread's
// poll reports its echo, not again as the com thread's next wait begins.
TEST(HotPathCalls, EachTripSamplesTheLineOnceOnEachSide) {
  if (!QX_COUNTS_IOCTL) GTEST_SKIP() << "the sanitizers intercept ioctl themselves";
  if (!qxtest::RigClient::Available() || !qxtest::RigClient::ShimActive())
    GTEST_SKIP() << "needs the pty rig with the modem shim";
  qxtest::RigClient rig;
  std::string path;
  const int id = rig.NewPty(0, &path);
  ASSERT_GE(id, 0) << rig.LastError();
  auto d = std::make_unique<TQxPosixDispatcher>(nullptr);
  ASSERT_EQ(d->OpenDispatcher(path, 115200, 0, 8, 0, 4096, 4096, kRaiseBoth), 0);
  constexpr int kTrips = 100;
  g_counterSamples = 0;
  g_counting = true;
  int good = 0;
  for (int i = 0; i < kTrips; ++i) {
    const uint8_t out = static_cast<uint8_t>(i);
    uint8_t in = static_cast<uint8_t>(~out);
    ASSERT_EQ(d->QueueOutputByte(out), 0);
    const std::vector<uint8_t> echoed = rig.Read(id, 1, 5000);
    ASSERT_EQ(echoed.size(), 1u) << "trip " << i;
    ASSERT_TRUE(rig.Write(id, echoed));
    ASSERT_TRUE(TakeOne(*d, in)) << "trip " << i;
    good += in == out;
  }
  g_counting = false;
  d->CloseDispatcher();
  rig.Close(id);
  EXPECT_EQ(good, kTrips);
  // Two a trip, and the 50 ms rhythm's; a third on every trip would be the com thread sampling
  // again as each wait begins.
  EXPECT_LT(g_counterSamples.load(), kTrips * 5 / 2) << "TIOCGICOUNT requests in " << kTrips << " round trips";
}

}  // namespace
