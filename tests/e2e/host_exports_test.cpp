// A host program that loads the shipped library the way a customer does and drives a
// pseudo-terminal from the far side (the pty rig in control mode): natively through
// SERIALCM_COM<n>, under Wine through the rig's dosdevices link. The same program runs with its
// COM number mapped to rfc2217://127.0.0.1:<port>, where ser2net serves the pty
// (tests/e2e/net_port_rig.py): the cases are the same, the far end reads back what ser2net
// applied to the pty, and what ser2net does not pass on is skipped, saying why.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#endif

#include "e2e/host_library.h"
#include "errors/result_codes.h"
#include "support/far_end/rig_client.h"
#include "support/helpers/eventually.h"
#include "support/helpers/host_values.h"

#ifndef QX_LIBRARY_PATH
#error "QX_LIBRARY_PATH names the built library"
#endif

namespace {

using qxtest::Short;
using qxtest::MsSince;

constexpr uint16_t kMissingCom = 49;
e2e::Api api;

QxCharSet SetOf(std::initializer_list<unsigned char> members) {
  QxCharSet set{};
  for (unsigned char v : members) set.bits[v / 8] = static_cast<unsigned char>(set.bits[v / 8] | (1u << (v % 8)));
  return set;
}

std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// True when the port is across the network: COM n mapped to ser2net (QX_NET_PORT names it).
bool OnNetworkPort() {
  const char* url = std::getenv("QX_NET_PORT");
  return url && *url;
}

class Library : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(e2e::LoadLibraryApi(QX_LIBRARY_PATH, api, &error)) << error;
  }
};
const auto* const kLibrary = ::testing::AddGlobalTestEnvironment(new Library);

// Each test opens the rig's pty as its port and closes it again.
class OpenPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qxtest::RigClient::Available()) << "run under tests/support/far_end/ptyrig.py --mode control";
    ASSERT_TRUE(rig.Connect()) << rig.LastError();
    com = e2e::RigCom();
    ASSERT_NE(com, 0);
    api.set_comdelay(1);
    api.set_comdelayenter(1);
    api.set_board_response_multiply(1);
    api.InitPort(com, 9600, 'N', 8, 1, 4096, 4096);
    ASSERT_EQ(api.AsyncStatus(), 0);
    rig.Flush(0);
  }
  void TearDown() override {
    api.DonePort();
    rig.Disconnect();
  }
  qxtest::RigClient rig;
  uint16_t com = 0;
};

TEST(Loaded, ValuesAtLoad) {
  EXPECT_EQ(api.AsyncStatus(), 0);
  EXPECT_EQ(api.board_response_multiply(), 1);
  EXPECT_EQ(api.IsComPortOpen(), 0);
  EXPECT_EQ(api.is_com_component_created(), 1);
  EXPECT_EQ(api.comtrace(), 0);
  EXPECT_EQ(api.breakdetected(), 0);
  EXPECT_EQ(api.get_comport_comnumber(), 1);
  EXPECT_EQ(api.get_comport_baud(), 9600);
}

TEST(Loaded, ClosedPortRaisesThePortNotOpenErrorToTheHost) {
  api.DonePort();
  api.set_asyncstatus(31);
  const e2e::RaisedError e = e2e::CallCatching([] { api.Putchar('A'); });
  ASSERT_TRUE(e.raised);
  EXPECT_EQ(e.code, qx::kErrCommNotOpen);
  EXPECT_EQ(e.message, "ie_NOpen - device not open");
  EXPECT_EQ(e.className, "ECommNotOpen");
#ifdef _WIN32
  EXPECT_EQ(e.how, "structured exception");
  EXPECT_EQ(e.exceptionCode, 0xE0515800u);
  EXPECT_EQ(e.exceptionFlags & 1u, 1u);  // EXCEPTION_NONCONTINUABLE
  EXPECT_EQ(e.parameterCount, 3u);
#else
  EXPECT_EQ(e.how, "C++ exception");
#endif
  EXPECT_EQ(api.AsyncStatus(), 31);
  // Getchar on a closed port raises too, instead of waiting for a byte that cannot come.
  unsigned char c = 0;
  EXPECT_EQ(e2e::CallCatching([&] { api.Getchar(&c); }).code, qx::kErrCommNotOpen);
}

using Recorded = qxtest::RecordedError;
Recorded LastError() { return qxtest::ReadLastError(api.qx_last_error); }

// Record mode through the shipped library: the closed port's error comes back from the call,
// the export returns its neutral result, and the record is the calling thread's own (a
// thread-local of the library).
TEST(Loaded, RecordModeAClosedPortCallReturnsWithTheErrorRecorded) {
  api.DonePort();
  ASSERT_EQ(api.qx_set_error_mode(QX_ERRORS_RECORD), QX_ERRORS_RAISE);
  api.set_asyncstatus(31);
  const unsigned char block[2] = {1, 2};
  // (On Windows the call runs on a thread of its own there, and the record is read there.)
  Recorded r;
  const e2e::RaisedError e = e2e::CallCatching([&] {
    api.Putchar('A');
    EXPECT_EQ(api.putBlock(block, 2), 0);
    EXPECT_EQ(api.CheckTE(), 0);
    r = LastError();
  });
  EXPECT_FALSE(e.raised) << e.how;
  EXPECT_EQ(r.held, 1);
  EXPECT_EQ(r.code, qx::kErrCommNotOpen);
  EXPECT_EQ(r.className, "ECommNotOpen");
  EXPECT_EQ(r.message, "ie_NOpen - device not open");
  // This thread's record is its own: another thread's error is not in it, nor its in theirs.
  api.Putchar('A');
  ASSERT_EQ(LastError().held, 1);
  Recorded there;
  std::thread([&] { there = LastError(); }).join();
  EXPECT_EQ(there.held, 0) << "another thread sees this thread's record";
  EXPECT_EQ(api.AsyncStatus(), 31);
  std::thread([&] {
    api.Putchar('A');
    there = LastError();
  }).join();
  EXPECT_EQ(there.className, "ECommNotOpen");
  EXPECT_EQ(LastError().held, 0);
  EXPECT_EQ(api.qx_set_error_mode(QX_ERRORS_RAISE), QX_ERRORS_RECORD);
}

