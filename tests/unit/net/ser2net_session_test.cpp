// The telnet client and the socket together against the real server, ser2net on loopback,
// serving a pty whose far end the pty rig plays (tests/net/ser2net_launcher.py runs these
// cases; elsewhere they skip). What the client asks must reach the pty: the speed and framing
// in its termios, DTR, RTS and breaks through the modem shim preloaded into ser2net, data with
// every byte value in both directions, and the modem inputs back as notifications.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/telnet_com.h"
#include "platform/socket.h"
#include "support/rig_client.h"

namespace qx {
namespace net {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kAnswerMs = 5000;

int Ser2netPort() {
  const char* p = std::getenv("QX_SER2NET_PORT");
  return p ? std::atoi(p) : 0;
}

// One connection: what comes is parsed, what the client queues is sent.
class Session {
 public:
  bool Open(std::string& why) {
    const SocketStatus s = sock_.Connect("127.0.0.1", static_cast<uint16_t>(Ser2netPort()), 5000, nullptr);
    if (s != SocketStatus::kOk) {
      why = std::string(SocketStatusName(s)) + ": " + sock_.LastErrorText();
      return false;
    }
    client_.Start();
    return Flush();
  }

  bool Flush() {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (client_.OutputSize() > 0 && Clock::now() < end) {
      size_t sent = 0;
      const SocketStatus s = sock_.Send(client_.OutputData(), client_.OutputSize(), sent);
      if (s == SocketStatus::kWouldBlock) {
        bool r, w;
        sock_.Wait(true, nullptr, 100, r, w);
        continue;
      }
      if (s != SocketStatus::kOk) return false;
      client_.ConsumeOutput(sent);
    }
    return client_.OutputSize() == 0;
  }

  // Takes what the server sent within ms (returns early once `until` holds).
  template <class Until>
  bool PumpUntil(uint32_t ms, Until until) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!until()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      bool r = false, w = false;
      if (sock_.Wait(false, nullptr, static_cast<uint32_t>(left), r, w) != SocketWait::kReady || !r) continue;
      uint8_t buf[1024];
      size_t got = 0;
      const SocketStatus s = sock_.Receive(buf, sizeof buf, got);
      if (s != SocketStatus::kOk && s != SocketStatus::kWouldBlock) return false;
      size_t at = 0;
      while (at < got) {
        uint8_t out[1024];
        const FeedResult f = client_.Feed(buf + at, got - at, out, sizeof out);
        data_.insert(data_.end(), out, out + f.produced);
        at += f.consumed;
        if (!Flush()) return false;
      }
      if (!Flush()) return false;
    }
    return true;
  }

  // Sends one request and waits for its answer; gives the answered value.
  bool Ask(ComCommand command, uint32_t value, ComSetting setting, uint32_t& answer) {
    if (!client_.Request(command, value) || !Flush()) return false;
    const bool ok = PumpUntil(kAnswerMs, [&] { return client_.AnswerOf(setting, answer); });
    if (!ok) client_.Abandon(setting);
    return ok;
  }

  bool SendData(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> wire(data.size() * 2);
    const EncodeResult e = client_.EncodeData(data.data(), data.size(), wire.data(), wire.size());
    if (e.consumed != data.size()) return false;
    size_t at = 0;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (at < e.produced && Clock::now() < end) {
      size_t sent = 0;
      const SocketStatus s = sock_.Send(wire.data() + at, e.produced - at, sent);
      if (s != SocketStatus::kOk && s != SocketStatus::kWouldBlock) return false;
      at += sent;
    }
    return at == e.produced;
  }

  TelnetComClient client_;
  TcpSocket sock_;
  std::vector<uint8_t> data_;
};

class Ser2netSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Ser2netPort() == 0 || !qxtest::RigClient::Available()) {
      GTEST_SKIP() << "needs ser2net and the pty rig (run by tests/net/ser2net_launcher.py)";
    }
    ASSERT_TRUE(rig_.Connect()) << rig_.LastError();
    std::string why;
    ASSERT_TRUE(s_.Open(why)) << why;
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
  qxtest::RigModemInputs in;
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
