// TQxPosixDispatcher: the device operations on a Linux tty descriptor.
//
// Line settings go through the termios2 requests (TCGETS2/TCSETS2) directly: they take any
// speed (BOTHER for a rate without a standard code), and unlike tcsetattr they do not report a
// failure when the driver adjusts a setting it cannot hold (a pty forces 8 data bits without
// parity), so such a device still opens; DeviceGetState then reports what the device holds.
#include "device/posix_device.h"
#include "errors/result_codes.h"
#include "platform/host_error.h"
#include "platform/scope_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
// After sys/ioctl.h: the kernel's termios2 without glibc's struct termios.
#include <asm/termbits.h>
#include <linux/serial.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qx {

namespace {

constexpr int kSampleMs = 50;

// RS485 by hand: the wait for the transmitter to empty allows the queued bytes' time on the line
// plus a quarter, plus a UART FIFO's worth of characters and a fixed margin; looked at each ms.
constexpr uint32_t kFifoSlack = 64;
constexpr uint32_t kTransmitterMarginMs = 50;
constexpr int kTransmitterStepMs = 1;

// Engine output flow: slices of about this much line time, and how often the lines are looked
// at while output is held.
constexpr uint32_t kFlowSliceUs = 10000;
constexpr int kFlowPollMs = 1;

// Windows system error numbers the engine reports (the open result is the negated number).
constexpr int32_t kSysInvalidFunction = 1;
constexpr int32_t kSysFileNotFound = 2;
constexpr int32_t kSysPathNotFound = 3;
constexpr int32_t kSysTooManyOpenFiles = 4;
constexpr int32_t kSysAccessDenied = 5;
constexpr int32_t kSysInvalidHandle = 6;
constexpr int32_t kSysNotEnoughMemory = 8;
constexpr int32_t kSysWriteProtect = 19;
constexpr int32_t kSysGenFailure = 31;
constexpr int32_t kSysNotSupported = 50;
constexpr int32_t kSysInvalidParameter = 87;
constexpr int32_t kSysInvalidName = 123;
constexpr int32_t kSysFilenameTooLong = 206;
constexpr int32_t kSysIoDevice = 1117;

// Counter slots of the sample baseline.
enum { kCts, kDsr, kRng, kDcd, kFrame, kOverrun, kParity, kBrk, kBufOverrun, kCounters };

bool GetTermios(int fd, termios2& t) { return ioctl(fd, TCGETS2, &t) == 0; }

// The rates with a standard speed code. Any other rate goes through BOTHER.
struct SpeedCode {
  uint32_t rate;
  tcflag_t code;
};
constexpr SpeedCode kSpeedCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

tcflag_t SpeedCodeOf(uint32_t rate) {
  for (const SpeedCode& s : kSpeedCodes)
    if (s.rate == rate) return s.code;
  return BOTHER;
}

// One character's time on the line in microseconds: start bit, data, parity, stop bits.
uint32_t CharTimeUs(const TDeviceState& r) {
  if (r.BaudRate == 0) return 0;
  // In half bits, so that one and a half stop bits count exactly.
  const uint64_t stopHalfBits = r.StopBits == kStopOne ? 2u : r.StopBits == kStopOneAndHalf ? 3u : 4u;
  const uint64_t halfBits = 2u * (1u + r.ByteSize + (r.Parity != kParityNone ? 1u : 0u)) + stopHalfBits;
  const uint64_t us = (halfBits * 1000000u + 2u * r.BaudRate - 1) / (2u * r.BaudRate);
  return static_cast<uint32_t>(std::min<uint64_t>(us, 0xFFFFFFFFu));
}

// Raw mode, as a Windows port always is: no line editing, echo, translation or signals; the
// line settings and flow flags are left as they are. A received break reads as one NUL byte,
// as a Windows driver delivers it (IGNBRK, BRKINT and PARMRK off), and the driver counts it
// too (TIOCGICOUNT), which is how it reaches the line status.
void MakeRaw(termios2& t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXANY | IGNPAR |
                                      IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN | ECHOE | ECHOK);
  t.c_cflag |= CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
}