#ifdef _WIN32
// A vectored handler that only counts the library's exception and continues it.
std::atomic<int> g_continued{0};
LONG CALLBACK CountAndContinue(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != QXSC_ENGINE_EXCEPTION_CODE) return EXCEPTION_CONTINUE_SEARCH;
  g_continued.fetch_add(1);
  return EXCEPTION_CONTINUE_EXECUTION;
}

struct ContinueOutcome {
  int32_t putBlock = -1;
  Recorded record;
};
DWORD WINAPI CallsThatRaise(void* arg) {
  auto* o = static_cast<ContinueOutcome*>(arg);
  api.Putchar('A');
  const unsigned char block[2] = {1, 2};
  o->putBlock = api.putBlock(block, 2);
  o->record = LastError();
  return 0;
}

// A host that only logs errors: each raise reaches its handler once, and the export returns
// its neutral result with the error recorded (the call runs on a thread of its own, so that a
// call that never returns fails the test instead of hanging it).
TEST(Loaded, AHandlerThatContinuesTheExceptionGetsTheNeutralResult) {
  api.DonePort();
  PVOID handler = AddVectoredExceptionHandler(1, CountAndContinue);
  ASSERT_NE(handler, nullptr);
  g_continued = 0;
  ContinueOutcome outcome;
  HANDLE thread = CreateThread(nullptr, 0, CallsThatRaise, &outcome, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  const DWORD waited = WaitForSingleObject(thread, 10000);
  if (waited != WAIT_OBJECT_0) TerminateThread(thread, 1);
  CloseHandle(thread);
  RemoveVectoredExceptionHandler(handler);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the call did not return; handler calls: " << g_continued.load();
  EXPECT_EQ(g_continued.load(), 2);
  EXPECT_EQ(outcome.putBlock, 0);
  EXPECT_EQ(outcome.record.held, 1);
  EXPECT_EQ(outcome.record.className, "ECommNotOpen");
}
#endif

TEST(Loaded, InitPortOnAMissingPortFailsTwiceQuietly) {
#ifndef _WIN32
  // Natively a number without a mapping would mean /dev/ttyS<n-1>: point it nowhere.
  setenv("SERIALCM_COM49", "/nonexistent/qx-missing-port", 1);
#endif
  const auto t0 = std::chrono::steady_clock::now();
  const e2e::RaisedError e = e2e::CallCatching([] { api.InitPort(kMissingCom, 9600, 'N', 8, 1, 4096, 4096); });
  const double ms = MsSince(t0);
  EXPECT_FALSE(e.raised) << e.className << ": " << e.message;
  EXPECT_EQ(api.AsyncStatus(), 100);
  EXPECT_EQ(api.IsComPortOpen(), 0);
  // Two attempts, each after 20 ms, with 100 ms after each failure.
  EXPECT_GT(ms, 240.0);
  EXPECT_LT(ms, 20000.0);
  api.DonePort();
}

// InitPort raises nothing, but the reason of its failed open stays in the record.
TEST(Loaded, AFailedOpenLeavesItsReasonInTheRecord) {
#ifndef _WIN32
  setenv("SERIALCM_COM49", "/nonexistent/qx-missing-port", 1);
#endif
  for (const int32_t mode : {QX_ERRORS_RAISE, QX_ERRORS_RECORD}) {
    api.qx_set_error_mode(mode);
    api.InitPort(kMissingCom, 9600, 'N', 8, 1, 4096, 4096);
    const Recorded r = LastError();
    EXPECT_EQ(r.held, 1) << mode;
    EXPECT_EQ(r.code, qx::kErrBadId) << mode;
    EXPECT_EQ(r.className, "EBadId") << mode;
#ifdef _WIN32
    EXPECT_NE(r.message.find("(COM49: "), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("(error 2))"), std::string::npos) << r.message;
#else
    EXPECT_NE(r.message.find("(COM49 is /nonexistent/qx-missing-port: No such file or directory)"), std::string::npos)
        << r.message;
#endif
    EXPECT_EQ(api.AsyncStatus(), 100);
  }
  api.qx_set_error_mode(QX_ERRORS_RAISE);
  api.DonePort();
}

TEST_F(OpenPort, OpensWithRtsAndDtrRaised) {
  EXPECT_EQ(api.IsComPortOpen(), 1);
  EXPECT_EQ(api.checkrts(), 1);
  EXPECT_EQ(api.checkdtr(), 1);
  EXPECT_EQ(api.get_comport_baud(), 9600);
  EXPECT_EQ(api.get_comport_comnumber(), com);
  qxtest::RigLineSettings line;
  ASSERT_TRUE(rig.GetLine(0, line)) << rig.LastError();
  EXPECT_EQ(line.baud, 9600u);
  EXPECT_EQ(line.dataBits, 8);
  EXPECT_EQ(line.parity, 'N');
  EXPECT_EQ(line.stopBits, 1);
}

TEST_F(OpenPort, ChangeBaudRateRoundsToAWholeDivisor) {
  const struct {
    int32_t requested, rate;
  } rows[] = {{76800, 57600}, {1000000, 115200}, {20000, 19200}};
  for (const auto& r : rows) {
    api.change_baud_rate(r.requested);
    EXPECT_EQ(api.get_comport_baud(), r.rate) << r.requested;
    EXPECT_EQ(api.IsComPortOpen(), 1);
    qxtest::RigLineSettings line;
    ASSERT_TRUE(rig.GetLine(0, line));
    EXPECT_EQ(line.baud, static_cast<uint32_t>(r.rate)) << r.requested;
  }
}

// A port given its own base clock in the host's environment (no host change): the speeds are
// that clock divided by a whole number, as the far end sees them; without it, 115200 as before.
TEST_F(OpenPort, ABaseClockInTheEnvironmentGivesSpeedsAbove115200) {
  if (qxtest::RigClient::RealUart() && !qxtest::RigClient::UsbAdapter())
    GTEST_SKIP() << "the 16550A's own clock gives no speed above 115200";
  const std::string var = "SERIALCM_COM" + std::to_string(com) + "_BASE";
  auto setVar = [&](const char* value) {
#ifdef _WIN32
    _putenv_s(var.c_str(), value);  // "" removes it
#else
    if (*value) setenv(var.c_str(), value, 1);
    else unsetenv(var.c_str());
#endif
  };
  const struct {
    const char* base;
    int32_t requested, rate;
  } rows[] = {{"921600", 230400, 230400}, {"921600", 460800, 460800}, {"921600", 1000000, 921600},
              {"921600", 57600, 57600},   {"", 230400, 115200}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(*r.base ? r.base : "no base") + " / " + std::to_string(r.requested));
    setVar(r.base);
    api.change_baud_rate(r.requested);
    EXPECT_EQ(api.get_comport_baud(), r.rate);
    EXPECT_EQ(api.IsComPortOpen(), 1);
    qxtest::RigLineSettings line;
    ASSERT_TRUE(rig.GetLine(0, line));
    EXPECT_EQ(line.baud, static_cast<uint32_t>(r.rate));
  }
  setVar("");
}

