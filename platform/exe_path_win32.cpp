// Windows: the host program's executable path and the path convention (platform/exe_path.h).
#include <windows.h>

#include "platform/exe_path.h"

namespace qx {

std::string HostExecutablePath() {
  char buf[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return {};
  return std::string(buf, n);
}

bool BackslashPaths() { return true; }

}  // namespace qx
