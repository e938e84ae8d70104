// The TCP client socket on loopback: a connect and both directions, the end of the connection,
// the reasons a connect fails, and waits that end on the socket, on the wake event or on time.
// Time limits are generous and catch a hang; the short ones are checked for how a call ended.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"

namespace qx {
namespace {

constexpr uint32_t kConnectMs = 5000;
constexpr double kHangMs = 10000;

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Waits for readability and takes what came, until n bytes or the end.
std::string ReceiveAll(TcpSocket& s, size_t n, SocketStatus& last) {
  std::string out;
  const auto t0 = std::chrono::steady_clock::now();
  last = SocketStatus::kOk;
  while (out.size() < n && MsSince(t0) < kHangMs) {
    bool r = false, w = false;
    if (s.Wait(false, nullptr, 1000, r, w) != SocketWait::kReady || !r) continue;
    uint8_t buf[256];
    size_t got = 0;
    last = s.Receive(buf, sizeof buf, got);
    out.append(reinterpret_cast<char*>(buf), got);
    if (last != SocketStatus::kOk && last != SocketStatus::kWouldBlock) break;
  }
  return out;
}

TEST(SocketTest, ConnectsAndCarriesEveryByteValueBothWays) {
  LoopbackListener far;
  ASSERT_TRUE(far.Listening());
  TcpSocket s;
  ASSERT_EQ(s.Connect("127.0.0.1", far.Port(), kConnectMs, nullptr), SocketStatus::kOk) << s.LastErrorText();
  ASSERT_TRUE(far.Accept(kConnectMs));
  std::string all;
  for (int k = 0; k < 256; ++k) all += static_cast<char>(k);

  size_t sent = 0;
  ASSERT_EQ(s.Send(reinterpret_cast<const uint8_t*>(all.data()), all.size(), sent), SocketStatus::kOk);
  EXPECT_EQ(sent, all.size());
  EXPECT_EQ(far.Read(all.size(), 5000), all);

  uint8_t buf[8];
  size_t got = 99;
  EXPECT_EQ(s.Receive(buf, sizeof buf, got), SocketStatus::kWouldBlock);
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(far.Send(all));
  SocketStatus last;
  EXPECT_EQ(ReceiveAll(s, all.size(), last), all);

  // The far end goes: what it sent is still taken, then the end is reported.
  ASSERT_TRUE(far.Send("tail"));
  far.ClosePeer();
  EXPECT_EQ(ReceiveAll(s, 100, last), "tail");
  EXPECT_EQ(last, SocketStatus::kClosed);
  EXPECT_EQ(s.Receive(buf, sizeof buf, got), SocketStatus::kClosed);
}

TEST(SocketTest, AConnectToAClosedPortIsRefusedAtOnceWithTheSystemsText) {
  uint16_t port;
  {
    LoopbackListener gone;
    ASSERT_TRUE(gone.Listening());
    port = gone.Port();
  }
  TcpSocket s;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Connect("127.0.0.1", port, kConnectMs, nullptr), SocketStatus::kRefused);
  EXPECT_LT(MsSince(t0), kConnectMs);
  EXPECT_FALSE(s.Connected());
  EXPECT_NE(s.LastError(), 0);
  EXPECT_FALSE(s.LastErrorText().empty());
  EXPECT_STREQ(SocketStatusName(SocketStatus::kRefused), "connection refused");
}

TEST(SocketTest, ANameThatDoesNotResolveSaysSo) {
  TcpSocket s;
  // .invalid never resolves anywhere.
  EXPECT_EQ(s.Connect("qx-no-such-host.invalid", 80, kConnectMs, nullptr), SocketStatus::kNameNotFound);
  EXPECT_NE(s.LastErrorText().find("qx-no-such-host.invalid"), std::string::npos) << s.LastErrorText();
  EXPECT_FALSE(s.Connected());
}

TEST(SocketTest, AWaitEndsOnTimeOnDataAndOnTheWakeEvent) {
  LoopbackListener far;
  TcpSocket s;
  ASSERT_EQ(s.Connect("127.0.0.1", far.Port(), kConnectMs, nullptr), SocketStatus::kOk);
  ASSERT_TRUE(far.Accept(kConnectMs));
  Event wake;
  ASSERT_TRUE(wake.Create(true));
  bool r = true, w = true;
  EXPECT_EQ(s.Wait(false, &wake, 30, r, w), SocketWait::kTimedOut);
  EXPECT_FALSE(r);

  bool writableSeen = false;
  EXPECT_EQ(s.Wait(true, &wake, 5000, r, writableSeen), SocketWait::kReady);
  EXPECT_TRUE(writableSeen);

  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    wake.Set();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Wait(false, &wake, kWaitInfinite, r, w), SocketWait::kWoken);
  EXPECT_LT(MsSince(t0), kHangMs);
  later.join();
  // The wake stays set for its owner: the next wait ends at once too.
  EXPECT_EQ(s.Wait(false, &wake, 5000, r, w), SocketWait::kWoken);
  wake.Reset();

  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    far.Send("x");
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Wait(false, &wake, 20000, r, w), SocketWait::kReady);
  EXPECT_TRUE(r);
  EXPECT_LT(MsSince(t0), kHangMs);
  sender.join();
}

// A listener whose queue of waiting connections is full lets a new connect hang unanswered:
// the connect ends at its limit, or when woken.
TEST(SocketTest, AnUnansweredConnectEndsAtItsLimitOrOnTheWake) {
  LoopbackListener full(0);
  ASSERT_TRUE(full.Listening());
  std::vector<std::unique_ptr<TcpSocket>> fillers;
  SocketStatus status = SocketStatus::kOk;
  auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < 8 && status == SocketStatus::kOk; ++k) {
    fillers.push_back(std::make_unique<TcpSocket>());
    status = fillers.back()->Connect("127.0.0.1", full.Port(), 300, nullptr);
  }
  if (status == SocketStatus::kOk) GTEST_SKIP() << "this system answered every connect of a full queue";
  EXPECT_EQ(status, SocketStatus::kTimedOut);
  EXPECT_LT(MsSince(t0), kHangMs);

  Event wake;
  ASSERT_TRUE(wake.Create(true));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.Set();
  });
  TcpSocket s;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Connect("127.0.0.1", full.Port(), 20000, &wake), SocketStatus::kWoken);
  EXPECT_LT(MsSince(t0), kHangMs);
  EXPECT_FALSE(s.Connected());
  later.join();
}

TEST(SocketTest, CallsOnAClosedSocketFailCleanly) {
  TcpSocket s;
  uint8_t b = 0;
  size_t n = 7;
  EXPECT_EQ(s.Send(&b, 1, n), SocketStatus::kFailed);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(s.Receive(&b, 1, n), SocketStatus::kFailed);
  bool r, w;
  EXPECT_EQ(s.Wait(false, nullptr, 10, r, w), SocketWait::kFailed);
  s.Close();
  s.Close();
}

}  // namespace
}  // namespace qx