uint32_t LinesToStatus(int lines) {
  uint32_t s = 0;
  if (lines & TIOCM_CTS) s |= kMsCts;
  if (lines & TIOCM_DSR) s |= kMsDsr;
  if (lines & TIOCM_RNG) s |= kMsRing;
  if (lines & TIOCM_CD) s |= kMsRlsd;
  return s;
}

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

void DrainEventFd(int fd) {
  uint64_t v;
  ssize_t r = read(fd, &v, sizeof v);
  (void)r;
}

// Engine output flow: bytes per slice at the given character time.
uint32_t FlowSlice(uint32_t charTimeUs) {
  return std::max<uint32_t>(1, kFlowSliceUs / std::max<uint32_t>(1, charTimeUs));
}

// True when fd becomes readable within ms (0: just look).
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
}

// The transmitter has sent everything: the line status register's transmitter-empty bit where
// the driver reports it, else an empty output queue.
bool TtyTransmitterEmpty(int fd) {
  unsigned int lsr = 0;
  if (ioctl(fd, TIOCSERGETLSR, &lsr) == 0) return (lsr & TIOCSER_TEMT) != 0;
  int queued = 0;
  return ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0;
}

}  // namespace

struct TQxPosixDispatcher::SavedSettings {
  termios2 termios{};
  bool haveTermios = false;
  int lines = 0;
  bool haveLines = false;
  serial_rs485 rs485{};
  bool haveRs485 = false;
};

TQxPosixDispatcher::TQxPosixDispatcher(TQxCustomComPort* owner)
    : TQxBaseDispatcher(owner), saved_(std::make_unique<SavedSettings>()) {}

TQxPosixDispatcher::~TQxPosixDispatcher() {
  Shutdown();
  // Whatever the threads kept alive is theirs no more.
  ReleaseDeviceDescriptor();
  if (cancelFd_ >= 0) close(cancelFd_);
  if (rescanFd_ >= 0) close(rescanFd_);
  cancelFd_ = rescanFd_ = -1;
}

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
  std::string PortMapPath(long com);  // device/port_map.h: the mapping files, else /dev/ttyS<n-1>
  return PortMapPath(n);
}

int32_t TQxPosixDispatcher::MapErrno(int err) {
  switch (err) {
    case 0: return 0;
    case ENOENT: case ENXIO: case ENODEV: return kSysFileNotFound;
    case ENOTDIR: case ELOOP: return kSysPathNotFound;
    case EMFILE: case ENFILE: return kSysTooManyOpenFiles;
    case EACCES: case EPERM: case EBUSY: case EWOULDBLOCK: case EISDIR: return kSysAccessDenied;
    case EBADF: return kSysInvalidHandle;
    case ENOMEM: return kSysNotEnoughMemory;
    case EROFS: return kSysWriteProtect;
    case ENOSYS: case EOPNOTSUPP: return kSysNotSupported;
    case EINVAL: return kSysInvalidParameter;
    case ENOTTY: return kSysInvalidFunction;
    case ENAMETOOLONG: return kSysFilenameTooLong;
    case EIO: return kSysIoDevice;
    default: return kSysGenFailure;
  }
}

bool TQxPosixDispatcher::LossErrno(int err) {
  switch (err) {
    case EIO: case ENXIO: case ENODEV: case EBADF: case EPIPE: return true;
    default: return false;
  }
}

std::string TQxPosixDispatcher::DevicePathText() { return path_.empty() ? PortName() : path_; }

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
    uint64_t one = 1;
    ssize_t w = write(rescanFd_, &one, sizeof one);
    (void)w;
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

int32_t TQxPosixDispatcher::Fail(int err) {
  lastError_ = MapErrno(err);
  return -lastError_.load();
}

int32_t TQxPosixDispatcher::LastDeviceError() { return lastError_.load(); }

// ---- open and close

