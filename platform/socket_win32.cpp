// winsock2.h before windows.h (through event.h's users): the order Winsock needs.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "platform/os_message.h"
#include "platform/socket.h"

namespace qx {

namespace {

// The one mapping of Winsock's error numbers to socket statuses.
SocketStatus StatusOf(int number) {
  // Winsock's getaddrinfo returns numbers of this same family, which is why the resolver's errors
  // are in the list and Connect can hand them to Fail.
  switch (number) {
    case WSAECONNREFUSED: return SocketStatus::kRefused;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN: return SocketStatus::kNoRoute;
    case WSAETIMEDOUT: return SocketStatus::kTimedOut;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
    case WSAENETRESET: return SocketStatus::kClosed;
    case WSAEWOULDBLOCK: return SocketStatus::kWouldBlock;
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
    case WSATRY_AGAIN:
    case WSANO_RECOVERY: return SocketStatus::kNameNotFound;
    default: return SocketStatus::kFailed;
  }
}

using Clock = std::chrono::steady_clock;

// A negative count cast to DWORD would be a huge wait, and -1 would be INFINITE, so a time past
// the deadline gives 0.
DWORD MsLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

// The header keeps both handles as intptr_t so that it needs no Winsock types; these two helpers
// turn them back.
SOCKET S(intptr_t h) { return static_cast<SOCKET>(h); }
WSAEVENT E(intptr_t h) { return reinterpret_cast<WSAEVENT>(h); }

}  // namespace

void TcpSocket::SetError(int32_t number, const std::string& text) {
  lastError_ = number;
  lastText_ = text;
}

// Records number and text, then gives the status to return. System texts can end in a line break,
// which is cut so that a caller can append to them, as Connect does with the host name.
SocketStatus TcpSocket::Fail(int32_t number) {
  std::string text;
  if (!SystemMessageText(static_cast<uint32_t>(number), text))
    text = "Winsock error " + std::to_string(number);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  SetError(number, text);
  return StatusOf(number);
}

// Takes the Winsock reference, resolves the name, then tries each address with a socket and event
// of its own. Until one connects, both handles are locals that each failing path must close
// itself; the Close on those paths only gives back the reference.
SocketStatus TcpSocket::Connect(const std::string& host, uint16_t port, uint32_t timeoutMs, Event* wake) {
  Close();
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  WSADATA wsa;
  const int started = WSAStartup(MAKEWORD(2, 2), &wsa);
  // WSAStartup returns its error itself; WSAGetLastError cannot be used before it succeeds.
  // started_ is set only after success, so that Close pairs its WSACleanup with a startup.
  if (started != 0) return Fail(started);
  started_ = true;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  sockaddr_in6 probe{};
  int probeLen = sizeof probe;
  // The parser takes a non-const string, hence the copy. probeLen is also an output, so it is set
  // again before the second try.
  std::string copy = host;
  if (WSAStringToAddressA(&copy[0], AF_INET, nullptr, reinterpret_cast<sockaddr*>(&probe), &probeLen) == 0 ||
      (probeLen = sizeof probe, WSAStringToAddressA(&copy[0], AF_INET6, nullptr,
                                                    reinterpret_cast<sockaddr*>(&probe), &probeLen) == 0)) {
    hints.ai_flags |= AI_NUMERICHOST;
  }
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    const SocketStatus s = Fail(rc);
    lastText_ += " (" + host + ")";
    Close();
    // Other statuses become kFailed, so a lookup error is not taken for a refused or timed-out
    // connect.
    return s == SocketStatus::kNameNotFound ? s : SocketStatus::kFailed;
  }
  SocketStatus status = SocketStatus::kFailed;
  SetError(0, "no address");
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      status = Fail(WSAGetLastError());
      continue;
    }
    WSAEVENT ev = WSACreateEvent();
    // WSAEventSelect also makes the socket non-blocking, so connect returns WSAEWOULDBLOCK and the
    // loop below waits on the event.
    if (ev == WSA_INVALID_EVENT || WSAEventSelect(s, ev, FD_READ | FD_WRITE | FD_CLOSE | FD_CONNECT) != 0) {
      status = Fail(WSAGetLastError());
      if (ev != WSA_INVALID_EVENT) WSACloseEvent(ev);
      closesocket(s);
      continue;
    }
    const BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    int err = 0;
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        err = WSAETIMEDOUT;
        for (;;) {
          HANDLE hs[2] = {ev, wake ? reinterpret_cast<HANDLE>(wake->Native()) : nullptr};
          // When both are set the lower index is returned, so a socket event is handled before a
          // wake. Without `wake` the count is 1 and the null slot is not read.
          const DWORD r = WaitForMultipleObjects(wake ? 2 : 1, hs, FALSE, MsLeft(end));
          if (r == WAIT_OBJECT_0 + 1) {
            WSACloseEvent(ev);
            closesocket(s);
            freeaddrinfo(list);
            Close();
            SetError(0, "connect ended by a wake");
            return SocketStatus::kWoken;
          }
          if (r != WAIT_OBJECT_0) {
            WSACloseEvent(ev);
            closesocket(s);
            freeaddrinfo(list);
            Close();
            SetError(WSAETIMEDOUT, "no answer within " + std::to_string(timeoutMs) + " ms");
            return SocketStatus::kTimedOut;
          }
          WSANETWORKEVENTS ne{};
          // Resets the event as it reads it; otherwise the next wait would return at once. An
          // event without FD_CONNECT goes round again with the time left.
          if (WSAEnumNetworkEvents(s, ev, &ne) != 0) {
            err = WSAGetLastError();
            break;
          }
          if (ne.lNetworkEvents & FD_CONNECT) {
            err = ne.iErrorCode[FD_CONNECT_BIT];
            break;
          }
        }
      }
    }
    if (err == 0) {
      // From here the members own the socket and its event, and Close frees them.
      handle_ = static_cast<intptr_t>(s);
      event_ = reinterpret_cast<intptr_t>(ev);
      freeaddrinfo(list);
      SetError(0, std::string());
      return SocketStatus::kOk;
    }
    WSACloseEvent(ev);
    closesocket(s);
    status = Fail(err);
    if (MsLeft(end) == 0) break;
  }
  freeaddrinfo(list);
  // Close leaves lastError_ and lastText_ alone, so the last address's reason survives it.
  Close();
  return status;
}

