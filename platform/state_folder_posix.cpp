// Linux: the user's folder for what programs keep between runs (platform/state_folder.h).
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/state_folder.h"

namespace qx {

namespace {

// A variable of the process; none in a program run with another user's rights (set-user-ID),
// whose caller must not choose where the library writes.
std::string Variable(const char* name) {
  const char* value = secure_getenv(name);
  return value != nullptr ? value : "";
}

// The home folder of the effective user's entry in the password database; empty when none.
std::string PasswordHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string UserStateFolder() {
  const std::string xdg = Variable("XDG_STATE_HOME");
  std::string home = Variable("HOME");
  if (xdg.empty() || xdg[0] != '/') {
    if (home.empty() || home[0] != '/') home = PasswordHome();
  }
  return XdgStateFolder(xdg, home);
}

bool MakeUserFolder(const std::string& folder) {
  if (folder.empty()) return false;
  // Each prefix that ends before a separator, then the whole path.
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i < folder.size() && folder[i] != '/') continue;
    if (folder[i - 1] == '/') continue;  // doubled separator, or the one at the end
    const std::string prefix = folder.substr(0, i);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return IsFolder(folder);
}

}  // namespace qx