namespace {

// A process that has path open, as "process <pid> (<name>)", found by reading every process's
// descriptor links under /proc (best effort: only the processes this one may look into);
// empty when none is found. ownFd, this process's own descriptor of the failed open, does not
// count.
std::string HolderOf(const std::string& path, int ownFd) {
  const std::string self = std::to_string(getpid());
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return {};
  DIR* procs = opendir("/proc");
  if (procs == nullptr) return {};
  ScopeGuard closeProcs([procs] { closedir(procs); });
  while (dirent* p = readdir(procs)) {
    if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    ScopeGuard closeFds([fds] { closedir(fds); });
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      if (self == p->d_name && std::to_string(ownFd) == f->d_name) continue;
      char target[PATH_MAX];
      const ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (std::strcmp(target, resolved) != 0) continue;
      std::string holder = std::string("process ") + p->d_name;
      char comm[64] = {};
      const int c = open((std::string("/proc/") + p->d_name + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
      if (c >= 0) {
        const ssize_t got = read(c, comm, sizeof comm - 1);
        close(c);
        if (got > 0) {
          comm[got] = '\0';
          comm[strcspn(comm, "\n")] = '\0';
          holder += std::string(" (") + comm + ")";
        }
      }
      return holder;
    }
  }
  return {};
}

// Notes, for the host's error record, why the open of name failed: the path the name led to,
// the system's text for err, and for a busy device the process that holds it. flocked: the
// device lock was refused (its EWOULDBLOCK says nothing a user would recognise); ownFd: the
// descriptor this open got, if any.
void NoteOpenFailed(const std::string& name, const std::string& path, int err, bool flocked = false,
                    int ownFd = -1) {
  std::string text = name.compare(0, 4, "\\\\.\\") == 0 ? name.substr(4) : name;
  if (path.empty()) {
    text += ": not a port name this system maps";
  } else {
    if (path != name) text += " is " + path;
    char buffer[256];
    text += ": ";
    text += flocked ? "locked by another program" : strerror_r(err, buffer, sizeof buffer);
    if (err == EBUSY || flocked) {
      const std::string holder = HolderOf(path, ownFd);
      if (!holder.empty()) text += "; held by " + holder;
    }
  }
  NoteOpenFailure(text.c_str());
}

}  // namespace

int32_t TQxPosixDispatcher::DeviceOpen(const std::string& name, uint32_t, uint32_t) {
  std::string path = DevicePath(name);
  if (path.empty()) {
    lastError_ = name.find('\0') != std::string::npos ? kSysInvalidName : kSysFileNotFound;
    NoteOpenFailed(name, path, ENOENT);
    return kDeviceFailed;
  }
  ReleaseDeviceDescriptor();  // a placeholder left by an earlier opening of this object
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    Fail(err);
    NoteOpenFailed(name, path, err);
    return kDeviceFailed;
  }
  // Each step taken is undone, last first, by every return before the open is complete.
  ScopeGuard closeDevice([fd] { close(fd); });
  if (!isatty(fd)) {
    Fail(ENOTTY);
    NoteOpenFailed(name, path, ENOTTY);
    return kDeviceFailed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // The lock is what keeps a second opener out when the caller is privileged; TIOCEXCL
    // below does it for everyone else (their open fails with EBUSY).
    const int err = errno;
    Fail(err);
    NoteOpenFailed(name, path, err, err == EWOULDBLOCK, fd);
    return kDeviceFailed;
  }
  ioctl(fd, TIOCEXCL);
  ScopeGuard leaveExclusive([fd] { ioctl(fd, TIOCNXCL); });
  // What the device holds now is put back at close, so that the next user finds it as it was.
  SavedSettings& saved = *saved_;
  saved = SavedSettings{};
  saved.haveLines = ioctl(fd, TIOCMGET, &saved.lines) == 0;
  saved.haveRs485 = ioctl(fd, TIOCGRS485, &saved.rs485) == 0;
  hasDriverRs485_ = saved.haveRs485;
  // The engine writes the settings only when they differ from what the device holds, so the
  // raw mode must be there from the start.
  termios2 t{};
  if (!GetTermios(fd, t)) {
    const int err = errno;
    Fail(err);
    NoteOpenFailed(name, path, err);
    return kDeviceFailed;
  }
  saved.termios = t;
  saved.haveTermios = true;
  MakeRaw(t);
  // Flow control is off until the engine asks for it: a shell's IXON would eat XON/XOFF, and
  // a CRTSCTS left by another program would hold the output.
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  if (ioctl(fd, TCSETS2, &t) != 0) {
    const int err = errno;
    Fail(err);
    NoteOpenFailed(name, path, err);
    return kDeviceFailed;
  }
  ScopeGuard restoreSettings([this, fd] { RestoreSettings(fd); });

