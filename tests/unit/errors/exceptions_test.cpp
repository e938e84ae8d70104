/*
 * Checks how a result code turns into a C++ exception: when CheckError hands the code back, which
 * class it raises otherwise, and what code and text that exception carries. The table tests go
 * through RaiseAndCatch, which provokes one raise, catches it as Exception and copies what it
 * finds into a Raised for comparison. Expected texts mostly come from MessageText, so a few
 * literal strings pin the wording itself. The remaining tests catch by a specific class or
 * construct exceptions directly, without CheckError.
 */
#include "errors/exceptions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "errors/result_codes.h"
#include "errors/string_map.h"

namespace qx {
namespace {

// Text never picks a code constructor, and no class converts implicitly from a code.
static_assert(!std::is_convertible_v<int32_t, EQxException>);
// EQxException can be built from text, as the EngineError test does, but the classes tied to a
// code must not take over that constructor.
static_assert(!std::is_constructible_v<ECommNotOpen, const char*>);
static_assert(!std::is_constructible_v<ECommNotOpen, std::string>);
static_assert(!std::is_convertible_v<int32_t, ENullApi>);
static_assert(std::is_base_of_v<EQxException, ETapiInvalMessageID>);
// These two sit outside the engine base, so a handler for EQxException alone misses codes such as
// -2 and -8.
static_assert(!std::is_base_of_v<EQxException, EInOutError>);
static_assert(!std::is_base_of_v<EQxException, EOutOfMemory>);

TEST(CheckError, ReturnsSuccessCodesAndAnyCodeWhileLoading) {
  struct Case {
    int32_t code;
    bool loading;
  };
  // With loading set, a code that would otherwise raise, such as -2, comes back as a plain return
  // value. Without it, only zero and positive codes are tried here.
  const Case cases[] = {
      {0, false},     {9, false},     {std::numeric_limits<int32_t>::max(), false},
      {qx::kErrCommNotOpen, true}, {-2, true}, {-9999, true},
      {std::numeric_limits<int32_t>::min(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckError(c.code, c.loading), c.code) << c.code << " loading=" << c.loading;
  }
}

// The class a code raises, caught once as the common base. Returns the caught exception's
// class name and copies out its fields; the family check runs on the live object.
struct Raised {
  std::string class_name;
  std::string message;
  bool is_engine_error = false;  // an EQxException
  // Stays 0 when the exception is of neither class.
  int32_t error_code = 0;        // EQxException::ErrorCode or EInOutError::ErrorCode
  bool in_family = false;
};

// Each instantiation has the same signature, so a table row can name its family through a plain
// function pointer. The pointer form of dynamic_cast yields null on a mismatch instead of
// throwing.
template <class Family>
bool IsA(const Exception& e) {
  return dynamic_cast<const Family*>(&e) != nullptr;
}
using FamilyCheck = bool (*)(const Exception&);

// The family check has to run inside the handler, because the exception object is gone once the
// handler ends. If nothing is raised, the failure is recorded and a default Raised with an empty
// class name is returned. ADD_FAILURE is used because FAIL contains a bare return, which does not
// compile in a function that returns a value.
Raised RaiseAndCatch(int32_t code, FamilyCheck family) {
  Raised r;
  try {
    CheckError(code);
    ADD_FAILURE() << code << " did not raise";
  } catch (const Exception& e) {
    r.class_name = e.ClassName();
    r.message = e.Message();
    r.in_family = family(e);
    // The two classes are unrelated and each has its own ErrorCode, so each needs its own cast.
    if (auto* q = dynamic_cast<const EQxException*>(&e)) {
      r.is_engine_error = true;
      r.error_code = q->ErrorCode;
    } else if (auto* io = dynamic_cast<const EInOutError*>(&e)) {
      r.error_code = io->ErrorCode;
    }
  }
  return r;
}

TEST(CheckError, RaisesTheClassOfTheCodeWithCodeAndText) {
  struct Case {
    int32_t code;
    const char* class_name;
    FamilyCheck family;
  };
  // The number block does not always decide the family: -7001 raises an EINI class, while -7003,
  // -7006 and -7012 raise EInternal from the EGeneral family. Several codes may also share one
  // class, as -6006, -6008 and -6009 do with EProtocol.
  const Case cases[] = {
      {qx::kErrBadArgument, "EBadArgument", &IsA<EGeneral>},
      {qx::kErrInternal, "EInternal", &IsA<EGeneral>},
      {qx::kErrCannotUseWithWinSock, "ECannotUseWithWinSock", &IsA<EGeneral>},
      {qx::kErrBadId, "EBadId", &IsA<EOpenComm>},
      {qx::kErrCommNotOpen, "ECommNotOpen", &IsA<EOpenComm>},
      {qx::kErrNoPortSelected, "ENoPortSelected", &IsA<EOpenComm>},
      {qx::kErrNotOpenedByTapi, "ENotOpenedByTapi", &IsA<EOpenComm>},
      {qx::kErrNullApi, "ENullApi", &IsA<ESerialIO>},
      {qx::kErrRegisterHandlerFailed, "ERegisterHandlerFailed", &IsA<ESerialIO>},
      {qx::kErrBaseAddressNotSet, "EBaseAddressNotSet", &IsA<ESerialIO>},
      {qx::kErrDeviceLost, "EDeviceLost", &IsA<ESerialIO>},
      {-4001, "EModemNotStarted", &IsA<EModem>},
      {-4004, "ENotDialing", &IsA<EModem>},
      {-4005, "EAlreadyDialing", &IsA<EModem>},
      {-4008, "EModemStatusMismatch", &IsA<EModem>},
      {qx::kErrNoMoreTriggers, "ENoMoreTriggers", &IsA<ETrigger>},
      {qx::kErrBadTriggerHandle, "EBadTriggerHandle", &IsA<ETrigger>},
      {-6006, "EProtocol", &IsA<EProtocol>},
      {-6008, "EProtocol", &IsA<EProtocol>},
      {-6009, "EProtocol", &IsA<EProtocol>},
      {-7001, "EKeyTooLong", &IsA<EINI>},
      {-7003, "EInternal", &IsA<EGeneral>},
      {-7006, "EInternal", &IsA<EGeneral>},
      {-7012, "EInternal", &IsA<EGeneral>},
      {-7014, "EBadFieldForIndex", &IsA<EINI>},
      {-8001, "EFaxBadFormat", &IsA<EFax>},
      {-8005, "ECantMakeBitmap", &IsA<EFax>},
      {-8053, "EInvalidPageNumber", &IsA<EFax>},
      {-8060, "EFaxBadMachine", &IsA<EFax>},
      {-8070, "EFaxPageError", &IsA<EFax>},
      {-13801, "ETapiAllocated", &IsA<ETapi>},
      {-13803, "ETapiBearerModeUnavail", &IsA<ETapi>},
      {-13805, "ETapiCallUnavail", &IsA<ETapi>},
      {-13806, "ETapiCompletionOverrun", &IsA<ETapi>},
      {-13848, "ETapiInvalMessageID", &IsA<ETapi>},
      {-13850, "ETapiInvalParam", &IsA<ETapi>},
      {-13886, "ETapiNoMultipleInstance", &IsA<ETapi>},
      {-13928, "ETapiBusy", &IsA<ETapi>},
      {-13932, "ETapiGetAddrFail", &IsA<ETapi>},
      {-13935, "ETapiVoiceNotSupported", &IsA<ETapi>},
      {-13942, "ETapiTranslateFail", &IsA<ETapi>},
      {-13980, "ERasLoadFail", &IsA<ERas>},
  };
  for (const Case& c : cases) {
    const Raised r = RaiseAndCatch(c.code, c.family);
    EXPECT_EQ(r.class_name, c.class_name) << c.code;
    EXPECT_TRUE(r.in_family) << c.code;
    EXPECT_TRUE(r.is_engine_error) << c.code;
    // Engine exceptions keep the code with its sign, unlike EInOutError, which holds the positive
    // number.
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.message, MessageText(c.code)) << c.code;
    // Needed beside the comparison above, which would also pass if both texts were empty.
    EXPECT_FALSE(r.message.empty()) << c.code;
  }
}

// The raised exception does not keep the original code: ErrorCode is 0 and the text is fixed. Even
// -1001, which has its own text in the map, gets the generic one here.
TEST(CheckError, CodesWithoutAClassRaiseTheGenericEngineError) {
  // Includes codes with a text but no class (-1001, -3002), the gaps of the telephony block,
  // the neighbours of the I/O block, and the extremes.
  const int32_t codes[] = {-1,     -163,   -1001,  -3002,  -4009, -6007, -13804,
                           -13849, -13933, -9999,  -15001, std::numeric_limits<int32_t>::min()};
  for (int32_t code : codes) {
    const Raised r = RaiseAndCatch(code, &IsA<EQxException>);
    EXPECT_EQ(r.class_name, "EQxException") << code;
    EXPECT_EQ(r.message, "Serial engine exception") << code;
    EXPECT_EQ(r.error_code, 0) << code;
  }
}

TEST(CheckError, InOutBlockRaisesTheSystemInOutError) {
  // The class follows from the block and not from a map entry: -7 has no text of its own, yet
  // raises the same class as -2.
  const int32_t codes[] = {-2, -5, -7, -100, -161, -162};
  for (int32_t code : codes) {
    const Raised r = RaiseAndCatch(code, &IsA<EInOutError>);
    EXPECT_EQ(r.class_name, "EInOutError") << code;
    EXPECT_FALSE(r.is_engine_error) << code;
    EXPECT_EQ(r.error_code, -code);
    EXPECT_EQ(r.message, MessageText(code)) << code;
  }
  try {
    CheckError(-2);
    // Reached only if CheckError returns; FAIL then leaves the test. An exception of another class
    // passes the handler below and is reported by the test framework.
    FAIL();
  } catch (const EInOutError& e) {
    EXPECT_STREQ(e.what(), "File not found");
    EXPECT_EQ(e.ErrorCode, 2);
  }
}

// The code -8 lies inside the I/O block but has its own class. Its text is also its own:
// MessageText(-8) gives "Insufficient memory", not "Out of memory".
TEST(CheckError, MinusEightRaisesOutOfMemory) {
  try {
    CheckError(-8);
    FAIL();
  } catch (const EOutOfMemory& e) {
    EXPECT_STREQ(e.what(), "Out of memory");
    EXPECT_STREQ(e.ClassName(), "EOutOfMemory");
  }
}

// A try block ends at its first matching handler, so each handler type needs its own raise. The
// derived class name must survive being caught through a base.
TEST(CheckError, CommNotOpenIsCaughtByItsFamilyAndByTheEngineBase) {
  try {
    CheckError(qx::kErrCommNotOpen);
    FAIL();
  } catch (const EOpenComm& e) {
    EXPECT_STREQ(e.ClassName(), "ECommNotOpen");
    EXPECT_EQ(e.ErrorCode, qx::kErrCommNotOpen);
    EXPECT_EQ(e.Message(), "ie_NOpen - device not open");
  }
  try {
    CheckError(qx::kErrCommNotOpen);
    FAIL();
  } catch (const EQxException& e) {
    EXPECT_EQ(e.ErrorCode, qx::kErrCommNotOpen);
    EXPECT_STREQ(e.what(), "ie_NOpen - device not open");
  }
}

TEST(EngineError, CreatedFromTextOrFromCode) {
  const EQxException from_literal("Dispatcher already started");
  EXPECT_EQ(from_literal.ErrorCode, 0);
  EXPECT_EQ(from_literal.Message(), "Dispatcher already started");
  EXPECT_STREQ(from_literal.ClassName(), "EQxException");

  EXPECT_EQ(EQxException(std::string()).Message(), "");
  // A null text pointer counts as empty text. The cast gives nullptr the type of a text pointer.
  EXPECT_EQ(EQxException(static_cast<const char*>(nullptr)).Message(), "");

  // A code with an entry but no class keeps its code and text when created directly.
  const EQxException from_code(-1001);
  // CheckError(-1001) behaves differently: it raises this same class with code 0 and the generic
  // text.
  EXPECT_EQ(from_code.ErrorCode, -1001);
  EXPECT_EQ(from_code.Message(), "Bad handle passed to com function");

  // The port component creates these two from their codes.
  const ENullApi null_api(qx::kErrNullApi);
  EXPECT_EQ(null_api.ErrorCode, qx::kErrNullApi);
  EXPECT_EQ(null_api.Message(), "No device layer specified");
  const ENoPortSelected no_port(qx::kErrNoPortSelected);
  EXPECT_EQ(no_port.Message(), "The ComNumber property of the TQxComPort has not been set");
  // Going through a base reference shows that the name follows the object's real class, not the
  // static type.
  EXPECT_STREQ(static_cast<const Exception&>(no_port).ClassName(), "ENoPortSelected");
}

// CheckError returns 0 and 9 as success. Here they go straight to the raising function, and
// whatever it throws must have the generic class and text.
TEST(RaiseErrorCode, NonNegativeCodeRaisesTheGenericEngineError) {
  for (int32_t code : {0, 9}) {
    try {
      RaiseErrorCode(code);
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), "EQxException");
      EXPECT_EQ(e.Message(), "Serial engine exception");
    }
  }
}

}  // namespace
}  // namespace qx
