// The engine's exception tree and the error check.
#include "errors/exceptions.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "errors/result_codes.h"
#include "errors/string_map.h"

namespace qx {

// Turns negative result codes into typed C++ exceptions. CheckError lets successes and
// loading-time codes through and hands the rest to RaiseErrorCode, which looks the code up by
// binary search in kClassTable and calls the entry's Raise instantiation. That builds the class
// from the code, and EQxException's constructor fetches the message from the string map. Codes
// with no entry become a system input/output error, an out-of-memory error or a generic engine
// error. The table must stay in ascending order for the search, which is checked at compile time.
EQxException::EQxException(int32_t code) : Exception(MessageText(code)), ErrorCode(code) {}

// Takes the text as it is, without a string map lookup. A handler that sees ErrorCode 0 has only
// the message to go by, since no result code was recorded.
EQxException::EQxException(const std::string& text) : Exception(text), ErrorCode(0) {}

// Building a std::string from a null pointer is undefined behaviour, so null is swapped for an
// empty string first. The test sits in the initializer because the base class is constructed
// before the body runs.
EQxException::EQxException(const char* text)
    : Exception(text != nullptr ? std::string(text) : std::string()), ErrorCode(0) {}

namespace {

// Gives every class the same plain function signature, so one table can point to all of them
// although the thrown types differ. A class listed under several codes, such as EInternal for
// -1006, -7003, -7006 and -7012, shares one instantiation and is told apart by the code passed in.
template <class E>
[[noreturn]] void Raise(int32_t code) {
  throw E(code);
}

// Pairs a code with the function that throws its class. The code is passed to raise again at the
// call, so ErrorCode and the message follow the code that was looked up, even where entries share
// a function.
struct ClassEntry {
  int32_t code;
  void (*raise)(int32_t);  // never returns
};

// The codes that have a class of their own, in ascending order of the code.
constexpr ClassEntry kClassTable[] = {
    {-13980, &Raise<ERasLoadFail>},
    {-13942, &Raise<ETapiTranslateFail>},
    {-13936, &Raise<ETapiWaveFail>},
    {-13935, &Raise<ETapiVoiceNotSupported>},
    {-13932, &Raise<ETapiGetAddrFail>},
    {-13931, &Raise<ETapiLoadFail>},
    {-13930, &Raise<ETapiNoSelect>},
    {-13929, &Raise<ETapiNotSet>},
    {-13928, &Raise<ETapiBusy>},
    {-13886, &Raise<ETapiNoMultipleInstance>},
    {-13885, &Raise<ETapiInvalFeature>},
    {-13884, &Raise<ETapiBillingRejected>},
    {-13883, &Raise<ETapiAddressBlocked>},
    {-13882, &Raise<ETapiReinit>},
    {-13881, &Raise<ETapiUserUserInfoTooBig>},
    {-13880, &Raise<ETapiUninitialized>},
    {-13879, &Raise<ETapiTargetSelf>},
    {-13878, &Raise<ETapiTargetNotFound>},
    {-13877, &Raise<ETapiStructureTooSmall>},
    {-13876, &Raise<ETapiRequestOverrun>},
    {-13875, &Raise<ETapiResourceUnavail>},
    {-13874, &Raise<ETapiRateUnavail>},
    {-13873, &Raise<ETapiOperationUnavail>},
    {-13872, &Raise<ETapiOperationFailed>},
    {-13871, &Raise<ETapiNotRegistered>},
    {-13870, &Raise<ETapiNotOwner>},
    {-13869, &Raise<ETapiNoRequest>},
    {-13868, &Raise<ETapiNoMem>},
    {-13867, &Raise<ETapiNoDriver>},
    {-13866, &Raise<ETapiNoDevice>},
    {-13865, &Raise<ETapiNoConference>},
    {-13864, &Raise<ETapiLineMapperFailed>},
    {-13863, &Raise<ETapiInvalTransferMode>},
    {-13862, &Raise<ETapiInvalToneMode>},
    {-13861, &Raise<ETapiInvalToneList>},
    {-13860, &Raise<ETapiInvalTone>},
    {-13859, &Raise<ETapiInvalTimeout>},
    {-13858, &Raise<ETapiInvalTerminalMode>},
    {-13857, &Raise<ETapiInvalTerminalID>},
    {-13856, &Raise<ETapiInvalRequestMode>},
    {-13855, &Raise<ETapiInvalRate>},
    {-13854, &Raise<ETapiInvalPrivSelect>},
    {-13853, &Raise<ETapiInvalPointer>},
    {-13852, &Raise<ETapiInvalParkMode>},
    {-13851, &Raise<ETapiInvalParkID>},
    {-13850, &Raise<ETapiInvalParam>},
    {-13848, &Raise<ETapiInvalMessageID>},
    {-13847, &Raise<ETapiInvalMediaMode>},
    {-13846, &Raise<ETapiInvalMediaList>},
    {-13845, &Raise<ETapiInvalLocation>},
    {-13844, &Raise<ETapiInvalLineState>},
    {-13843, &Raise<ETapiInvalLineHandle>},
    {-13842, &Raise<ETapiInvalGroupID>},
    {-13841, &Raise<ETapiInvalExtVersion>},
    {-13840, &Raise<ETapiInvalDigits>},
    {-13839, &Raise<ETapiInvalDigitMode>},
    {-13838, &Raise<ETapiInvalDigitList>},
    {-13837, &Raise<ETapiInvalDialParams>},
    {-13836, &Raise<ETapiInvalDeviceHandle>},
    {-13835, &Raise<ETapiInvalDeviceClass>},
    {-13834, &Raise<ETapiInvalCountryCode>},
    {-13833, &Raise<ETapiInvalConsultCallHandle>},
    {-13832, &Raise<ETapiInvalConfCallHandle>},
    {-13831, &Raise<ETapiInvalCompletionID>},
    {-13830, &Raise<ETapiInvalCard>},
    {-13829, &Raise<ETapiInvalCallStatelist>},
    {-13828, &Raise<ETapiInvalCallState>},
    {-13827, &Raise<ETapiInvalCallSelect>},
    {-13826, &Raise<ETapiInvalCallPrivilege>},
    {-13825, &Raise<ETapiInvalCallParams>},
    {-13824, &Raise<ETapiInvalCallHandle>},
    {-13823, &Raise<ETapiInvalCallComplMode>},
    {-13822, &Raise<ETapiInvalBearerMode>},
    {-13821, &Raise<ETapiInvalAppName>},
    {-13820, &Raise<ETapiInvalAppHandle>},
    {-13819, &Raise<ETapiInvalAddressState>},
    {-13818, &Raise<ETapiInvalAddressMode>},
    {-13817, &Raise<ETapiInvalAddressID>},
    {-13816, &Raise<ETapiInvalAddress>},
    {-13815, &Raise<ETapiInUse>},
    {-13814, &Raise<ETapiIniFileCorrupt>},
    {-13813, &Raise<ETapiIncompatibleExtVersion>},
    {-13812, &Raise<ETapiIncompatibleApiVersion>},
    {-13811, &Raise<ETapiDialQuiet>},
    {-13810, &Raise<ETapiDialPrompt>},
    {-13809, &Raise<ETapiDialDialtone>},
    {-13808, &Raise<ETapiDialBilling>},
    {-13807, &Raise<ETapiConferenceFull>},
    {-13806, &Raise<ETapiCompletionOverrun>},
    {-13805, &Raise<ETapiCallUnavail>},
    {-13803, &Raise<ETapiBearerModeUnavail>},
    {-13802, &Raise<ETapiBadDeviceID>},
    {-13801, &Raise<ETapiAllocated>},
    {-8070, &Raise<EFaxPageError>},
    {-8069, &Raise<EFaxSessionError>},
    {-8068, &Raise<EFaxNoCarrier>},
    {-8067, &Raise<EFaxNoDialTone>},
    {-8066, &Raise<EFaxDataCall>},
    {-8065, &Raise<EFaxVoiceCall>},
    {-8064, &Raise<EFaxBusy>},
    {-8063, &Raise<EFaxInitError>},
    {-8062, &Raise<EFaxTrainError>},
    {-8061, &Raise<EFaxBadModemResult>},
    {-8060, &Raise<EFaxBadMachine>},
    {-8053, &Raise<EInvalidPageNumber>},
    {-8005, &Raise<ECantMakeBitmap>},
    {-8004, &Raise<EUnpackAbort>},
    {-8003, &Raise<EConvertAbort>},
    {-8002, &Raise<EBadGraphicsFormat>},
    {-8001, &Raise<EFaxBadFormat>},
    {-7014, &Raise<EBadFieldForIndex>},
    {-7013, &Raise<EBadFieldList>},
    {-7012, &Raise<EInternal>},
    {-7011, &Raise<EDatabaseEmpty>},
    {-7010, &Raise<EDatabaseFull>},
    {-7008, &Raise<ERecordNotFound>},
    {-7007, &Raise<ERecordExists>},
    {-7006, &Raise<EInternal>},
    {-7005, &Raise<EIniRead>},
    {-7004, &Raise<EIniWrite>},
    {-7003, &Raise<EInternal>},
    {-7002, &Raise<EDataTooLarge>},
    {-7001, &Raise<EKeyTooLong>},
    {-6009, &Raise<EProtocol>},
    {-6008, &Raise<EProtocol>},
    {-6006, &Raise<EProtocol>},
    {kErrBadTriggerHandle, &Raise<EBadTriggerHandle>},
    {kErrTriggerTooLong, &Raise<ETriggerTooLong>},
    {kErrNoMoreTriggers, &Raise<ENoMoreTriggers>},
    {-4008, &Raise<EModemStatusMismatch>},
    {-4007, &Raise<EModemRejectedCommand>},
    {-4006, &Raise<EModemNotResponding>},
    {-4005, &Raise<EAlreadyDialing>},
    {-4004, &Raise<ENotDialing>},
    {-4003, &Raise<EModemNotDialing>},
    {-4002, &Raise<EModemBusy>},
    {-4001, &Raise<EModemNotStarted>},
    {kErrDeviceLost, &Raise<EDeviceLost>},
    {kErrBaseAddressNotSet, &Raise<EBaseAddressNotSet>},
    {kErrLoggingNotEnabled, &Raise<ELoggingNotEnabled>},
    {kErrTracingNotEnabled, &Raise<ETracingNotEnabled>},
    {kErrBufferIsEmpty, &Raise<EBufferIsEmpty>},
    {kErrOutputBufferTooSmall, &Raise<EOutputBufferTooSmall>},
    {kErrGetBlockFail, &Raise<EGetBlockFail>},
    {kErrPutBlockFail, &Raise<EPutBlockFail>},
    {kErrRegisterHandlerFailed, &Raise<ERegisterHandlerFailed>},
    {kErrNullApi, &Raise<ENullApi>},
    {kErrNotOpenedByTapi, &Raise<ENotOpenedByTapi>},
    {kErrNoPortSelected, &Raise<ENoPortSelected>},
    {kErrNoTimers, &Raise<ENoTimers>},
    {kErrNoHandles, &Raise<ENoHandles>},
    {kErrAlreadyOpen, &Raise<EAlreadyOpen>},
    {kErrCommNotOpen, &Raise<ECommNotOpen>},
    {kErrMemory, &Raise<EMemory>},
    {kErrHardware, &Raise<EHardware>},
    {kErrDefault, &Raise<EDefault>},
    {kErrByteSize, &Raise<EByteSize>},
    {kErrBaudRate, &Raise<EBaudRate>},
    {kErrBadId, &Raise<EBadId>},
    {kErrCannotUseWithWinSock, &Raise<ECannotUseWithWinSock>},
    {kErrPhonebookNotAssigned, &Raise<EPhonebookNotAssigned>},
    {kErrModemNotAssigned, &Raise<EModemNotAssigned>},
    {kErrInternal, &Raise<EInternal>},
    {kErrPortNotAssigned, &Raise<EPortNotAssigned>},
    {kErrBufferTooBig, &Raise<EBufferTooBig>},
    {kErrGotQuitMsg, &Raise<EGotQuitMsg>},
    {kErrBadArgument, &Raise<EBadArgument>},
};

// Comparing neighbours is enough to prove the whole order. Equal neighbours fail too: -7006
// followed by -7006 returns false, so one code can't carry two classes. With an entry out of
// place, the binary search could miss a listed code and raise the generic exception for it.
constexpr bool StrictlyAscending(const ClassEntry* table, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    if (table[i - 1].code >= table[i].code) return false;
  }
  return true;
}
static_assert(StrictlyAscending(kClassTable, std::size(kClassTable)),
              "the class table must be sorted by code, each code once");

}  // namespace

