// Line errors, the modem status shadow, DTR/RTS and break on the simulated device.
#include "sim_fixture.h"

namespace qxtest {
namespace {

using Status = SimFixture;
using qx::kErrBreak;
using qx::kErrFraming;
using qx::kErrOverrun;
using qx::kErrParity;
using qx::kErrRxOverflow;

struct LineErrorCase {
  const char* name;
  uint32_t bits;
  // The list's length sets the number of calls, so the trailing entries show what the earlier
  // calls left behind: {4, 9, 9} is framing once, then a break that stays.
  std::vector<int32_t> codes;  // successive TakeLineError results
};

class LineErrors : public SimFixture, public ::testing::WithParamInterface<LineErrorCase> {};

// One call reports the highest-ranked error and drops the other error bits with it: overflow,
// overrun, parity and framing together give 1, then 0, not 1, 2, 3, 4. A break ranks below these
// four and is not used up by TakeLineError, so it gives 9 on each further call.
TEST_P(LineErrors, HighestPriorityOnceThenBreakUntilTaken) {
  OpenOrFail();
  line->InjectErrors(GetParam().bits);
  dev->RefreshLineStatus();
  std::vector<int32_t> got;
  for (size_t i = 0; i < GetParam().codes.size(); ++i) got.push_back(dev->TakeLineError());
  EXPECT_EQ(got, GetParam().codes);
}

INSTANTIATE_TEST_SUITE_P(
    Bits, LineErrors,
    ::testing::Values(LineErrorCase{"ParityAndFraming", kErrParity | kErrFraming, {3, 0}},
                      LineErrorCase{"AllFourErrors", kErrRxOverflow | kErrOverrun | kErrParity | kErrFraming, {1, 0}},
                      LineErrorCase{"Overrun", kErrOverrun, {2, 0}},
                      LineErrorCase{"Framing", kErrFraming, {4, 0}},
                      LineErrorCase{"BreakAlone", kErrBreak, {9, 9, 9}},
                      LineErrorCase{"FramingWithBreak", kErrFraming | kErrBreak, {4, 9, 9}},
                      LineErrorCase{"Nothing", 0, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// TakeBreak is what consumes the break bit: it returns true once, and from then on both calls find
// nothing.
TEST_F(Status, TakeBreakEndsTheNines) {
  OpenOrFail();
  line->InjectErrors(kErrBreak);
  dev->RefreshLineStatus();
  EXPECT_EQ(dev->TakeLineError(), 9);
  EXPECT_TRUE(dev->TakeBreak());
  EXPECT_EQ(dev->TakeLineError(), 0);
  EXPECT_FALSE(dev->TakeBreak());
}

// A false result must leave the rest of the word alone, so the parity bit is still there for
// TakeLineError.
TEST_F(Status, TakeBreakWithoutBreakChangesNothing) {
  OpenOrFail();
  line->InjectErrors(kErrParity);
  dev->RefreshLineStatus();
  EXPECT_FALSE(dev->TakeBreak());
  EXPECT_EQ(dev->LineErrorWord(), kErrParity);
}

TEST_F(Status, ErrorsAccumulateUntilTaken) {
  OpenOrFail();
  line->InjectErrors(kErrFraming);
  dev->RefreshLineStatus();
  line->InjectErrors(kErrOverrun);
  dev->RefreshLineStatus();
  dev->RefreshLineStatus();  // the driver reports nothing new: the word keeps both
  EXPECT_EQ(dev->LineErrorWord(), kErrFraming | kErrOverrun);
}

struct ModemLineCase {
  const char* name;
  uint32_t level;      // kMs* bit
  // Kept in the shadow next to the level bit until it is cleared by a call such as CtsOn or DsrOn.
  uint32_t changeBit;  // its change bit in the shadow
};

class ModemLines : public SimFixture, public ::testing::WithParamInterface<ModemLineCase> {};

// Each line sets its own change bit; CtsOn and DsrOn clear only their own.
TEST_P(ModemLines, ChangeBitPerLine) {
  OpenOrFail();
  const auto& c = GetParam();
  line->SetModemInputs(c.level);
  dev->RefreshModemStatus();
  EXPECT_EQ(dev->ModemShadow(), c.level | c.changeBit);

  bool cts = dev->CtsOn();
  EXPECT_EQ(cts, c.level == qx::kMsCts);
  // For the CTS row the change bit 0x01 is gone and only the level stays; for the ring row 0x04
  // survives the call.
  uint32_t afterCts = c.level | (c.changeBit == 0x01 ? 0 : c.changeBit);
  EXPECT_EQ(dev->ModemShadow(), afterCts);

  bool dsr = dev->DsrOn();
  EXPECT_EQ(dsr, c.level == qx::kMsDsr);
  // DsrOn removes 0x02, which only the DSR row has set; the other rows must come through
  // unchanged.
  EXPECT_EQ(dev->ModemShadow(), afterCts & ~0x02u);

  line->SetModemInputs(0);
  dev->RefreshModemStatus();
  // CtsOn and DsrOn cleared the CTS and DSR bits above, so in those rows the bit can only come
  // from this drop to 0. The mask leaves the level bits out of the comparison.
  EXPECT_EQ(dev->ModemShadow() & c.changeBit, c.changeBit) << "falling edge counts as a change";
}

INSTANTIATE_TEST_SUITE_P(Lines, ModemLines,
                         ::testing::Values(ModemLineCase{"Cts", qx::kMsCts, 0x01}, ModemLineCase{"Dsr", qx::kMsDsr, 0x02},
                                           ModemLineCase{"Ring", qx::kMsRing, 0x04},
                                           ModemLineCase{"Dcd", qx::kMsRlsd, 0x08}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second refresh replaces the levels but keeps the change bits gathered so far. CtsOn
// therefore reports the current low level and still clears 0x01, leaving the DSR level with 0x02.
TEST_F(Status, CtsOnAndOffBetweenTwoReadsLeavesNoChangeBit) {
  OpenOrFail();
  line->SetModemInputs(qx::kMsCts | qx::kMsDsr);
  dev->RefreshModemStatus();
  line->SetModemInputs(qx::kMsDsr);
  dev->RefreshModemStatus();
  EXPECT_FALSE(dev->CtsOn());
  EXPECT_EQ(dev->ModemShadow(), qx::kMsDsr | 0x02u) << "DSR's change bit is not CtsOn's to clear";
}

TEST_F(Status, OpenReadsLevelsWithoutChangeBits) {
  // Set before the open, so these levels are the starting state and not a change.
  line->SetModemInputs(qx::kMsCts | qx::kMsRlsd);
  OpenOrFail();
  EXPECT_EQ(dev->ModemShadow(), qx::kMsCts | qx::kMsRlsd);
}

TEST_F(Status, DriveLinesByHand) {
  OpenArgs a;
  // Overrides the fixture's default of raising both lines, so the test starts with them low.
  a.lineFlags = 0;
  OpenOrFail(a);
  EXPECT_FALSE(line->Dtr());
  EXPECT_EQ(dev->DriveDtr(true), 0);
  EXPECT_EQ(dev->DriveRts(true), 0);
  EXPECT_TRUE(line->Dtr());
  EXPECT_TRUE(line->Rts());
  EXPECT_TRUE(dev->DtrState());
  EXPECT_EQ(dev->DriveRts(false), 0);
  EXPECT_FALSE(line->Rts());
  EXPECT_EQ(line->Escapes().back(), qx::kEscClrRts);
}

// The result 1 tells a refused request from success (0): no escape reaches the line and the
// reported states stay false.
TEST_F(Status, LinesUnderFlowControlAreTheDriversAndReturnOne) {
  OpenArgs a;
  a.lineFlags = qx::kLineDtrFlow | qx::kLineRtsFlow;
  OpenOrFail(a);
  // Counted after the open, so escapes sent while opening do not enter the comparison.
  auto escapes = line->Escapes().size();
  EXPECT_EQ(dev->DriveDtr(true), 1);
  EXPECT_EQ(dev->DriveRts(true), 1);
  EXPECT_FALSE(dev->DtrState());
  EXPECT_FALSE(dev->RtsState());
  EXPECT_EQ(line->Escapes().size(), escapes);
}

// Even a zero length starts a break, which the counter shows, and ends it before the call returns.
TEST_F(Status, TimedBreakOfNoTicksSetsAndClears) {
  OpenOrFail();
  dev->TimedBreak(0, false);
  EXPECT_EQ(line->BreaksStarted(), 1);
  EXPECT_FALSE(line->BreakOn());
  dev->TimedBreak(-3, true);  // a negative length is no length
  EXPECT_EQ(line->BreaksStarted(), 2);
  EXPECT_FALSE(line->BreakOn());
}

TEST_F(Status, HeldBreak) {
  OpenOrFail();
  dev->DriveBreak(true);
  EXPECT_TRUE(line->BreakOn());
  dev->DriveBreak(false);
  EXPECT_FALSE(line->BreakOn());
  EXPECT_EQ(line->BreaksStarted(), 1);
}

// RTS starts low here, so the last two escapes must be the raise before the break and the drop
// after it.
TEST_F(Status, BreakInRS485ModeFramesItWithRts) {
  OpenArgs a;
  a.lineFlags = 0;
  OpenOrFail(a);
  dev->ChangeRS485(true);
  dev->TimedBreak(0, false);
  auto e = line->Escapes();
  // Stops the test before e.size() - 2 could wrap around on a shorter list.
  ASSERT_GE(e.size(), 2u);
  EXPECT_EQ(e[e.size() - 2], qx::kEscSetRts);
  EXPECT_EQ(e.back(), qx::kEscClrRts);
  EXPECT_FALSE(line->Rts());
}

TEST_F(Status, RS485OffLeavesRtsWhereItWas) {
  OpenOrFail();  // RTS raised at open
  dev->ChangeRS485(true);
  // Taken after the mode is switched on, so only the switch back off is measured.
  auto escapes = line->Escapes().size();
  dev->ChangeRS485(false);
  EXPECT_EQ(line->Escapes().size(), escapes);
  EXPECT_TRUE(line->Rts());
}

}  // namespace
}  // namespace qxtest
