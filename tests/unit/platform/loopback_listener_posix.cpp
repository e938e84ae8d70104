/*
 * Runs a TCP server for one client at a time on the loopback address, with blocking sockets and
 * select supplying the time limits. The constructor binds and listens, Accept puts a client in
 * peer_, and Send and Read then work on that client. kNone marks a handle that is not open.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_listener.h"

namespace qx {

namespace {
bool ReadableWithin(int fd, uint32_t ms) {
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  // tv_usec holds only the part below a second: 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  return select(fd + 1, &rd, nullptr, nullptr, &tv) > 0;
}
}  // namespace

LoopbackListener::LoopbackListener(int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address asks for port 0, so the system picks a free port and getsockname writes it
  // into a.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return;
  }
  listener_ = fd;
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  ClosePeer();
  CloseListener();
}

bool LoopbackListener::Accept(uint32_t ms) {
  if (listener_ == kNone || !ReadableWithin(static_cast<int>(listener_), ms)) return false;
  const int fd = accept(static_cast<int>(listener_), nullptr, nullptr);
  if (fd < 0) return false;
  // The previous client is dropped only after a new one is accepted.
  ClosePeer();
  peer_ = fd;
  return true;
}

bool LoopbackListener::Send(const std::string& bytes) {
  if (peer_ == kNone) return false;
  size_t at = 0;
  while (at < bytes.size()) {
    // Without MSG_NOSIGNAL, a closed peer could raise SIGPIPE and end the process.
    const ssize_t r = send(static_cast<int>(peer_), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (r <= 0) return false;
    at += static_cast<size_t>(r);
  }
  return true;
}

std::string LoopbackListener::Read(size_t n, uint32_t ms) {
  std::string out;
  while (peer_ != kNone && out.size() < n && ReadableWithin(static_cast<int>(peer_), ms)) {
    char buf[4096];
    const size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    const ssize_t r = recv(static_cast<int>(peer_), buf, want, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

void LoopbackListener::ClosePeer() {
  if (peer_ != kNone) close(static_cast<int>(peer_));
  peer_ = kNone;
}

void LoopbackListener::CloseListener() {
  if (listener_ != kNone) close(static_cast<int>(listener_));
  listener_ = kNone;
}

}  // namespace qx
