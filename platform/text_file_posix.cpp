// Linux: the buffered text file of the trace and the dispatch log (platform/text_file.h).
#include "platform/text_file.h"
#include "platform/system_error.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory part of a path as the system resolves it: "." for a bare name.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// errno as the input/output error code of the Windows file calls (system_error.h), so both
// systems report a failed open or write with the same number and text. ENOENT means either
// that the file is missing or that a directory on the way is; only the caller's path can tell,
// so the caller says whether the directory exists.
int IoErrorFromErrno(int err, bool directoryExists) {
  const int32_t code = SystemErrorFromErrno(err, ErrnoUse::kFile);
  return code == kSysFileNotFound && !directoryExists ? kSysPathNotFound : code;
}

}  // namespace

bool TextFile::Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int TextFile::OpenImpl(const std::string& path, bool append) {
  if (open_) Close();
  error_ = 0;
  used_ = 0;
  const int flags = append ? (O_WRONLY | O_APPEND) : (O_WRONLY | O_CREAT | O_TRUNC);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // Creating only fails with ENOENT when the directory is missing.
    const bool dirExists = append && IsDirectory(DirectoryOf(path));
    return IoErrorFromErrno(err, dirExists);
  }
  handle_ = fd;
  open_ = true;
  return 0;
}

int TextFile::WriteOut(const char* data, size_t n) {
  const int fd = static_cast<int>(handle_);
  while (n > 0) {
    ssize_t done = ::write(fd, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return IoErrorFromErrno(errno, true);
    }
    if (done == 0) return 101;  // nothing taken: treat as a full disk rather than loop
    data += done;
    n -= static_cast<size_t>(done);
  }
  return 0;
}

int TextFile::CloseHandle() {
  // close() is not retried on EINTR: the descriptor is released either way on Linux.
  return ::close(static_cast<int>(handle_)) == 0 ? 0 : IoErrorFromErrno(errno, true);
}

}  // namespace qx
