// The one translation of errno into the engine's system error numbers (system_error.h).
#include "platform/system_error.h"

#include <cerrno>

namespace qx {

namespace {

struct ErrnoRow {
  int err;
  int32_t device;  // a call on a serial device
  int32_t file;    // an open or write of a file
};

// EAGAIN is EWOULDBLOCK here: a refused device lock (flock) is access denied.
constexpr ErrnoRow kErrnoRows[] = {
    {ENOENT, kSysFileNotFound, kSysFileNotFound},
    {ENXIO, kSysFileNotFound, kIoDriveNotReady},
    {ENODEV, kSysFileNotFound, kIoDriveNotReady},
    {ENOTDIR, kSysPathNotFound, kSysPathNotFound},
    {ELOOP, kSysPathNotFound, kSysPathNotFound},
    {ENAMETOOLONG, kSysFilenameTooLong, kSysPathNotFound},
    {EMFILE, kSysTooManyOpenFiles, kSysTooManyOpenFiles},
    {ENFILE, kSysTooManyOpenFiles, kSysTooManyOpenFiles},
    {EACCES, kSysAccessDenied, kSysAccessDenied},
    {EPERM, kSysAccessDenied, kSysAccessDenied},
    {EISDIR, kSysAccessDenied, kSysAccessDenied},
    {EBUSY, kSysAccessDenied, kIoGeneralFailure},
    {EWOULDBLOCK, kSysAccessDenied, kIoGeneralFailure},
    {EROFS, kSysWriteProtect, kSysAccessDenied},
    {ETXTBSY, kSysGenFailure, kSysAccessDenied},
    {EBADF, kSysInvalidHandle, kSysInvalidHandle},
    {ENOMEM, kSysNotEnoughMemory, kSysNotEnoughMemory},
    {ENOSPC, kSysGenFailure, kIoDiskWrite},
    {EDQUOT, kSysGenFailure, kIoDiskWrite},
    {EFBIG, kSysGenFailure, kIoDiskWrite},
    {ENOSYS, kSysNotSupported, kIoGeneralFailure},
    {EOPNOTSUPP, kSysNotSupported, kIoGeneralFailure},
    {EINVAL, kSysInvalidParameter, kIoGeneralFailure},
    {ENOTTY, kSysInvalidFunction, kIoGeneralFailure},
    {EIO, kSysIoDevice, kIoDeviceWrite},
};

}  // namespace

int32_t SystemErrorFromErrno(int err, ErrnoUse use) {
  if (err == 0) return 0;
  for (const ErrnoRow& r : kErrnoRows)
    if (r.err == err) return use == ErrnoUse::kDevice ? r.device : r.file;
  return use == ErrnoUse::kDevice ? kSysGenFailure : kIoGeneralFailure;
}

}  // namespace qx
