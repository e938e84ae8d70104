// An output abort whose wait runs out (5 s) because the write in progress cannot be cancelled,
// and the output queued after it. The simulated device's deaf writes stand for a driver that
// cannot cancel a write it has started and reads the bytes from the ring as it sends them: a
// real line cannot be made to do that on demand, so these cases need the simulated device.
#include <chrono>
#include <string>
#include <thread>

#include "sim_fixture.h"

namespace qxtest {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> Joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AbortTimedOut : public SimFixture {
 protected:
  void SetUp() override { OpenOrFail({}, SimOptions{true}); }
  void TearDown() override {
    line->DeafWrites(false);
    if (dev) dev->CloseDispatcher();
  }
  int32_t Queue(const std::vector<uint8_t>& bytes) {
    return dev->QueueOutputBlock(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  // Queues `first` and discards while its write pends deaf: the discard returns after its 5 s
  // wait without an answer, the write still pending.
  void DiscardUnderADeafWrite(const std::vector<uint8_t>& first) {
    line->DeafWrites(true);
    ASSERT_EQ(Queue(first), 0);
    ASSERT_TRUE(Eventually([&] { return line->WritePending(); }));
    DiscardGivingUp();
  }
  void DiscardGivingUp() {
    EXPECT_EQ(dev->DiscardOutput(), 0);
    ASSERT_TRUE(line->WritePending());
    EXPECT_EQ(dev->OutputWaiting(), 0u);
  }
  // Waits until the output ring is empty, then for anything that still follows.
  std::vector<uint8_t> AllOutput(size_t expected) {
    std::vector<uint8_t> got = line->TakeOutput(expected, kGenerousMs);
    EXPECT_TRUE(Eventually([&] { return dev->OutputWaiting() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto more = line->TakeOutput(1u << 20, 0);
    got.insert(got.end(), more.begin(), more.end());
    return got;
  }
};

// The late write sends the bytes it had; a block queued after the discard, of the whole ring's
// room, goes out after them, whole and unchanged.
TEST_F(AbortTimedOut, OutputQueuedAfterwardsReachesTheLineWhole) {
  const auto first = Bytes("first");
  DiscardUnderADeafWrite(first);
  const auto block = Sequence(OpenArgs{}.outSize, 1);
  ASSERT_EQ(Queue(block), 0);
  EXPECT_EQ(dev->OutputWaiting(), OpenArgs{}.outSize);
  line->DeafWrites(false);
  EXPECT_EQ(AllOutput(first.size() + block.size()), Joined(first, block));
}

// A second discard, asked while the late write still pends, is answered when that write comes
// back: the output queued between the two discards goes, the late write's bytes and what is
// queued after the second discard go out.
TEST_F(AbortTimedOut, TheLateAnswerServesADiscardStillWaiting) {
  const auto first = Bytes("first");
  DiscardUnderADeafWrite(first);
  ASSERT_EQ(Queue(Bytes("stale")), 0);
  std::thread second([&] { EXPECT_EQ(dev->DiscardOutput(), 0); });
  ASSERT_TRUE(Eventually([&] { return line->Purges().size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  line->DeafWrites(false);
  second.join();
  EXPECT_EQ(dev->OutputWaiting(), 0u);
  const auto fresh = Bytes("fresh");
  ASSERT_EQ(Queue(fresh), 0);
  EXPECT_EQ(AllOutput(first.size() + fresh.size()), Joined(first, fresh));
}

// Two discards give up under the same late write: the second empties the ring in place (the
// late write reads the block the first one left), and the late answer empties nothing.
TEST_F(AbortTimedOut, TwoDiscardsGivingUpUnderOneLateWrite) {
  const auto first = Bytes("first");
  DiscardUnderADeafWrite(first);
  ASSERT_EQ(Queue(Bytes("stale")), 0);
  DiscardGivingUp();
  const auto fresh = Bytes("fresh!");
  ASSERT_EQ(Queue(fresh), 0);
  line->DeafWrites(false);
  EXPECT_EQ(AllOutput(first.size() + fresh.size()), Joined(first, fresh));
}

}  // namespace
}  // namespace qxtest