SocketStatus TcpSocket::Send(const uint8_t* data, size_t n, size_t& sent) {
  sent = 0;
  if (handle_ == kNone) return Fail(WSAENOTSOCK);
  if (n == 0) return SocketStatus::kOk;
  // Winsock takes the length as an int, so one call is capped at 0x40000000 bytes: for n =
  // 0x50000000 at most that much goes, and the caller sends the rest from `sent` on.
  const int chunk = n > 0x40000000u ? 0x40000000 : static_cast<int>(n);
  const int r = send(S(handle_), reinterpret_cast<const char*>(data), chunk, 0);
  if (r != SOCKET_ERROR) {
    sent = static_cast<size_t>(r);
    return SocketStatus::kOk;
  }
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return SocketStatus::kWouldBlock;
  return Fail(err);
}

SocketStatus TcpSocket::Receive(uint8_t* data, size_t n, size_t& got) {
  got = 0;
  if (handle_ == kNone) return Fail(WSAENOTSOCK);
  // Must come before recv, where a result of 0 means the peer's end.
  if (n == 0) return SocketStatus::kOk;
  const int chunk = n > 0x40000000u ? 0x40000000 : static_cast<int>(n);
  const int r = recv(S(handle_), reinterpret_cast<char*>(data), chunk, 0);
  if (r > 0) {
    got = static_cast<size_t>(r);
    return SocketStatus::kOk;
  }
  if (r == 0) {
    SetError(0, "the peer closed the connection");
    return SocketStatus::kClosed;
  }
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return SocketStatus::kWouldBlock;
  return Fail(err);
}

