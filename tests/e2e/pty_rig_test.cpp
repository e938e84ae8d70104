// Proves the rig: bytes written on the near side of the test port come back from the far end
// unchanged, every byte value included, natively and from a Windows program under Wine.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "support/far_end/test_port.h"

namespace {

TEST(PtyRig, EveryByteValueCrossesBothWays) {
  const std::string name = qxtest::RigPortName();
  ASSERT_FALSE(name.empty()) << "run under tests/support/far_end/ptyrig.py";
  qxtest::TestPort port;
  ASSERT_TRUE(port.Open(name)) << name;

  std::vector<uint8_t> sent(256 * 16);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 256);
  ASSERT_TRUE(port.Write(sent.data(), sent.size()));
  EXPECT_EQ(port.Read(sent.size(), 10000), sent);
}

TEST(PtyRig, PortReopensAfterClose) {
  qxtest::TestPort port;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(port.Open(qxtest::RigPortName())) << "round " << round;
    const char text[] = "AT\r";
    ASSERT_TRUE(port.Write(text, 3));
    auto back = port.Read(3, 5000);
    EXPECT_EQ(std::string(back.begin(), back.end()), "AT\r");
    port.Close();
  }
}

}  // namespace