  if (cancelFd_ < 0) cancelFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (rescanFd_ < 0) rescanFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (cancelFd_ < 0 || rescanFd_ < 0) return kErrOutOfMemory;
  // Open: the descriptor, its exclusive mode and the new settings stay.
  restoreSettings.Dismiss();
  leaveExclusive.Dismiss();
  closeDevice.Dismiss();
  DrainEventFd(cancelFd_);
  DrainEventFd(rescanFd_);

  {
    std::lock_guard<std::mutex> g(stateLock_);
    haveLastSet_ = false;
    driverRs485On_ = false;
  }
  rs485ByHand_ = false;
  holdOnCts_ = holdOnDsr_ = false;
  charTimeUs_ = 0;
  {
    std::lock_guard<std::mutex> g(rtsLock_);
    frameOpen_ = false;
  }
  SetEngineHandshake(false, false, 0, 0);
  hangup_ = false;
  noCounters_ = noLevels_ = false;
  path_ = path;
  {
    std::lock_guard<std::mutex> g(lossLock_);
    lossNoted_ = false;
    lossErr_ = 0;
    lossWhat_.clear();
  }
  fd_ = fd;
  {
    std::lock_guard<std::mutex> g(devLock_);
    lastInQueue_ = 0;
    parked_ = false;
    haveSample_ = false;
    pendingErrors_ = 0;
    pendingEvents_ = 0;
  }
  SampleLine();  // the baseline: what the counters held before this opening is not reported
  {
    std::lock_guard<std::mutex> g(devLock_);
    pendingEvents_ = 0;
  }
  return fd;
}

int32_t TQxPosixDispatcher::DeviceClose() {
  ReleaseComThreadForClose();
  std::lock_guard<std::mutex> g(fdLock_);
  int fd = fd_.load();
  // A lost device was let go of already: its stand-in goes once the threads are gone.
  if (fd < 0 || placeholder_) return 0;
  // Exclusive mode outlives this descriptor when someone else keeps the tty open.
  ioctl(fd, TIOCNXCL);
  // What the tty and the transmitter still hold (what a drained port's host left, the last
  // characters of a discarded block in the UART's FIFO) goes out at the speed it was written for
  // before the settings found at open come back; bounded by its time on the line, so a held
  // line cannot hold the close.
  int queued = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  if (!TtyTransmitterEmpty(fd)) {
    const uint64_t needUs = (static_cast<uint64_t>(queued) + kFifoSlack) * charTimeUs_.load();
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(needUs + needUs / 4) +
                     std::chrono::milliseconds(kTransmitterMarginMs);
    while (!TtyTransmitterEmpty(fd) && std::chrono::steady_clock::now() < end) usleep(1000);
  }
  RestoreSettings(fd);
  if (ThreadsStarted()) {
    // The dispatch and output threads may still be inside a call on this number: put
    // /dev/null in its place (closing the device and its lock) rather than freeing it.
    int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nul >= 0) {
      bool swapped = dup3(nul, fd, O_CLOEXEC) == fd;
      close(nul);
      if (swapped) {
        placeholder_ = true;
        return 0;
      }
    }
  }
  if (close(fd) != 0 && errno != EINTR) {
    Fail(errno);
    return kDeviceFailed;
  }
  fd_ = -1;
  return 0;
}

