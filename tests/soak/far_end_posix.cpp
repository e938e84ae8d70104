// The far end natively: the test process holds the pty master; SERIALCM_COM<n> names the slave.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "far_end.h"
#include "pty_pair.h"

namespace soak {

struct FarEnd::Os {
  int master = -1;
};

FarEnd::FarEnd() : os_(new Os) {}
FarEnd::~FarEnd() {
  Stop();
  CloseLink();
}

bool FarEnd::OpenLink(uint16_t com, std::string* error) {
  // Raw from the start, so nothing the far end writes is echoed or edited before the library
  // opens the slave and sets its own mode.
  qxpty::PtyOptions options;
  options.raw = options.nonBlocking = options.closeOnExec = true;
  qxpty::PtyPair pty;
  if (!pty.Open(options)) {
    *error = pty.Error();
    return false;
  }
  setenv(("SERIALCM_COM" + std::to_string(com)).c_str(), pty.SlavePath().c_str(), 1);
  os_->master = pty.ReleaseMaster();
  return true;
}

void FarEnd::CloseLink() {
  if (os_->master >= 0) close(os_->master);
  os_->master = -1;
}

namespace {
// With no slave open (between the library's close and open) the master reports a hang-up
// at once; that is a pause of the far end, not the end of the link.
long Moved(ssize_t r) {
  if (r > 0) return static_cast<long>(r);
  if (r < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) return -1;
  return 0;
}
}  // namespace

// Native sends and reads never wait longer than one poll: nothing to cut short.
void FarEnd::CutLink() {}

long FarEnd::WriteSome(const uint8_t* data, size_t n) {
  pollfd p{os_->master, POLLOUT, 0};
  if (poll(&p, 1, 50) <= 0) return 0;
  if (p.revents & POLLHUP) {
    usleep(5000);
    return 0;
  }
  return Moved(write(os_->master, data, n));
}

long FarEnd::ReadSome(uint8_t* data, size_t n) {
  pollfd p{os_->master, POLLIN, 0};
  if (poll(&p, 1, 50) <= 0) return 0;
  if ((p.revents & POLLHUP) && !(p.revents & POLLIN)) {
    usleep(5000);
    return 0;
  }
  const long got = Moved(read(os_->master, data, n));
  if (got == 0) usleep(1000);
  return got;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace soak
