// Small calls on a tty and on the POSIX device's eventfds, shared by its files: the termios2
// read, the transmitter-empty look, the modem lines as status bits, and the eventfd signal.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdint>

// After sys/ioctl.h: the kernel's termios2 without glibc's struct termios.
#include <sys/ioctl.h>
#include <asm/termbits.h>
#include <linux/serial.h>

#include "dispatch/device_seam.h"

namespace qx {

inline bool GetTermios(int fd, termios2& t) { return ioctl(fd, TCGETS2, &t) == 0; }

// The transmitter has sent everything: the line status register's transmitter-empty bit where
// the driver reports it, else an empty output queue.
inline bool TtyTransmitterEmpty(int fd) {
  unsigned int lsr = 0;
  if (ioctl(fd, TIOCSERGETLSR, &lsr) == 0) return (lsr & TIOCSER_TEMT) != 0;
  int queued = 0;
  return ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0;
}

inline uint32_t LinesToStatus(int lines) {
  uint32_t s = 0;
  if (lines & TIOCM_CTS) s |= kMsCts;
  if (lines & TIOCM_DSR) s |= kMsDsr;
  if (lines & TIOCM_RNG) s |= kMsRing;
  if (lines & TIOCM_CD) s |= kMsRlsd;
  return s;
}

// True when fd becomes readable within ms (0: just look).
inline bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
}

inline void SignalEventFd(int fd) {
  uint64_t one = 1;
  ssize_t w = write(fd, &one, sizeof one);
  (void)w;
}

inline void DrainEventFd(int fd) {
  uint64_t v;
  ssize_t r = read(fd, &v, sizeof v);
  (void)r;
}

}  // namespace qx
