// Windows: the user's folder for what programs keep between runs (platform/state_folder.h).
#include <windows.h>

#include "platform/state_folder.h"

namespace qx {

std::string UserStateFolder() {
  char buf[MAX_PATH + 1];
  const DWORD n = GetEnvironmentVariableA("LOCALAPPDATA", buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return {};
  return LocalAppDataFolder(std::string(buf, n));
}

bool MakeUserFolder(const std::string& folder) {
  if (folder.empty()) return false;
  // Each prefix that ends before a separator (past a drive's "C:" or a share's "\\server\share"),
  // then the whole path. Creating a folder that exists, or a drive root, fails harmlessly.
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i < folder.size() && folder[i] != '\\' && folder[i] != '/') continue;
    const char last = folder[i - 1];
    if (last == '\\' || last == '/' || last == ':') continue;
    CreateDirectoryA(folder.substr(0, i).c_str(), nullptr);
  }
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace qx
