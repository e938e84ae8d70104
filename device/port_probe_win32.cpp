// The port probe on Windows: the port is opened and closed again, nothing else.
#include <windows.h>

#include <string>

#include "device/device_factory.h"

namespace qx {

int ProbePort(uint16_t n) {
  if (n == 0) return 0;
  // A port mapped to a network address is there as far as the map says; nothing connects (the
  // server answers or not at InitPort), and the system's own COM n is not opened.
  if (!NetworkAddressOf(n).empty()) return 1;
  const std::string name = "\\\\.\\COM" + std::to_string(n);
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return 1;
  }
  // Another program has it open.
  return GetLastError() == ERROR_ACCESS_DENIED ? 1 : 0;
}

}  // namespace qx
