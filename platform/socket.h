// A TCP client socket for network ports: a connect with a time limit and a plain reason when it
// fails, non-blocking sends and receives, and a wait for the socket that another thread can end
// early through an Event.
//
// Linux: a BSD socket (non-blocking, TCP_NODELAY), waited on with poll beside the Event's
// eventfd. Windows: a Winsock socket (non-blocking, TCP_NODELAY) bound by WSAEventSelect to a
// kernel event of its own, waited on beside the Event's handle; each socket holds one WSAStartup
// reference from Connect to Close, so nothing of Winsock is left to a library's detach.
//
// One thread may receive (and wait to read) while one other sends (and waits to write); Wait's
// Event may be set from any thread, and so may Shutdown. Close is for the owner, after the
// other users are done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/event.h"

namespace qx {

enum class SocketStatus : int32_t {
  kOk,
  kWouldBlock,    // nothing to take, or no room to send: wait
  kClosed,        // the peer ended the connection in order (a receive of 0)
  kRefused,       // nobody listens at that port, or the peer reset the connection
  kNoRoute,       // the network or host cannot be reached
  kNameNotFound,  // the host name does not resolve
  kTimedOut,      // the connect's time limit passed
  kWoken,         // the wake event ended the wait (or the connect)
  kFailed,        // any other system error: see the error number and text
};

// A short name of a status, for messages ("refused", "no route", ...).
const char* SocketStatusName(SocketStatus status);

enum class SocketWait : int32_t {
  kReady,     // readable and/or writable as asked (see the flags), or an error to collect
  kWoken,     // the wake event is set (it is left set for its owner to reset)
  kTimedOut,  // the time passed
  kFailed,    // the wait itself failed (no socket, a system error)
};

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket() { Close(); }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Resolves `host` (a name or a numeric address) and connects to `port`, trying each address
  // the name gives until one answers, all within `timeoutMs`. `wake` (may be null) set meanwhile
  // ends the attempt with kWoken. A name lookup that the system does not bound itself runs no
  // longer than the system's resolver allows; a numeric address is never looked up.
  SocketStatus Connect(const std::string& host, uint16_t port, uint32_t timeoutMs, Event* wake);
  bool Connected() const { return handle_ != kNone; }

  // Sends what the system takes now (`sent`: how much); kWouldBlock when it took nothing.
  SocketStatus Send(const uint8_t* data, size_t n, size_t& sent);
  // Takes what has arrived (`got`: how much); kWouldBlock when nothing has, kClosed at the end.
  SocketStatus Receive(uint8_t* data, size_t n, size_t& got);

  // Waits until the socket is readable (or has an error or end to report) or, with
  // `wantWrite`, writable; or `wake` is set; or `ms` pass (kWaitInfinite: no limit).
  SocketWait Wait(bool wantWrite, Event* wake, uint32_t ms, bool& readable, bool& writable);

  // Ends the connection both ways but keeps the socket: a wait of another thread ends at once
  // (readable, with the end to collect) and later calls fail, while no other socket can take
  // this one's number. Close gives it back once nobody can be inside a call.
  void Shutdown();
  // Ends the sending side only: the peer reads what was sent, then the end; receiving goes on.
  void ShutdownSend();
  // Ends the connection and gives the socket back; a second close does nothing.
  void Close();

  // The system's error number and its own text for the last failed call.
  int32_t LastError() const { return lastError_; }
  const std::string& LastErrorText() const { return lastText_; }

 private:
  void SetError(int32_t number, const std::string& text);
  SocketStatus Fail(int32_t number);

  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;                // fd (Linux), SOCKET (Windows)
  [[maybe_unused]] intptr_t event_ = 0;    // Windows: the WSAEVENT of WSAEventSelect
  [[maybe_unused]] bool started_ = false;  // Windows: this socket holds a WSAStartup reference
  int32_t lastError_ = 0;
  std::string lastText_;
};

}  // namespace qx