void TQxPosixDispatcher::RestoreSettings(int fd) {
  SavedSettings& saved = *saved_;
  if (saved.haveTermios) ioctl(fd, TCSETS2, &saved.termios);
  if (saved.haveRs485) ioctl(fd, TIOCSRS485, &saved.rs485);
  if (saved.haveLines) {
    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    ioctl(fd, (saved.lines & TIOCM_DTR) ? TIOCMBIS : TIOCMBIC, &dtr);
    ioctl(fd, (saved.lines & TIOCM_RTS) ? TIOCMBIS : TIOCMBIC, &rts);
  }
  saved = SavedSettings{};
}

void TQxPosixDispatcher::ReleaseDeviceDescriptor() {
  std::lock_guard<std::mutex> g(fdLock_);
  int fd = fd_.exchange(-1);
  if (fd >= 0) {
    if (!placeholder_) ioctl(fd, TIOCNXCL);
    close(fd);
  }
  placeholder_ = false;
}

bool TQxPosixDispatcher::DeviceSetQueues(uint32_t, uint32_t) {
  // A tty's queues have fixed sizes; the engine's rings do the buffering.
  return true;
}

void TQxPosixDispatcher::StopThreads() {
  StopThreadsCommon();
  if (activeThreads_.load() == 0 && placeholder_) ReleaseDeviceDescriptor();
}

int32_t TQxPosixDispatcher::DeviceYield() {
  sched_yield();
  return 0;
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
      out.Flags = kDcbBinary | (kControlEnable << kDcbDtrControlShift) | (kControlEnable << kDcbRtsControlShift);
      out.XonLim = 2048;
      out.XoffLim = 512;
    }
  }
  out.DCBlength = sizeof(TDeviceState);
  out.BaudRate = t.c_ospeed;
  switch (t.c_cflag & CSIZE) {
    case CS5: out.ByteSize = 5; break;
    case CS6: out.ByteSize = 6; break;
    case CS7: out.ByteSize = 7; break;
    default: out.ByteSize = 8; break;
  }
  if (!(t.c_cflag & PARENB)) {
    out.Parity = kParityNone;
  } else if (t.c_cflag & CMSPAR) {
    out.Parity = (t.c_cflag & PARODD) ? kParityMark : kParitySpace;
  } else {
    out.Parity = (t.c_cflag & PARODD) ? kParityOdd : kParityEven;
  }
  // One and a half stop bits (5 data bits) is CSTOPB too; keep which of the two was asked.
  if (!(t.c_cflag & CSTOPB)) out.StopBits = kStopOne;
  else out.StopBits = out.StopBits == kStopOneAndHalf ? kStopOneAndHalf : kStopTwo;

  auto flag = [&out](uint32_t bit, bool on) { out.Flags = on ? (out.Flags | bit) : (out.Flags & ~bit); };
  flag(kDcbBinary, true);
  flag(kDcbParityCheck, (t.c_iflag & INPCK) != 0);
  flag(kDcbOutX, (t.c_iflag & IXON) != 0);
  flag(kDcbInX, (t.c_iflag & IXOFF) != 0);
  // CRTSCTS stands for both halves together; each half alone is the engine's and comes back
  // from the settings last written.
  if (t.c_cflag & CRTSCTS) {
    flag(kDcbOutxCtsFlow, true);
    SetRtsControl(out, kControlHandshake);
  }
  out.XonChar = static_cast<char>(t.c_cc[VSTART]);
  out.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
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

  MakeRaw(t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | INPCK);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD |
                                      (CBAUD << IBSHIFT));
  // The input speed field stays 0: the same as the output speed.
  t.c_cflag |= SpeedCodeOf(record.BaudRate);
  t.c_ispeed = t.c_ospeed = record.BaudRate;
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= sizes[record.ByteSize - 5];
  switch (record.Parity) {
    case kParityOdd: t.c_cflag |= PARENB | PARODD; break;
    case kParityEven: t.c_cflag |= PARENB; break;
    case kParityMark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case kParitySpace: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (record.StopBits != kStopOne) t.c_cflag |= CSTOPB;
  if (record.Flags & kDcbParityCheck) t.c_iflag |= INPCK;
  if (record.Flags & kDcbOutX) t.c_iflag |= IXON;
  if (record.Flags & kDcbInX) t.c_iflag |= IXOFF;
  const uint32_t rtsControl = RtsControl(record);
  const uint32_t dtrControl = DtrControl(record);
  const bool ctsOut = (record.Flags & kDcbOutxCtsFlow) != 0;
  const bool rtsHandshake = rtsControl == kControlHandshake;
  const bool kernelRtsCts = ctsOut && rtsHandshake;
  if (kernelRtsCts) t.c_cflag |= CRTSCTS;
  t.c_cc[VSTART] = static_cast<cc_t>(record.XonChar);
  t.c_cc[VSTOP] = static_cast<cc_t>(record.XoffChar);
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

void TQxPosixDispatcher::SetRtsLevel(bool on) {
  int rts = TIOCM_RTS;
  ioctl(fd_.load(), on ? TIOCMBIS : TIOCMBIC, &rts);
}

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
    default:
      Fail(EINVAL);
      return kDeviceFailed;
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
    const int32_t now[kCounters] = {ic.cts, ic.dsr, ic.rng, ic.dcd, ic.frame, ic.overrun, ic.parity, ic.brk,
                                    ic.buf_overrun};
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
  SampleLine();
  uint32_t errors;
  {
    std::lock_guard<std::mutex> g(devLock_);
    errors = pendingErrors_;
    pendingErrors_ = 0;
  }
  int queued = 0;
  if (lossNoted_) {
    queued = 0;
  } else if (ioctl(fd_.load(), FIONREAD, &queued) != 0) {
    Lost(errno, "ioctl FIONREAD");
    queued = 0;
  } else if (queued < 0) {
    queued = 0;
  }
  status.Flags = errors;
  status.InQueue = static_cast<uint32_t>(queued);
  // The record's output count is the ring's, which room for new output is counted from; what
  // the tty still holds is added for the host's view (DeviceOutputHeld).
  status.OutQueue = OutputRingCount();
  return errors;
}

