/*
 * Opens the near side as a raw, non-blocking terminal and moves bytes through it. handle_ holds
 * the descriptor, or -1 when closed; Open drops an earlier one first and the destructor drops the
 * last. Since the descriptor does not block, Write and Read do their waiting in poll.
 */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "support/far_end/test_port.h"

namespace qxtest {

TestPort::~TestPort() { Close(); }

bool TestPort::Open(const std::string& name) {
  Close();
  // O_NOCTTY keeps the port from becoming the process's controlling terminal.
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    // Raw mode stops echo, line buffering and newline translation, which would alter the bytes
    // under test.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  handle_ = fd;
  return true;
}

void TestPort::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool TestPort::Write(const void* data, size_t count) {
  auto p = static_cast<const uint8_t*>(data);
  while (count > 0) {
    ssize_t n = ::write(static_cast<int>(handle_), p, count);
    if (n < 0) {
      pollfd pfd{static_cast<int>(handle_), POLLOUT, 0};
      if (poll(&pfd, 1, 1000) <= 0) return false;
      continue;
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> TestPort::Read(size_t count, int timeout_ms) {
  std::vector<uint8_t> got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{static_cast<int>(handle_), POLLIN, 0};
    // A timeout and an interrupted poll both go back to the loop head, where the deadline decides.
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    uint8_t buf[4096];
    // Asks for no more than is still missing, so later bytes stay in the port: for a count of
    // 5000, at most 4096 and then the rest.
    size_t want = count - got.size() < sizeof buf ? count - got.size() : sizeof buf;
    ssize_t n = ::read(static_cast<int>(handle_), buf, want);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  return got;
}

}  // namespace qxtest
