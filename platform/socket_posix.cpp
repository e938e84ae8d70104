/*
 * Runs the TCP client socket on Linux with non-blocking descriptors and poll. Connect walks the
 * resolved addresses under one deadline and stores a descriptor in handle_ only on success; Send,
 * Receive and Wait then work on it until Close. Failed system calls go through Fail, which records
 * number and text and returns the matching status. A would-block result is ordinary and leaves the
 * last error as it was.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/os_message.h"
#include "platform/socket.h"

namespace qx {

namespace {

// The one mapping of this system's error numbers to socket statuses.
SocketStatus StatusOf(int number) {
  switch (number) {
    case ECONNREFUSED: return SocketStatus::kRefused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETDOWN: return SocketStatus::kNoRoute;
    case ETIMEDOUT: return SocketStatus::kTimedOut;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
    case ESHUTDOWN: return SocketStatus::kClosed;
    case EAGAIN: return SocketStatus::kWouldBlock;
    default: return SocketStatus::kFailed;
  }
}

using Clock = std::chrono::steady_clock;

// Whole milliseconds until `end`, rounded down and held at 0 once it has passed, because poll
// takes a negative time as no limit. With 2.7 ms left this gives 2.
int MsLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

void TcpSocket::SetError(int32_t number, const std::string& text) {
  lastError_ = number;
  lastText_ = text;
}

SocketStatus TcpSocket::Fail(int32_t number) {
  std::string text;
  if (!SystemMessageText(static_cast<uint32_t>(number), text))
    text = "system error " + std::to_string(number);
  SetError(number, text);
  return StatusOf(number);
}

// The deadline is taken before the lookup, so all steps share it: with 5000 ms and a lookup of
// 1200, the first poll gets at most 3800.
SocketStatus TcpSocket::Connect(const std::string& host, uint16_t port, uint32_t timeoutMs, Event* wake) {
  Close();
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  in6_addr probe;
  if (inet_pton(AF_INET, host.c_str(), &probe) == 1 || inet_pton(AF_INET6, host.c_str(), &probe) == 1) {
    hints.ai_flags |= AI_NUMERICHOST;
  }
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno. The other codes are getaddrinfo's own numbering, so
    // they bypass Fail, which expects errno values.
    if (rc == EAI_SYSTEM) return Fail(errno);
    SetError(rc, std::string(gai_strerror(rc)) + " (" + host + ")");
    if (rc == EAI_NONAME || rc == EAI_AGAIN || rc == EAI_FAIL
#ifdef EAI_NODATA
        || rc == EAI_NODATA
#endif
    ) {
      return SocketStatus::kNameNotFound;
    }
    return SocketStatus::kFailed;
  }
  SocketStatus status = SocketStatus::kFailed;
  SetError(0, "no address");
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      status = Fail(errno);
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // poll skips a negative descriptor, so a null `wake` needs no separate path.
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake ? static_cast<int>(wake->Native()) : -1, POLLIN, 0}};
        int n;
        do {
          n = poll(fds, 2, MsLeft(end));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          err = errno;
        } else if (fds[1].revents & POLLIN) {
          // The wake is checked before the socket's result, so it wins when both come together.
          close(fd);
          freeaddrinfo(list);
          SetError(0, "connect ended by a wake");
          return SocketStatus::kWoken;
        } else if (n == 0) {
          close(fd);
          freeaddrinfo(list);
          SetError(ETIMEDOUT, "no answer within " + std::to_string(timeoutMs) + " ms");
          return SocketStatus::kTimedOut;
        } else {
          // Writable only means the attempt is over; SO_ERROR replaces `err` with 0 for a
          // connection or with the reason it failed.
          socklen_t len = sizeof err;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    if (err == 0) {
      handle_ = fd;
      freeaddrinfo(list);
      SetError(0, std::string());
      return SocketStatus::kOk;
    }
    // `err` holds the reason already, so close may change errno. The last address tried decides
    // the status returned.
    close(fd);
    status = Fail(err);
    if (MsLeft(end) == 0) break;
  }
  freeaddrinfo(list);
  return status;
}

SocketStatus TcpSocket::Send(const uint8_t* data, size_t n, size_t& sent) {
  sent = 0;
  if (handle_ == kNone) return Fail(EBADF);
  if (n == 0) return SocketStatus::kOk;
  for (;;) {
    // MSG_NOSIGNAL turns the SIGPIPE of a broken connection into EPIPE, which StatusOf maps to
    // kClosed. A partial send is kOk: of 10000 bytes `sent` may be 4096, and the caller sends the
    // other 5904.
    const ssize_t r = send(static_cast<int>(handle_), data, n, MSG_NOSIGNAL);
    if (r >= 0) {
      sent = static_cast<size_t>(r);
      return SocketStatus::kOk;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SocketStatus::kWouldBlock;
    return Fail(errno);
  }
}

SocketStatus TcpSocket::Receive(uint8_t* data, size_t n, size_t& got) {
  got = 0;
  if (handle_ == kNone) return Fail(EBADF);
  // A recv of 0 bytes would return 0 and look like the peer's end.
  if (n == 0) return SocketStatus::kOk;
  for (;;) {
    const ssize_t r = recv(static_cast<int>(handle_), data, n, 0);
    if (r > 0) {
      got = static_cast<size_t>(r);
      return SocketStatus::kOk;
    }
    if (r == 0) {
      SetError(0, "the peer closed the connection");
      return SocketStatus::kClosed;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SocketStatus::kWouldBlock;
    return Fail(errno);
  }
}

SocketWait TcpSocket::Wait(bool wantWrite, Event* wake, uint32_t ms, bool& readable, bool& writable) {
  readable = writable = false;
  if (handle_ == kNone) {
    Fail(EBADF);
    return SocketWait::kFailed;
  }
  const bool forever = ms == kWaitInfinite;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
  pollfd fds[2] = {{static_cast<int>(handle_), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0},
                   {wake ? static_cast<int>(wake->Native()) : -1, POLLIN, 0}};
  int n;
  do {
    // An interrupted wait starts again with the time that is left, so signals do not stretch the
    // limit.
    n = poll(fds, 2, forever ? -1 : MsLeft(end));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    Fail(errno);
    return SocketWait::kFailed;
  }
  // A hang-up or error counts as readable, so that the caller's next Receive collects it. Both
  // flags are filled in even when the result is kWoken.
  readable = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  writable = wantWrite && (fds[0].revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
  if (fds[1].revents & POLLIN) return SocketWait::kWoken;
  if (n == 0) return SocketWait::kTimedOut;
  return SocketWait::kReady;
}

void TcpSocket::Shutdown() {
  if (handle_ != kNone) shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

void TcpSocket::ShutdownSend() {
  if (handle_ != kNone) shutdown(static_cast<int>(handle_), SHUT_WR);
}

void TcpSocket::Close() {
  if (handle_ != kNone) {
    close(static_cast<int>(handle_));
    // Later calls now fail with EBADF instead of reaching a number the system may have given to
    // another file.
    handle_ = kNone;
  }
}

}  // namespace qx
