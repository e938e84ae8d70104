// Windows: the buffered text file of the trace and the dispatch log (platform/text_file.h).
#include "platform/text_file.h"
#include "platform/system_error.h"

#include <windows.h>

namespace qx {

namespace {

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The error of the last failed file call, never 0 (a call can fail without setting it).
int LastIoError() {
  DWORD e = GetLastError();
  return e == 0 ? kIoGeneralFailure : static_cast<int>(e);
}

}  // namespace

bool TextFile::Exists(const std::string& path) {
  if (path.empty()) return false;
  DWORD attr = GetFileAttributesA(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

int TextFile::OpenImpl(const std::string& path, bool append) {
  if (open_) Close();
  error_ = 0;
  used_ = 0;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         append ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastIoError();
  if (append && SetFilePointer(h, 0, nullptr, FILE_END) == INVALID_SET_FILE_POINTER &&
      GetLastError() != NO_ERROR) {
    int e = LastIoError();
    ::CloseHandle(h);
    return e;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  open_ = true;
  return 0;
}

int TextFile::WriteOut(const char* data, size_t n) {
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(AsHandle(handle_), data, static_cast<DWORD>(n), &done, nullptr)) {
      return LastIoError();
    }
    if (done == 0) return 112;  // ERROR_DISK_FULL: nothing was taken
    data += done;
    n -= done;
  }
  return 0;
}

int TextFile::CloseHandle() { return ::CloseHandle(AsHandle(handle_)) ? 0 : LastIoError(); }

}  // namespace qx
