// TQxPosixDispatcher: the device operations on a Linux tty descriptor that run while it is open
// (names and errors, the loss of the device, line settings, lines, queues, data). Open and
// close, RS485 framing by hand and the com thread's wait have files of their own
// (posix_device_open_posix.cpp, posix_device_rs485_posix.cpp, posix_device_com_thread_posix.cpp);
// the termios translation is posix_termios_posix.cpp.
//
// Line settings go through the termios2 requests (TCGETS2/TCSETS2) directly: they take any
// speed (BOTHER for a rate without a standard code), and unlike tcsetattr they do not report a
// failure when the driver adjusts a setting it cannot hold (a pty forces 8 data bits without
// parity), so such a device still opens; DeviceGetState then reports what the device holds.
#include "device/posix_device.h"
#include "device/posix_termios_posix.h"
#include "device/posix_tty_posix.h"
#include "errors/result_codes.h"
#include "platform/system_error.h"
#include "portmap/port_map.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qx {

namespace {

// Engine output flow: slices of about this much line time, and how often the lines are looked
// at while output is held.
constexpr uint32_t kFlowSliceUs = 10000;
constexpr int kFlowPollMs = 1;

// Counter slots of the sample baseline.
enum { kCts, kDsr, kRng, kDcd, kFrame, kOverrun, kParity, kBrk, kBufOverrun, kCounters };

bool IEquals(const std::string& a, size_t at, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() < at + n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = a[at + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

// Engine output flow: bytes per slice at the given character time.
uint32_t FlowSlice(uint32_t charTimeUs) {
  return std::max<uint32_t>(1, kFlowSliceUs / std::max<uint32_t>(1, charTimeUs));
}

}  // namespace

// ---- names and errors

std::string TQxPosixDispatcher::DevicePath(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return {};
  if (name[0] == '/') return name;
  size_t at = 0;
  if (name.compare(0, 4, "\\\\.\\") == 0) at = 4;
  if (!IEquals(name, at, "COM")) return {};
  at += 3;
  size_t digits = name.size() - at;
  if (digits == 0 || digits > 9) return {};
  long n = 0;
  for (size_t i = at; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return {};
    n = n * 10 + (name[i] - '0');
  }
  if (n <= 0) return {};
  std::string var = "SERIALCM_COM" + std::to_string(n);
  const char* mapped = std::getenv(var.c_str());
  if (mapped && *mapped) return mapped;
  return PortMapPath(n);
}

int32_t TQxPosixDispatcher::MapErrno(int err) { return SystemErrorFromErrno(err, ErrnoUse::kDevice); }

bool TQxPosixDispatcher::LossErrno(int err) {
  switch (err) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case EBADF:
    case EPIPE: return true;
    default: return false;
  }
}

std::string TQxPosixDispatcher::DevicePathText() { return path_.empty() ? PortName() : path_; }

int32_t TQxPosixDispatcher::Fail(int err) {
  lastError_ = MapErrno(err);
  return -lastError_.load();
}

int32_t TQxPosixDispatcher::LastDeviceError() { return lastError_.load(); }

// ---- a device that went away

bool TQxPosixDispatcher::Lost(int err, const char* what) {
  if (!LossErrno(err)) return false;
  {
    std::lock_guard<std::mutex> g(lossLock_);
    if (lossNoted_.load()) return true;
    lossErr_ = err;
    lossWhat_ = what;
    lossNoted_ = true;
  }
  // The com thread completes it at once (its wait watches rescanFd_).
  if (rescanFd_ >= 0) {
    SignalEventFd(rescanFd_);
  }
  return true;
}

void TQxPosixDispatcher::CompleteLoss() {
  // Every byte the driver still hands over first; a hung-up tty hands over none, but a device
  // that fails a request while its input is still queued does.
  DrainDeviceInput();
  int err;
  std::string what;
  {
    std::lock_guard<std::mutex> g(lossLock_);
    err = lossErr_;
    what = lossWhat_;
  }
  ReportDeviceGone(err, what);
  LetGoOfLostDevice();
}

void TQxPosixDispatcher::LetGoOfLostDevice() {
  std::lock_guard<std::mutex> g(fdLock_);
  const int fd = fd_.load();
  if (fd < 0 || placeholder_) return;
  int stand = -1;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == 0) {
    close(ends[1]);
    stand = ends[0];
  } else {
    stand = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (stand < 0) return;  // the engine calls the device no more; the close lets go of it
  // dup3 closes the tty's descriptor and puts the stand-in under its number in one step.
  if (dup3(stand, fd, O_CLOEXEC) == fd) placeholder_ = true;
  close(stand);
}

bool TQxPosixDispatcher::HungUp(int fd) {
  termios2 t{};
  if (GetTermios(fd, t)) return false;
  return Lost(errno, "poll (hang-up)");
}

// ---- line settings

int32_t TQxPosixDispatcher::DeviceGetState(TDeviceState& record) {
  termios2 t{};
  if (lossNoted_) return kDeviceFailed;
  if (!GetTermios(fd_.load(), t)) {
    Lost(errno, "ioctl TCGETS2");
    return kDeviceFailed;
  }
  TDeviceState out{};
  {
    std::lock_guard<std::mutex> g(stateLock_);
    if (haveLastSet_) {
      out = lastSet_;
    } else {
      out.Flags =
          kDcbBinary | (kControlEnable << kDcbDtrControlShift) | (kControlEnable << kDcbRtsControlShift);
      out.XonLim = 2048;
      out.XoffLim = 512;
    }
  }
  StateFromTermios(t, out);
  record = out;
  return 0;
}

int32_t TQxPosixDispatcher::DeviceSetState(const TDeviceState& in) {
  const TDeviceState record = in;  // the caller may pass the engine's own working copy
  if (record.BaudRate == 0 || record.ByteSize < 5 || record.ByteSize > 8 || record.Parity > kParitySpace ||
      record.StopBits > kStopTwo)
    return Fail(EINVAL);
  int fd = fd_.load();
  // A device that went away takes no settings; the loss, not a failed setting, is reported.
  if (lossNoted_) return 0;
  termios2 t{};
  if (!GetTermios(fd, t)) return Lost(errno, "ioctl TCGETS2") ? 0 : Fail(errno);

  const uint32_t rtsControl = RtsControl(record);
  const uint32_t dtrControl = DtrControl(record);
  const bool ctsOut = (record.Flags & kDcbOutxCtsFlow) != 0;
  const bool rtsHandshake = rtsControl == kControlHandshake;
  const bool kernelRtsCts = ctsOut && rtsHandshake;
  TermiosFromState(record, kernelRtsCts, t);
  if (ioctl(fd, TCSETS2, &t) != 0) return Lost(errno, "ioctl TCSETS2") ? 0 : Fail(errno);

  // RTS toggle: the driver's RS485 mode where it has one, else by hand around each write.
  bool toggle = rtsControl == kControlToggle;
  bool wasDriverRs485;
  {
    std::lock_guard<std::mutex> g(stateLock_);
    wasDriverRs485 = driverRs485On_;
  }
  bool driverRs485 = false;
  if (toggle && hasDriverRs485_) {
    serial_rs485 rs{};
    rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    driverRs485 = ioctl(fd, TIOCSRS485, &rs) == 0;
  } else if (wasDriverRs485) {
    serial_rs485 rs{};
    ioctl(fd, TIOCSRS485, &rs);
  }
  rs485ByHand_ = toggle && !driverRs485;
  charTimeUs_ = CharTimeUs(record);
  holdOnCts_ = ctsOut && !kernelRtsCts;
  holdOnDsr_ = (record.Flags & kDcbOutxDsrFlow) != 0;

  // The control fields drive the lines; a handshake the kernel does not do is the engine's. On
  // a plain pty these requests fail and change nothing, which is not an error of the settings.
  int dtr = TIOCM_DTR, rts = TIOCM_RTS;
  if (dtrControl == kControlEnable) ioctl(fd, TIOCMBIS, &dtr);
  if (dtrControl == kControlDisable) ioctl(fd, TIOCMBIC, &dtr);
  if (rtsControl == kControlEnable) ioctl(fd, TIOCMBIS, &rts);
  if (rtsControl == kControlDisable) ioctl(fd, TIOCMBIC, &rts);
  {
    // By hand, RTS rests low between frames; a frame on its way keeps it up until its end.
    std::lock_guard<std::mutex> g(rtsLock_);
    if (!rs485ByHand_) frameOpen_ = false;
    else if (!frameOpen_) ioctl(fd, TIOCMBIC, &rts);
  }

  {
    std::lock_guard<std::mutex> g(stateLock_);
    driverRs485On_ = driverRs485;
    lastSet_ = record;
    haveLastSet_ = true;
  }
  SetEngineHandshake(dtrControl == kControlHandshake, rtsHandshake && !kernelRtsCts, record.XonLim,
                     record.XoffLim);
  return 0;
}

// ---- lines, break, escape

int32_t TQxPosixDispatcher::DeviceEscape(int code) {
  int fd = fd_.load();
  int dtr = TIOCM_DTR, rts = TIOCM_RTS;
  if (lossNoted_ && code != kEscResetDevice) return 0;
  // As on Windows, the outcome of the request itself is not reported: a pty has no lines. Only
  // a lost device is noted.
  auto note = [this](int rc, const char* what) {
    if (rc != 0) Lost(errno, what);
    return 0;
  };
  switch (code) {
    case kEscSetXoff: return note(ioctl(fd, TCXONC, TCOOFF), "ioctl TCXONC");
    case kEscSetXon: return note(ioctl(fd, TCXONC, TCOON), "ioctl TCXONC");
    case kEscSetRts: return note(ioctl(fd, TIOCMBIS, &rts), "ioctl TIOCMBIS");
    case kEscClrRts: return note(ioctl(fd, TIOCMBIC, &rts), "ioctl TIOCMBIC");
    case kEscSetDtr: return note(ioctl(fd, TIOCMBIS, &dtr), "ioctl TIOCMBIS");
    case kEscClrDtr: return note(ioctl(fd, TIOCMBIC, &dtr), "ioctl TIOCMBIC");
    case kEscResetDevice: return 0;  // nothing to do on a tty
    case kEscSetBreak: DeviceSetBreak(true); return 0;
    case kEscClrBreak: DeviceSetBreak(false); return 0;
    default: Fail(EINVAL); return kDeviceFailed;
  }
}

uint32_t TQxPosixDispatcher::DeviceModemStatus() {
  int lines = 0;
  if (lossNoted_) return 0;
  if (ioctl(fd_.load(), TIOCMGET, &lines) != 0) {
    Lost(errno, "ioctl TIOCMGET");
    return 0;
  }
  hasModemLines_ = true;
  return LinesToStatus(lines);
}

void TQxPosixDispatcher::DeviceSetBreak(bool on) {
  if (lossNoted_) return;
  if (ioctl(fd_.load(), on ? TIOCSBRK : TIOCCBRK) != 0) Lost(errno, on ? "ioctl TIOCSBRK" : "ioctl TIOCCBRK");
}

// ---- errors and queues

uint32_t TQxPosixDispatcher::SampleLine() {
  if (lossNoted_) return 0;
  int fd = fd_.load();
  // A driver without the request (a pty) refuses it for good: not asked again on each look.
  auto absent = [] { return errno == ENOTTY || errno == EINVAL; };
  serial_icounter_struct ic{};
  bool counters = false;
  if (!noCounters_) {
    counters = ioctl(fd, TIOCGICOUNT, &ic) == 0;
    if (!counters && absent()) noCounters_ = true;
    else if (!counters && Lost(errno, "ioctl TIOCGICOUNT")) return 0;
  }
  int lines = 0;
  bool levels = false;
  if (!noLevels_) {
    levels = ioctl(fd, TIOCMGET, &lines) == 0;
    if (!levels && absent()) noLevels_ = true;
    else if (!levels && Lost(errno, "ioctl TIOCMGET")) return 0;
  }

  std::lock_guard<std::mutex> g(devLock_);
  uint32_t events = 0;
  if (counters) {
    const int32_t now[kCounters] = {ic.cts,     ic.dsr,    ic.rng, ic.dcd,        ic.frame,
                                    ic.overrun, ic.parity, ic.brk, ic.buf_overrun};
    if (haveSample_) {
      auto moved = [&](int i) { return now[i] != lastCounts_[i]; };
      uint32_t errors = 0;
      if (moved(kBufOverrun)) errors |= kErrRxOverflow;
      if (moved(kOverrun)) errors |= kErrOverrun;
      if (moved(kParity)) errors |= kErrParity;
      if (moved(kFrame)) errors |= kErrFraming;
      if (moved(kBrk)) errors |= kErrBreak;
      pendingErrors_ |= errors;
      if (errors & kErrBreak) events |= kEvBreak;
      if (errors & ~kErrBreak) events |= kEvErr;
      if (moved(kCts)) events |= kEvCts;
      if (moved(kDsr)) events |= kEvDsr;
      if (moved(kRng)) events |= kEvRing;
      if (moved(kDcd)) events |= kEvRlsd;
    }
    std::memcpy(lastCounts_, now, sizeof now);
  }
  if (levels) {
    hasModemLines_ = true;
    uint32_t st = LinesToStatus(lines);
    if (haveSample_) {
      uint32_t changed = st ^ lastLevels_;
      if (changed & kMsCts) events |= kEvCts;
      if (changed & kMsDsr) events |= kEvDsr;
      if (changed & kMsRing) events |= kEvRing;
      if (changed & kMsRlsd) events |= kEvRlsd;
    }
    lastLevels_ = st;
  }
  haveSample_ = true;
  pendingEvents_ |= events;
  return events;
}

uint32_t TQxPosixDispatcher::DeviceErrors(TDeviceStatus& status) {
  const uint32_t errors = DeviceErrorsForOutput(status);
  int queued = 0;
  if (lossNoted_) {
    queued = 0;
  } else if (ioctl(fd_.load(), FIONREAD, &queued) != 0) {
    Lost(errno, "ioctl FIONREAD");
    queued = 0;
  } else if (queued < 0) {
    queued = 0;
  }
  status.InQueue = static_cast<uint32_t>(queued);
  return errors;
}

uint32_t TQxPosixDispatcher::DeviceErrorsForOutput(TDeviceStatus& status) {
  // The errors and the output count, without the FIONREAD that only the input count needs.
  SampleLine();
  uint32_t errors;
  {
    std::lock_guard<std::mutex> g(devLock_);
    errors = pendingErrors_;
    pendingErrors_ = 0;
  }
  status.Flags = errors;
  status.InQueue = 0;
  // The record's output count is the ring's, which room for new output is counted from; what
  // the tty still holds is added for the host's view (DeviceOutputHeld).
  status.OutQueue = OutputRingCount();
  return errors;
}

uint32_t TQxPosixDispatcher::DeviceOutputHeld() {
  // A write hands the bytes to the tty at once: until they are on the line they wait in its
  // queue (a pseudo-terminal passes them straight to the far end's input and holds none).
  int queued = 0;
  if (lossNoted_ || holdsNoOutput_) return 0;
  if (ioctl(fd_.load(), TIOCOUTQ, &queued) != 0) {
    Lost(errno, "ioctl TIOCOUTQ");
    return 0;
  }
  return queued < 0 ? 0 : static_cast<uint32_t>(queued);
}

bool TQxPosixDispatcher::DeviceTransmitterEmpty() {
  return holdsNoOutput_ || TtyTransmitterEmpty(fd_.load());
}

int32_t TQxPosixDispatcher::DevicePurge(int which) {
  const int fd = fd_.load();
  if (lossNoted_) return 0;
  if (which != kPurgeOutputSide || !OutputThreadRunning()) {
    if (ioctl(fd, TCFLSH, TCIFLUSH) != 0 && !Lost(errno, "ioctl TCFLSH")) return Fail(errno);
    return 0;
  }
  // The output side: what the engine still has to write, and what the tty holds unsent (a
  // block written straight from an idle ring is all there). A port whose host drained it holds
  // neither and loses nothing; a pseudo-terminal holds nothing either (its bytes are already
  // the far end's input, which a flush must not take).
  const bool enginePending = OutputRingCount() > 0;
  int queued = 0;
  const bool ttyPending = !holdsNoOutput_ && ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0;
  if (!enginePending && !ttyPending) return 0;
  uint32_t resetsBefore;
  {
    LockGuard g(outLock_);
    resetsBefore = outResets_;
  }
  if (enginePending) AbortOutputThread();
  const int rc = ioctl(fd, TCFLSH, TCOFLUSH);
  const int err = errno;
  // The frame the abort cut short ends with it. One the output thread opened since, for bytes
  // queued after the abort's answer, goes on; without an abort the output thread ends the frame
  // itself once the emptied transmitter has sent its last bit.
  if (enginePending) CloseFrameBefore(resetsBefore);
  if (rc != 0 && !Lost(err, "ioctl TCFLSH")) return Fail(err);
  return 0;
}

// ---- data

int32_t TQxPosixDispatcher::DeviceRead(uint8_t* destination, uint32_t n) {
  iovec piece{destination, n};
  return ReadInto(&piece, 1);
}

int32_t TQxPosixDispatcher::DeviceReadPieces(uint8_t* first, uint32_t n1, uint8_t* second, uint32_t n2) {
  iovec pieces[2] = {{first, n1}, {second, n2}};
  return ReadInto(pieces, 2);
}

int32_t TQxPosixDispatcher::ReadInto(const iovec* pieces, int count) {
  size_t n = 0;
  for (int i = 0; i < count; ++i) n += pieces[i].iov_len;
  if (n == 0) return 0;
  for (;;) {
    ssize_t r = count == 1 ? read(fd_.load(), pieces[0].iov_base, n) : readv(fd_.load(), pieces, count);
    if (r < 0 && errno == EINTR) continue;
    const int err = errno;
    if (r < 0 && err != EAGAIN) Lost(err, count == 1 ? "read" : "readv");
    if (r > 0 || (r < 0 && err == EAGAIN)) {
      std::lock_guard<std::mutex> g(devLock_);
      // A read that came back short (or found nothing) emptied the driver.
      driverEmpty_ = r < static_cast<ssize_t>(n);
      if (r > 0) {
        // Input taken makes room in the ring: what the driver holds at the next look is news
        // again, even when the far end has refilled the queue to the same count meanwhile.
        ++readGen_;
        if (parked_) {
          parked_ = false;
          SignalEventFd(rescanFd_);
        }
      }
    }
    return r > 0 ? static_cast<int32_t>(r) : 0;
  }
}

bool TQxPosixDispatcher::AbortSignalled(int ms) {
  return Readable(static_cast<int>(outputAbort_.Native()), ms);
}

bool TQxPosixDispatcher::WaitForOutputLines() {
  // Only lines the device reports can hold the output: without modem lines nothing waits.
  const uint32_t slice = FlowSlice(charTimeUs_.load());
  for (;;) {
    if (AbortSignalled(0)) return false;
    const int fd = fd_.load();
    int lines = 0;
    if (lossNoted_) return true;  // the write reports the loss
    if (ioctl(fd, TIOCMGET, &lines) != 0) {
      Lost(errno, "ioctl TIOCMGET");
      return true;
    }
    const bool on = (!holdOnCts_ || (lines & TIOCM_CTS)) && (!holdOnDsr_ || (lines & TIOCM_DSR));
    int queued = 0;
    if (on && (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < static_cast<int>(slice))) return true;
    if (AbortSignalled(kFlowPollMs)) return false;
  }
}

WriteOutcome TQxPosixDispatcher::DeviceWrite(const uint8_t* data, uint32_t n, uint32_t& written) {
  written = 0;
  if (holdOnCts_ || holdOnDsr_) {
    // Output flow the kernel has no mode for: a slice of about 10 ms of line time at a time,
    // each while the lines are on and once the driver has sent most of the one before, so a
    // line that drops stops the output within about two slices.
    if (!WaitForOutputLines()) return WriteOutcome::kAborted;
    n = std::min(n, FlowSlice(charTimeUs_.load()));
  }
  if (rs485ByHand_) OpenFrame();
  const int abortFd = static_cast<int>(outputAbort_.Native());
  // A driver the last write filled has no room yet as a rule: the poll comes first, so each
  // wake-up for room costs one write, not a failing one before it.
  bool waitFirst = driverFull_.load();
  for (;;) {
    // Bytes for a device that went away stay in the ring: nothing reports them sent.
    if (lossNoted_ || DeviceGone()) return WriteOutcome::kGone;
    int fd = fd_.load();
    if (!waitFirst) {
      ssize_t r = write(fd, data, n);
      if (r > 0) {
        // A partial write is reported as it is; the ring advances and the rest goes next.
        written = static_cast<uint32_t>(r);
        lastWritten_ = written;
        driverFull_ = written < n;
        return WriteOutcome::kWritten;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN)
        return Lost(errno, "write") ? WriteOutcome::kGone : WriteOutcome::kDropped;
    }
    waitFirst = false;
    pollfd p[2] = {{fd, POLLOUT, 0}, {abortFd, POLLIN, 0}};
    int k = poll(p, 2, -1);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return WriteOutcome::kDropped;
    // The engine takes the signal (TakeOutputAbort) with the abort's acknowledgement.
    if (p[1].revents & POLLIN) return WriteOutcome::kAborted;
    if (p[0].revents & POLLNVAL)
      return Lost(EBADF, "poll (write)") ? WriteOutcome::kGone : WriteOutcome::kDropped;
    if ((p[0].revents & (POLLERR | POLLHUP)) && !(p[0].revents & POLLOUT))
      return HungUp(fd) ? WriteOutcome::kGone : WriteOutcome::kDropped;
  }
}

bool TQxPosixDispatcher::DeviceWritesAtOnce() {
  // Output flow done here waits for the lines, and a frame by hand waits for the transmitter:
  // both stay with the output thread.
  return !holdOnCts_ && !holdOnDsr_ && !rs485ByHand_;
}

int32_t TQxPosixDispatcher::DeviceWriteAtOnce(const uint8_t* data, uint32_t n) {
  for (;;) {
    if (lossNoted_) return -1;
    const ssize_t r = write(fd_.load(), data, n);
    if (r >= 0) {
      driverFull_ = static_cast<uint32_t>(r) < n;
      return static_cast<int32_t>(r);
    }
    if (errno == EINTR) continue;
    if (Lost(errno, "write")) return -1;
    if (errno == EAGAIN) driverFull_ = true;
    // A full driver queue waits with the output thread; a failure is the output thread's to
    // report (it drops the chunk).
    return errno == EAGAIN ? 0 : -1;
  }
}

void TQxPosixDispatcher::DeviceInputRoom() {
  std::lock_guard<std::mutex> g(devLock_);
  roomNews_ = true;
  if (parked_) {
    parked_ = false;
    SignalEventFd(rescanFd_);
  }
}

}  // namespace qx
