/*
 * Runs a TCP server for one client at a time on the loopback address through Winsock, with select
 * bounding the waits. The constructor starts Winsock, binds and listens; Accept then fills peer_,
 * which Send and Read use. Sockets are kept as intptr_t and compared with kNone, and S() turns
 * them back for each call.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "loopback_listener.h"

namespace qx {

namespace {
bool ReadableWithin(SOCKET s, uint32_t ms) {
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(s, &rd);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  // Winsock ignores the first argument of select, so 0 stands where POSIX needs the highest
  // descriptor plus one.
  return select(0, &rd, nullptr, nullptr, &tv) > 0;
}
SOCKET S(intptr_t h) { return static_cast<SOCKET>(h); }
}  // namespace

LoopbackListener::LoopbackListener(int backlog) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // Binding port 0 lets the system choose, and getsockname reports the choice.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    closesocket(s);
    return;
  }
  listener_ = static_cast<intptr_t>(s);
  port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  ClosePeer();
  CloseListener();
  // Comes last because the sockets must be closed while Winsock is still running.
  WSACleanup();
}

bool LoopbackListener::Accept(uint32_t ms) {
  if (listener_ == kNone || !ReadableWithin(S(listener_), ms)) return false;
  SOCKET s = accept(S(listener_), nullptr, nullptr);
  if (s == INVALID_SOCKET) return false;
  ClosePeer();
  peer_ = static_cast<intptr_t>(s);
  return true;
}

bool LoopbackListener::Send(const std::string& bytes) {
  if (peer_ == kNone) return false;
  size_t at = 0;
  while (at < bytes.size()) {
    const int r = send(S(peer_), bytes.data() + at, static_cast<int>(bytes.size() - at), 0);
    if (r <= 0) return false;
    at += static_cast<size_t>(r);
  }
  return true;
}

// ms limits each wait for more bytes, not the whole call; a timeout, error or end of connection
// returns what has arrived so far.
std::string LoopbackListener::Read(size_t n, uint32_t ms) {
  std::string out;
  while (peer_ != kNone && out.size() < n && ReadableWithin(S(peer_), ms)) {
    char buf[4096];
    const size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    const int r = recv(S(peer_), buf, static_cast<int>(want), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

void LoopbackListener::ClosePeer() {
  if (peer_ != kNone) closesocket(S(peer_));
  peer_ = kNone;
}

void LoopbackListener::CloseListener() {
  if (listener_ != kNone) closesocket(S(listener_));
  listener_ = kNone;
}

}  // namespace qx
