// The rig client's socket calls on Linux.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/rig_client.h"

namespace qxtest {

// Holds one TCP connection to the rig on the loopback address and moves text over it: SendAll
// pushes out a whole string, ReadLine hands back one line at a time. Bytes received past a line's
// end wait in inbuf_ for the next ReadLine, so Connect and Disconnect both empty it. Connect
// leaves the reason for a failure in error_; SendAll and ReadLine just return false.
RigClient::RigClient() = default;

bool RigClient::Connect(int port) {
  if (sock_ != kNoSocket) return true;
  if (port == 0) {
    const char* env = std::getenv("QX_RIG_PORT");
    port = env ? std::atoi(env) : 0;
  }
  // atoi gives 0 for text that is not a number, so such a variable ends here just as an unset one
  // does.
  if (port <= 0 || port > 65535) {
    error_ = "no rig port (QX_RIG_PORT)";
    return false;
  }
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
    close(s);
    return false;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A rig that stops answering ends the call instead of hanging the test.
  timeval tv{120, 0};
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

bool RigClient::SendAll(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    // With MSG_NOSIGNAL a connection the rig has closed makes send fail with EPIPE; without it
    // SIGPIPE would by default end the test process.
    ssize_t n = send(sock_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RigClient::ReadLine(std::string& line) {
  for (;;) {
    size_t nl = inbuf_.find('\n');
    if (nl != std::string::npos) {
      line = inbuf_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Only the line and its newline go: from "ok\r\nne" the caller gets "ok" and "ne" stays for
      // the next call.
      inbuf_.erase(0, nl + 1);
      return true;
    }
    char buf[4096];
    ssize_t n = recv(sock_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    inbuf_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace qxtest
