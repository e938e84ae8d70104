// Windows: the process's environment variables (platform/environment.h).
#include "platform/environment.h"

#include <windows.h>

#include <vector>

namespace qx {

bool EnvironmentValue(const std::string& name, std::string& value) {
  std::vector<char> buffer(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableA(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      value.clear();  // set, and empty
      return true;
    }
    if (n < buffer.size()) {
      value.assign(buffer.data(), n);
      return true;
    }
    buffer.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

}  // namespace qx
