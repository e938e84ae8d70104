// A pseudo-terminal pair for programs that play the far end of a serial port: the tests, the
// benchmarks, the fuzz targets and the demo. The caller keeps the master; the code under test
// opens the slave by its path. Header only, Linux only, and no part of the shipped library:
// each program that needs it links the qx_pty target (pty/CMakeLists.txt).
//
// Options, each off by default:
//   raw          the slave's line discipline set raw (cfmakeraw) before anyone else opens it,
//                so nothing the far end writes is echoed or edited first
//   nonBlocking  the master's reads and writes return at once (EAGAIN) instead of waiting
//   closeOnExec  neither descriptor survives an exec
//   holdSlave    the slave stays open here for the pair's life, so the master never reads EIO
//                (a hang-up) between the opens and closes of the code under test
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qxpty {

struct PtyOptions {
  bool raw = false;
  bool nonBlocking = false;
  bool closeOnExec = false;
  bool holdSlave = false;
};

class PtyPair {
 public:
  PtyPair() = default;
  ~PtyPair() { Close(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // Makes the pair; false with the reason in Error() when the system has no pty to give.
  bool Open(const PtyOptions& options = {}) {
    Close();
    const int cloexec = options.closeOnExec ? O_CLOEXEC : 0;
    master_ = posix_openpt(O_RDWR | O_NOCTTY | cloexec);
    char name[128] = {};
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      return Fail("pty");
    }
    if (options.nonBlocking && fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) {
      return Fail("pty master");
    }
    if (options.raw || options.holdSlave) {
      const int slave = open(name, O_RDWR | O_NOCTTY | cloexec);
      if (slave < 0) return Fail("pty slave");
      if (options.raw) {
        termios t{};
        bool ok = tcgetattr(slave, &t) == 0;
        if (ok) {
          cfmakeraw(&t);
          ok = tcsetattr(slave, TCSANOW, &t) == 0;
        }
        if (!ok) {
          close(slave);
          return Fail("pty slave raw mode");
        }
      }
      if (options.holdSlave) {
        slave_ = slave;
      } else {
        close(slave);
      }
    }
    slavePath_ = name;
    return true;
  }

  bool Ok() const { return master_ >= 0 && !slavePath_.empty(); }
  // The far end's descriptor: termios read or set through it are the slave's.
  int Master() const { return master_; }
  // The slave held here (holdSlave), else -1.
  int Slave() const { return slave_; }
  const std::string& SlavePath() const { return slavePath_; }
  const std::string& Error() const { return error_; }

  // Hands a descriptor over to the caller, who closes it; the pair forgets it.
  int ReleaseMaster() { return Release(master_); }
  int ReleaseSlave() { return Release(slave_); }

  void Close() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    slave_ = master_ = -1;
    slavePath_.clear();
  }

 private:
  static int Release(int& fd) {
    const int out = fd;
    fd = -1;
    return out;
  }
  bool Fail(const char* what) {
    error_ = std::string(what) + ": " + std::strerror(errno);
    Close();
    return false;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::string error_;
};

}  // namespace qxpty
