// The engine's result codes, named in one place.
//
// Engine operations return int32_t: 0 for success, a negative code for a failure. The error
// check (errors/exceptions.h, CheckError) turns a negative code into the exception class that
// belongs to it, and the string map (errors/string_map.h) gives its text. The codes of the
// other families (modem, protocols, stored data, fax, telephony, remote access: -4001 and
// below) are only ever raised through that check and never referred to by the engine itself;
// they stay as numbers in the class table of errors/exceptions.cpp, which is where they are
// defined.
#pragma once

#include <cstdint>

namespace qx {

enum ResultCode : int32_t {
  kOk = 0,

  // A device-layer opening that failed: the OS error is in LastDeviceError().
  kDeviceFailed = -1,

  // Input/output errors: the negated system error number (-2 .. -162), raised as EInOutError
  // with the string map's text.
  kErrFileNotFound = -2,
  kErrPathNotFound = -3,
  kErrAccessDenied = -5,
  kErrOutOfMemory = -8,  // raised as EOutOfMemory
  kFirstInOutCode = -162,
  kLastInOutCode = -2,

  // General engine errors.
  kErrBadArgument = -1002,
  kErrGotQuitMsg = -1003,
  kErrBufferTooBig = -1004,
  kErrPortNotAssigned = -1005,
  kErrInternal = -1006,
  kErrModemNotAssigned = -1007,
  kErrPhonebookNotAssigned = -1008,
  kErrCannotUseWithWinSock = -1009,

  // Opening and using the port.
  kErrBadId = -2001,
  kErrBaudRate = -2002,
  kErrByteSize = -2003,
  kErrDefault = -2004,
  kErrHardware = -2005,
  kErrMemory = -2006,
  kErrCommNotOpen = -2007,
  kErrAlreadyOpen = -2008,
  kErrNoHandles = -2009,
  kErrNoTimers = -2010,
  kErrNoPortSelected = -2011,
  kErrNotOpenedByTapi = -2012,

  // Device layer and data transfer.
  kErrNullApi = -3001,
  kErrRegisterHandlerFailed = -3003,
  kErrPutBlockFail = -3004,
  kErrGetBlockFail = -3005,
  kErrOutputBufferTooSmall = -3006,
  kErrBufferIsEmpty = -3007,
  kErrTracingNotEnabled = -3008,
  kErrLoggingNotEnabled = -3009,
  kErrBaseAddressNotSet = -3010,
  // The device went away while open (unplugged, hung up): the error record names the path and
  // the system's error.
  kErrDeviceLost = -3011,

  // Triggers.
  kErrNoMoreTriggers = -5001,
  kErrTriggerTooLong = -5002,
  kErrBadTriggerHandle = -5003,
};

}  // namespace qx
