// TQxPosixDispatcher: the com thread's wait for device events: input, line errors, modem line
// changes and the loss of the device, with the cancel that ends it.
#include "device/posix_device.h"
#include "device/posix_tty_posix.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace qx {

namespace {

// The com thread samples the lines and counters at least this often.
constexpr int kSampleMs = 50;

}  // namespace

void TQxPosixDispatcher::ComThreadSetup() {
  {
    std::lock_guard<std::mutex> g(devLock_);
    lastInQueue_ = 0;
    roomNews_ = false;
    reportedGen_ = readGen_;
    parked_ = false;
    driverEmpty_ = false;
  }
  hangup_ = false;
}

void TQxPosixDispatcher::DeviceCancelEventWait() {
  if (cancelFd_ < 0) return;
  SignalEventFd(cancelFd_);
}

WaitOutcome TQxPosixDispatcher::DeviceWaitEvent(uint32_t& mask) {
  mask = 0;
  // The last poll reported input on a driver that was empty before it: news without a count.
  bool polledInput = false;
  for (;;) {
    // A loss noted by any call ends the wait, and the thread: nothing more comes from the tty.
    if (lossNoted_) {
      CompleteLoss();
      return WaitOutcome::kEnd;
    }
    SampleLine();
    uint64_t gen;
    bool empty;
    {
      std::lock_guard<std::mutex> g(devLock_);
      gen = readGen_;
      empty = driverEmpty_;
    }
    const bool news = polledInput;
    polledInput = false;
    int fd = fd_.load();
    int queued = 0;
    // A driver the last read emptied needs no count: the poll below reports what comes.
    if (!news && !empty && ioctl(fd, FIONREAD, &queued) != 0) {
      if (Lost(errno, "ioctl FIONREAD")) continue;
      queued = 0;
    }
    if (queued < 0) queued = 0;
    const uint32_t inq = static_cast<uint32_t>(queued);
    uint32_t events;
    bool withDevice;
    {
      std::lock_guard<std::mutex> g(devLock_);
      // A read between the two samples makes the count stale: look again.
      if (readGen_ != gen) continue;
      if (gen != reportedGen_) {
        lastInQueue_ = 0;
        reportedGen_ = gen;
      }
      if (roomNews_) {
        roomNews_ = false;
        lastInQueue_ = 0;
      }
      // Characters count as received when the queue grew or a read came since the last
      // report, so bytes the dispatch thread leaves in the driver (input ring full) do not
      // wake it again and again; it reads them once the host has made room.
      if (news) {
        // Counted as one byte: a fill that leaves input in the driver has it counted next time.
        pendingEvents_ |= kEvRxChar;
        lastInQueue_ = 1;
        driverEmpty_ = false;
        hangup_ = false;
      } else if (inq < lastInQueue_) {
        lastInQueue_ = inq;
      }
      if (!news && inq > lastInQueue_) {
        pendingEvents_ |= kEvRxChar;
        lastInQueue_ = inq;
        hangup_ = false;
      }
      events = pendingEvents_;
      pendingEvents_ = 0;
      // With input already queued (or a hung-up device) the device stays out of the poll set;
      // the next read or the 50 ms rhythm ends the wait.
      withDevice = !news && inq == 0 && !hangup_;
      parked_ = events == 0 && !withDevice;
    }
    if (events) {
      mask = events;
      return WaitOutcome::kEvent;
    }
    pollfd p[3] = {{cancelFd_, POLLIN, 0}, {rescanFd_, POLLIN, 0}, {fd, POLLIN, 0}};
    int k = poll(p, withDevice ? 3 : 2, kSampleMs);
    {
      std::lock_guard<std::mutex> g(devLock_);
      parked_ = false;
    }
    if (k < 0 && errno != EINTR) return WaitOutcome::kEnd;
    // The cancel stays signalled: a cancel that came before this wait ends it too.
    if (p[0].revents & POLLIN) return WaitOutcome::kEnd;
    if (p[1].revents & POLLIN) DrainEventFd(rescanFd_);
    if (withDevice && (p[2].revents & POLLNVAL)) Lost(EBADF, "poll");
    if (withDevice && (p[2].revents & (POLLHUP | POLLERR))) {
      // A hang-up or error: the queue is counted again, as it is on every other pass.
      std::lock_guard<std::mutex> g(devLock_);
      driverEmpty_ = false;
    } else if (withDevice && (p[2].revents & POLLIN)) {
      polledInput = true;
    }
    // A hang-up that the tty's requests confirm is a lost device (a pty whose far end closed,
    // an unplugged adapter): the next pass completes it. Otherwise the device stays out of the
    // poll set, which would report the hang-up at once for ever.
    if (withDevice && (p[2].revents & (POLLHUP | POLLERR)) && !HungUp(fd)) hangup_ = true;
  }
}

}  // namespace qx