TEST_F(OpenPort, ABaudOfZeroIsRefusedAndClosesThePort) {
  api.set_asyncstatus(55);
  const e2e::RaisedError e = e2e::CallCatching([] { api.change_baud_rate(0); });
  EXPECT_FALSE(e.raised) << e.className << ": " << e.message;
  EXPECT_EQ(api.IsComPortOpen(), 0);
  EXPECT_EQ(api.AsyncStatus(), 55);
  EXPECT_EQ(api.get_comport_baud(), 9600);
  // Inside InitPort the same refusal is status 100.
  api.InitPort(com, 0, 'N', 8, 1, 4096, 4096);
  EXPECT_EQ(api.AsyncStatus(), 100);
  EXPECT_EQ(api.IsComPortOpen(), 0);
}

TEST_F(OpenPort, PutstringReachesTheFarEnd) {
  api.set_asyncstatus(-5);
  QxShortString at = Short("AT\r");
  api.Putstring(&at);
  EXPECT_EQ(api.AsyncStatus(), 0);
  EXPECT_EQ(Text(rig.Read(0, 3, 5000)), "AT\r");
}

TEST_F(OpenPort, GetBlockTimeoutStopsAfterTheTerminator) {
  ASSERT_TRUE(rig.Write(0, std::string("OK\rX")));
  unsigned char buf[64] = {};
  uint16_t received = 0;
  const QxCharSet cr = SetOf({13});
  api.DrainoutBuffer(10);
  api.Waitdelay(2000);  // the first byte is there
  api.kdelay(100);      // and the rest
  api.GetBlockTimeout(buf, 64, &received, &cr, 18);
  EXPECT_EQ(received, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "OK\r");
  EXPECT_EQ(api.AsyncStatus(), 0);
  EXPECT_EQ(api.charready(), 1);
  unsigned char c = 0;
  api.GetCharTimeout(&c, 18);
  EXPECT_EQ(c, 'X');
  EXPECT_EQ(api.AsyncStatus(), 0);
}

TEST_F(OpenPort, GetStringTimeoutCountsTheTerminator) {
  ASSERT_TRUE(rig.Write(0, std::string("HELLO\n")));
  QxShortString s = Short("old");
  const QxCharSet lf = SetOf({10});
  api.GetStringTimeout(&s, 10, &lf, 36);
  EXPECT_EQ(std::string(s.text, s.length), "HELLO\n");
  EXPECT_EQ(api.AsyncStatus(), 0);
}

TEST_F(OpenPort, GetCharTimeoutWithoutDataTimesOut) {
  unsigned char c = 0x77;
  const auto t0 = std::chrono::steady_clock::now();
  api.GetCharTimeout(&c, 2);
  const double ms = MsSince(t0);
  EXPECT_EQ(api.AsyncStatus(), 1234);
  EXPECT_EQ(c, 0x77);
  EXPECT_GT(ms, 110.0);
  EXPECT_LT(ms, 10000.0);
  uint16_t received = 5;
  unsigned char buf[4];
  api.GetBlockTimeout(buf, 4, &received, nullptr, 1);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(api.AsyncStatus(), 1234);
}

TEST_F(OpenPort, PutBlockTakesTheCountModulo65536) {
  const std::vector<uint8_t> data(70000, 'z');
  EXPECT_EQ(api.putBlock(data.data(), 65537), 0);
  EXPECT_EQ(rig.Read(0, 2, 1500).size(), 1u);
  EXPECT_EQ(api.putBlock(data.data(), 65536), 0);  // 0 bytes
  EXPECT_EQ(rig.Read(0, 1, 500).size(), 0u);
}

