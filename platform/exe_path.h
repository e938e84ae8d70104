// The full path of the host program's executable file, and the platform's path convention.
#pragma once

#include <string>

namespace qx {

// Windows: GetModuleFileNameA of the process's executable; Linux: /proc/self/exe resolved.
// Empty when the system cannot tell.
std::string HostExecutablePath();

// True where directories are separated by '\' (and drives by ':'), false where by '/'.
bool BackslashPaths();

}  // namespace qx
