// A dispatcher on the simulated device, opened the way the port component opens one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "support/backends/sim_device.h"
#include "support/helpers/eventually.h"
#include "support/helpers/take_input.h"

namespace qxtest {

struct OpenArgs {
  uint32_t baud = 9600;
  uint8_t parity = 0, dataBits = 8, stopBits = 1;
  uint32_t inSize = 4096, outSize = 1024;
  uint8_t lineFlags = qx::kLineRaiseDtr | qx::kLineRaiseRts;
};

class SimFixture : public ::testing::Test {
 protected:
  // Without threads by default: the test plays the dispatch thread itself.
  int32_t Open(const OpenArgs& a = {}, SimOptions options = {false}) {
    dev = std::make_unique<SimDevice>(line, options);
    return dev->OpenDispatcher(kSimDeviceName, a.baud, a.parity, a.dataBits, a.stopBits, a.inSize, a.outSize,
                               a.lineFlags);
  }
  void OpenOrFail(const OpenArgs& a = {}, SimOptions options = {false}) { ASSERT_EQ(Open(a, options), 0); }

  std::shared_ptr<SimLine> line = std::make_shared<SimLine>();
  std::unique_ptr<SimDevice> dev;
};

inline std::vector<uint8_t> Sequence(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

}  // namespace qxtest