TEST_F(OpenPort, ATraceOfAnATExchangeDumpsAsExpected) {
  api.InitTracing(1000);
  EXPECT_EQ(api.get_comport_tracing(), 1);
  QxShortString at = Short("AT\r");
  api.Putstring(&at);
  ASSERT_EQ(Text(rig.Read(0, 3, 5000)), "AT\r");
  ASSERT_TRUE(rig.Write(0, std::string("OK\r\n")));
  QxShortString reply{};
  const QxCharSet lf = SetOf({10});
  api.GetStringTimeout(&reply, 20, &lf, 36);
  ASSERT_EQ(std::string(reply.text, reply.length), "OK\r\n");
  const char* name = "e2e_at_ok.trc";
  std::remove(name);
  QxShortString file = Short(name);
  api.DumpTrace(&file);
  EXPECT_EQ(api.get_comport_tracing(), 0);

  std::ifstream got(name, std::ios::binary), want(QX_EXPECTED_DIR "/at_ok.trc", std::ios::binary);
  ASSERT_TRUE(got.good());
  ASSERT_TRUE(want.good());
  const std::string gotText((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
  const std::string wantText((std::istreambuf_iterator<char>(want)), std::istreambuf_iterator<char>());
  EXPECT_EQ(gotText, wantText);
}

TEST_F(OpenPort, DonePortTwiceClosesOnce) {
  api.DonePort();
  EXPECT_EQ(api.IsComPortOpen(), 0);
  api.DonePort();
  EXPECT_EQ(api.IsComPortOpen(), 0);
  EXPECT_EQ(e2e::CallCatching([] { api.Putchar('A'); }).code, qx::kErrCommNotOpen);
}

TEST_F(OpenPort, ReopeningWithOtherSettingsTakesThem) {
  api.InitPort(com, 19200, 'e', 7, 2, 4096, 4096);
  EXPECT_EQ(api.AsyncStatus(), 0);
  qxtest::RigLineSettings line;
  ASSERT_TRUE(rig.GetLine(0, line));
  // A pty keeps 8 data bits without parity whatever it is asked for; speed and stop bits show.
  EXPECT_EQ(line.baud, 19200u);
  EXPECT_EQ(line.stopBits, 2);
  EXPECT_EQ(api.get_comport_stopbits(), 2);
}

// ---- breaks and line errors through the modem shim

class ShimPort : public OpenPort {
 protected:
  void SetUp() override {
    if (!qxtest::RigClient::ModemLines()) GTEST_SKIP() << "needs the rig's modem shim (--shim)";
    OpenPort::SetUp();
  }
  qxtest::RigModemOutputs Outputs() {
    qxtest::RigModemOutputs o;
    EXPECT_TRUE(rig.GetModemOutputs(0, o)) << rig.LastError();
    return o;
  }
  // A break from the far end with a byte after it. On the pty the shim counts the break and
  // the far end sends the NUL a received break reads as; on the real UART the far end sends a
  // real break.
  void FarBreakThen(uint8_t byte) {
    if (qxtest::RigClient::RealUart()) {
      ASSERT_TRUE(rig.Break(0)) << rig.LastError();
      ASSERT_TRUE(rig.Write(0, std::vector<uint8_t>{byte}));
    } else {
      ASSERT_TRUE(rig.BumpErrors(0, 0, 0, 0, 1));
      ASSERT_TRUE(rig.Write(0, std::vector<uint8_t>{0x00, byte}));
    }
  }
  // Lets the engine see what the far end did: a bounded wait for a waiting byte, then time
  // for a few of the dispatcher's passes.
  void Settle() {
    api.Waitdelay(2000);
    api.kdelay(200);
  }
};

TEST_F(ShimPort, SendbreakAndSetbreakReachTheFarEnd) {
  if (qxtest::RigClient::UsbAdapter())
    GTEST_SKIP() << "the emulated USB adapter passes no break to its far end (the break count there stays 0)";
  auto o = Outputs();
  EXPECT_TRUE(o.dtr);
  EXPECT_TRUE(o.rts);
  const int breaks = o.breaks;
  api.Sendbreak(0);
  o = Outputs();
  EXPECT_EQ(o.breaks, breaks + 1);
  EXPECT_FALSE(o.breakOn);
  api.Setbreak(1);
  o = Outputs();
  EXPECT_EQ(o.breaks, breaks + 2);
  // The emulator turns a break the UART holds into one timed break on the far end's tty: a
  // held break is not visible there.
  if (!qxtest::RigClient::RealUart()) {
    EXPECT_TRUE(o.breakOn);
  }
  api.Setbreak(0);
  EXPECT_FALSE(Outputs().breakOn);
  // The host's line levels reach the far end too.
  api.Setdtr(0);
  api.Setrts(0);
  o = Outputs();
  EXPECT_FALSE(o.dtr);
  EXPECT_FALSE(o.rts);
}

TEST_F(ShimPort, ABreakFromTheFarEndIsFoundByChecklinebreak) {
  if (qxtest::RigClient::UsbAdapter())
    GTEST_SKIP() << "a break from the far end does not reach the emulated USB adapter's driver (no NUL byte, its "
                    "break counter stays 0)";
  if (OnNetworkPort())
    GTEST_SKIP() << "ser2net sends no NOTIFY-LINESTATE for a break on the pty it serves, so a network port "
                    "reports none (NetworkPort.ABreakOrLineErrorsAtTheServedPtyAreNotReported)";
  // A received break comes with a NUL byte: checklinebreak reports it and takes the byte.
  FarBreakThen('A');
  Settle();
  EXPECT_EQ(api.checklinebreak(), 1);
  EXPECT_EQ(api.checklinebreak(), 0);  // takes the A: no break
  EXPECT_EQ(api.charready(), 0);
#ifndef _WIN32
  // Natively the driver's break count alone is enough (Wine reports no line errors).
  if (qxtest::RigClient::RealUart()) {
    ASSERT_TRUE(rig.Break(0)) << rig.LastError();
  } else {
    ASSERT_TRUE(rig.BumpErrors(0, 0, 0, 0, 1));
  }
  Settle();
  EXPECT_EQ(api.checklinebreak(), 1);
  EXPECT_EQ(api.checklinebreak(), 0);
#endif
}

TEST_F(ShimPort, SendbreakTakesTheEchoOfItsBreakWithTwoMoreBytes) {
  // As a looped-back line would: the break's NUL and whatever follows wait in the input.
  ASSERT_TRUE(rig.Write(0, std::vector<uint8_t>{0x00, '1', '2', '3', '4'}));
  Settle();
  api.Sendbreak(0);
  unsigned char buf[8] = {};
  uint16_t received = 0;
  const QxCharSet none{};
  api.GetBlockTimeout(buf, 8, &received, &none, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), received), "34");
}

