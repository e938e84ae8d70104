// A test case on the pty rig's line in control mode: the port's name, the rig's client
// connected, and the far end reading with nothing left over, at the start and at the end.
// Skips where the rig does not run.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/far_end/rig_client.h"
#include "support/far_end/test_port.h"

namespace qxtest {

class RigPtyTest : public ::testing::Test {
 protected:
  static constexpr int kRigPty = 0;  // the pty behind QX_TEST_PORT

  void SetUp() override {
    port_ = RigPortName();
    if (port_.empty() || !RigClient::Available()) GTEST_SKIP() << "needs the pty rig in control mode";
    ASSERT_TRUE(rig_.Connect()) << rig_.LastError();
    rig_.Stall(kRigPty, false);
    rig_.Flush(kRigPty);
  }
  void TearDown() override {
    if (rig_.Connected()) {
      rig_.Stall(kRigPty, false);
      rig_.Flush(kRigPty);
    }
  }

  std::string port_;
  RigClient rig_;
};

}  // namespace qxtest
