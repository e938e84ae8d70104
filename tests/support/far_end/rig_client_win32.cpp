// The rig client's socket calls on Windows (Winsock; under Wine it reaches the rig on the
// host's loopback).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "support/far_end/rig_client.h"

namespace qxtest {

RigClient::RigClient() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}

bool RigClient::Connect(int port) {
  if (sock_ != kNoSocket) return true;
  port = RigPort(port);
  if (port == 0) return false;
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
    error_ = "connect failed: " + std::to_string(WSAGetLastError());
    closesocket(s);
    return false;
  }
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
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

long RigClient::SendSome(const char* data, size_t n) {
  return send(static_cast<SOCKET>(sock_), data, static_cast<int>(n), 0);
}

long RigClient::RecvSome(char* data, size_t n) {
  return recv(static_cast<SOCKET>(sock_), data, static_cast<int>(n), 0);
}

}  // namespace qxtest
