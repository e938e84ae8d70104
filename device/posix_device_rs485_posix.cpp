// TQxPosixDispatcher: RTS toggle by hand where the driver has no RS485 mode: RTS up for a frame,
// down once the transmitter has sent its last bit, and the one wait for the transmitter to empty
// (also the close's).
#include "device/posix_device.h"
#include "device/posix_tty_posix.h"

#include <chrono>

namespace qx {

namespace {

// The wait for the transmitter to empty allows the queued bytes' time on the line plus a
// quarter, plus a UART FIFO's worth of characters and a fixed margin.
constexpr uint32_t kFifoSlack = 64;
constexpr uint32_t kTransmitterMarginMs = 50;
// RS485 by hand looks at the transmitter each ms.
constexpr int kTransmitterStepMs = 1;

}  // namespace

bool TQxPosixDispatcher::WaitTransmitterEmpty(int fd, uint32_t queued, const std::function<bool()>& step) {
  const uint64_t needUs = (static_cast<uint64_t>(queued) + kFifoSlack) * charTimeUs_.load();
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(needUs + needUs / 4) +
                   std::chrono::milliseconds(kTransmitterMarginMs);
  while (!TtyTransmitterEmpty(fd) && std::chrono::steady_clock::now() < end)
    if (!step()) return false;
  return true;
}

void TQxPosixDispatcher::SetRtsLevel(bool on) {
  int rts = TIOCM_RTS;
  ioctl(fd_.load(), on ? TIOCMBIS : TIOCMBIC, &rts);
}

void TQxPosixDispatcher::OpenFrame() {
  uint32_t resets;
  {
    LockGuard g(outLock_);
    resets = outResets_;
  }
  std::lock_guard<std::mutex> g(rtsLock_);
  // Bytes written after a reset of the ring are new output: the frame is theirs from here, and
  // the purge of the reset's abort leaves it up.
  frameResets_ = resets;
  if (frameOpen_) return;
  frameOpen_ = true;
  SetRtsLevel(true);
}

void TQxPosixDispatcher::CloseFrameBefore(uint32_t resets) {
  std::lock_guard<std::mutex> g(rtsLock_);
  if (!frameOpen_ || static_cast<int32_t>(frameResets_ - resets) > 0) return;
  frameOpen_ = false;
  SetRtsLevel(false);
}

void TQxPosixDispatcher::CloseFrame() {
  std::lock_guard<std::mutex> g(rtsLock_);
  if (!frameOpen_) return;
  frameOpen_ = false;
  SetRtsLevel(false);
}

void TQxPosixDispatcher::DeviceAfterChunk() {
  if (!rs485ByHand_) return;
  // More of the frame is in the ring: RTS stays up for it.
  if (OutputRingCount() > 0) return;
  // RTS goes down once the last bit has left. The wait is bounded by the time the queued bytes
  // need at the line's speed, so a line that never empties (flow held) cannot hold RTS up for
  // good, while a long frame at a low speed is never cut.
  const int fd = fd_.load();
  int queued = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0) queued = static_cast<int>(lastWritten_);
  // An abort ends the frame through the purge that follows it; new output continues it.
  const bool emptied = WaitTransmitterEmpty(fd, static_cast<uint32_t>(queued), [this] {
    return !AbortSignalled(kTransmitterStepMs) && OutputRingCount() == 0;
  });
  if (emptied) CloseFrame();
}

}  // namespace qx