// The network events of WSAEventSelect are edges (FD_WRITE only after a send met a full buffer,
// FD_READ again only after a receive), so the wait first looks at the socket's level with a
// select that does not block; whatever arrives after that look sets the event and ends the wait.
SocketWait TcpSocket::Wait(bool wantWrite, Event* wake, uint32_t ms, bool& readable, bool& writable) {
  readable = writable = false;
  if (handle_ == kNone) {
    Fail(WSAENOTSOCK);
    return SocketWait::kFailed;
  }
  const SOCKET s = S(handle_);
  const bool forever = ms == kWaitInfinite;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
  HANDLE wakeHandle = wake ? reinterpret_cast<HANDLE>(wake->Native()) : nullptr;
  for (;;) {
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(s, &rd);
    FD_SET(s, &ex);
    if (wantWrite) FD_SET(s, &wr);
    timeval zero{0, 0};
    // select ignores its first argument on Windows, and the zero time makes this a look without a
    // wait.
    if (select(0, &rd, wantWrite ? &wr : nullptr, &ex, &zero) == SOCKET_ERROR) {
      Fail(WSAGetLastError());
      return SocketWait::kFailed;
    }
    readable = FD_ISSET(s, &rd) || FD_ISSET(s, &ex);
    writable = wantWrite && FD_ISSET(s, &wr);
    // Checked before readiness, so a wake wins; the flags still tell what the look found.
    if (wake && WaitForSingleObject(wakeHandle, 0) == WAIT_OBJECT_0) {
      // An auto-reset wake event was taken by the look: give it back to its owner.
      if (!wake->ManualReset()) wake->Set();
      return SocketWait::kWoken;
    }
    if (readable || writable) return SocketWait::kReady;

    HANDLE hs[2] = {E(event_), wakeHandle};
    const DWORD r = WaitForMultipleObjects(wake ? 2 : 1, hs, FALSE, forever ? INFINITE : MsLeft(end));
    if (r == WAIT_OBJECT_0 + 1) {
      if (!wake->ManualReset()) wake->Set();
      return SocketWait::kWoken;
    }
    // Both flags are false here, since the look above found nothing.
    if (r == WAIT_TIMEOUT) return SocketWait::kTimedOut;
    if (r != WAIT_OBJECT_0) {
      Fail(static_cast<int32_t>(GetLastError()));
      return SocketWait::kFailed;
    }
    // Resets the event; the next look at the level says what the news was. An event for what
    // the caller did not ask (FD_WRITE after the connect) only starts the look again.
    WSANETWORKEVENTS ne{};
    if (WSAEnumNetworkEvents(s, E(event_), &ne) != 0) {
      Fail(WSAGetLastError());
      return SocketWait::kFailed;
    }
    // The end of the connection is reported at once as readable; the caller's Receive then gives
    // the remaining bytes, the end or the error.
    if (ne.lNetworkEvents & FD_CLOSE) {
      readable = true;
      return SocketWait::kReady;
    }
    // Events the caller did not ask for must not stretch the limit. News that came just before a
    // time-out is not lost, because the next Wait starts with a fresh look.
    if (!forever && MsLeft(end) == 0) return SocketWait::kTimedOut;
  }
}

void TcpSocket::Shutdown() {
  if (handle_ != kNone) shutdown(S(handle_), SD_BOTH);
}

void TcpSocket::ShutdownSend() {
  if (handle_ != kNone) shutdown(S(handle_), SD_SEND);
}

// Each part has its own check because a failed Connect gets here with only the Winsock reference
// held. WSACleanup comes last, as closesocket and WSACloseEvent still need Winsock.
void TcpSocket::Close() {
  if (handle_ != kNone) {
    closesocket(S(handle_));
    handle_ = kNone;
  }
  if (event_) {
    WSACloseEvent(E(event_));
    event_ = 0;
  }
  if (started_) {
    WSACleanup();
    started_ = false;
  }
}

}  // namespace qx
