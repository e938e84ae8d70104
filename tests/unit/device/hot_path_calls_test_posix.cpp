// The system calls of the Linux device's short paths, counted: a round trip of single bytes and
// a block sent while nothing arrives ask the driver for no queue count on the way (the com
// thread's fill reads what is there, its wait polls a drained driver, queueing output takes
// the errors alone). The count comes from an ioctl of this program's own that forwards every
// request to the kernel unchanged; the sanitizer builds keep their own ioctl and skip the test.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "device/posix_device.h"
#include "support/far_end/test_pty_posix.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_COUNTS_IOCTL 0
#else
#define QX_COUNTS_IOCTL 1
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<int> g_inputCounts{0};  // FIONREAD requests while counting

}  // namespace

#if QX_COUNTS_IOCTL
extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (g_counting.load() && request == FIONREAD) ++g_inputCounts;
  using Ioctl = int (*)(int, unsigned long, ...);
  static const Ioctl next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  return next(fd, request, arg);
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

}  // namespace
