// The telnet client and the socket together against the real server, ser2net on loopback,
// serving a pty whose far end the pty rig plays (tests/net/net_rig.py runs these
// cases; elsewhere they skip). What the client asks must reach the pty: the speed and framing
// in its termios, DTR, RTS and breaks through the modem shim preloaded into ser2net, data with
// every byte value in both directions, and the modem inputs back as notifications.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "net_session.h"
#include "support/far_end/rig_client.h"

namespace qx {
namespace net {
namespace {

int Ser2netPort() {
  const char* p = std::getenv("QX_SER2NET_PORT");
  return p ? std::atoi(p) : 0;
}

class Ser2netSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Ser2netPort() == 0 || !qxtest::RigClient::Available()) {
      GTEST_SKIP() << "needs ser2net and the pty rig (run by tests/net/net_rig.py)";
    }
    ASSERT_TRUE(rig_.Connect()) << rig_.LastError();
    std::string why;
    ASSERT_TRUE(s_.Open(static_cast<uint16_t>(Ser2netPort()), why)) << why;
    ASSERT_TRUE(s_.PumpUntil(kAnswerMs, [&] { return s_.client_.ComOption() != ComOptionState::kPending; }));
    ASSERT_EQ(s_.client_.ComOption(), ComOptionState::kAccepted);
  }

  qxtest::RigClient rig_;
  Session s_;
};

TEST_F(Ser2netSession, TheServerAgreesToBinaryBothWaysAndTheComPortOption) {
  EXPECT_TRUE(s_.PumpUntil(kAnswerMs, [&] { return s_.client_.BinaryToServer() && s_.client_.BinaryFromServer(); }));
}

TEST_F(Ser2netSession, SpeedAndFramingReachThePtyAsAnswered) {
  const struct {
    uint32_t baud;
    uint8_t bits, parity, stop;
    int stopBits;
  } rows[] = {{19200, 8, kParityNone, kStopOne, 1}, {57600, 7, kParityEven, kStopTwo, 2},
              {9600, 8, kParityOdd, kStopOne, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.baud);
    uint32_t v = 0;
    ASSERT_TRUE(s_.Ask(ComCommand::kSetBaudRate, row.baud, ComSetting::kBaudRate, v));
    EXPECT_EQ(v, row.baud);
    ASSERT_TRUE(s_.Ask(ComCommand::kSetDataSize, row.bits, ComSetting::kDataSize, v));
    EXPECT_EQ(v, row.bits);
    ASSERT_TRUE(s_.Ask(ComCommand::kSetParity, row.parity, ComSetting::kParity, v));
    EXPECT_EQ(v, row.parity);
    ASSERT_TRUE(s_.Ask(ComCommand::kSetStopSize, row.stop, ComSetting::kStopSize, v));
    EXPECT_EQ(v, row.stop);
    qxtest::RigLineSettings line;
    ASSERT_TRUE(rig_.GetLine(0, line)) << rig_.LastError();
    EXPECT_EQ(line.baud, row.baud);
    EXPECT_EQ(line.stopBits, row.stopBits);
    // A pty keeps 8 data bits and no parity whatever is asked (the kernel's pty driver resets
    // them), so those two are seen in the answers only; the UART rig shows them on a line.
    EXPECT_EQ(line.dataBits, 8);
    EXPECT_EQ(line.parity, 'N');
  }
}

TEST_F(Ser2netSession, DtrRtsAndBreakReachThePty) {
  const struct {
    uint8_t value;
    ComSetting group;
    bool dtr;  // the line the row sets: DTR, else RTS
    bool on;
  } rows[] = {{kCtlDtrOn, ComSetting::kDtr, true, true},
              {kCtlRtsOn, ComSetting::kRts, false, true},
              {kCtlDtrOff, ComSetting::kDtr, true, false},
              {kCtlRtsOff, ComSetting::kRts, false, false},
              {kCtlDtrOn, ComSetting::kDtr, true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(int(row.value));
    uint32_t v = 0;
    ASSERT_TRUE(s_.Ask(ComCommand::kSetControl, row.value, row.group, v));
    EXPECT_EQ(v, row.value);
    qxtest::RigModemOutputs out;
    ASSERT_TRUE(rig_.GetModemOutputs(0, out)) << rig_.LastError();
    EXPECT_EQ(row.dtr ? out.dtr : out.rts, row.on);
  }
  qxtest::RigModemOutputs before;
  ASSERT_TRUE(rig_.GetModemOutputs(0, before));
  uint32_t v = 0;
  ASSERT_TRUE(s_.Ask(ComCommand::kSetControl, kCtlBreakOn, ComSetting::kBreak, v));
  EXPECT_EQ(v, kCtlBreakOn);
  qxtest::RigModemOutputs during;
  ASSERT_TRUE(rig_.GetModemOutputs(0, during));
  EXPECT_TRUE(during.breakOn);
  // ser2net answers BREAK-OFF with the value of BREAK-ON; the line shows the break ended.
  ASSERT_TRUE(s_.Ask(ComCommand::kSetControl, kCtlBreakOff, ComSetting::kBreak, v));
  qxtest::RigModemOutputs after;
  ASSERT_TRUE(rig_.GetModemOutputs(0, after));
  EXPECT_FALSE(after.breakOn);
  EXPECT_GT(after.breaks, before.breaks);
}

TEST_F(Ser2netSession, EveryByteValueCrossesBothWays) {
  std::vector<uint8_t> all;
  for (int k = 0; k < 256; ++k) all.push_back(static_cast<uint8_t>(k));
  all.insert(all.end(), {0xFF, 0xFF, 13, 0, 13, 10});
  ASSERT_TRUE(rig_.Write(0, all));
  EXPECT_TRUE(s_.PumpUntil(kAnswerMs, [&] { return s_.data_.size() >= all.size(); }));
  EXPECT_EQ(s_.data_, all);

  ASSERT_TRUE(s_.SendData(all));
  EXPECT_EQ(rig_.Read(0, all.size(), kAnswerMs), all);
}

TEST_F(Ser2netSession, ModemInputChangesComeAsNotifications) {
  // ser2net takes the mask without an answer of its own; the notifications show it took it.
  ASSERT_TRUE(s_.client_.Request(ComCommand::kSetModemStateMask, 0xFF));
  ASSERT_TRUE(s_.Flush());
  s_.PumpUntil(300, [] { return false; });
  s_.client_.TakeModemDeltas();
  qxtest::ModemInputs in;
  in.cts = true;
  in.dcd = true;
  ASSERT_TRUE(rig_.SetModemInputs(0, in));
  EXPECT_TRUE(s_.PumpUntil(kAnswerMs, [&] {
    return (s_.client_.ModemState() & (kMsCts | kMsCd)) == (kMsCts | kMsCd);
  })) << "modem state " << int(s_.client_.ModemState());
  EXPECT_NE(s_.client_.TakeModemDeltas() & (kMsDeltaCts | kMsDeltaCd), 0);
}

}  // namespace
}  // namespace net
}  // namespace qx
