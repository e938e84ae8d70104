// The user's folder for what programs keep between runs: what both systems share (platform/state_folder.h).
#include "platform/state_folder.h"

namespace qx {

namespace {

// base without trailing separators (a bare root keeps its one), a separator, then tail.
std::string Joined(std::string base, const char* tail, char sep) {
  while (base.size() > 1 && base.back() == sep) base.pop_back();
  if (base.back() != sep) base += sep;
  return base + tail;
}

bool Absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace

std::string XdgStateFolder(const std::string& xdgStateHome, const std::string& home) {
  if (Absolute(xdgStateHome)) return Joined(xdgStateHome, "quarlix_serialcm2/", '/');
  if (Absolute(home)) return Joined(home, ".local/state/quarlix_serialcm2/", '/');
  return {};
}

std::string LocalAppDataFolder(const std::string& localAppData) {
  if (localAppData.empty()) return {};
  return Joined(localAppData, "quarlix_serialcm2\\", '\\');
}

}  // namespace qx
