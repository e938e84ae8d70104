// The exports on a network port: COM79 mapped to ser2net through SERIALCM_COM79, a host
// program's calls unchanged; the pty behind ser2net shows the speed and the lines, and a
// refused connection reaches the error channel with its reason (tests/net/net_rig.py runs
// these; elsewhere they skip). Record mode, as the bindings use it.
#define QXSC_BUILDING_LIBRARY
#include "quarlix_serialcm2.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/library_entry.h"
#include "support/far_end/rig_client.h"

namespace {

constexpr uint16_t kCom = 79;
constexpr uint16_t kRefusedCom = 80;

void SetVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  if (value.empty()) unsetenv(name.c_str());
  else setenv(name.c_str(), value.c_str(), 1);
#endif
}

std::string LastErrorMessage() {
  int32_t code = 0;
  char cls[64], message[512];
  if (qx_last_error(&code, cls, sizeof cls, message, sizeof message) == 0) return std::string();
  return message;
}

class NetExports : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("QX_SER2NET_PORT");
    if (!port || !qxtest::RigClient::Available()) GTEST_SKIP() << "needs ser2net (run by tests/net/net_rig.py)";
    ASSERT_TRUE(rig_.Connect()) << rig_.LastError();
    SetVariable("SERIALCM_COM" + std::to_string(kCom), std::string("rfc2217://127.0.0.1:") + port);
    SetVariable("SERIALCM_COM" + std::to_string(kRefusedCom), "rfc2217://127.0.0.1:1");
    qx::LibraryAttached();
    previousMode_ = qx_set_error_mode(QX_ERRORS_RECORD);
  }
  void TearDown() override {
    if (previousMode_ < 0) return;
    DonePort();
    qx_set_error_mode(previousMode_);
    qx::LibraryDetached(false);
    SetVariable("SERIALCM_COM" + std::to_string(kCom), "");
    SetVariable("SERIALCM_COM" + std::to_string(kRefusedCom), "");
  }
  qxtest::RigClient rig_;
  int32_t previousMode_ = -1;
};

TEST_F(NetExports, AHostProgramReachesTheRemotePortThroughItsComNumber) {
  InitPort(kCom, 19200, 'N', 8, 1, 4096, 4096);
  ASSERT_EQ(IsComPortOpen(), 1) << LastErrorMessage();
  EXPECT_EQ(get_comport_baud(), 19200);
  qxtest::RigLineSettings line;
  ASSERT_TRUE(rig_.GetLine(0, line));
  EXPECT_EQ(line.baud, 19200u);

  for (int c : {0x61, 0x62, 0xFF, 13}) Putchar(static_cast<unsigned char>(c));
  EXPECT_EQ(rig_.Read(0, 4, 10000), (std::vector<uint8_t>{'a', 'b', 0xFF, 13}));

  ASSERT_TRUE(rig_.Write(0, std::string("x\xffy")));
  std::string got;
  const auto t0 = std::chrono::steady_clock::now();
  while (got.size() < 3 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
    DoProcessCommunications();
    while (charready()) {
      unsigned char c = 0;
      Getchar(&c);
      got.push_back(static_cast<char>(c));
    }
  }
  EXPECT_EQ(got, std::string("x\xffy"));

  Setdtr(0);
  qxtest::RigModemOutputs o;
  ASSERT_TRUE(rig_.GetModemOutputs(0, o));
  EXPECT_FALSE(o.dtr);
  Setdtr(1);
  ASSERT_TRUE(rig_.GetModemOutputs(0, o));
  EXPECT_TRUE(o.dtr);

  change_baud_rate(57600);
  ASSERT_TRUE(rig_.GetLine(0, line));
  EXPECT_EQ(line.baud, 57600u);
  DonePort();
  EXPECT_EQ(IsComPortOpen(), 0);
  // Connects again after a close.
  InitPort(kCom, 9600, 'N', 8, 1, 4096, 4096);
  EXPECT_EQ(IsComPortOpen(), 1) << LastErrorMessage();
}

TEST_F(NetExports, ARefusedConnectionReachesTheErrorChannelWithItsReason) {
  const auto t0 = std::chrono::steady_clock::now();
  InitPort(kRefusedCom, 9600, 'N', 8, 1, 4096, 4096);
  // Read before the next export call, which forgets the record.
  const std::string message = LastErrorMessage();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  EXPECT_NE(message.find("connection refused"), std::string::npos) << message;
  EXPECT_EQ(AsyncStatus(), 100);
  EXPECT_EQ(IsComPortOpen(), 0);
}

// The output counts see only what the library holds: once the bytes are on the connection the
// port reads empty, though the pty behind ser2net takes none of them while it is stalled; they
// all arrive once it reads again.
TEST_F(NetExports, TheOutputCountsSeeOnlyWhatTheLibraryHolds) {
  InitPort(kCom, 19200, 'N', 8, 1, 4096, 4096);
  ASSERT_EQ(IsComPortOpen(), 1) << LastErrorMessage();
  ASSERT_TRUE(rig_.Flush(0));
  ASSERT_TRUE(rig_.Stall(0, true));
  std::vector<uint8_t> block(1500);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13 + 1);
  putBlock(block.data(), static_cast<int32_t>(block.size()));
  ASSERT_EQ(AsyncStatus(), 0) << LastErrorMessage();
  bool empty = false;
  const auto t0 = std::chrono::steady_clock::now();
  while (!empty && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
    DoProcessCommunications();
    empty = get_comport_outbuffused() == 0 && transmitter_empty() && CheckTE();
  }
  EXPECT_TRUE(empty) << "still counted: " << get_comport_outbuffused();
  ASSERT_TRUE(rig_.Stall(0, false));
  EXPECT_EQ(rig_.Read(0, block.size(), 10000), block);
}

}  // namespace
