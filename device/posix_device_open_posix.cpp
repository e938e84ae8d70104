// TQxPosixDispatcher: opening and closing the tty, with what the device held saved at open and
// put back at close (termios, RS485 state, DTR and RTS), and the reason a failed open gives.
#include "device/posix_device.h"
#include "device/posix_termios_posix.h"
#include "device/posix_tty_posix.h"
#include "errors/result_codes.h"
#include "platform/host_error.h"
#include "platform/scope_guard.h"
#include "platform/system_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/major.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace qx {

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

// Either end of a pseudo-terminal, by its device's major number: the Unix98 masters and slaves
// (/dev/ptmx's clones, /dev/pts/N) and the old BSD-style pairs (/dev/ptyXY, /dev/ttyXY). A write
// lands in the far end's input at once: the tty holds no output.
bool IsPseudoTerminal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return (m >= UNIX98_PTY_MASTER_MAJOR && m < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT) ||
         m == PTY_MASTER_MAJOR || m == PTY_SLAVE_MAJOR;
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
  // A plain pseudo-terminal refuses the modem-line request; one that answers it plays a UART
  // behind the pty (its queue and transmitter are asked as a UART's are).
  holdsNoOutput_ = !saved.haveLines && IsPseudoTerminal(fd);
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
  driverFull_ = false;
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
  WaitTransmitterEmpty(fd, static_cast<uint32_t>(queued), [] {
    usleep(1000);
    return true;
  });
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

}  // namespace qx
