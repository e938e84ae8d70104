// The telnet client and the socket against the scripted servers of tests/net/script_server.py,
// for what ser2net cannot be made to do: refuse the COM port option, not speak telnet at all,
// round a speed, drop the connection inside an answer, mix option requests and 0xFF bytes into
// data, send an endless subnegotiation. The servers are fakes for exactly these cases; what
// ser2net can show is tested against ser2net (ser2net_session_test.cpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "net_session.h"

namespace qx {
namespace net {
namespace {

uint16_t ScriptPort(const std::string& name) {
  const char* all = std::getenv("QX_SCRIPT_PORTS");
  if (!all) return 0;
  std::stringstream in(all);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos && item.substr(0, eq) == name) {
      return static_cast<uint16_t>(std::atoi(item.c_str() + eq + 1));
    }
  }
  return 0;
}

std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class ScriptedServer : public ::testing::Test {
 protected:
  void Connect(const char* behaviour) {
    const uint16_t port = ScriptPort(behaviour);
    if (port == 0) GTEST_SKIP() << "needs the scripted servers (run by tests/net/net_rig.py)";
    std::string why;
    ASSERT_TRUE(s_.Open(port, why)) << why;
  }
  bool Settled() {
    return s_.PumpUntil(kAnswerMs, [&] { return s_.client_.ComOption() != ComOptionState::kPending; });
  }
  Session s_;
};

TEST_F(ScriptedServer, ARefusedComPortOptionLeavesPlainTelnetAndNoRequests) {
  Connect("refuse");
  if (IsSkipped()) return;
  ASSERT_TRUE(Settled());
  EXPECT_EQ(s_.client_.ComOption(), ComOptionState::kRefused);
  EXPECT_TRUE(s_.PumpUntil(kAnswerMs, [&] { return s_.client_.BinaryToServer() && s_.client_.BinaryFromServer(); }));
  EXPECT_FALSE(s_.client_.Request(ComCommand::kSetBaudRate, 9600));
  ASSERT_TRUE(s_.SendData({'e', 0xFF, 'x'}));
  EXPECT_TRUE(s_.PumpUntil(kAnswerMs, [&] { return s_.data_.size() >= 3; }));
  EXPECT_EQ(s_.data_, (std::vector<uint8_t>{'e', 0xFF, 'x'}));
}

TEST_F(ScriptedServer, AServerThatSpeaksNoTelnetNeverAgrees) {
  Connect("plain");
  if (IsSkipped()) return;
  // The bounded wait a device makes before it gives up on the server.
  EXPECT_FALSE(s_.PumpUntil(1000, [&] { return s_.client_.ComOption() != ComOptionState::kPending; }));
  EXPECT_EQ(s_.client_.ComOption(), ComOptionState::kPending);
  EXPECT_EQ(Text(s_.data_), "hello from a plain TCP server\r\n");
}

TEST_F(ScriptedServer, TheAnsweredSpeedIsTheServersRounding) {
  Connect("round");
  if (IsSkipped()) return;
  ASSERT_TRUE(Settled());
  ASSERT_EQ(s_.client_.ComOption(), ComOptionState::kAccepted);
  const struct {
    uint32_t asked, answered;
  } rows[] = {{19201, 19200}, {100000, 57600}, {115200, 115200}, {50, 300}};
  for (const auto& row : rows) {
    uint32_t v = 0;
    ASSERT_TRUE(s_.Ask(ComCommand::kSetBaudRate, row.asked, ComSetting::kBaudRate, v)) << row.asked;
    EXPECT_EQ(v, row.answered) << row.asked;
  }
  uint32_t v = 0;
  ASSERT_TRUE(s_.Ask(ComCommand::kSetDataSize, 7, ComSetting::kDataSize, v));
  EXPECT_EQ(v, 7u);
}

TEST_F(ScriptedServer, AConnectionCutInsideAnAnswerEndsTheWaitAndLeavesItUnanswered) {
  Connect("drop");
  if (IsSkipped()) return;
  ASSERT_TRUE(Settled());
  ASSERT_EQ(s_.client_.ComOption(), ComOptionState::kAccepted);
  const auto t0 = Clock::now();
  uint32_t v = 0;
  EXPECT_FALSE(s_.Ask(ComCommand::kSetBaudRate, 9600, ComSetting::kBaudRate, v));
  EXPECT_EQ(s_.ended_, SocketStatus::kClosed);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(kAnswerMs));
  EXPECT_FALSE(s_.client_.AnswerOf(ComSetting::kBaudRate, v));
  EXPECT_FALSE(s_.client_.KnownValue(ComSetting::kBaudRate, v));
  EXPECT_TRUE(s_.data_.empty());
}

TEST_F(ScriptedServer, OptionRequestsAndIacInsideDataAreTakenOut) {
  Connect("inband");
  if (IsSkipped()) return;
  // The server says "ok" once the client has refused both of its option requests.
  EXPECT_TRUE(s_.PumpUntil(kAnswerMs, [&] { return Text(s_.data_).find("ok") != std::string::npos; }));
  EXPECT_EQ(Text(s_.data_), std::string("a\xff" "bc\xff" "dok"));
  EXPECT_EQ(s_.client_.LineState(), kLsBreak);
  EXPECT_EQ(s_.client_.Counters().refusedOptions, 2u);
}

TEST_F(ScriptedServer, AnEndlessSubnegotiationIsDroppedAndTheStreamGoesOn) {
  Connect("flood");
  if (IsSkipped()) return;
  EXPECT_TRUE(s_.PumpUntil(kAnswerMs * 2, [&] { return s_.data_.size() >= 5; }));
  EXPECT_EQ(Text(s_.data_), "after");
  EXPECT_EQ(s_.client_.Counters().overlongSubnegotiations, 1u);
  EXPECT_EQ(s_.client_.LineState(), 0);
}

}  // namespace
}  // namespace net
}  // namespace qx
