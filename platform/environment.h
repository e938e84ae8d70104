// The process's environment variables, read where the host's own changes are seen: on Windows
// the process's environment block (a host built with another C runtime that sets a variable at
// run time is seen too), on Linux the C library's environment.
#pragma once

#include <string>

namespace qx {

// The value of variable name, or false when it is not set. A value is read whole, however long.
bool EnvironmentValue(const std::string& name, std::string& value);

}  // namespace qx
