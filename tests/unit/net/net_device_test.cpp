// The network device on the dispatcher: against ser2net (a pty the rig plays behind it) for
// data, speed and the DTR/RTS lines, and against the scripted servers for a refused option, a
// server that speaks no telnet, and a connection that ends (tests/net/net_rig.py runs these;
// elsewhere they skip).
#include "device/net_device.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "device/device_factory.h"
#include "dispatch/line_options.h"
#include "errors/result_codes.h"
#include "platform/host_error.h"
#include "support/helpers/eventually.h"
#include "support/helpers/pattern.h"
#include "support/far_end/rig_client.h"

namespace qx {
namespace {

using qxtest::Eventually;

std::string PortOf(const char* variable, const std::string& name = std::string()) {
  const char* v = std::getenv(variable);
  if (!v) return std::string();
  if (name.empty()) return v;
  std::stringstream in(v);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t eq = item.find('=');
    if (eq != std::string::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
  }
  return std::string();
}

void SetVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  if (value.empty()) unsetenv(name.c_str());
  else setenv(name.c_str(), value.c_str(), 1);
#endif
}

class NetDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ser2net_ = PortOf("QX_SER2NET_PORT");
    if (ser2net_.empty() || !qxtest::RigClient::Available()) {
      GTEST_SKIP() << "needs ser2net and the scripted servers (run by tests/net/net_rig.py)";
    }
    ASSERT_TRUE(rig_.Connect()) << rig_.LastError();
    d_ = std::make_unique<TQxNetDispatcher>(nullptr);
  }
  void TearDown() override { d_.reset(); }

  int32_t Open(const std::string& url, uint32_t baud = 19200, uint8_t lineFlags = kLineRaiseDtr | kLineRaiseRts) {
    ForgetOpenFailure();
    return d_->OpenDispatcher(url, baud, 0, 8, 1, 4096, 4096, lineFlags);
  }
  std::string Ser2netUrl() { return "rfc2217://127.0.0.1:" + ser2net_; }
  std::string ScriptUrl(const char* behaviour) { return "rfc2217://127.0.0.1:" + PortOf("QX_SCRIPT_PORTS", behaviour); }

  std::vector<uint8_t> Receive(size_t n) {
    std::vector<uint8_t> got;
    Eventually([&] {
      uint8_t b;
      while (got.size() < n && d_->TakeInputByte(b) == 0) got.push_back(b);
      return got.size() == n;
    });
    return got;
  }

  // Queues the whole block as room comes and waits until the library holds none of it.
  bool QueueAllAndDrain(const std::vector<uint8_t>& block) {
    uint32_t at = 0;
    return Eventually([&] {
      const uint32_t room = std::min<uint32_t>(d_->OutputRoom(), static_cast<uint32_t>(block.size()) - at);
      if (room > 0 && d_->QueueOutputBlock(block.data() + at, room) == 0) at += room;
      return at == block.size() && d_->OutputWaiting() == 0;
    });
  }

  qxtest::RigClient rig_;
  std::string ser2net_;
  std::unique_ptr<TQxNetDispatcher> d_;
};

TEST_F(NetDevice, EveryByteValueCrossesBothWaysThroughSer2net) {
  ASSERT_EQ(Open(Ser2netUrl()), 0) << OpenFailureText();
  std::vector<uint8_t> all;
  for (int k = 0; k < 256; ++k) all.push_back(static_cast<uint8_t>(k));
  all.insert(all.end(), {0xFF, 0xFF, 13, 0});
  ASSERT_TRUE(rig_.Write(0, all));
  EXPECT_EQ(Receive(all.size()), all);
  const auto block = qxtest::Pattern(3000, 7);
  std::vector<uint8_t> out = all;
  out.insert(out.end(), block.begin(), block.end());
  ASSERT_EQ(d_->QueueOutputBlock(out.data(), static_cast<uint32_t>(out.size())), 0);
  EXPECT_EQ(rig_.Read(0, out.size(), 10000), out);
  EXPECT_TRUE(Eventually([&] { return d_->OutputWaiting() == 0; }));
}

TEST_F(NetDevice, TheSpeedAndTheLinesReachThePty) {
  ASSERT_EQ(Open(Ser2netUrl(), 57600, 0), 0) << OpenFailureText();
  qxtest::RigLineSettings line;
  ASSERT_TRUE(rig_.GetLine(0, line));
  EXPECT_EQ(line.baud, 57600u);
  EXPECT_EQ(d_->DriveDtr(true), 0);
  EXPECT_EQ(d_->DriveRts(false), 0);
  qxtest::RigModemOutputs o;
  ASSERT_TRUE(rig_.GetModemOutputs(0, o));
  EXPECT_TRUE(o.dtr);
  EXPECT_FALSE(o.rts);
  EXPECT_EQ(d_->DriveDtr(false), 0);
  EXPECT_EQ(d_->DriveRts(true), 0);
  ASSERT_TRUE(rig_.GetModemOutputs(0, o));
  EXPECT_FALSE(o.dtr);
  EXPECT_TRUE(o.rts);
}

