// The error numbers the engine reports for a failed system call, numbered as on Windows so both
// systems give the same number (and the same message text) for the same failure, and on Linux
// the one translation of errno into them.
//
// Two numberings share the low numbers: the system error numbers of a device call (what
// GetLastError gives for a COM port) and the input/output error codes of a file call (what a
// failed open or write of the trace or log file reports). Where they part, the use says which.
#pragma once

#include <cstdint>

namespace qx {

// System error numbers of device calls.
constexpr int32_t kSysInvalidFunction = 1;
constexpr int32_t kSysFileNotFound = 2;
constexpr int32_t kSysPathNotFound = 3;
constexpr int32_t kSysTooManyOpenFiles = 4;
constexpr int32_t kSysAccessDenied = 5;
constexpr int32_t kSysInvalidHandle = 6;
constexpr int32_t kSysNotEnoughMemory = 8;
constexpr int32_t kSysWriteProtect = 19;
constexpr int32_t kSysGenFailure = 31;
constexpr int32_t kSysNotSupported = 50;
constexpr int32_t kSysInvalidParameter = 87;
constexpr int32_t kSysInvalidName = 123;
constexpr int32_t kSysFilenameTooLong = 206;
constexpr int32_t kSysIoDevice = 1117;

// Input/output error codes of file calls beyond the shared low numbers (2 .. 8).
constexpr int32_t kIoDiskWrite = 101;  // the disk is full
constexpr int32_t kIoDriveNotReady = 152;
constexpr int32_t kIoDeviceWrite = 160;
constexpr int32_t kIoGeneralFailure = 162;

enum class ErrnoUse {
  kDevice,  // a call on a serial device
  kFile,    // an open or write of a file; ENOENT gives kSysFileNotFound, which the caller turns
            // into kSysPathNotFound when the directory on the way is missing
};

// Linux: errno as the number a failed call of the given use reports; 0 for 0.
int32_t SystemErrorFromErrno(int err, ErrnoUse use);

}  // namespace qx