uint32_t TQxPosixDispatcher::DeviceOutputHeld() {
  // A write hands the bytes to the tty at once: until they are on the line they wait in its
  // queue (a pseudo-terminal passes them straight to the far end's input and holds none).
  int queued = 0;
  if (lossNoted_) return 0;
  if (ioctl(fd_.load(), TIOCOUTQ, &queued) != 0) {
    Lost(errno, "ioctl TIOCOUTQ");
    return 0;
  }
  return queued < 0 ? 0 : static_cast<uint32_t>(queued);
}

bool TQxPosixDispatcher::DeviceTransmitterEmpty() { return TtyTransmitterEmpty(fd_.load()); }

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
  const bool ttyPending = ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0;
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
  if (n == 0) return 0;
  for (;;) {
    ssize_t r = read(fd_.load(), destination, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) Lost(errno, "read");
    if (r > 0) {
      // Input taken makes room in the ring: what the driver holds at the next look is news
      // again, even when the far end has refilled the queue to the same count meanwhile.
      std::lock_guard<std::mutex> g(devLock_);
      ++readGen_;
      if (parked_) {
        parked_ = false;
        uint64_t one = 1;
        ssize_t w = write(rescanFd_, &one, sizeof one);
        (void)w;
      }
    }
    return r > 0 ? static_cast<int32_t>(r) : 0;
  }
}