#ifndef _WIN32
TEST_F(ShimPort, LineErrorsReachTheStatusWordAndABreakReadsAsNone) {
  if (qxtest::RigClient::RealUart()) GTEST_SKIP() << "the emulated UART makes no line errors";
  if (OnNetworkPort())
    GTEST_SKIP() << "ser2net sends no NOTIFY-LINESTATE for the line errors of the pty it serves, so a network "
                    "port reports none (NetworkPort.ABreakOrLineErrorsAtTheServedPtyAreNotReported)";
  const struct {
    uint32_t overrun, parity, framing, brk, bufOverrun;
    uint16_t status;
  } rows[] = {{0, 0, 0, 1, 0, 0}, {1, 0, 0, 0, 0, 2}, {0, 1, 0, 0, 0, 3}, {0, 0, 1, 0, 0, 4}, {0, 0, 0, 0, 1, 1}};
  for (const auto& r : rows) {
    ASSERT_TRUE(rig.BumpErrors(0, r.overrun, r.parity, r.framing, r.brk, r.bufOverrun));
    Settle();
    api.set_asyncstatus(77);
    EXPECT_EQ(api.getlineerror(), r.status) << r.status;
    EXPECT_EQ(api.AsyncStatus(), r.status);
    EXPECT_EQ(api.getlineerror(), 0);  // reported once
    EXPECT_EQ(api.checklinebreak(), r.brk ? 1 : 0);  // the break itself is still there to find
  }
  // A receive first reads and drops the error already pending, so it does not report it.
  ASSERT_TRUE(rig.BumpErrors(0, 0, 0, 1, 0));
  ASSERT_TRUE(rig.Write(0, std::string("F")));
  Settle();
  unsigned char c = 0;
  api.GetCharTimeout(&c, 18);
  EXPECT_EQ(c, 'F');
  EXPECT_EQ(api.AsyncStatus(), 0);
  EXPECT_EQ(api.getlineerror(), 0);
}
#endif

// ---- a port across the network: ser2net serves the pty, the modem shim preloaded into it

class NetworkPort : public ShimPort {
 protected:
  void SetUp() override {
    if (!OnNetworkPort()) GTEST_SKIP() << "needs COM n mapped to ser2net (tests/e2e/net_port_rig.py)";
    ShimPort::SetUp();
  }
};

// Each open sends its settings to the server, which applies them to the pty. (A pty keeps 8
// data bits without parity whatever it is asked for, so of the framing its far end reads back
// the stop bits.)
TEST_F(NetworkPort, EachOpenSendsItsSpeedAndFramingToTheServedPty) {
  const struct {
    int32_t baud;
    char parity;
    uint16_t bits, stop;
  } rows[] = {{1200, 'N', 8, 1}, {4800, 'E', 7, 2}, {38400, 'O', 8, 1}, {57600, 'N', 8, 2}, {115200, 'N', 8, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.baud) + r.parity + std::to_string(r.bits) + std::to_string(r.stop));
    api.InitPort(com, r.baud, r.parity, r.bits, r.stop, 4096, 4096);
    ASSERT_EQ(api.AsyncStatus(), 0);
    EXPECT_EQ(api.get_comport_baud(), r.baud);
    EXPECT_EQ(api.get_comport_stopbits(), r.stop);
    qxtest::RigLineSettings line;
    ASSERT_TRUE(rig.GetLine(0, line)) << rig.LastError();
    EXPECT_EQ(line.baud, static_cast<uint32_t>(r.baud));
    EXPECT_EQ(line.stopBits, r.stop);
  }
  // Stop bits changed on the open port go the same way.
  api.set_comport_stopbits(2);
  qxtest::RigLineSettings line;
  ASSERT_TRUE(rig.GetLine(0, line));
  EXPECT_EQ(line.stopBits, 2);
  api.set_comport_stopbits(1);
  ASSERT_TRUE(rig.GetLine(0, line));
  EXPECT_EQ(line.stopBits, 1);
}