TEST_F(NetDevice, ModemInputsReachTheShadow) {
  ASSERT_EQ(Open(Ser2netUrl()), 0) << OpenFailureText();
  qxtest::ModemInputs in;
  in.cts = in.dcd = true;
  ASSERT_TRUE(rig_.SetModemInputs(0, in));
  EXPECT_TRUE(Eventually([&] { return (d_->ModemShadow() & (kMsCts | kMsRlsd)) == (kMsCts | kMsRlsd); }))
      << d_->ModemShadow();
}

TEST_F(NetDevice, AFailedOpenSaysWhyAndLeavesNothingOpen) {
  const struct {
    std::string url;
    int32_t code;
    const char* text;
  } rows[] = {
      {ScriptUrl("refuse"), -50, "refused the COM port control option"},
      {ScriptUrl("plain"), -50, "did not take the COM port control option in time"},
      {"rfc2217://127.0.0.1:1", -1225, "connection refused"},
      {"rfc2217://qx-no-such-host.invalid:2217", -67, "host name not found"},
      {"rfc2217://127.0.0.1", -123, "no port"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Open(row.url), row.code);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    EXPECT_NE(std::string(OpenFailureText()).find(row.text), std::string::npos) << OpenFailureText();
    EXPECT_FALSE(d_->IsOpen());
    EXPECT_EQ(d_->ActiveThreadCount(), 0);
  }
}

// The scripted server cuts the connection inside its answer to the first setting after the
// open: the engine sees a lost device, reports it, and the same object opens again later.
TEST_F(NetDevice, AConnectionThatEndsIsALostDeviceAndTheNextOpenWorks) {
  ASSERT_EQ(Open(ScriptUrl("drop"), 19200), 0) << OpenFailureText();
  EXPECT_TRUE(Eventually([&] { return d_->DeviceGone(); }));
  EXPECT_NE(d_->DeviceGoneMessage(), "");
  uint8_t b;
  EXPECT_NE(d_->TakeInputByte(b), 0);
  d_->CloseDispatcher();
  EXPECT_TRUE(Eventually([&] { return d_->ActiveThreadCount() == 0; }));
  ASSERT_EQ(Open(Ser2netUrl()), 0) << OpenFailureText();
  EXPECT_FALSE(d_->DeviceGone());
  ASSERT_TRUE(rig_.Write(0, std::string("back")));
  EXPECT_EQ(Receive(4), (std::vector<uint8_t>{'b', 'a', 'c', 'k'}));
}

// A server that never answers DTR or RTS (ser2net on a device without modem lines) costs one
// answer time per connection, not one per request: the open and eight line changes end well
// before even five answer times (one wait per request would take ten).
TEST_F(NetDevice, AServerThatNeverAnswersTheLinesIsWaitedForOnce) {
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Open(ScriptUrl("nolines")), 0) << OpenFailureText();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d_->DriveDtr(i % 2 == 0), 0);
    EXPECT_EQ(d_->DriveRts(i % 2 == 0), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5 * TQxNetDispatcher::kAnswerMs));
  EXPECT_FALSE(d_->DeviceGone());
}

// The server holds our output with FLOWCONTROL-SUSPEND for a second: nothing may reach it
// before its RESUME, and everything after.
TEST_F(NetDevice, OutputWaitsForTheServersResume) {
  ASSERT_EQ(Open(ScriptUrl("suspend")), 0) << OpenFailureText();
  const std::string held = "held\xff";
  ASSERT_EQ(d_->QueueOutputBlock(held.data(), static_cast<uint32_t>(held.size())), 0);
  EXPECT_EQ(Receive(held.size()), std::vector<uint8_t>(held.begin(), held.end()));
  EXPECT_TRUE(Eventually([&] { return d_->OutputWaiting() == 0; }));
}

