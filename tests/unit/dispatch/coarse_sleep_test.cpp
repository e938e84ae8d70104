// The engine's waits with a time limit keep it as a time when a short sleep lasts a whole
// timer tick of 15.6 ms, as it does on Windows for a process that did not ask for a finer
// timer. Wine sleeps a millisecond, and so does Linux: the coarse tick is a sleep function of
// the test's own (the platform's seam for it), as neither system shows one here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "clock/engine_clock.h"
#include "platform/thread.h"
#include "sim_fixture.h"

namespace qxtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A sleep of n ms on a timer that ticks every 15.625 ms: it ends on the first tick at least
// n ms away, so every sleep of 1..15 ms lasts a whole tick.
void TickSleep(uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  constexpr int64_t kTickUs = 15625;
  const int64_t ticks = (int64_t{ms} * 1000 + kTickUs - 1) / kTickUs;
  // Until the clock says so: a system sleep may end a little early on its own timer.
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(ticks * kTickUs);
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(end - now);
  }
}

// A handler that holds the dispatch thread until the test lets it go.
struct HeldHandler {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
};

void HoldingHandler(void* user, uint32_t, uintptr_t, intptr_t) {
  auto* held = static_cast<HeldHandler*>(user);
  held->inside = true;
  while (!held->release) std::this_thread::sleep_for(milliseconds(5));
}

class CoarseSleep : public SimFixture {
 protected:
  void SetUp() override { qx::Thread::SetSleepFunction(&TickSleep); }
  void TearDown() override {
    held.release = true;
    if (dev) {
      line->StallWrites(false);
      dev->CloseDispatcher();
      dev.reset();
    }
    qx::Thread::SetSleepFunction(nullptr);
  }
  HeldHandler held;
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(CoarseSleep, SleepGoesThroughTheSeam) {
  const auto start = Clock::now();
  for (int i = 0; i < 8; ++i) qx::Thread::Sleep(1);
  EXPECT_GE(SecondsSince(start), 8 * 0.015625) << "eight sleeps of 1 ms, a tick each";
}

// A line change behind output that never drains waits about 10 s for the ring, then changes the
// line: not 5000 sleeps of a tick each (78 s).
TEST_F(CoarseSleep, LineChangeBehindOutputThatNeverDrainsWaitsAboutTenSeconds) {
  OpenOrFail({}, SimOptions{true});
  line->StallWrites(true);
  ASSERT_EQ(dev->QueueOutputBlock("abcdef", 6), 0);
  const auto start = Clock::now();
  ASSERT_EQ(dev->ChangeLine(19200, 5, 9, 3), 0);
  const double took = SecondsSince(start);
  EXPECT_GE(took, 9.5) << "the change waited for the ring first";
  EXPECT_LT(took, 14.0) << "about 10 s, whatever a sleep lasts";
}

// The tick delay: 4 ticks of 55 ms end after 4 to 5 ticks, not after 4 x 55 sleeps.
TEST_F(CoarseSleep, TickDelayLastsItsTicks) {
  const auto start = Clock::now();
  qx::DelayTicks(4, false);
  const double took = SecondsSince(start);
  EXPECT_GE(took, 0.16);
  EXPECT_LT(took, 0.275 + 0.2);
}

// The dispatch thread's regular pass still comes every 50 ms: input that raised no event
// reaches the ring within a pass, ten times in a row.
TEST_F(CoarseSleep, RegularDispatchPassComesEveryFiftyMilliseconds) {
  OpenOrFail({}, SimOptions{true});
  constexpr int kRounds = 10;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    line->Feed(Sequence(3, static_cast<uint8_t>(i * 3)), false);
    ASSERT_TRUE(Eventually([&] { return dev->InputWaiting() == static_cast<uint32_t>((i + 1) * 3); }));
  }
  EXPECT_LT(SecondsSince(start), kRounds * 0.15) << "a pass every 50 ms, not one every " << kRounds << " ticks";
}

// A stop that finds the dispatch thread stuck in a handler gives it two waits of 36 ticks
// (about 4 s in all) on the engine clock and goes on; the thread ends once the handler returns.
TEST_F(CoarseSleep, StopWithTheDispatchThreadInAHandlerWaitsItsTicks) {
  OpenOrFail({}, SimOptions{true});
  dev->AddMethodHandler(&HoldingHandler, &held);
  dev->SetAvailThreshold(1);
  line->Feed(Sequence(4));
  ASSERT_TRUE(Eventually([&] { return held.inside.load(); }));
  const auto start = Clock::now();
  dev->StopThreads();
  const double took = SecondsSince(start);
  held.release = true;
  EXPECT_GE(took, 2 * 35 * 0.055) << "the stop waited for the thread";
  EXPECT_LT(took, 2 * 37 * 0.055 + 1.5) << "two waits of 36 ticks, whatever a sleep lasts";
}

}  // namespace
}  // namespace qxtest
