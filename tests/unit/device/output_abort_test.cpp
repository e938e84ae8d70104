// The output abort between a host thread and the output thread, on the simulated device: an
// abort is answered by the output thread itself, and never by the late answer to an earlier one.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/backends/sim_device.h"
#include "support/helpers/eventually.h"

namespace {

using qxtest::SimDevice;
using qxtest::Eventually;
using qxtest::SimLine;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(OutputAbortTest, AnAbortNeverTakesTheLateAnswerOfAnEarlierOne) {
  auto line = std::make_shared<SimLine>();
  SimDevice d(line);
  ASSERT_EQ(d.OpenDispatcher(qxtest::kSimDeviceName, 9600, 0, 8, 1, 4096, 4096, 0), 0);

  // A write the driver cannot cancel outlasts the first abort's wait (5 s).
  line->DeafWrites(true);
  ASSERT_EQ(d.QueueOutputBlock("first", 5), 0);
  ASSERT_TRUE(Eventually([&] { return line->WritePending(); }));
  EXPECT_EQ(d.DiscardOutput(), 0);
  EXPECT_EQ(d.OutputWaiting(), 0u);
  line->DeafWrites(false);
  // The late write ends: what it had is all that leaves, nothing of the emptied ring follows.
  EXPECT_EQ(line->TakeOutput(5, 2000), Bytes("first"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(line->Output().size(), 0u) << "bytes sent from the emptied ring";

  // The next abort returns only once the output thread has left its write for it.
  line->StallWrites(true);
  ASSERT_EQ(d.QueueOutputBlock("second", 6), 0);
  ASSERT_TRUE(Eventually([&] { return line->WritePending(); }));
  EXPECT_EQ(d.DiscardOutput(), 0);
  EXPECT_FALSE(line->WritePending()) << "the abort returned while the write was still pending";
  line->StallWrites(false);
  ASSERT_EQ(d.QueueOutputBlock("third", 5), 0);
  EXPECT_EQ(line->TakeOutput(5, 2000), Bytes("third"));
  d.CloseDispatcher();
}

}  // namespace
