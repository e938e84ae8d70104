// The operations of the port component: status queries and actions on closed, open and
// closing ports.
#include "errors/result_codes.h"
#include "port_fixture.h"

namespace qxtest {
namespace {

using namespace qx;

// Drives a port component on a simulated line and checks its queries, sends, receives and breaks
// against what that line sees. Tests take the port closed from MakePort or open from OpenPort,
// then act on the component from one side and on the shared line from the other. Input, line
// errors and modem signals are awaited with PumpUntil before the assertions that rely on them.
class OperationsTest : public PortTest {};

TEST_F(OperationsTest, StatusQueriesOnAClosedPortGiveZeroAndNeverOpen) {
  SimPort& p = MakePort();
  p.SetAutoOpen(true);  // even so: queries do not open
  EXPECT_EQ(p.InputCount(), 0);
  EXPECT_EQ(p.OutputCount(), 0);
  EXPECT_FALSE(p.DsrState());
  EXPECT_FALSE(p.CtsState());
  EXPECT_EQ(p.LineErrorCode(), 0);
  EXPECT_FALSE(p.BreakReceived());
  // CreateDispatcher counts its calls here, so zero shows that no query even built a dispatcher,
  // which a closed state at the end would not prove.
  EXPECT_EQ(p.created, 0);
  EXPECT_EQ(p.PortState(), psClosed);
}

TEST_F(OperationsTest, ActionsOnAClosedPortWithoutAutoOpenRaiseCommNotOpen) {
  SimPort& p = MakePort();
  const uint8_t block[2] = {1, 2};
  const std::vector<std::pair<const char*, std::function<void()>>> actions = {
      {"YieldToEngine", [&] { p.YieldToEngine(); }},
      {"ClearInput", [&] { p.ClearInput(); }},
      {"ClearOutput", [&] { p.ClearOutput(); }},
      {"SendByte", [&] { p.SendByte(1); }},
      {"SendBlock", [&] { p.SendBlock(block, 2); }},
      {"ReceiveByte", [&] { p.ReceiveByte(); }},
      {"SendBreakFor", [&] { p.SendBreakFor(1, false); }},
      {"HoldBreak", [&] { p.HoldBreak(true); }},
      {"AddTraceEntry", [&] { p.AddTraceEntry('X', 1); }},
      {"RequiredDispatcher", [&] { p.RequiredDispatcher(); }},
  };
  for (const auto& a : actions) {
    // One loop covers all the actions, and the name in each entry tells which one failed. An
    // exception of another type is not caught here and ends the test as a failure.
    try {
      a.second();
      ADD_FAILURE() << a.first << ": no exception";
    } catch (const ECommNotOpen& e) {
      EXPECT_EQ(e.ErrorCode, qx::kErrCommNotOpen) << a.first;
      EXPECT_STREQ(e.what(), "ie_NOpen - device not open") << a.first;
    }
  }
  EXPECT_EQ(p.created, 0);
  EXPECT_EQ(p.Dispatcher(), nullptr);
}

TEST_F(OperationsTest, AnActionOnAClosedPortWithAutoOpenOpensItFirst) {
  SimPort& p = MakePort();
  p.SetAutoOpen(true);
  p.SendByte(0x55);
  EXPECT_EQ(p.PortState(), psOpen);
  EXPECT_TRUE(p.Open());
  EXPECT_EQ(line->TakeOutput(1, 5000), std::vector<uint8_t>{0x55});
}

TEST_F(OperationsTest, AutoOpenOnAMissingPortRaisesTheOpenError) {
  SimPort& p = MakePort();
  p.SetAutoOpen(true);
  // anyNumber stays false, so the component's own OpenDevice runs and its error must reach the
  // caller of SendByte.
  p.SetComNumber(kMissingPort);
  EXPECT_THROW(p.SendByte(1), EBadId);
  EXPECT_EQ(p.PortState(), psClosed);
}

TEST_F(OperationsTest, SendBlockOfExactlyTheFreeRoomFillsTheRingAndOneMoreByteIsRefused) {
  SimPort& p = MakePort();
  p.SetOutSize(64);
  p.SetOpen(true);
  line->StallWrites(true);  // keep the output thread from draining the ring
  std::vector<uint8_t> block(64, 0xA5);
  EXPECT_EQ(p.SendBlock(block.data(), 64), 0);
  EXPECT_EQ(p.OutputCount(), 64);
  try {
    p.SendByte(1);
    FAIL() << "no exception";
  } catch (const EOutputBufferTooSmall& e) {
    EXPECT_EQ(e.ErrorCode, qx::kErrOutputBufferTooSmall);
  }
  // Both ways of sending must refuse a full ring, and the count below shows that neither refusal
  // changed the 64 bytes queued.
  EXPECT_THROW(p.SendBlock(block.data(), 1), EOutputBufferTooSmall);
  EXPECT_EQ(p.OutputCount(), 64);
  line->StallWrites(false);
}

TEST_F(OperationsTest, ABlockLargerThanTheRoomQueuesNothing) {
  SimPort& p = MakePort();
  p.SetOutSize(64);
  p.SetOpen(true);
  line->StallWrites(true);
  // One byte more than the 64 free: a send that queued what fits before raising would leave a
  // count of 64, not 0.
  std::vector<uint8_t> block(65, 1);
  EXPECT_THROW(p.SendBlock(block.data(), 65), EOutputBufferTooSmall);
  EXPECT_EQ(p.OutputCount(), 0);
  EXPECT_EQ(p.SendBlock(block.data(), 0), 0);
  line->StallWrites(false);
}

TEST_F(OperationsTest, SendBlockWithoutDataIsABadArgument) {
  SimPort& p = OpenPort();
  EXPECT_THROW(p.SendBlock(nullptr, 3), EBadArgument);
  EXPECT_EQ(p.SendBlock(nullptr, 0), 0);
}

TEST_F(OperationsTest, ReceiveByteTakesWhatArrivedAndRaisesWhenEmpty) {
  SimPort& p = OpenPort();
  EXPECT_THROW(p.ReceiveByte(), EBufferIsEmpty);
  line->Feed({0x31, 0x32});
  ASSERT_TRUE(PumpUntil([&] { return p.InputCount() == 2; }));
  EXPECT_EQ(p.ReceiveByte(), 0x31);
  EXPECT_EQ(p.InputCount(), 1);
  p.ClearInput();
  EXPECT_EQ(p.InputCount(), 0);
}

TEST_F(OperationsTest, BreakAndLineErrorsAreReportedOnce) {
  SimPort& p = OpenPort();
  line->InjectErrors(kErrBreak);
  // Waits on LineErrorWord because reading LineErrorCode uses up the report, as the last check
  // shows with its 0.
  ASSERT_TRUE(PumpUntil([&] { return p.Dispatcher()->LineErrorWord() & kErrBreak; }));
  EXPECT_EQ(p.LineErrorCode(), 9);
  // Still true after LineErrorCode has returned the break; the first read of BreakReceived is what
  // clears it.
  EXPECT_TRUE(p.BreakReceived());
  EXPECT_FALSE(p.BreakReceived());
  line->InjectErrors(kErrParity);
  ASSERT_TRUE(PumpUntil([&] { return p.Dispatcher()->LineErrorWord() & kErrParity; }));
  EXPECT_EQ(p.LineErrorCode(), 3);
  EXPECT_EQ(p.LineErrorCode(), 0);
}

TEST_F(OperationsTest, ModemInputsAndBreaks) {
  SimPort& p = OpenPort();
  line->SetModemInputs(kMsCts | kMsDsr);
  ASSERT_TRUE(PumpUntil([&] { return p.CtsState() && p.DsrState(); }));
  p.HoldBreak(true);
  EXPECT_TRUE(line->BreakOn());
  p.HoldBreak(false);
  EXPECT_FALSE(line->BreakOn());
  p.SendBreakFor(0, false);
  // HoldBreak(true) started the first break and SendBreakFor the second, so a duration of 0 still
  // counts as a break.
  EXPECT_EQ(line->BreaksStarted(), 2);
  p.YieldToEngine();
}

}  // namespace
}  // namespace qxtest
