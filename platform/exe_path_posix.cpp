// Linux: the host program's executable path and the path convention (platform/exe_path.h).
#include <unistd.h>

#include "platform/exe_path.h"

namespace qx {

std::string HostExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

bool BackslashPaths() { return false; }

}  // namespace qx