TEST_F(NetworkPort, DtrAndRtsReachTheServedPtyInEveryCombination) {
  const struct {
    bool dtr, rts;
  } rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("dtr ") + (r.dtr ? "on" : "off") + ", rts " + (r.rts ? "on" : "off"));
    api.Setdtr(r.dtr);
    api.Setrts(r.rts);
    EXPECT_EQ(api.checkdtr(), r.dtr ? 1 : 0);
    EXPECT_EQ(api.checkrts(), r.rts ? 1 : 0);
    const auto o = Outputs();
    EXPECT_EQ(o.dtr, r.dtr);
    EXPECT_EQ(o.rts, r.rts);
  }
}

// The pty's modem inputs reach the host as the server notifies them (ser2net polls its device's
// lines, so the wait is bounded only generously).
TEST_F(NetworkPort, ModemInputsAtTheServedPtyReachCheckctsAndCheckdsr) {
  const struct {
    bool cts, dsr;
  } rows[] = {{true, false}, {false, true}, {true, true}, {false, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("cts ") + (r.cts ? "on" : "off") + ", dsr " + (r.dsr ? "on" : "off"));
    qxtest::ModemInputs in;
    in.cts = r.cts;
    in.dsr = r.dsr;
    ASSERT_TRUE(rig.SetModemInputs(0, in)) << rig.LastError();
    EXPECT_TRUE(qxtest::Eventually([&] {
      return api.checkcts() == (r.cts ? 1 : 0) && api.checkdsr() == (r.dsr ? 1 : 0);
    })) << "cts " << int(api.checkcts()) << ", dsr " << int(api.checkdsr());
  }
}

// Telnet's command byte 0xFF is data like any other, both ways: every byte value, and runs of
// 0xFF, arrive as sent.
TEST_F(NetworkPort, EveryByteValueCrossesBothWaysIncluding0xFF) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(i));
  for (int run : {1, 2, 3, 7}) {
    bytes.insert(bytes.end(), static_cast<size_t>(run), 0xFF);
    bytes.push_back(static_cast<uint8_t>(run));
  }
  EXPECT_EQ(api.putBlock(bytes.data(), static_cast<int32_t>(bytes.size())), 0);
  EXPECT_EQ(rig.Read(0, bytes.size(), 10000), bytes);

  ASSERT_TRUE(rig.Write(0, bytes));
  std::vector<uint8_t> got(bytes.size() + 16);
  size_t have = 0;
  const QxCharSet none{};
  for (int i = 0; i < 100 && have < bytes.size(); ++i) {
    uint16_t n = 0;
    api.GetBlockTimeout(got.data() + have, static_cast<uint16_t>(got.size() - have), &n, &none, 2);
    have += n;
  }
  got.resize(have);
  EXPECT_EQ(got, bytes);
}

// What ser2net does not notify the host cannot report: a break at the pty reads as its NUL
// byte, with no break and no line error; the data around it is all there.
TEST_F(NetworkPort, ABreakOrLineErrorsAtTheServedPtyAreNotReported) {
  FarBreakThen('A');
  ASSERT_TRUE(rig.BumpErrors(0, 1, 1, 1, 0));
  Settle();
  EXPECT_EQ(api.getlineerror(), 0);
  unsigned char buf[8] = {};
  uint16_t received = 0;
  const QxCharSet none{};
  api.GetBlockTimeout(buf, 2, &received, &none, 18);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), received), std::string("\0A", 2));
  EXPECT_EQ(api.checklinebreak(), 0);
  EXPECT_EQ(api.AsyncStatus(), 0);
}

// Another client takes the port over (ser2net is configured to kick the old user): for the
// host that is a device that goes away. The bytes that came are kept, the loss is reported,
// DonePort is clean, and once the other client has gone InitPort connects again.
TEST_F(NetworkPort, AConnectionTakenOverByAnotherClientIsALostDevice) {
  const char* serverPort = std::getenv("QX_SER2NET_PORT");
  ASSERT_NE(serverPort, nullptr);
  ASSERT_TRUE(rig.Write(0, std::string("before")));
  Settle();
  ASSERT_EQ(api.charready(), 1);

  qxtest::RigClient other;  // only its connection is used: it sends nothing
  ASSERT_TRUE(other.Connect(std::atoi(serverPort))) << other.LastError();
  bool lostSeen = false;
  for (int i = 0; i < 500 && !lostSeen; ++i) {
    const e2e::RaisedError e = e2e::CallCatching([&] {
      EXPECT_EQ(api.putBlock("x", 1), 0);
      lostSeen = api.AsyncStatus() == QXSC_STATUS_DEVICE_LOST;
    });
    ASSERT_FALSE(e.raised) << e.className << ": " << e.message;
    api.kdelay(10);
  }
  ASSERT_TRUE(lostSeen) << "sends on the dropped connection kept reporting success";

  char got[64] = {};
  uint16_t n = 0;
  Recorded rec;
  const QxCharSet none{};
  const e2e::RaisedError e = e2e::CallCatching([&] {
    api.GetBlockTimeout(got, sizeof got, &n, &none, 200);
    rec = LastError();
  });
  ASSERT_FALSE(e.raised) << e.className << ": " << e.message;
  EXPECT_EQ(std::string(got, n), "before");
  EXPECT_EQ(api.AsyncStatus(), QXSC_STATUS_DEVICE_LOST);
  EXPECT_EQ(rec.className, "EDeviceLost");
  EXPECT_EQ(api.IsComPortOpen(), 0);
  EXPECT_FALSE(e2e::CallCatching([] { api.DonePort(); }).raised);

  other.Disconnect();
  // ser2net lets the port go once the other client's connection has closed: the open is
  // retried, each try bounded by the library's own connect limit.
  EXPECT_TRUE(qxtest::Eventually([&] {
    api.InitPort(com, 9600, 'N', 8, 1, 4096, 4096);
    return api.AsyncStatus() == 0;
  }));
  ASSERT_EQ(api.IsComPortOpen(), 1);
  rig.Flush(0);
  EXPECT_EQ(api.putBlock("back", 4), 0);
  EXPECT_EQ(Text(rig.Read(0, 4, 10000)), "back");
}

