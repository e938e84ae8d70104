// Line settings and flow control on the simulated device's state record.
#include "errors/result_codes.h"
#include "sim_fixture.h"

namespace qxtest {
namespace {

using qx::TDeviceState;
using qx::TQxBaseDispatcher;

class Line : public SimFixture {
 protected:
  // Idle waits are recorded in IdleSleeps instead of being slept, so tests can check their length
  // without taking the time.
  void SetUp() override { line->RealIdleSleeps(false); }
  // The driver starts at `driverBaud`; the open applies args.baud.
  void OpenAt(uint32_t driverBaud, OpenArgs a = {}) {
    // Starts from the current driver state so that only the baud rate differs. With a rate unlike
    // args.baud the open has something to write; with equal settings it writes nothing.
    TDeviceState s = line->DriverState();
    s.BaudRate = driverBaud;
    line->SetDriverState(s);
    OpenOrFail(a);
  }
};

struct BaudCodeCase {
  uint32_t in, out;
};

class BaudCodes : public ::testing::TestWithParam<BaudCodeCase> {};

TEST_P(BaudCodes, Map) { EXPECT_EQ(TQxBaseDispatcher::BaudFromCode(GetParam().in), GetParam().out); }

// Codes inside the table become plain rates. 0xFF19 is a gap in it, and 0xFF0F and 0xFF28 lie just
// outside, so these come back unchanged, as do plain rates and 0.
INSTANTIATE_TEST_SUITE_P(Table, BaudCodes,
                         ::testing::Values(BaudCodeCase{0xFF10, 110}, BaudCodeCase{0xFF16, 9600},
                                           BaudCodeCase{0xFF18, 19200}, BaudCodeCase{0xFF19, 0xFF19},
                                           BaudCodeCase{0xFF1B, 38400}, BaudCodeCase{0xFF1F, 56000},
                                           BaudCodeCase{0xFF23, 128000}, BaudCodeCase{0xFF27, 256000},
                                           BaudCodeCase{0xFF0F, 0xFF0F}, BaudCodeCase{0xFF28, 0xFF28},
                                           BaudCodeCase{0xFEFF, 115200}, BaudCodeCase{19200, 19200},
                                           BaudCodeCase{0, 0}));

struct IdleCase {
  const char* name;
  uint32_t baud;
  uint8_t byteSize, parity, stopCode;
  uint32_t ms;
};

class LineIdle : public ::testing::TestWithParam<IdleCase> {};

// A character is one start bit, the data bits, a parity bit if there is one, and the stop bits.
// For 8N1 at 9600 that is 18 * 10 = 180 bits or 18.75 ms, giving 19; 7E2 has 11 bits, so 198 bits
// or 20.6 ms, giving 21.
TEST_P(LineIdle, EighteenCharacterTimes) {
  TDeviceState s{};
  s.ByteSize = GetParam().byteSize;
  s.Parity = GetParam().parity;
  s.StopBits = GetParam().stopCode;
  EXPECT_EQ(TQxBaseDispatcher::LineIdleMs(GetParam().baud, s), GetParam().ms);
}

// stopCode is the value in the device record, where 0 means one stop bit and 2 means two. At
// 460800 the 180 bits take 0.39 ms and the result is 1 because of the doubling. Baud 0 must give 0
// and not a division by zero.
INSTANTIATE_TEST_SUITE_P(Frames, LineIdle,
                         ::testing::Values(IdleCase{"At9600_8N1", 9600, 8, 0, 0, 19},
                                           IdleCase{"At115200_8N1", 115200, 8, 0, 0, 2},
                                           IdleCase{"BaudCode9600", 0xFF16, 8, 0, 0, 19},
                                           IdleCase{"At9600_7E2", 9600, 7, 2, 2, 21},
                                           IdleCase{"UnderOneMsIsDoubled", 460800, 8, 0, 0, 1},
                                           IdleCase{"BaudZeroWaitsNothing", 0, 8, 0, 0, 0},
                                           IdleCase{"AboveTenMegabaud", 20000000, 8, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Line, SentinelsChangeNothingAndDoNotWait) {
  OpenOrFail();
  auto written = line->StatesWritten().size();
  auto sleeps = line->IdleSleeps().size();
  // Baud 0, parity 5, data bits 9 and stop bits 3 each mean "keep the present value". With all
  // four kept there is neither a write nor a wait.
  EXPECT_EQ(dev->ChangeLine(0, 5, 9, 3), 0);
  EXPECT_EQ(line->StatesWritten().size(), written);
  EXPECT_EQ(line->IdleSleeps().size(), sleeps);
}

TEST_F(Line, SameValuesChangeNothing) {
  OpenOrFail();  // the driver already runs 9600 8N1
  // The open asked for what the driver already had, so nothing has been written up to this point.
  EXPECT_TRUE(line->StatesWritten().empty());
  EXPECT_EQ(dev->ChangeLine(9600, 0, 8, 1), 0);
  EXPECT_TRUE(line->StatesWritten().empty());
}

// The first four values are the arguments of ChangeLine, sentinels included. The want fields are
// what the device record must hold, with the stop bits as a code.
struct ChangeCase {
  const char* name;
  uint32_t baud;
  uint8_t parity, dataBits, stopBits;
  uint32_t wantBaud;
  uint8_t wantParity, wantBits, wantStop;
};

class ChangeLineTo : public Line, public ::testing::WithParamInterface<ChangeCase> {};

// From 9600 8N1.
TEST_P(ChangeLineTo, Record) {
  OpenOrFail();
  const auto& c = GetParam();
  ASSERT_EQ(dev->ChangeLine(c.baud, c.parity, c.dataBits, c.stopBits), 0);
  // back() on an empty list is undefined, so the test ends here if nothing was written.
  ASSERT_FALSE(line->StatesWritten().empty());
  TDeviceState s = line->StatesWritten().back();
  EXPECT_EQ(s.BaudRate, c.wantBaud);
  EXPECT_EQ(s.Parity, c.wantParity);
  EXPECT_EQ(s.ByteSize, c.wantBits);
  EXPECT_EQ(s.StopBits, c.wantStop);
  EXPECT_EQ(dev->AppliedBaud(), c.wantBaud);
}

// Requests of 0 and 1 stop bits give code 0, and 2 or 7 give code 2. With five data bits the code
// is 1 whatever was asked for, even when the stop bits were to be kept.
INSTANTIATE_TEST_SUITE_P(
    Values, ChangeLineTo,
    ::testing::Values(ChangeCase{"Baud", 19200, 5, 9, 3, 19200, 0, 8, 0},
                      ChangeCase{"SevenEvenTwo", 0, 2, 7, 2, 9600, 2, 7, 2},
                      ChangeCase{"StopZeroIsOne", 0, 1, 9, 0, 9600, 1, 8, 0},
                      ChangeCase{"StopAboveTwoIsTwo", 0, 5, 9, 7, 9600, 0, 8, 2},
                      ChangeCase{"FiveBitsOneStop", 0, 5, 5, 1, 9600, 0, 5, 1},
                      ChangeCase{"FiveBitsTwoStop", 0, 5, 5, 2, 9600, 0, 5, 1},
                      ChangeCase{"FiveBitsKeptStop", 0, 5, 5, 3, 9600, 0, 5, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Line, ChangeWaitsForTheLineAtTheAppliedBaud) {
  OpenAt(19200);  // the open writes 9600
  ASSERT_EQ(dev->AppliedBaud(), 9600u);
  ASSERT_EQ(dev->ChangeLine(0, 2, 9, 3), 0);
  ASSERT_FALSE(line->IdleSleeps().empty());
  // The wait uses the frame in force before the change. Nine hundred and sixty characters a second
  // of 8N1 make 19 ms for 18 characters; with the new parity bit it would have been 21.
  EXPECT_EQ(line->IdleSleeps().back(), 19u);
}

TEST_F(Line, ChangeAt115200WaitsTwoMs) {
  OpenArgs a;
  a.baud = 115200;
  OpenAt(9600, a);
  ASSERT_EQ(dev->ChangeLine(0, 1, 9, 3), 0);
  // 180 bits at 115200 take 1.56 ms, which becomes 2.
  EXPECT_EQ(line->IdleSleeps().back(), 2u);
}

TEST_F(Line, DriverReportingBaudZeroDoesNotFaultTheWait) {
  OpenAt(0);  // the open writes 9600
  TDeviceState s = line->DriverState();
  s.BaudRate = 0;
  line->SetDriverState(s);
  // The first change still waits at the applied 9600 and then takes over the 0 that the driver
  // reports. Only the second change works out its wait from baud 0, so both are needed.
  ASSERT_EQ(dev->ChangeLine(0, 1, 9, 3), 0);
  ASSERT_EQ(dev->ChangeLine(0, 2, 9, 3), 0);  // applied baud is now 0
  EXPECT_EQ(dev->AppliedBaud(), 0u);
  EXPECT_EQ(line->IdleSleeps().back(), 0u);
}

TEST_F(Line, UnrepresentableValuesAreRefused) {
  OpenOrFail();
  // Parity 6 lies just past the sentinel 5, and 10 data bits just past the sentinel 9. A refused
  // call must not write any state, even when its other values are valid.
  EXPECT_EQ(dev->ChangeLine(9600, 6, 8, 1), qx::kErrBadArgument);
  EXPECT_EQ(dev->ChangeLine(9600, 0, 3, 1), qx::kErrBadArgument);
  EXPECT_EQ(dev->ChangeLine(9600, 0, 10, 1), qx::kErrBadArgument);
  EXPECT_TRUE(line->StatesWritten().empty());
}

TEST_F(Line, FailedWriteIsReportedAndTheRecordHoldsTheRequest) {
  OpenOrFail();
  line->FailSetState(-87);
  EXPECT_EQ(dev->ChangeLine(19200, 5, 9, 3), -87);
  // The record is not rolled back after a failed write, so it differs from the driver until a
  // later write or read.
  EXPECT_EQ(dev->DeviceStateRecord().BaudRate, 19200u);
  EXPECT_EQ(line->DriverState().BaudRate, 9600u);
}

TEST_F(Line, ReadLine) {
  // The open below passes the four sentinels and so leaves these driver settings in place.
  // ReadLine then has to turn the baud code 0xFF18 into 19200 and stop code 1 into 2.
  TDeviceState s = line->DriverState();
  s.BaudRate = 0xFF18;
  s.Parity = 2;
  s.ByteSize = 7;
  s.StopBits = 1;
  line->SetDriverState(s);
  OpenArgs a;
  a.baud = 0;
  a.parity = 5;
  a.dataBits = 9;
  a.stopBits = 3;
  OpenOrFail(a);
  uint32_t baud;
  uint16_t parity;
  uint8_t bits, stop;
  dev->ReadLine(baud, parity, bits, stop);
  EXPECT_EQ(baud, 19200u);
  EXPECT_EQ(parity, 2);
  EXPECT_EQ(bits, 7);
  EXPECT_EQ(stop, 2) << "one and a half reads as two";
}

TEST_F(Line, LevelsAskedForSurviveAChange) {
  OpenArgs a;
  // Asks for DTR alone, so RTS must be low. A later baud change writes the complete record and
  // must carry both levels along.
  a.lineFlags = qx::kLineRaiseDtr;
  OpenOrFail(a);
  ASSERT_EQ(dev->ChangeLine(19200, 5, 9, 3), 0);
  TDeviceState s = line->StatesWritten().back();
  EXPECT_EQ(qx::DtrControl(s), qx::kControlEnable);
  EXPECT_EQ(qx::RtsControl(s), qx::kControlDisable);
  EXPECT_TRUE(line->Dtr());
  EXPECT_FALSE(line->Rts());
}

struct ThresholdCase {
  const char* name;
  uint32_t full, resume;
};

class FlowThresholds : public Line, public ::testing::WithParamInterface<ThresholdCase> {};

// The full mark may not lie below the resume mark nor above the input size of 4096. Both configure
// calls have to refuse before they write anything.
TEST_P(FlowThresholds, OutOfOrderIsABadArgumentAndTouchesNothing) {
  OpenOrFail();  // InSize 4096
  EXPECT_EQ(dev->ConfigureHardwareFlow(GetParam().full, GetParam().resume, 3), qx::kErrBadArgument);
  EXPECT_EQ(dev->ConfigureSoftwareFlow(GetParam().full, GetParam().resume, 3), qx::kErrBadArgument);
  EXPECT_TRUE(line->StatesWritten().empty());
  EXPECT_FALSE(dev->DtrFlow());
}

INSTANTIATE_TEST_SUITE_P(Values, FlowThresholds,
                         ::testing::Values(ThresholdCase{"FullBelowResume", 100, 200},
                                           ThresholdCase{"FullAboveInSize", 4097, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Line, HardwareFlowHandsTheLinesToTheDriver) {
  OpenOrFail();
  // The four option bits together turn on flow control by DTR, RTS, CTS and DSR.
  ASSERT_EQ(dev->ConfigureHardwareFlow(3000, 1000, 1 | 2 | 4 | 8), 0);
  TDeviceState s = line->StatesWritten().back();
  EXPECT_EQ(qx::DtrControl(s), qx::kControlHandshake);
  EXPECT_EQ(qx::RtsControl(s), qx::kControlHandshake);
  EXPECT_TRUE(s.Flags & qx::kDcbOutxCtsFlow);
  EXPECT_TRUE(s.Flags & qx::kDcbOutxDsrFlow);
  // The driver counts this limit as free space left in the buffer, so a full mark of 3000 in 4096
  // becomes 1096. The resume mark is passed on as it is.
  EXPECT_EQ(s.XoffLim, 4096 - 3000);
  EXPECT_EQ(s.XonLim, 1000);
  EXPECT_TRUE(dev->DtrFlow());
  EXPECT_TRUE(dev->RtsFlow());
  // With the driver handling DTR, a request to set it by hand is turned down with 1.
  EXPECT_EQ(dev->DriveDtr(false), 1);

  ASSERT_EQ(dev->ConfigureHardwareFlow(3000, 1000, 0), 0);  // back to the levels asked for
  s = line->StatesWritten().back();
  EXPECT_EQ(qx::DtrControl(s), qx::kControlEnable);
  EXPECT_EQ(qx::RtsControl(s), qx::kControlEnable);
  EXPECT_FALSE(s.Flags & (qx::kDcbOutxCtsFlow | qx::kDcbOutxDsrFlow));
  EXPECT_FALSE(dev->DtrFlow());
}

TEST_F(Line, RS485PutsRtsUnderToggleControl) {
  OpenOrFail();
  // The mode is set first; the configure call then puts RTS under toggle control even with no flow
  // options. RTS can no longer be driven by hand.
  dev->ChangeRS485(true);
  ASSERT_EQ(dev->ConfigureHardwareFlow(3000, 1000, 0), 0);
  EXPECT_EQ(qx::RtsControl(line->StatesWritten().back()), qx::kControlToggle);
  EXPECT_TRUE(dev->RtsFlow());
  EXPECT_EQ(dev->DriveRts(false), 1);
}

TEST_F(Line, SoftwareFlowResetsTheCharacters) {
  OpenOrFail();
  // Custom characters last only until ConfigureSoftwareFlow, which puts 17 and 19 back. A caller
  // who wants its own characters has to set them after that call.
  ASSERT_EQ(dev->ChangeFlowChars('A', 'B'), 0);
  EXPECT_EQ(line->DriverState().XonChar, 'A');
  ASSERT_EQ(dev->ConfigureSoftwareFlow(3000, 1000, 1), 0);  // transmit side only
  TDeviceState s = line->DriverState();
  EXPECT_EQ(s.XonChar, 17);
  EXPECT_EQ(s.XoffChar, 19);
  EXPECT_TRUE(s.Flags & qx::kDcbOutX);
  EXPECT_FALSE(s.Flags & qx::kDcbInX);

  // Option 2 adds the receive side to what is already on, so turning the transmit side off takes
  // DisableSoftwareFlow, which clears both.
  ASSERT_EQ(dev->ConfigureSoftwareFlow(3000, 1000, 2), 0);  // receive side too; transmit kept
  s = line->DriverState();
  EXPECT_TRUE(s.Flags & qx::kDcbOutX);
  EXPECT_TRUE(s.Flags & qx::kDcbInX);
  EXPECT_EQ(s.XoffLim, 4096 - 3000);

  ASSERT_EQ(dev->DisableSoftwareFlow(), 0);
  EXPECT_FALSE(line->DriverState().Flags & (qx::kDcbOutX | qx::kDcbInX));
}

TEST_F(Line, UnreadableStateGoesOnWithTheRecordAsItWas) {
  OpenOrFail();
  // When the driver's state cannot be read, the change is applied to the record from the last
  // success. The baud rate is new and the 8 data bits come from that record.
  line->FailGetState(true);
  EXPECT_EQ(dev->ChangeLine(19200, 5, 9, 3), 0);
  EXPECT_EQ(line->DriverState().BaudRate, 19200u);
  EXPECT_EQ(line->DriverState().ByteSize, 8);
}

}  // namespace
}  // namespace qxtest
