// Linux: events for the engine's threads (platform/event.h).
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "platform/event.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

// Gives poll's timeout: -1 for no limit, else the whole milliseconds left, never below 0, since
// poll would take a negative value as endless. 0.9 ms left counts as 0.
int Remaining(Clock::time_point end, uint32_t ms) {
  if (ms == kWaitInfinite) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Takes the signal of a ready event: an auto-reset event is consumed, a manual-reset one stays.
// False when another waiter consumed it first.
bool Take(const Event& e) {
  int fd = static_cast<int>(e.Native());
  // The zero-timeout poll only looks, so the counter stays up and other waiters see the signal
  // too.
  if (e.ManualReset()) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  uint64_t value;
  // Reading an eventfd returns its whole count and sets it to 0, so three Set calls before one
  // wait wake one waiter once.
  return read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

}  // namespace

bool Event::Create(bool manualReset) {
  Close();
  // EFD_NONBLOCK lets the read in Take fail at once when another waiter emptied the counter, and
  // lets Reset return on an unsignalled event.
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  handle_ = fd;
  manual_ = manualReset;
  return true;
}

void Event::Close() {
  if (handle_ != kInvalid) close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

void Event::Set() {
  uint64_t one = 1;
  // A full counter (never reached in practice) leaves the event signalled anyway.
  ssize_t n = write(static_cast<int>(handle_), &one, sizeof one);
  (void)n;
}

void Event::Reset() {
  uint64_t value;
  ssize_t n = read(static_cast<int>(handle_), &value, sizeof value);
  (void)n;
}

bool Event::Wait(uint32_t ms) {
  // The deadline is fixed once, so repeated rounds of the loop don't stretch the wait; with
  // kWaitInfinite it is unused.
  auto end = Clock::now() + std::chrono::milliseconds(ms == kWaitInfinite ? 0 : ms);
  for (;;) {
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    int r = poll(&p, 1, Remaining(end, ms));
    // When Take loses the signal to another thread, the loop goes back to polling for the time
    // that is left.
    if (r > 0 && Take(*this)) return true;
    if (r < 0 && errno != EINTR) return false;
    if (r == 0 && ms != kWaitInfinite) return false;
    if (ms != kWaitInfinite && Remaining(end, ms) == 0) return false;
  }
}

int Event::WaitAny(Event& first, Event& second, uint32_t ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms == kWaitInfinite ? 0 : ms);
  for (;;) {
    pollfd p[2] = {{static_cast<int>(first.handle_), POLLIN, 0},
                   {static_cast<int>(second.handle_), POLLIN, 0}};
    int r = poll(p, 2, Remaining(end, ms));
    if (r > 0) {
      // Testing the first event first gives it priority. If both are ready, the second isn't taken
      // and its signal stays for a later wait.
      if ((p[0].revents & POLLIN) && Take(first)) return 0;
      if ((p[1].revents & POLLIN) && Take(second)) return 1;
    } else if (r < 0 && errno != EINTR) {
      return -1;
    } else if (r == 0 && ms != kWaitInfinite) {
      return -1;
    }
    if (ms != kWaitInfinite && Remaining(end, ms) == 0) return -1;
  }
}

}  // namespace qx