// A port its host drained loses nothing at close: once the library holds none of the output
// (all of it handed to the connection), DonePort ends the connection only after the server has
// taken what was sent, so every byte reaches the pty. The bytes include 0xFF. (Rounds of
// closes, as a close that races the server's reads loses bytes only now and then.)
TEST_F(NetworkPort, ADrainedPortLosesNothingAtDonePort) {
  for (int round = 0; round < 30; ++round) {
    const size_t size = round % 3 == 0 ? 1 : round % 3 == 1 ? 100 : 3000;
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(size) + " bytes");
    api.InitPort(com, 115200, 'N', 8, 1, 4096, 4096);
    ASSERT_EQ(api.AsyncStatus(), 0);
    rig.Flush(0);
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 0xF0);
    EXPECT_EQ(api.putBlock(bytes.data(), static_cast<int32_t>(size)), 0);
    api.DrainoutBuffer(5000);
    EXPECT_EQ(api.get_comport_outbuffused(), 0);
    api.DonePort();
    ASSERT_EQ(rig.Read(0, size, 10000), bytes);
  }
}

}  // namespace

// ---- a device that goes away: the far end of the pty closes in the middle of traffic

namespace hangup {

constexpr uint16_t kCom = 47;

#ifndef _WIN32
// This process's descriptors and threads, to show that DonePort leaves none of the port's.
std::vector<std::string> Entries(const char* dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::string> DescriptorTargets() {
  std::vector<std::string> out;
  for (const auto& fd : Entries("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + fd, ec);
    // The directory listing's own descriptor is gone by now and reads as an error.
    if (!ec) out.push_back(fd + " " + target.string());
  }
  return out;
}
#endif

std::string FileText(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A fresh pty of the rig as COM kCom (natively through SERIALCM_COM<n>, under Wine the rig's
// link); its id, or -1.
int NewPort(qxtest::RigClient& rig, std::string& slave) {
  const int id = rig.NewPty(kCom, &slave);
#ifndef _WIN32
  if (id >= 0) setenv(("SERIALCM_COM" + std::to_string(kCom)).c_str(), slave.c_str(), 1);
#endif
  return id;
}

}  // namespace hangup

TEST(DeviceLoss, AHangUpMidTrafficIsReportedAndThePortOpensAgain) {
  // The guest's devices do not hang up when the rig lets go of them: their loss is the
  // adapter's unplug (tests/uart/uart_unplug_test.cpp).
  if (qxtest::RigClient::RealUart()) GTEST_SKIP() << "a real device of the rig does not hang up";
  if (OnNetworkPort())
    GTEST_SKIP() << "a local pty's hang-up; a network port's loss is its connection's "
                    "(NetworkPort.AConnectionTakenOverByAnotherClientIsALostDevice)";
  ASSERT_TRUE(qxtest::RigClient::Available()) << "run under tests/support/far_end/ptyrig.py --mode control";
  qxtest::RigClient rig;
  ASSERT_TRUE(rig.Connect()) << rig.LastError();
  std::string slave;
#ifndef _WIN32
  // What the process holds with the library loaded and used once: an open, a wait and a close.
  const int warmUp = hangup::NewPort(rig, slave);
  ASSERT_GE(warmUp, 0) << rig.LastError();
  api.InitPort(hangup::kCom, 9600, 'N', 8, 1, 4096, 4096);
  ASSERT_EQ(api.AsyncStatus(), 0);
  api.Waitdelay(5);
  api.DonePort();
  rig.Close(warmUp);
  const auto fdsBefore = hangup::DescriptorTargets();
  const auto threadsBefore = hangup::Entries("/proc/self/task").size();
#endif
  const int id = hangup::NewPort(rig, slave);
  ASSERT_GE(id, 0) << rig.LastError();
  std::remove("SERIALCM.TRC");
  std::remove("SERIALCM.LOG");
  api.InitPort(hangup::kCom, 9600, 'N', 8, 1, 4096, 4096);
  ASSERT_EQ(api.AsyncStatus(), 0);
  // Room for all the traffic and the loss: a full trace drops its oldest entries, and the
  // host may take the burst's bytes only after the loss was recorded.
  api.InitTracing(8000);

  // Traffic both ways, then the far end sends a last burst and closes while the host keeps
  // sending.
  const std::string out(300, 'o');
  EXPECT_EQ(api.putBlock(out.data(), static_cast<int32_t>(out.size())), 0);
  EXPECT_EQ(Text(rig.Read(id, out.size(), 10000)), out);
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += static_cast<char>('A' + i % 26);
  ASSERT_TRUE(rig.Write(id, burst));
  // What the driver delivered before the loss is what the engine read: the kernel drops what
  // a hung-up tty still held, so the engine is given the time to read the burst.
  api.kdelay(500);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rig.Close(id);
  });
  const auto t0 = std::chrono::steady_clock::now();
  bool lostSeen = false;
  for (int i = 0; i < 400 && !lostSeen; ++i) {
    const e2e::RaisedError e = e2e::CallCatching([&] {
      EXPECT_EQ(api.putBlock("0123456789", 10), 0);
      lostSeen = api.AsyncStatus() == QXSC_STATUS_DEVICE_LOST;
    });
    ASSERT_FALSE(e.raised) << e.className << ": " << e.message;
    api.kdelay(10);
  }
  closer.join();
  ASSERT_TRUE(lostSeen) << "a send to the hung-up device kept reporting success";
  // Generous: the engine aims at 100 ms; Wine's driver may take seconds to fail a request.
  EXPECT_LT(MsSince(t0), 8000.0);

  // Every byte that came before the loss, then the loss instead of a time-out.
  std::vector<char> got(4000);
  uint16_t n = 0;
  qxtest::RecordedError rec;
  const QxCharSet none{};
  const auto t1 = std::chrono::steady_clock::now();
  e2e::RaisedError e = e2e::CallCatching([&] {
    api.GetBlockTimeout(got.data(), static_cast<uint16_t>(got.size()), &n, &none, 200);
    rec = LastError();
  });
  ASSERT_FALSE(e.raised) << e.className << ": " << e.message;
  EXPECT_LT(MsSince(t1), 3000.0) << "the receive waited out its limit on a lost device";
  EXPECT_EQ(std::string(got.data(), n), burst);
  EXPECT_EQ(api.AsyncStatus(), QXSC_STATUS_DEVICE_LOST);
  EXPECT_EQ(rec.held, 1);
  EXPECT_EQ(rec.code, qx::kErrDeviceLost);
  EXPECT_EQ(rec.className, "EDeviceLost");
  EXPECT_EQ(rec.message.rfind("ie_DeviceLost - device lost: ", 0), 0u) << rec.message;
#ifndef _WIN32
  EXPECT_NE(rec.message.find(slave + ": "), std::string::npos) << rec.message;
  EXPECT_NE(rec.message.find("(5)"), std::string::npos) << rec.message;
#endif

  // The other exports on the lost device: none raises, none waits, none reports success.
  e = e2e::CallCatching([&] {
    EXPECT_EQ(api.IsComPortOpen(), 0);
    api.clear_asyncstatus();
    EXPECT_EQ(api.putBlock("x", 1), 0);
    EXPECT_EQ(api.AsyncStatus(), QXSC_STATUS_DEVICE_LOST);
    api.clear_asyncstatus();
    api.Putchar('y');
    EXPECT_EQ(api.AsyncStatus(), QXSC_STATUS_DEVICE_LOST);
    QxShortString s = Short("zz");
    api.clear_asyncstatus();
    api.Putstring(&s);
    EXPECT_EQ(api.AsyncStatus(), QXSC_STATUS_DEVICE_LOST);
    unsigned char c = 0x55;
    api.clear_asyncstatus();
    api.GetCharTimeout(&c, 100);
    EXPECT_EQ(api.AsyncStatus(), QXSC_STATUS_DEVICE_LOST);
    const auto t2 = std::chrono::steady_clock::now();
    api.clear_asyncstatus();
    api.Getchar(&c);  // its endless wait ends
    EXPECT_EQ(api.AsyncStatus(), QXSC_STATUS_DEVICE_LOST);
    EXPECT_EQ(c, 0x55) << "Getchar stored a byte that never came";
    api.DrainoutBuffer(5000);
    api.Waitdelay(5000);
    api.Setdtr(0);
    api.Setrts(0);
    api.flushoutbuffer();
    EXPECT_LT(MsSince(t2), 3000.0);
  });
  ASSERT_FALSE(e.raised) << e.className << ": " << e.message;

  const auto t3 = std::chrono::steady_clock::now();
  e = e2e::CallCatching([] { api.DonePort(); });
  EXPECT_FALSE(e.raised) << e.className << ": " << e.message;
  EXPECT_LT(MsSince(t3), 3000.0);
  EXPECT_EQ(api.IsComPortOpen(), 0);
  // The trace and the dispatch log were written as usual, with the loss in them.
  const std::string trace = hangup::FileText("SERIALCM.TRC"), log = hangup::FileText("SERIALCM.LOG");
  // (Both files show a blank as [20] and wrap long lines.)
  EXPECT_NE(trace.find("ie_DeviceLost[20]-[20]device"), std::string::npos) << trace;
  EXPECT_NE(log.find("ie_DeviceLost[20]-[20]device"), std::string::npos) << log;
#ifndef _WIN32
  EXPECT_EQ(hangup::DescriptorTargets(), fdsBefore) << "a descriptor of the port was left open";
  EXPECT_TRUE(qxtest::Eventually([&] { return hangup::Entries("/proc/self/task").size() == threadsBefore; }))
      << "a thread of the port was left";
#endif

  // Back: a new pty under the same COM number opens, and data flows both ways.
  const int again = hangup::NewPort(rig, slave);
  ASSERT_GE(again, 0) << rig.LastError();
  api.InitPort(hangup::kCom, 9600, 'N', 8, 1, 4096, 4096);
  ASSERT_EQ(api.AsyncStatus(), 0);
  EXPECT_EQ(api.IsComPortOpen(), 1);
  EXPECT_EQ(api.putBlock("back", 4), 0);
  EXPECT_EQ(Text(rig.Read(again, 4, 10000)), "back");
  ASSERT_TRUE(rig.Write(again, std::string("ok\n")));
  const QxCharSet lf = SetOf({10});
  QxShortString reply{};
  api.GetStringTimeout(&reply, 20, &lf, 100);
  EXPECT_EQ(std::string(reply.text, reply.length), "ok\n");
  api.DonePort();
  rig.Close(again);
  std::remove("SERIALCM.TRC");
  std::remove("SERIALCM.LOG");
}
