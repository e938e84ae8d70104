// The system calls of a park on Linux, counted: a park that a raise ends takes the signal's
// wake-up back with one read of its eventfd, not a second one that finds it empty. The count
// comes from a read of this program's own that forwards every call to the kernel unchanged,
// and counts only the calls of the thread that parks; the sanitizer builds keep their own read
// and skip the test.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/wait.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_COUNTS_READ 0
#else
#define QX_COUNTS_READ 1
#endif

namespace {

thread_local bool t_counting = false;
std::atomic<int> g_reads{0};
std::atomic<int> g_emptyReads{0};  // reads that found nothing (EAGAIN)

}  // namespace

#if QX_COUNTS_READ
extern "C" ssize_t read(int fd, void* buffer, size_t n) {
  using Read = ssize_t (*)(int, void*, size_t);
  static const Read next = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
  const ssize_t r = next(fd, buffer, n);
  const int err = errno;
  if (t_counting) {
    ++g_reads;
    if (r < 0 && err == EAGAIN) ++g_emptyReads;
  }
  errno = err;
  return r;
}
#endif

namespace qx {
namespace {

TEST(ParkCalls, ARaisedParkTakesItsWakeUpBackWithOneRead) {
  if (!QX_COUNTS_READ) GTEST_SKIP() << "the sanitizers intercept read themselves";
  constexpr int kParks = 50;
  WakeSignal signal;
  ThreadParker parker;
  std::atomic<uint32_t> marked{0};
  // Raises each mark once the parking thread has taken it, a little later, so that most raises
  // find the thread in the system's wait.
  std::thread raiser([&] {
    for (int i = 0; i < kParks; ++i) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (marked.load() <= static_cast<uint32_t>(i) && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      signal.Raise();
    }
  });
  int raised = 0;
  t_counting = true;
  for (int i = 0; i < kParks; ++i) {
    const uint32_t mark = signal.Mark();
    marked = static_cast<uint32_t>(i + 1);
    raised += parker.Park(&signal, mark, 10 * 1000 * 1000) == ParkOutcome::kRaised;
  }
  t_counting = false;
  raiser.join();
  EXPECT_EQ(raised, kParks);
  // Each park the eventfd woke read it; none read it again to find it empty.
  EXPECT_GT(g_reads.load(), 0);
  EXPECT_EQ(g_emptyReads.load(), 0) << g_emptyReads.load() << " of " << g_reads.load() << " reads found nothing";
}

}  // namespace
}  // namespace qx
