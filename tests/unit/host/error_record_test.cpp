// The error channel of the exports: the two modes, the calling thread's record, what
// qx_last_error copies out, and the neutral result each raising export returns in record mode.
#define QXSC_BUILDING_LIBRARY
#include "quarlix_serialcm2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "errors/exceptions.h"
#include "errors/result_codes.h"
#include "host/library_entry.h"
#include "host/holder.h"
#include "support/helpers/host_values.h"

namespace {

using qxtest::Short;

[[noreturn]] void ThrowForTest(std::exception_ptr error, const qx::HostErrorRecord&) {
  std::rethrow_exception(error);
}

using Seen = qxtest::RecordedError;
Seen LastError() { return qxtest::ReadLastError(qx_last_error); }

class ErrorChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::host::SetErrorDelivery(ThrowForTest);
    qx::LibraryAttached();
  }
  void TearDown() override {
    qx_set_error_mode(QX_ERRORS_RAISE);
    if (!attached_) qx::LibraryAttached();
    qx::LibraryDetached(false);
    qx::host::SetErrorDelivery(nullptr);
  }
  void Detach() {
    qx::LibraryDetached(false);
    attached_ = false;
  }
  bool attached_ = true;
};

TEST_F(ErrorChannel, ModeSwitchReturnsTheModeBeforeAndRefusesOthers) {
  EXPECT_EQ(qx_set_error_mode(QX_ERRORS_RECORD), QX_ERRORS_RAISE);
  EXPECT_EQ(qx_set_error_mode(QX_ERRORS_RECORD), QX_ERRORS_RECORD);
  EXPECT_EQ(qx_set_error_mode(2), -1);
  EXPECT_EQ(qx_set_error_mode(-1), -1);
  EXPECT_EQ(qx_set_error_mode(QX_ERRORS_RAISE), QX_ERRORS_RECORD);  // 2 and -1 changed nothing
}

struct NeutralCase {
  const char* name;
  std::function<int32_t()> call;  // the export's result as a number (0 for a procedure)
  bool readsLineError = false;    // stores the pending line error (0) first
};

// On a closed port each export that raises there returns its neutral result in record mode,
// with the error recorded and the status word as raise mode leaves it.
TEST_F(ErrorChannel, RecordModeReturnsTheNeutralResultWithTheErrorRecorded) {
  ASSERT_EQ(qx_set_error_mode(QX_ERRORS_RECORD), QX_ERRORS_RAISE);
  unsigned char byte = 0x55;
  uint16_t received = 9;
  unsigned char block[8] = {};
  QxShortString text = Short("AT\r");
  QxShortString dest = Short("keep");
  const NeutralCase cases[] = {
      {"DoProcessCommunications", [] { DoProcessCommunications(); return 0; }},
      {"delay_in_microseconds_with_async", [] { delay_in_microseconds_with_async(100); return 0; }},
      {"Waitdelay", [] { Waitdelay(5); return 0; }},
      {"Putchar", [] { Putchar('A'); return 0; }},
      {"Putstring", [&] { Putstring(&text); return 0; }},
      {"putBlock", [&] { return putBlock(block, 4); }},
      {"Getchar", [&] { Getchar(&byte); return 0; }, true},
      {"GetCharTimeout", [&] { GetCharTimeout(&byte, 2); return 0; }, true},
      {"GetBlockTimeout", [&] { GetBlockTimeout(block, 4, &received, nullptr, 2); return 0; }, true},
      {"GetStringTimeout", [&] { GetStringTimeout(&dest, 10, nullptr, 2); return 0; }, true},
      {"CheckTE", [] { return static_cast<int32_t>(CheckTE()); }},
      {"Sendbreak", [] { Sendbreak(0); return 0; }},
  };
  for (const NeutralCase& c : cases) {
    set_asyncstatus(77);
    EXPECT_EQ(LastError().held, 0) << c.name;
    EXPECT_EQ(c.call(), 0) << c.name;
    const Seen e = LastError();
    EXPECT_EQ(e.held, 1) << c.name;
    EXPECT_EQ(e.code, qx::kErrCommNotOpen) << c.name;
    EXPECT_EQ(e.className, "ECommNotOpen") << c.name;
    EXPECT_EQ(e.message, "ie_NOpen - device not open") << c.name;
    EXPECT_EQ(LastError().held, 1) << c.name << ": reading the record keeps it";
    EXPECT_EQ(AsyncStatus(), c.readsLineError ? 0 : 77) << c.name;
  }
  // Nothing was stored where a byte would have gone; GetBlockTimeout's count says nothing
  // came, GetStringTimeout's length byte is left as it was.
  EXPECT_EQ(byte, 0x55);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(dest.length, 4);
}

