// Delivery of an error raised inside an export to the host program, and the per-thread record
// of that error.
//
// Two modes, process-wide. Raise (the default): on Windows the error becomes a structured
// exception with the code kHostErrorExceptionCode, flag EXCEPTION_NONCONTINUABLE and three
// parameters (the error code field, the address of the NUL-terminated message, the address of
// the NUL-terminated class name); on Linux the C++ exception object itself is thrown on to the
// host. Record: nothing is raised; the export returns its neutral result. In both modes the
// error is first written into the calling thread's record, which the host reads with
// qx_last_error: so a host whose handler continues a structured exception finds the error
// there too when the export returns.
//
// The record is plain storage (no constructor, no destructor): a thread-local object with a
// destructor would keep the library loaded for as long as its thread lives.
#pragma once

#include <cstdint>
#include <exception>

namespace qx {

constexpr uint32_t kHostErrorExceptionCode = 0xE0515800u;

constexpr int32_t kHostErrorsRaise = 0;
constexpr int32_t kHostErrorsRecord = 1;

// What the host is told about an error. Texts are NUL-terminated; a longer text is cut at the
// buffer's end (the engine's messages are at most 255 bytes, an open failure's reason adds a
// path and the system's text).
struct HostErrorRecord {
  int32_t Code;
  char ClassName[64];
  char Message[2048];
};

// The error mode (kHostErrorsRaise or kHostErrorsRecord); SetHostErrorMode returns the mode
// before, or -1 (mode unchanged) for any other value.
int32_t HostErrorMode();
int32_t SetHostErrorMode(int32_t mode);

// The calling thread's record. HeldHostError is null when the thread's last export call
// recorded no error; ClearHostError forgets it (every export call does this on entry);
// RecordHostError fills the record and marks it held.
const HostErrorRecord* HeldHostError();
void ClearHostError();
HostErrorRecord& RecordHostError(int32_t code, const char* className, const char* message);
// Appends text to the held record's message (nothing when none is held).
void AppendHostErrorMessage(const char* text);

// Copies the held record into the host's buffers (qx_last_error); see the public header.
int32_t CopyHostError(int32_t* code, char* className, int32_t classSize, char* message, int32_t messageSize);

// Raise mode: hands the error to the host. On Linux it rethrows error and does not return.
// On Windows it raises the structured exception once; it returns only when a handler
// continued the exception, and the export then returns as in record mode. The caller gives
// up its reference to error (on Windows nothing of the export's frame is unwound by C++
// rules, so nothing may be left to destroy).
void DeliverHostError(std::exception_ptr error, const HostErrorRecord& record);

// Why the last device open on this thread failed, in words (the path a port name led to, the
// system's error text, the holder of a busy device): noted by the device layer where the open
// fails, taken (and forgotten) by whoever reports the failure. Empty when nothing was noted.
void NoteOpenFailure(const char* text);
void ForgetOpenFailure();
const char* OpenFailureText();

}  // namespace qx