// The pty behind ser2net stops taking bytes, so the server stops reading and the output waits.
// A setting then sits behind the data in the stream: its call ends within the answer's time
// limit (it does not wait behind the data), input still arrives meanwhile, and the server
// applies the setting once it reads again. A discard ends the output's wait.
TEST_F(NetDevice, AStalledLineHoldsNeitherASettingNorADiscard) {
  ForgetOpenFailure();
  ASSERT_EQ(d_->OpenDispatcher(Ser2netUrl(), 115200, 0, 8, 1, 4096, 262144, 0), 0) << OpenFailureText();
  ASSERT_TRUE(rig_.Stall(0, true));
  uint32_t last = UINT32_MAX;
  int still = 0;
  for (int round = 0; round < 3000 && still < 10; ++round) {
    const uint32_t room = d_->OutputRoom();
    if (room > 0) {
      const auto block = qxtest::Pattern(room, static_cast<uint32_t>(round));
      ASSERT_EQ(d_->QueueOutputBlock(block.data(), room), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint32_t now = d_->OutputWaiting();
    still = now > 0 && now == last ? still + 1 : 0;
    last = now;
  }
  ASSERT_EQ(still, 10) << "the output never stalled";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(d_->DriveDtr(true), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(TQxNetDispatcher::kAnswerMs + 1000));
  // Input still comes while the output is held and a setting waits for its answer.
  ASSERT_TRUE(rig_.Write(0, std::string("in")));
  EXPECT_EQ(Receive(2), (std::vector<uint8_t>{'i', 'n'}));
  d_->DiscardOutput();
  EXPECT_TRUE(Eventually([&] { return d_->OutputWaiting() == 0; }));
  ASSERT_TRUE(rig_.Stall(0, false));
  EXPECT_TRUE(Eventually([&] {
    qxtest::RigModemOutputs o;
    return rig_.GetModemOutputs(0, o) && o.dtr;
  }));
  EXPECT_FALSE(d_->DeviceGone());
}

// A host that waits until the library holds no output and then closes at once loses nothing:
// every byte it queued reaches the pty behind ser2net, with input from the server unread at
// the close. (ser2net empties the device's queues when its client leaves: a far end that reads
// the pty later than that would lose what it had not read, whoever the client.)
TEST_F(NetDevice, OutputQueuedBeforeTheCloseReachesTheLine) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Open(Ser2netUrl(), 57600, 0), 0) << OpenFailureText();
    // What an earlier test left on the way comes first; the far end waits for a quiet line.
    for (int i = 0; i < 100 && !rig_.Read(0, 1 << 20, 300).empty(); ++i) {
    }
    ASSERT_TRUE(rig_.Write(0, std::string("unread")));
    const auto block = qxtest::Pattern(20480, static_cast<uint32_t>(round) + 11);
    ASSERT_TRUE(QueueAllAndDrain(block));
    d_->CloseDispatcher();
    EXPECT_FALSE(d_->DeviceGone());
    const auto line = rig_.Read(0, block.size(), 10000);
    EXPECT_EQ(line.size(), block.size());
    const size_t differ = std::mismatch(line.begin(), line.end(), block.begin(), block.end()).first - line.begin();
    EXPECT_EQ(differ, line.size()) << "the bytes that reached the line differ from here on";
    EXPECT_TRUE(Eventually([&] { return d_->ActiveThreadCount() == 0; }));
  }
}

// What ser2net cannot show, from the scripted server: it reads slowly (so at the close most
// of the block still waits in its socket) and always has a notification on its way to us (so
// our side has input unread at the close). Each connection reports the one before: every data
// byte arrived, no discard was asked, and the connection ended in order, not by a reset.
TEST_F(NetDevice, TheCloseLetsTheServerReadEverythingAndEndsInOrder) {
  const auto block = qxtest::Pattern(20480, 5);
  uint32_t sum = 0;
  for (uint8_t b : block) sum += b;
  const std::string expected = "close:20480:" + std::to_string(sum) + ":0:fin";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Open(ScriptUrl("close"), 57600, 0), 0) << OpenFailureText();
    std::string report;
    ASSERT_TRUE(Eventually([&] {
      uint8_t b;
      while (d_->TakeInputByte(b) == 0) {
        if (b == '\n') return true;
        report.push_back(static_cast<char>(b));
      }
      return false;
    })) << report;
    if (round > 0) {
      EXPECT_EQ(report, expected);
    }
    ASSERT_TRUE(QueueAllAndDrain(block));
    d_->CloseDispatcher();
    EXPECT_FALSE(d_->DeviceGone());
    EXPECT_TRUE(Eventually([&] { return d_->ActiveThreadCount() == 0; }));
  }
}

// What the protocol cannot carry fails when it is asked for, with "not supported" as the
// reason, and leaves the port working: a later change of the speed goes through (the refused
// part is not reported again). What it can carry goes through.
class ExposedNetDevice : public TQxNetDispatcher {
 public:
  using TQxNetDispatcher::DeviceEscape;
  using TQxNetDispatcher::LastDeviceError;
  using TQxNetDispatcher::TQxNetDispatcher;
};