TEST_F(ErrorChannel, EveryExportCallClearsTheRecordOnEntry) {
  qx_set_error_mode(QX_ERRORS_RECORD);
  const std::function<void()> clean[] = {
      [] { AsyncStatus(); },          [] { set_asyncstatus(3); },   [] { IsComPortOpen(); },
      [] { comtrace(); },             [] { wait_for_output_done(); }, [] { kdelay(0); },
      [] { get_comport_baud(); },     [] { charready(); },          [] { DonePort(); },
      [] { QxShortString n = Short("x"); dump_encode_file(&n); },
  };
  for (const auto& call : clean) {
    Putchar('A');
    ASSERT_EQ(LastError().held, 1);
    call();
    const Seen e = LastError();
    EXPECT_EQ(e.held, 0);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.className, "");
    EXPECT_EQ(e.message, "");
  }
}

TEST_F(ErrorChannel, LastErrorFillsWhatItIsGivenCutToSize) {
  qx_set_error_mode(QX_ERRORS_RECORD);
  Putchar('A');
  int32_t code = 1;
  char cls[5];
  char msg[9];
  std::memset(msg, 'x', sizeof msg);
  EXPECT_EQ(qx_last_error(&code, cls, sizeof cls, msg, sizeof msg), 1);
  EXPECT_EQ(code, qx::kErrCommNotOpen);
  EXPECT_STREQ(cls, "ECom");
  EXPECT_STREQ(msg, "ie_NOpen");
  // Skipped fields: a null pointer, a size of 0 or less.
  char untouched[4] = "abc";
  EXPECT_EQ(qx_last_error(nullptr, nullptr, 64, untouched, 0), 1);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(qx_last_error(nullptr, untouched, -5, nullptr, 100), 1);
  EXPECT_STREQ(untouched, "abc");
  char one[1] = {'z'};
  EXPECT_EQ(qx_last_error(nullptr, one, 1, nullptr, 0), 1);
  EXPECT_EQ(one[0], '\0');
}

TEST_F(ErrorChannel, TheRecordBelongsToTheCallingThread) {
  qx_set_error_mode(QX_ERRORS_RECORD);
  AsyncStatus();
  Seen other;
  std::thread t([&] {
    Putchar('A');
    other = LastError();
  });
  t.join();
  EXPECT_EQ(other.held, 1);
  EXPECT_EQ(other.className, "ECommNotOpen");
  EXPECT_EQ(LastError().held, 0);
  // And the other way round: this thread's error is not the other's.
  Putchar('A');
  int32_t heldThere = -1;
  std::thread u([&] { heldThere = qx_last_error(nullptr, nullptr, 0, nullptr, 0); });
  u.join();
  EXPECT_EQ(heldThere, 0);
  EXPECT_EQ(LastError().held, 1);
}

// Raise mode raises as it always did, and the error is recorded as well (a host whose handler
// continues finds it there).
TEST_F(ErrorChannel, RaiseModeRaisesAndRecords) {
  try {
    Putchar('A');
    ADD_FAILURE() << "Putchar returned";
  } catch (const qx::ECommNotOpen& e) {
    EXPECT_EQ(e.ErrorCode, qx::kErrCommNotOpen);
  }
  const Seen e = LastError();
  EXPECT_EQ(e.held, 1);
  EXPECT_EQ(e.className, "ECommNotOpen");
}

TEST_F(ErrorChannel, BadArgumentsAreRecordedToo) {
  qx_set_error_mode(QX_ERRORS_RECORD);
  uint16_t received = 0;
  const std::function<void()> calls[] = {
      [] { Getchar(nullptr); },
      [] { GetCharTimeout(nullptr, 1); },
      [&] { GetBlockTimeout(nullptr, 3, &received, nullptr, 1); },
      [] { GetStringTimeout(nullptr, 0, nullptr, 1); },
      [] { EXPECT_EQ(putBlock(nullptr, 1), 0); },
  };
  for (const auto& call : calls) {
    call();
    const Seen e = LastError();
    EXPECT_EQ(e.held, 1);
    EXPECT_EQ(e.code, qx::kErrBadArgument);
    EXPECT_EQ(e.className, "EBadArgument");
  }
}

// After the library is detached there is no port component to reach: the queries that reach
// it report the port-not-open error, and return False or 0.
TEST_F(ErrorChannel, QueriesWithoutTheHolderReturnFalseOrZero) {
  qx_set_error_mode(QX_ERRORS_RECORD);
  Detach();
  const struct {
    const char* name;
    std::function<int32_t()> call;
  } cases[] = {
      {"receiver_empty", [] { return static_cast<int32_t>(receiver_empty()); }},
      {"transmitter_empty", [] { return static_cast<int32_t>(transmitter_empty()); }},
      {"checkdtr", [] { return static_cast<int32_t>(checkdtr()); }},
      {"get_comport_tracing", [] { return static_cast<int32_t>(get_comport_tracing()); }},
      {"get_comport_baud", [] { return get_comport_baud(); }},
      {"get_comport_comnumber", [] { return get_comport_comnumber(); }},
      {"getlineerror", [] { return static_cast<int32_t>(getlineerror()); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), 0) << c.name;
    EXPECT_EQ(LastError().className, "ECommNotOpen") << c.name;
  }
}

}  // namespace
