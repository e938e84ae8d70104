// The rig client's socket calls on Linux.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/far_end/rig_client.h"

namespace qxtest {

RigClient::RigClient() = default;

// A client already connected returns true without looking at port. sock_ is set only after connect
// succeeds, so a failed attempt leaves it at kNoSocket and Connect can be called again.
bool RigClient::Connect(int port) {
  if (sock_ != kNoSocket) return true;
  port = RigPort(port);
  if (port == 0) return false;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = std::string("connect: ") + std::strerror(errno);
    // Closed only after the error text is built, because close may change errno.
    close(s);
    return false;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A rig that stops answering ends the call instead of hanging the test.
  timeval tv{120, 0};
  // The limit counts for each recv, not for a whole reply: 120 s without a byte makes it return
  // -1.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sock_ = s;
  inbuf_.clear();
  return true;
}

void RigClient::Disconnect() {
  if (sock_ != kNoSocket) close(sock_);
  sock_ = kNoSocket;
  inbuf_.clear();
}

long RigClient::SendSome(const char* data, size_t n) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would end the test process. The result may be less than n.
    ssize_t r = send(sock_, data, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

long RigClient::RecvSome(char* data, size_t n) {
  for (;;) {
    // Returns 0 once the rig has closed its end.
    ssize_t r = recv(sock_, data, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

}  // namespace qxtest
