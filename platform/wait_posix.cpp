// Linux: parking a thread until what it waits for may have happened (platform/wait.h).
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "platform/wait.h"

namespace qx {

namespace {

// How late a park may end: the default timer slack of 50 µs plus the wake-up delay, which on a
// loaded machine reaches several hundred microseconds at the 99th percentile. Waits spin this
// last stretch, which costs 0.05% of a core over a 2 s wait.
constexpr int64_t kLatenessMicros = 1000;
// Steps of a park on a signal that has no system object.
constexpr int64_t kStepWithoutHandleMicros = 1000;

int64_t NowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// One read takes the whole count of the eventfd back to 0; a raise after it leaves the
// descriptor readable again, and the park's next look at the count sees that raise.
void Drain(int fd) {
  uint64_t value;
  ssize_t n = read(fd, &value, sizeof value);
  (void)n;
}

}  // namespace

WakeSignal::~WakeSignal() { ReleaseSystemObject(); }

intptr_t WakeSignal::Handle() const {
  intptr_t h = handle_.load(std::memory_order_seq_cst);
  if (h != kNone) return h;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return kNone;
  // Two parkers may make one each at once: the first kept wins, the other is closed.
  if (handle_.compare_exchange_strong(h, fd, std::memory_order_seq_cst)) return fd;
  close(fd);
  return h;
}

void WakeSignal::ReleaseSystemObject() {
  const intptr_t h = handle_.exchange(kNone, std::memory_order_seq_cst);
  if (h != kNone) close(static_cast<int>(h));
}

void WakeSignal::Raise() {
  count_.fetch_add(1, std::memory_order_seq_cst);
  // A parker makes the object and counts itself in before it looks at the count, and this looks
  // at the parkers after counting up: one of the two sees the other.
  if (parked_.load(std::memory_order_seq_cst) > 0) {
    const intptr_t h = handle_.load(std::memory_order_seq_cst);
    if (h == kNone) return;
    const uint64_t one = 1;
    ssize_t n = write(static_cast<int>(h), &one, sizeof one);
    (void)n;  // a full counter leaves the descriptor readable anyway
  }
}

ThreadParker::~ThreadParker() = default;

int64_t ThreadParker::Lateness() { return kLatenessMicros; }

ParkOutcome ThreadParker::Park(const WakeSignal* signal, uint32_t mark, int64_t micros) {
  const int64_t end = NowMicros() + (micros > 0 ? micros : 0);
  const int signalFd = signal != nullptr ? static_cast<int>(signal->Handle()) : -1;
  if (signal != nullptr) signal->parked_.fetch_add(1, std::memory_order_seq_cst);
  ParkOutcome outcome = ParkOutcome::kTimedOut;
  for (;;) {
    if (signal != nullptr && signal->count_.load(std::memory_order_seq_cst) != mark) {
      outcome = ParkOutcome::kRaised;
      break;
    }
    int64_t left = end - NowMicros();
    if (left <= 0) break;
    if (signal != nullptr && signalFd < 0 && left > kStepWithoutHandleMicros) left = kStepWithoutHandleMicros;
    pollfd fds[1];
    nfds_t n = 0;
    if (signalFd >= 0) fds[n++] = pollfd{signalFd, POLLIN, 0};
    const timespec limit{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
    const int r = ppoll(fds, n, &limit, nullptr);
    if (r < 0 && errno != EINTR) break;
    // Taking the signal's wake-up back is safe: a raise for this park changed the count, which
    // the next round sees.
    if (r > 0 && (fds[0].revents & POLLIN)) Drain(signalFd);
  }
  if (signal != nullptr) signal->parked_.fetch_sub(1, std::memory_order_seq_cst);
  return outcome;
}

}  // namespace qx
