// A pseudo-terminal pair for tests on Linux: the test holds the master (the far end), the code
// under test opens the slave by its path. The master blocks; the slave is not held open here.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pty_pair.h"

namespace qxtest {

class TestPty {
 public:
  TestPty() { pair_.Open(); }
  TestPty(const TestPty&) = delete;
  TestPty& operator=(const TestPty&) = delete;

  bool Ok() const { return pair_.Ok(); }
  const std::string& Slave() const { return pair_.SlavePath(); }
  // The far end's descriptor: termios read or set here are the slave's.
  int Master() const { return pair_.Master(); }
  // Sends bytes from the far end; true when all of them went in one write.
  bool Write(const std::string& bytes) {
    return write(Master(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // What the slave side sent: until n bytes came or timeoutMs passed without one.
  std::string Read(size_t n, int timeoutMs) {
    std::string out;
    while (out.size() < n) {
      pollfd p{Master(), POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) break;
      char buf[256];
      ssize_t got = read(Master(), buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  qxpty::PtyPair pair_;
};

}  // namespace qxtest