bool TQxPosixDispatcher::AbortSignalled(int ms) { return Readable(static_cast<int>(outputAbort_.Native()), ms); }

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
  for (;;) {
    // Bytes for a device that went away stay in the ring: nothing reports them sent.
    if (lossNoted_ || DeviceGone()) return WriteOutcome::kGone;
    int fd = fd_.load();
    ssize_t r = write(fd, data, n);
    if (r > 0) {
      // A partial write is reported as it is; the ring advances and the rest goes next.
      written = static_cast<uint32_t>(r);
      lastWritten_ = written;
      return WriteOutcome::kWritten;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) return Lost(errno, "write") ? WriteOutcome::kGone : WriteOutcome::kDropped;
    pollfd p[2] = {{fd, POLLOUT, 0}, {abortFd, POLLIN, 0}};
    int k = poll(p, 2, -1);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return WriteOutcome::kDropped;
    // The engine takes the signal (TakeOutputAbort) with the abort's acknowledgement.
    if (p[1].revents & POLLIN) return WriteOutcome::kAborted;
    if (p[0].revents & POLLNVAL) return Lost(EBADF, "poll (write)") ? WriteOutcome::kGone : WriteOutcome::kDropped;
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
    if (r >= 0) return static_cast<int32_t>(r);
    if (errno == EINTR) continue;
    if (Lost(errno, "write")) return -1;
    // A full driver queue waits with the output thread; a failure is the output thread's to
    // report (it drops the chunk).
    return errno == EAGAIN ? 0 : -1;
  }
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
  const uint64_t needUs = (static_cast<uint64_t>(queued) + kFifoSlack) * charTimeUs_.load();
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(needUs + needUs / 4) +
                   std::chrono::milliseconds(kTransmitterMarginMs);
  while (!TtyTransmitterEmpty(fd) && std::chrono::steady_clock::now() < end) {
    // An abort ends the frame through the purge that follows it; new output continues it.
    if (AbortSignalled(kTransmitterStepMs)) return;
    if (OutputRingCount() > 0) return;
  }
  CloseFrame();
}

void TQxPosixDispatcher::DeviceInputRoom() {
  std::lock_guard<std::mutex> g(devLock_);
  roomNews_ = true;
  if (parked_) {
    parked_ = false;
    uint64_t one = 1;
    ssize_t w = write(rescanFd_, &one, sizeof one);
    (void)w;
  }
}

// ---- com thread

void TQxPosixDispatcher::ComThreadSetup() {
  {
    std::lock_guard<std::mutex> g(devLock_);
    lastInQueue_ = 0;
    roomNews_ = false;
    reportedGen_ = readGen_;
    parked_ = false;
  }
  hangup_ = false;
}

void TQxPosixDispatcher::ComThreadTeardown() {}

void TQxPosixDispatcher::DeviceCancelEventWait() {
  if (cancelFd_ < 0) return;
  uint64_t one = 1;
  ssize_t r = write(cancelFd_, &one, sizeof one);
  (void)r;
}

WaitOutcome TQxPosixDispatcher::DeviceWaitEvent(uint32_t& mask) {
  mask = 0;
  for (;;) {
    // A loss noted by any call ends the wait, and the thread: nothing more comes from the tty.
    if (lossNoted_) {
      CompleteLoss();
      return WaitOutcome::kEnd;
    }
    SampleLine();
    uint64_t gen;
    {
      std::lock_guard<std::mutex> g(devLock_);
      gen = readGen_;
    }
    int fd = fd_.load();
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0) {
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
      if (inq < lastInQueue_) lastInQueue_ = inq;
      if (inq > lastInQueue_) {
        pendingEvents_ |= kEvRxChar;
        lastInQueue_ = inq;
        hangup_ = false;
      }
      events = pendingEvents_;
      pendingEvents_ = 0;
      // With input already queued (or a hung-up device) the device stays out of the poll set;
      // the next read or the 50 ms rhythm ends the wait.
      withDevice = inq == 0 && !hangup_;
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
    // A hang-up that the tty's requests confirm is a lost device (a pty whose far end closed,
    // an unplugged adapter): the next pass completes it. Otherwise the device stays out of the
    // poll set, which would report the hang-up at once for ever.
    if (withDevice && (p[2].revents & (POLLHUP | POLLERR)) && !HungUp(fd)) hangup_ = true;
  }
}

}  // namespace qx
