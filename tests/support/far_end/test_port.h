// Raw access to the near side of a test serial port, without the engine: the test's own view
// of the line, used to prove the rig itself (a pty under Linux, a COM port under Wine).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

class TestPort {
 public:
  TestPort() = default;
  ~TestPort();
  TestPort(const TestPort&) = delete;
  TestPort& operator=(const TestPort&) = delete;

  // Opens the port by the name the rig gave (a pty slave path, or "\\.\COMn"); false on failure.
  bool Open(const std::string& name);
  void Close();
  // Writes all bytes; false on failure.
  bool Write(const void* data, size_t count);
  // Reads until count bytes arrived or timeout_ms passed; returns what arrived.
  std::vector<uint8_t> Read(size_t count, int timeout_ms);

 private:
  intptr_t handle_ = -1;
};

// The port name the rig exported in QX_TEST_PORT, or empty when not run under the rig.
std::string RigPortName();

}  // namespace qxtest