TEST_F(NetDevice, WhatTheProtocolCannotCarryIsRefused) {
  constexpr uint32_t in = 4096;
  const struct {
    const char* what;
    std::function<int32_t(ExposedNetDevice&)> ask;
    bool carried;
  } rows[] = {
      {"XON/XOFF flow with the standard characters",
       [](ExposedNetDevice& d) { return d.ConfigureSoftwareFlow(in * 3 / 4, in / 4, kSwFlowTransmit | kSwFlowReceive); },
       true},
      {"XON/XOFF characters of the host's own",
       [](ExposedNetDevice& d) {
         EXPECT_EQ(d.ConfigureSoftwareFlow(in * 3 / 4, in / 4, kSwFlowTransmit), 0);
         return d.ChangeFlowChars(0x21, 0x23);
       },
       false},
      {"hardware flow with the default thresholds",
       [](ExposedNetDevice& d) { return d.ConfigureHardwareFlow(in * 9 / 10, in / 10, kHwFlowRts | kHwFlowRequireCts); },
       true},
      {"hardware flow with thresholds of the host's own",
       [](ExposedNetDevice& d) { return d.ConfigureHardwareFlow(in / 2, in / 8, kHwFlowRts | kHwFlowRequireCts); },
       false},
      {"RS485 (RTS raised while sending)",
       [](ExposedNetDevice& d) {
         d.ChangeRS485(true);
         return d.ConfigureHardwareFlow(in * 9 / 10, in / 10, 0);
       },
       false},
      {"act as if XOFF came", [](ExposedNetDevice& d) { return d.DeviceEscape(kEscSetXoff); }, false},
      {"act as if XON came", [](ExposedNetDevice& d) { return d.DeviceEscape(kEscSetXon); }, false},
      {"reset the device", [](ExposedNetDevice& d) { return d.DeviceEscape(kEscResetDevice); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ExposedNetDevice d(nullptr);
    ForgetOpenFailure();
    ASSERT_EQ(d.OpenDispatcher(Ser2netUrl(), 19200, 0, 8, 1, in, 4096, 0), 0) << OpenFailureText();
    const int32_t rc = row.ask(d);
    if (row.carried) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(d.LastDeviceError(), TQxNetDispatcher::kSysNotSupported);
    }
    EXPECT_EQ(d.ChangeLine(57600, 0, 8, 1), 0);
    qxtest::RigLineSettings line;
    ASSERT_TRUE(rig_.GetLine(0, line));
    EXPECT_EQ(line.baud, 57600u);
    d.CloseDispatcher();
    // The engine's threads end before the object (a class of the test's own) goes.
    EXPECT_TRUE(Eventually([&] { return d.ActiveThreadCount() == 0; }));
  }
}

// COM n mapped to an address through its variable gets the network device, on both systems,
// and opens by its COM name; a variable with no address leaves COM n to the system.
TEST_F(NetDevice, APortMappedToAnAddressOpensTheNetworkDevice) {
  SetVariable("SERIALCM_COM77", Ser2netUrl());
  EXPECT_EQ(NetworkAddressOf(77), Ser2netUrl());
  // Present as far as the map says, with nothing connected: the refused address counts too.
  EXPECT_EQ(ProbePort(77), 1);
  SetVariable("SERIALCM_COM76", "rfc2217://127.0.0.1:1");
  EXPECT_EQ(ProbePort(76), 1);
  SetVariable("SERIALCM_COM76", "");
  auto d = CreateDeviceDispatcher(nullptr, 77);
  ASSERT_NE(dynamic_cast<TQxNetDispatcher*>(d.get()), nullptr);
  ForgetOpenFailure();
  ASSERT_EQ(d->OpenDispatcher("\\\\.\\COM77", 9600, 0, 8, 1, 4096, 4096, 0), 0) << OpenFailureText();
  ASSERT_TRUE(rig_.Write(0, std::string("hi")));
  std::vector<uint8_t> got;
  EXPECT_TRUE(Eventually([&] {
    uint8_t b;
    while (d->TakeInputByte(b) == 0) got.push_back(b);
    return got.size() >= 2;
  }));
  EXPECT_EQ(got, (std::vector<uint8_t>{'h', 'i'}));
  d.reset();

  SetVariable("SERIALCM_COM77", "");
  EXPECT_EQ(NetworkAddressOf(77), "");
  SetVariable("SERIALCM_COM78", "/dev/null");
  EXPECT_EQ(NetworkAddressOf(78), "");
  SetVariable("SERIALCM_COM78", "");
  auto plain = CreateDeviceDispatcher(nullptr, 78);
  EXPECT_EQ(dynamic_cast<TQxNetDispatcher*>(plain.get()), nullptr);
  auto unmapped = std::make_unique<TQxNetDispatcher>(nullptr);
  ForgetOpenFailure();
  EXPECT_EQ(unmapped->OpenDispatcher("\\\\.\\COM78", 9600, 0, 8, 1, 4096, 4096, 0), -2);
  EXPECT_NE(std::string(OpenFailureText()).find("no network address"), std::string::npos);
}

}  // namespace
}  // namespace qx