void RaiseErrorCode(int32_t code) {
  const ClassEntry* end = std::end(kClassTable);
  // Finds the first entry whose code is not less than the one sought. For -7009, which has no
  // entry, that is the entry for -7008; for -5 it is the end of the table, whose last code is
  // -1002. So the end is ruled out first and the code is then compared for equality.
  const ClassEntry* it = std::lower_bound(std::begin(kClassTable), end, code,
                                          [](const ClassEntry& e, int32_t c) { return e.code < c; });
  if (it != end && it->code == code) {
    it->raise(code);
  }
  // The codes are negative, so the "first" one, -162, is the lower bound. -1 (kDeviceFailed) lies
  // just outside the range and falls through to the generic exception. For -5 the exception
  // carries ErrorCode 5.
  if (code >= kFirstInOutCode && code <= kLastInOutCode) {
    // The text is taken first even for -8, which then raises the out-of-memory error instead.
    std::string text = MessageText(code);
    if (code == kErrOutOfMemory) throw EOutOfMemory();
    throw EInOutError(std::move(text), -code);
  }
  // This picks the text constructor, so the number that led here is not kept: -1, the unlisted
  // -7009 and a direct call with 0 all end with ErrorCode 0.
  throw EQxException("Serial engine exception");
}

// With loading true even -8 or -2005 comes back as a plain number, and the caller has to look at
// it. With loading false, a normal return means the code was 0 or above. No return follows the
// last call because RaiseErrorCode is [[noreturn]].
int32_t CheckError(int32_t code, bool loading) {
  if (code >= 0 || loading) return code;
  RaiseErrorCode(code);
}

}  // namespace qx
