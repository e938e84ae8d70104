// The port probe on Linux: looks at the device's node and at sysfs, never at the device itself.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "device/device_factory.h"
#include "device/posix_device.h"

namespace qx {

namespace {

// The sysfs directory of a character device, e.g. /sys/dev/char/4:64.
std::string SysfsDir(dev_t dev) {
  return "/sys/dev/char/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

// The last part of the link's target; "" when there is no such link.
std::string LinkName(const std::string& link) {
  char target[256];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string s(target, static_cast<size_t>(n));
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// The serial core's port type in sysfs: 0 for a port number without a UART; -1 when unknown.
int PortType(const std::string& dir) {
  FILE* f = std::fopen((dir + "/type").c_str(), "r");
  if (!f) return -1;
  int type = -1;
  if (std::fscanf(f, "%d", &type) != 1) type = -1;
  std::fclose(f);
  return type;
}

}  // namespace

int ProbePort(uint16_t n) {
  if (n == 0) return 0;
  // A port mapped to a network address is there as far as the map says; nothing connects (the
  // server answers or not at InitPort), and the system's own COM n is not opened.
  if (!NetworkAddressOf(n).empty()) return 1;
  const std::string path = TQxPosixDispatcher::DevicePath("\\\\.\\COM" + std::to_string(n));
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  // Devices sysfs knows name their class; a pseudo-terminal has no entry there and counts.
  const std::string dir = SysfsDir(st.st_rdev);
  const std::string subsystem = LinkName(dir + "/subsystem");
  if (!subsystem.empty() && subsystem != "tty") return 0;
  return PortType(dir) == 0 ? 0 : 1;
}

}  // namespace qx
