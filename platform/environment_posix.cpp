// Linux: the process's environment variables (platform/environment.h).
#include "platform/environment.h"

#include <cstdlib>

namespace qx {

bool EnvironmentValue(const std::string& name, std::string& value) {
  const char* found = std::getenv(name.c_str());
  if (found == nullptr) return false;
  value = found;
  return true;
}

}  // namespace qx
