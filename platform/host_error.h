// Delivery of an error raised inside an export to the host program, the platform's way.
//
// C++ exceptions never cross the C interface on Windows: there the error becomes a structured
// exception with the code kHostErrorExceptionCode, flag EXCEPTION_NONCONTINUABLE and three
// parameters: the error code field, the address of the NUL-terminated message and the address
// of the NUL-terminated class name. The two texts live in buffers of this module and stay valid
// until the next delivery. On Linux the C++ exception object itself is thrown on to the host.
//
// Called on the host's thread only (the exports' thread); the buffers take no lock.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace qx {

constexpr uint32_t kHostErrorExceptionCode = 0xE0515800u;

// What the host is told about an error, besides the exception object itself.
struct HostErrorRecord {
  int32_t Code = 0;
  std::string Message;
  std::string ClassName;
};

// Hands the error to the host and does not return. error must hold an exception; the caller
// gives up its reference (on Windows nothing of this frame is unwound by C++ rules, so nothing
// may be left to destroy).
[[noreturn]] void DeliverHostError(std::exception_ptr error, const HostErrorRecord& record);

// The texts of the last delivery (Windows; empty on Linux, where nothing is kept).
const char* LastHostErrorMessage();
const char* LastHostErrorClassName();

}  // namespace qx
