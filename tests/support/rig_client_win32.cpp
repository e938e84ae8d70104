// The rig client's socket calls on Windows (Winsock; under Wine it reaches the rig on the
// host's loopback).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>

#include "support/rig_client.h"

namespace qxtest {

// Does the rig client's connecting, sending and line reading through Winsock, which has to be
// started in the constructor before the socket calls can work. Connect stores the socket in sock_
// only once the connection stands, so a failed attempt can be repeated. ReadLine takes lines out
// of inbuf_ and calls recv only while no full line is there.
RigClient::RigClient() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}

bool RigClient::Connect(int port) {
  if (sock_ != kNoSocket) return true;
  if (port == 0) {
    const char* env = std::getenv("QX_RIG_PORT");
    port = env ? std::atoi(env) : 0;
  }
  if (port <= 0 || port > 65535) {
    error_ = "no rig port (QX_RIG_PORT)";
    return false;
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error_ = "socket failed: " + std::to_string(WSAGetLastError());
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The error code is read before closesocket, which may replace it.
    error_ = "connect failed: " + std::to_string(WSAGetLastError());
    closesocket(s);
    return false;
  }
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Winsock takes this timeout as a DWORD in milliseconds, not as a timeval, so 120000 is two
  // minutes.
  DWORD ms = 120000;  // a rig that stops answering ends the call instead of hanging the test
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  sock_ = static_cast<Socket>(s);
  inbuf_.clear();
  return true;
}

void RigClient::Disconnect() {
  if (sock_ != kNoSocket) closesocket(static_cast<SOCKET>(sock_));
  sock_ = kNoSocket;
  inbuf_.clear();
}

bool RigClient::SendAll(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    // send may take fewer bytes than offered, so the loop goes on from done; an empty string sends
    // nothing and counts as success.
    int n = send(static_cast<SOCKET>(sock_), s.data() + done, static_cast<int>(s.size() - done), 0);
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
      inbuf_.erase(0, nl + 1);
      return true;
    }
    char buf[4096];
    int n = recv(static_cast<SOCKET>(sock_), buf, sizeof buf, 0);
    // Zero means the rig closed the connection, a negative value an error or the receive timeout;
    // a line begun but not ended stays in inbuf_.
    if (n <= 0) return false;
    inbuf_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace qxtest
