// The engine's exception tree and the error check.
//
// Engine operations report outcomes as signed codes: 0 or positive is success, negative is
// an error. CheckError turns an error code into an exception of the class chosen by the code,
// carrying the code and its message text from the string map. A handler for EQxException
// catches every engine error; EInOutError and EOutOfMemory stand for the system's own
// input/output and out-of-memory errors. Every class names itself through ClassName(), which
// the host boundary reports next to the code and the message.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace qx {

// The base of every exception this library raises: a message text and a class name.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// Overrides ClassName() with the class's own name; every exception class of the library uses it.
#define QX_EXCEPTION_CLASS_NAME(Name) \
  const char* ClassName() const noexcept override { return #Name; }

// A system input/output error; ErrorCode is the positive system error number.
class EInOutError : public Exception {
 public:
  EInOutError(std::string message, int32_t error_code)
      : Exception(std::move(message)), ErrorCode(error_code) {}
  QX_EXCEPTION_CLASS_NAME(EInOutError)

  int32_t ErrorCode;
};

// Raised for code -8 in place of an input/output error.
class EOutOfMemory : public Exception {
 public:
  EOutOfMemory() : Exception("Out of memory") {}
  QX_EXCEPTION_CLASS_NAME(EOutOfMemory)
};

// An engine error. Created from a code, ErrorCode keeps the code as given (negative for engine
// errors) and the message is MessageText of the code. Created from a text, ErrorCode is 0.
// A text argument (std::string or const char*) never reaches the code constructor: no
// conversion leads from a pointer or a string to an integer.
class EQxException : public Exception {
 public:
  explicit EQxException(int32_t code);
  explicit EQxException(const std::string& text);
  explicit EQxException(const char* text);  // nullptr gives an empty message
  QX_EXCEPTION_CLASS_NAME(EQxException)

  int32_t ErrorCode;
};

// Families derive from EQxException, leaves from their family; each is created from a code.
#define QX_ERROR_CLASS(Name, Base)              \
  class Name : public Base {                    \
   public:                                      \
    explicit Name(int32_t code) : Base(code) {} \
    QX_EXCEPTION_CLASS_NAME(Name)               \
  }

// General engine errors (-1002..-1009; -7003, -7006 and -7012 also raise EInternal).
QX_ERROR_CLASS(EGeneral, EQxException);
QX_ERROR_CLASS(EBadArgument, EGeneral);
QX_ERROR_CLASS(EGotQuitMsg, EGeneral);
QX_ERROR_CLASS(EBufferTooBig, EGeneral);
QX_ERROR_CLASS(EPortNotAssigned, EGeneral);
QX_ERROR_CLASS(EInternal, EGeneral);
QX_ERROR_CLASS(EModemNotAssigned, EGeneral);
QX_ERROR_CLASS(EPhonebookNotAssigned, EGeneral);
QX_ERROR_CLASS(ECannotUseWithWinSock, EGeneral);

// Opening and using the port (-2001..-2012).
QX_ERROR_CLASS(EOpenComm, EQxException);
QX_ERROR_CLASS(EBadId, EOpenComm);
QX_ERROR_CLASS(EBaudRate, EOpenComm);
QX_ERROR_CLASS(EByteSize, EOpenComm);
QX_ERROR_CLASS(EDefault, EOpenComm);
QX_ERROR_CLASS(EHardware, EOpenComm);
QX_ERROR_CLASS(EMemory, EOpenComm);
QX_ERROR_CLASS(ECommNotOpen, EOpenComm);
QX_ERROR_CLASS(EAlreadyOpen, EOpenComm);
QX_ERROR_CLASS(ENoHandles, EOpenComm);
QX_ERROR_CLASS(ENoTimers, EOpenComm);
QX_ERROR_CLASS(ENoPortSelected, EOpenComm);
QX_ERROR_CLASS(ENotOpenedByTapi, EOpenComm);

// Device layer and data transfer (-3001, -3003..-3011).
QX_ERROR_CLASS(ESerialIO, EQxException);
QX_ERROR_CLASS(ENullApi, ESerialIO);
QX_ERROR_CLASS(ERegisterHandlerFailed, ESerialIO);
QX_ERROR_CLASS(EPutBlockFail, ESerialIO);
QX_ERROR_CLASS(EGetBlockFail, ESerialIO);
QX_ERROR_CLASS(EOutputBufferTooSmall, ESerialIO);
QX_ERROR_CLASS(EBufferIsEmpty, ESerialIO);
QX_ERROR_CLASS(ETracingNotEnabled, ESerialIO);
QX_ERROR_CLASS(ELoggingNotEnabled, ESerialIO);
QX_ERROR_CLASS(EBaseAddressNotSet, ESerialIO);
QX_ERROR_CLASS(EDeviceLost, ESerialIO);

// Modem (-4001..-4008).
QX_ERROR_CLASS(EModem, EQxException);
QX_ERROR_CLASS(EModemNotStarted, EModem);
QX_ERROR_CLASS(EModemBusy, EModem);
QX_ERROR_CLASS(EModemNotDialing, EModem);
QX_ERROR_CLASS(EModemNotResponding, EModem);
QX_ERROR_CLASS(EModemRejectedCommand, EModem);
QX_ERROR_CLASS(EModemStatusMismatch, EModem);
QX_ERROR_CLASS(EAlreadyDialing, EModem);
QX_ERROR_CLASS(ENotDialing, EModem);

// Triggers (-5001..-5003).
QX_ERROR_CLASS(ETrigger, EQxException);
QX_ERROR_CLASS(ENoMoreTriggers, ETrigger);
QX_ERROR_CLASS(ETriggerTooLong, ETrigger);
QX_ERROR_CLASS(EBadTriggerHandle, ETrigger);

// Protocols: -6006, -6008 and -6009 raise the family class itself.
QX_ERROR_CLASS(EProtocol, EQxException);

// Stored data (-7001..-7014).
QX_ERROR_CLASS(EINI, EQxException);
QX_ERROR_CLASS(EKeyTooLong, EINI);
QX_ERROR_CLASS(EDataTooLarge, EINI);
QX_ERROR_CLASS(EIniWrite, EINI);
QX_ERROR_CLASS(EIniRead, EINI);
QX_ERROR_CLASS(ERecordExists, EINI);
QX_ERROR_CLASS(ERecordNotFound, EINI);
QX_ERROR_CLASS(EDatabaseFull, EINI);
QX_ERROR_CLASS(EDatabaseEmpty, EINI);
QX_ERROR_CLASS(EBadFieldList, EINI);
QX_ERROR_CLASS(EBadFieldForIndex, EINI);

// Fax (-8001..-8005, -8053, -8060..-8070).
QX_ERROR_CLASS(EFax, EQxException);
QX_ERROR_CLASS(EFaxBadFormat, EFax);
QX_ERROR_CLASS(EBadGraphicsFormat, EFax);
QX_ERROR_CLASS(EConvertAbort, EFax);
QX_ERROR_CLASS(EUnpackAbort, EFax);
QX_ERROR_CLASS(ECantMakeBitmap, EFax);
QX_ERROR_CLASS(EInvalidPageNumber, EFax);
QX_ERROR_CLASS(EFaxBadMachine, EFax);
QX_ERROR_CLASS(EFaxBadModemResult, EFax);
QX_ERROR_CLASS(EFaxTrainError, EFax);
QX_ERROR_CLASS(EFaxInitError, EFax);
QX_ERROR_CLASS(EFaxBusy, EFax);
QX_ERROR_CLASS(EFaxVoiceCall, EFax);
QX_ERROR_CLASS(EFaxDataCall, EFax);
QX_ERROR_CLASS(EFaxNoDialTone, EFax);
QX_ERROR_CLASS(EFaxNoCarrier, EFax);
QX_ERROR_CLASS(EFaxSessionError, EFax);
QX_ERROR_CLASS(EFaxPageError, EFax);

// Telephony (-13801..-13942, with gaps).
QX_ERROR_CLASS(ETapi, EQxException);
QX_ERROR_CLASS(ETapiAllocated, ETapi);
QX_ERROR_CLASS(ETapiBadDeviceID, ETapi);
QX_ERROR_CLASS(ETapiBearerModeUnavail, ETapi);
QX_ERROR_CLASS(ETapiCallUnavail, ETapi);
QX_ERROR_CLASS(ETapiCompletionOverrun, ETapi);
QX_ERROR_CLASS(ETapiConferenceFull, ETapi);
QX_ERROR_CLASS(ETapiDialBilling, ETapi);
QX_ERROR_CLASS(ETapiDialDialtone, ETapi);
QX_ERROR_CLASS(ETapiDialPrompt, ETapi);
QX_ERROR_CLASS(ETapiDialQuiet, ETapi);
QX_ERROR_CLASS(ETapiIncompatibleApiVersion, ETapi);
QX_ERROR_CLASS(ETapiIncompatibleExtVersion, ETapi);
QX_ERROR_CLASS(ETapiIniFileCorrupt, ETapi);
QX_ERROR_CLASS(ETapiInUse, ETapi);
QX_ERROR_CLASS(ETapiInvalAddress, ETapi);
QX_ERROR_CLASS(ETapiInvalAddressID, ETapi);
QX_ERROR_CLASS(ETapiInvalAddressMode, ETapi);
QX_ERROR_CLASS(ETapiInvalAddressState, ETapi);
QX_ERROR_CLASS(ETapiInvalAppHandle, ETapi);
QX_ERROR_CLASS(ETapiInvalAppName, ETapi);
QX_ERROR_CLASS(ETapiInvalBearerMode, ETapi);
QX_ERROR_CLASS(ETapiInvalCallComplMode, ETapi);
QX_ERROR_CLASS(ETapiInvalCallHandle, ETapi);
QX_ERROR_CLASS(ETapiInvalCallParams, ETapi);
QX_ERROR_CLASS(ETapiInvalCallPrivilege, ETapi);
QX_ERROR_CLASS(ETapiInvalCallSelect, ETapi);
QX_ERROR_CLASS(ETapiInvalCallState, ETapi);
QX_ERROR_CLASS(ETapiInvalCallStatelist, ETapi);
QX_ERROR_CLASS(ETapiInvalCard, ETapi);
QX_ERROR_CLASS(ETapiInvalCompletionID, ETapi);
QX_ERROR_CLASS(ETapiInvalConfCallHandle, ETapi);
QX_ERROR_CLASS(ETapiInvalConsultCallHandle, ETapi);
QX_ERROR_CLASS(ETapiInvalCountryCode, ETapi);
QX_ERROR_CLASS(ETapiInvalDeviceClass, ETapi);
QX_ERROR_CLASS(ETapiInvalDeviceHandle, ETapi);
QX_ERROR_CLASS(ETapiInvalDialParams, ETapi);
QX_ERROR_CLASS(ETapiInvalDigitList, ETapi);
QX_ERROR_CLASS(ETapiInvalDigitMode, ETapi);
QX_ERROR_CLASS(ETapiInvalDigits, ETapi);
QX_ERROR_CLASS(ETapiInvalExtVersion, ETapi);
QX_ERROR_CLASS(ETapiInvalGroupID, ETapi);
QX_ERROR_CLASS(ETapiInvalLineHandle, ETapi);
QX_ERROR_CLASS(ETapiInvalLineState, ETapi);
QX_ERROR_CLASS(ETapiInvalLocation, ETapi);
QX_ERROR_CLASS(ETapiInvalMediaList, ETapi);
QX_ERROR_CLASS(ETapiInvalMediaMode, ETapi);
QX_ERROR_CLASS(ETapiInvalMessageID, ETapi);
QX_ERROR_CLASS(ETapiInvalParam, ETapi);
QX_ERROR_CLASS(ETapiInvalParkID, ETapi);
QX_ERROR_CLASS(ETapiInvalParkMode, ETapi);
QX_ERROR_CLASS(ETapiInvalPointer, ETapi);
QX_ERROR_CLASS(ETapiInvalPrivSelect, ETapi);
QX_ERROR_CLASS(ETapiInvalRate, ETapi);
QX_ERROR_CLASS(ETapiInvalRequestMode, ETapi);
QX_ERROR_CLASS(ETapiInvalTerminalID, ETapi);
QX_ERROR_CLASS(ETapiInvalTerminalMode, ETapi);
QX_ERROR_CLASS(ETapiInvalTimeout, ETapi);
QX_ERROR_CLASS(ETapiInvalTone, ETapi);
QX_ERROR_CLASS(ETapiInvalToneList, ETapi);
QX_ERROR_CLASS(ETapiInvalToneMode, ETapi);
QX_ERROR_CLASS(ETapiInvalTransferMode, ETapi);
QX_ERROR_CLASS(ETapiLineMapperFailed, ETapi);
QX_ERROR_CLASS(ETapiNoConference, ETapi);
QX_ERROR_CLASS(ETapiNoDevice, ETapi);
QX_ERROR_CLASS(ETapiNoDriver, ETapi);
QX_ERROR_CLASS(ETapiNoMem, ETapi);
QX_ERROR_CLASS(ETapiNoRequest, ETapi);
QX_ERROR_CLASS(ETapiNotOwner, ETapi);
QX_ERROR_CLASS(ETapiNotRegistered, ETapi);
QX_ERROR_CLASS(ETapiOperationFailed, ETapi);
QX_ERROR_CLASS(ETapiOperationUnavail, ETapi);
QX_ERROR_CLASS(ETapiRateUnavail, ETapi);
QX_ERROR_CLASS(ETapiResourceUnavail, ETapi);
QX_ERROR_CLASS(ETapiRequestOverrun, ETapi);
QX_ERROR_CLASS(ETapiStructureTooSmall, ETapi);
QX_ERROR_CLASS(ETapiTargetNotFound, ETapi);
QX_ERROR_CLASS(ETapiTargetSelf, ETapi);
QX_ERROR_CLASS(ETapiUninitialized, ETapi);
QX_ERROR_CLASS(ETapiUserUserInfoTooBig, ETapi);
QX_ERROR_CLASS(ETapiReinit, ETapi);
QX_ERROR_CLASS(ETapiAddressBlocked, ETapi);
QX_ERROR_CLASS(ETapiBillingRejected, ETapi);
QX_ERROR_CLASS(ETapiInvalFeature, ETapi);
QX_ERROR_CLASS(ETapiNoMultipleInstance, ETapi);
QX_ERROR_CLASS(ETapiBusy, ETapi);
QX_ERROR_CLASS(ETapiNotSet, ETapi);
QX_ERROR_CLASS(ETapiNoSelect, ETapi);
QX_ERROR_CLASS(ETapiLoadFail, ETapi);
QX_ERROR_CLASS(ETapiGetAddrFail, ETapi);
QX_ERROR_CLASS(ETapiVoiceNotSupported, ETapi);
QX_ERROR_CLASS(ETapiWaveFail, ETapi);
QX_ERROR_CLASS(ETapiTranslateFail, ETapi);

// Remote access (-13980).
QX_ERROR_CLASS(ERas, EQxException);
QX_ERROR_CLASS(ERasLoadFail, ERas);

#undef QX_ERROR_CLASS

// Returns code unchanged when it is 0 or positive, or when loading is true (a component being
// restored from its stored description takes codes as plain values). Otherwise raises:
// the class of the code's own entry in the class table; EOutOfMemory for -8; EInOutError for
// -162..-2, with the message text and ErrorCode = -code; else EQxException("Serial engine
// exception") with ErrorCode 0.
int32_t CheckError(int32_t code, bool loading = false);

// Raises what CheckError raises for an error code. A code of 0 or above has no class and no
// I/O meaning, so it raises the generic EQxException("Serial engine exception").
[[noreturn]] void RaiseErrorCode(int32_t code);

}  // namespace qx
