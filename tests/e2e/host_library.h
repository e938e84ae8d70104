// The library as a customer's program sees it: loaded at run time, every export looked up by
// name (and, on Windows, by ordinal too), and the errors it raises caught the platform's way.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "quarlix_serialcm2.h"

namespace e2e {

// name, ordinal: the 58, then the error channel's two
#define QXSC_EXPORTS(X)                                                                        \
  X(delay_in_microseconds_with_async, 1) X(InitPortDontSetDTRRTS, 2) X(Setbreak, 3)            \
  X(board_response_multiply, 4) X(set_asyncstatus, 5) X(clear_asyncstatus, 6)                   \
  X(AsyncStatus, 7) X(comtrace, 8) X(breakdetected, 9) X(set_board_response_multiply, 10)      \
  X(set_comdelayenter, 11) X(set_comdelay, 12) X(is_com_component_created, 13)                  \
  X(set_comport_stopbits, 14) X(get_comport_comnumber, 15) X(get_comport_stopbits, 16)          \
  X(get_comport_outbuffused, 17) X(get_comport_tracing, 18) X(get_comport_baud, 19)             \
  X(putBlock, 20) X(checkcts, 21) X(receiver_empty, 22) X(CheckTE, 23)                          \
  X(wait_for_output_done, 24) X(DoProcessCommunications, 25) X(IsComPortOpen, 26)               \
  X(GetBlockTimeout, 27) X(getlineerror, 28) X(checklinebreak, 29) X(checkrts, 30)              \
  X(checkdtr, 31) X(checkdsr, 32) X(Setdtr, 33) X(Setrts, 34) X(Sendbreak, 35)                  \
  X(DrainoutBuffer, 36) X(bufferflush, 37) X(flushoutbuffer, 38) X(flushinbuffer, 39)           \
  X(charready, 40) X(transmitter_empty, 41) X(change_baud_rate, 42) X(Waitdelay, 43)            \
  X(delay, 44) X(kdelay, 45) X(Putchar, 46) X(AddTracestringtime, 47) X(AddTracestring, 48)     \
  X(addtraceentry, 49) X(dump_encode_file, 50) X(Putstring, 51) X(GetStringTimeout, 52)         \
  X(GetCharTimeout, 53) X(Getchar, 54) X(DumpTrace, 55) X(InitTracing, 56) X(DonePort, 57)      \
  X(InitPort, 58)                                                                              \
  X(qx_set_error_mode, 59) X(qx_last_error, 60)

struct Api {
#define QXSC_MEMBER(name, ordinal) decltype(&::name) name = nullptr;
  QXSC_EXPORTS(QXSC_MEMBER)
#undef QXSC_MEMBER
};

// The COM number the pty rig gave this program (QX_TEST_COM), 0 when it runs without the rig.
inline uint16_t RigCom() {
  const char* com = std::getenv("QX_TEST_COM");
  return static_cast<uint16_t>(com ? std::atoi(com) : 0);
}

// Loads the library file and looks every export up by name. On Windows each one is also
// looked up by its ordinal, and a mismatch is reported. False with the reason in *error.
bool LoadLibraryApi(const std::string& path, Api& api, std::string* error);
// Unloads the library that LoadLibraryApi loaded (dlclose / FreeLibrary); false on failure.
bool UnloadLibraryApi();
// True while the library file is loaded into this process.
bool LibraryIsLoaded(const std::string& path);

// A raw export address: by name, or (Windows) by ordinal; nullptr where not found.
void* ExportByName(const char* name);
void* ExportByOrdinal(int ordinal);

// What the host saw of an error the library raised.
struct RaisedError {
  bool raised = false;
  std::string how;  // "structured exception" or "C++ exception"
  uint32_t exceptionCode = 0;
  uint32_t exceptionFlags = 0;
  uint32_t parameterCount = 0;
  int32_t code = 0;
  std::string message;
  std::string className;
};

// Runs call and reports the library's error if it raised one: on Windows a structured exception
// (caught on a thread of its own, which ends in the handler), on Linux the C++ exception of the
// public header's classes.
RaisedError CallCatching(const std::function<void()>& call);

}  // namespace e2e
