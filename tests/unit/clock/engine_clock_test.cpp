/*
 * Tests the engine clock from the bottom up: turning a performance counter into 32-bit
 * milliseconds, choosing the clock source, the tick timer built on those milliseconds, the tick
 * delay, and the message pump step that a delay can run while it waits. The arithmetic and timer
 * tests mostly pass times in directly, FakeClockTest installs a source moved by hand, and PumpTest
 * runs on the system clock with a real window. The installed source and the thread's message queue
 * outlive a test, so the fixtures reset both. Many cases sit where the millisecond count wraps
 * through 2^32 and the tick number falls back to 0.
 */
#include "clock/engine_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/message_queue.h"
#include "platform/perf_counter.h"
#include "support/helpers/recording_window.h"

namespace qx {
namespace {

using qxtest::DrainQueue;
using qxtest::kWmUser;
using qxtest::RecordingProc;
using Call = qxtest::WindowCall;
using Recorder = qxtest::WindowRecorder;

constexpr uint64_t kTwoTo32 = uint64_t{1} << 32;
// The number of distinct tick numbers, the incomplete one at the top included. At 55 ms a tick,
// 2^32 / 55 is 78090314 with 26 left over, so there are 78090315 numbers, and the last one,
// 78090314, lasts only 26 ms before the clock wraps.
constexpr uint32_t kTickNumbers = static_cast<uint32_t>(kTwoTo32 / kMsPerTick + 1);
constexpr uint32_t kLastTick = kTickNumbers - 1;

// Bounds a wait only to turn a hang into a failure.
constexpr auto kHangLimit = std::chrono::seconds(10);

// ---------------------------------------------------------------------------------------------
// A clock source the tests drive by hand. Only the test thread reads it.

struct Fake {
  // Static because EngineClockSource holds plain function pointers, which leave no room for an
  // object. The values therefore carry over from one test to the next until UseFrequency resets
  // them.
  static uint64_t frequency;
  static uint64_t counter;
  static uint32_t multimediaMs;
  static uint32_t advancePerRead;  // added to the active reading after each read
  // Counts readings of either clock, but not calls of Frequency. The delay tests use it to see
  // whether a timer was set and how many passes were made.
  static uint32_t reads;

  static uint64_t Frequency() { return frequency; }
  // Returns the value from before the advance, so the first reading is exactly what the test
  // stored. The advance is what lets a delay that polls the clock finish without real time
  // passing.
  static uint64_t Counter() {
    ++reads;
    const uint64_t value = counter;
    counter += advancePerRead;
    return value;
  }
  static uint32_t MultimediaMs() {
    ++reads;
    const uint32_t value = multimediaMs;
    multimediaMs += advancePerRead;  // unsigned: wraps through 2^32 like the real one
    return value;
  }
};
uint64_t Fake::frequency = 0;
uint64_t Fake::counter = 0;
uint32_t Fake::multimediaMs = 0;
uint32_t Fake::advancePerRead = 0;
uint32_t Fake::reads = 0;

// Has static storage, so its address stays valid for as long as the engine clock has it installed.
constexpr EngineClockSource kFakeSource{&Fake::Frequency, &Fake::Counter, &Fake::MultimediaMs};

// Runs each test on the fake clock with no performance counter, so the engine clock reads
// Fake::multimediaMs directly; puts the operating system's clock back afterwards.
class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override { UseFrequency(0); DrainQueue(); }
  // The source goes back to the system's before the next test, because a fake clock with no
  // advance stands still and a delay on it would never end.
  void TearDown() override {
    SetEngineClockSource(nullptr);
    DrainQueue();
  }
  // Zeroes the readings and the read count too, so a test sets its times after this call. The
  // source is installed last, when the new frequency is already in place for the clock to derive
  // its ticks per millisecond from.
  static void UseFrequency(uint64_t frequency) {
    Fake::frequency = frequency;
    Fake::counter = 0;
    Fake::multimediaMs = 0;
    Fake::advancePerRead = 0;
    Fake::reads = 0;
    SetEngineClockSource(&kFakeSource);
  }
};

// First and last millisecond of a tick number.
uint32_t FirstMsOf(uint32_t tick) { return tick * kMsPerTick; }
// The last tick needs its own case: 78090314 * 55 + 54 is past 2^32 and would wrap to 28, a time
// in tick 0.
uint32_t LastMsOf(uint32_t tick) {
  return tick == kLastTick ? UINT32_MAX : tick * kMsPerTick + kMsPerTick - 1;
}
// The tick number reached after the tick number moved `moves` times from `tick`.
uint32_t TickAfter(uint32_t tick, uint64_t moves) {
  // The sum is made in 64 bits, so a large move count cannot overflow before the remainder is
  // taken. One move from kLastTick gives 0.
  return static_cast<uint32_t>((tick + moves) % kTickNumbers);
}

// ---------------------------------------------------------------------------------------------
// Ticks per millisecond and the counter formula.

TEST(TicksPerMsFromFrequency, RoundsToNearestAndRejectsWideOrZeroFrequencies) {
  struct Row {
    uint64_t frequency;
    uint32_t expected;
  };
  // The expected value is frequency / 1000, with one added when the remainder is above 500:
  // 3579545 leaves 545 and gives 3580, while 1500 leaves 500 and stays at 1. The row 2148437000
  // lies above 2^31, so it would fail if the frequency were taken as signed.
  const Row rows[] = {
      {0, 0},
      {1, 0},
      {500, 0},             // remainder exactly 500 rounds down
      {501, 1},
      {999, 1},
      {1000, 1},
      {1500, 1},
      {1501, 2},
      {1000500, 1000},
      {1000501, 1001},
      {3579545, 3580},      // the classic 3.58 MHz counter
      {10000000, 10000},    // the Linux 10 MHz counter
      {2148437000, 2148437},
      {0xFFFFFFFFu, 4294967},
      {kTwoTo32, 0},        // high half set: no usable counter
      {kTwoTo32 + 10000000, 0},
      {UINT64_MAX, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(TicksPerMsFromFrequency(row.frequency), row.expected) << row.frequency;
  }
}

TEST(EngineMsFromCounter, IsTheLow32BitsOfTheQuotient) {
  struct Row {
    uint64_t counter;
    uint32_t ticksPerMs;
    uint32_t expected;
  };
  // The counts are divided in full and the quotient then cut to 32 bits: 10000 * 2^32 + 12345678
  // counts at 10000 per ms are 2^32 + 1234 ms, which reads as 1234. Where the counter's high half
  // is above the divisor, the quotient itself no longer fits in 32 bits and must still give its
  // low part.
  const Row rows[] = {
      {0, 10000, 0},
      {9999, 10000, 0},
      {10000, 10000, 1},
      {10000 * (kTwoTo32 - 1), 10000, 0xFFFFFFFFu},  // last value before the wrap
      {10000 * kTwoTo32, 10000, 0},                  // wraps through 2^32
      {10000 * kTwoTo32 + 12345678, 10000, 1234},
      {0x123456789ABCDEF0, 10000, 4250559243u},      // high half above ticks per ms
      {0x123456789ABCDEF0, 3580, 3523078226u},
      {0x123456789ABCDEF0, 1001, 3357902591u},
      {UINT64_MAX, 1, 0xFFFFFFFFu},
      {UINT64_MAX, 3580, 2298647301u},
      {12345, 0, 0},                                 // no divisor: no crash, 0
  };
  for (const Row& row : rows) {
    EXPECT_EQ(EngineMsFromCounter(row.counter, row.ticksPerMs), row.expected)
        << row.counter << " / " << row.ticksPerMs;
  }
}

// ---------------------------------------------------------------------------------------------
// Clock sources.

TEST_F(FakeClockTest, WithoutACounterTheClockFollowsTheMultimediaTime) {
  // Both ways of having no usable counter: a frequency of zero, and one too wide for 32 bits.
  for (uint64_t frequency : {uint64_t{0}, kTwoTo32 + 10000000}) {
    UseFrequency(frequency);
    EXPECT_EQ(EngineTicksPerMs(), 0u) << frequency;
    Fake::counter = 123456789;  // must not be consulted
    for (uint32_t ms : {0u, 1u, 987654321u, 0xFFFFFFFFu}) {
      Fake::multimediaMs = ms;
      EXPECT_EQ(EngineMilliseconds(), ms) << frequency;
    }
  }
}

TEST_F(FakeClockTest, WithACounterTheClockDividesItByTicksPerMs) {
  UseFrequency(3579545);
  ASSERT_EQ(EngineTicksPerMs(), 3580u);
  Fake::multimediaMs = 777;  // must not be consulted
  // One count short of the next millisecond, so the result shows that the division rounds down.
  Fake::counter = uint64_t{3580} * 1234567 + 3579;
  EXPECT_EQ(EngineMilliseconds(), 1234567u);
  // 2^32 + 42 milliseconds' worth of counts: the clock has wrapped once and reads 42.
  Fake::counter = uint64_t{3580} * kTwoTo32 + uint64_t{3580} * 42;
  EXPECT_EQ(EngineMilliseconds(), 42u);
}

TEST(EngineClock, UsesTheSystemCounterAndAdvances) {
  SetEngineClockSource(nullptr);
  // Derived from the running machine's own frequency, so the test holds whatever counter it has,
  // also when the result is 0 and the clock falls back to the multimedia time.
  const uint32_t expected = TicksPerMsFromFrequency(PerfCounterFrequency());
  EXPECT_EQ(InitEngineClock(), expected);
  EXPECT_EQ(EngineTicksPerMs(), expected);

  const uint32_t first = EngineMilliseconds();
  const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
  uint32_t later = first;
  while (later == first && std::chrono::steady_clock::now() < giveUp) later = EngineMilliseconds();
  ASSERT_NE(later, first) << "the engine clock did not move";
  // A step back by 1 ms would give 4294967295 here and fail, while a wrap between the two readings
  // still gives a small difference.
  EXPECT_LT(later - first, 60000u);  // unsigned difference: forwards, not a jump
}

// ---------------------------------------------------------------------------------------------
// Tick timer.

TEST(TickTimer, LengthIsCutToTheLargestLimit) {
  struct Row {
    int32_t ticks;
    int64_t expectedLength;
  };
  // The limit, 39045157, is half of the 78090315 tick numbers, rounded down. Lengths above it are
  // cut to it; negative lengths are kept as they are, not raised to 0.
  const Row rows[] = {
      {0, 0},
      {1, 1},
      {36, 36},
      {kMaxTimerTicks - 1, kMaxTimerTicks - 1},
      {kMaxTimerTicks, kMaxTimerTicks},
      {kMaxTimerTicks + 1, kMaxTimerTicks},
      {INT32_MAX, 39045157},
      {-5, -5},
      {INT32_MIN, INT32_MIN},
  };
  // The last start is UINT32_MAX, in the highest tick number, so the expiry lies beyond the range
  // of tick numbers and must be stored without wrapping for the difference to come out right.
  for (uint32_t startMs : {0u, 123456u, LastMsOf(kLastTick)}) {
    for (const Row& row : rows) {
      EventTimer timer{};
      SetTimerAt(timer, row.ticks, startMs);
      EXPECT_EQ(timer.StartTicks, static_cast<int32_t>(startMs / kMsPerTick));
      EXPECT_EQ(int64_t{timer.ExpireTicks} - timer.StartTicks, row.expectedLength)
          << row.ticks << " at " << startMs;
    }
  }
}

TEST(TickTimer, NegativeLengthIsExpiredAtOnce) {
  // The timer is checked at the very millisecond it was set, so it expires without the tick number
  // moving.
  for (int32_t ticks : {-1, -1000, INT32_MIN}) {
    EventTimer timer{};
    SetTimerAt(timer, ticks, 55 * 1000);
    EXPECT_TRUE(TimerExpiredAt(timer, 55 * 1000)) << ticks;
  }
}

TEST(TickTimer, ZeroTicksExpiresWhenTheTickNumberMoves) {
  // Set at the first, a middle and the last millisecond of a tick, including the last (short)
  // tick before the wrap.
  for (uint32_t tick : {0u, 1000u, kLastTick - 1, kLastTick}) {
    // The short last tick has 26 ms, so 20 ms after its start is still inside it.
    for (uint32_t startMs : {FirstMsOf(tick), FirstMsOf(tick) + 20, LastMsOf(tick)}) {
      if (startMs > LastMsOf(tick)) continue;
      EventTimer timer{};
      SetTimerAt(timer, 0, startMs);
      EXPECT_FALSE(TimerExpiredAt(timer, startMs)) << startMs;
      EXPECT_FALSE(TimerExpiredAt(timer, LastMsOf(tick))) << startMs;
      // From kLastTick the next tick is 0, so here the timer must expire although the tick number
      // has become smaller.
      EXPECT_TRUE(TimerExpiredAt(timer, FirstMsOf(TickAfter(tick, 1)))) << startMs;
    }
  }
}

// A timer of n ticks expires when the tick number has moved n + 1 times, wherever it was set,
// also when the clock wraps through 2^32 in between.
TEST(TickTimer, ExpiresAfterItsLengthAlsoAcrossTheWrap) {
  const uint32_t startTicks[] = {
      5000,                // far from the wrap
      kLastTick - 100,     // a little before it
      kLastTick - 36,
      kLastTick - 1,
      kLastTick,           // on the last, short tick
      39045157,            // the middle of the clock's range
  };
  const int32_t lengths[] = {0, 1, 2, 10, 36, 1000, kMaxTimerTicks - 1, kMaxTimerTicks};
  for (uint32_t startTick : startTicks) {
    // From kLastTick this is 1, and from kLastTick - 36 it is 37, so a 36-tick timer set there is
    // still pending on the last tick before the wrap.
    const uint64_t movesToWrap = kTickNumbers - startTick;  // moves until the tick number is 0
    for (int32_t length : lengths) {
      const uint64_t n = static_cast<uint64_t>(length);
      for (uint32_t startMs : {FirstMsOf(startTick), LastMsOf(startTick)}) {
        EventTimer timer{};
        SetTimerAt(timer, length, startMs);

        // The move counts next to each edge: the start, the timer's own length and the wrap. For
        // length 0, n - 1 wraps to the largest 64-bit value, which the check on moves > n below
        // skips, as it does wrap points the timer does not reach.
        const uint64_t pending[] = {0, 1, n / 2, n - 1, n, movesToWrap - 1, movesToWrap,
                                    movesToWrap + 1};
        for (uint64_t moves : pending) {
          if (moves > n) continue;
          const uint32_t tick = TickAfter(startTick, moves);
          EXPECT_FALSE(TimerExpiredAt(timer, FirstMsOf(tick)))
              << "length " << length << " start tick " << startTick << " moves " << moves;
          EXPECT_FALSE(TimerExpiredAt(timer, LastMsOf(tick)))
              << "length " << length << " start tick " << startTick << " moves " << moves;
        }
        // The first tick number at which the timer has run out, and the one after it, which shows
        // that it stays expired.
        for (uint64_t moves : {n + 1, n + 2}) {
          const uint32_t tick = TickAfter(startTick, moves);
          EXPECT_TRUE(TimerExpiredAt(timer, FirstMsOf(tick)))
              << "length " << length << " start tick " << startTick << " moves " << moves;
        }
      }
    }
  }
}

TEST_F(FakeClockTest, SetTimerAndTimerExpiredReadTheEngineClock) {
  Fake::multimediaMs = static_cast<uint32_t>(kTwoTo32 - 60);  // tick number kLastTick - 1
  EventTimer timer{};
  SetTimer(timer, 2);
  EXPECT_EQ(timer.StartTicks, static_cast<int32_t>(kLastTick - 1));
  // One past the highest tick number: the stored expiry is start + length and is not reduced at
  // the wrap. A plain comparison with the current tick, 0 after the wrap, would therefore never be
  // met; the checks below need the wrap to be accounted for.
  EXPECT_EQ(timer.ExpireTicks, static_cast<int32_t>(kLastTick + 1));
  Fake::multimediaMs = 5;  // wrapped: tick 0, two moves
  EXPECT_FALSE(TimerExpired(timer));
  Fake::multimediaMs = 55;  // tick 1, three moves
  EXPECT_TRUE(TimerExpired(timer));
}

TEST(TickTimer, ZeroTicksOnTheSystemClockExpires) {
  SetEngineClockSource(nullptr);
  EventTimer timer{};
  SetTimer(timer, 0);
  const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
  // Polls without sleeping. The tick number moves within 55 ms of the timer being set, so the
  // limit matters only if the clock stands still.
  while (!TimerExpired(timer) && std::chrono::steady_clock::now() < giveUp) {
  }
  EXPECT_TRUE(TimerExpired(timer));
}

// ---------------------------------------------------------------------------------------------
// Tick delay.

TEST_F(FakeClockTest, DelayOfNoTicksReturnsAtOnceAndPumpsNothing) {
  for (bool pump : {false, true}) {
    for (int32_t ticks : {0, -1, INT32_MIN}) {
      // Posted to the thread, not to a window. It is still there after the delay, even with
      // pumping on, and taking it out below leaves the queue empty for the next round.
      ASSERT_TRUE(PostToWindow(0, kWmUser + 7, 1234, -5));
      Fake::reads = 0;
      EXPECT_EQ(DelayTicks(ticks, pump), 0u) << ticks;
      EXPECT_EQ(Fake::reads, 0u) << "no timer was set";
      QueuedMessage m{};
      ASSERT_TRUE(PeekRemoveMessage(m)) << "the posted message was taken";
      EXPECT_EQ(m.Message, kWmUser + 7);
      EXPECT_EQ(m.WParam, 1234u);
      EXPECT_FALSE(PeekRemoveMessage(m));
    }
  }
}

TEST_F(FakeClockTest, DelayWithoutPumpingRunsPastItsLengthAndLeavesMessagesQueued) {
  struct Row {
    uint32_t startMs;
    int32_t ticks;
  };
  const Row rows[] = {
      {55 * 1000, 3},
      {55 * 1000 + 54, 3},
      {static_cast<uint32_t>(kTwoTo32 - 100), 5},  // runs through the wrap
      {static_cast<uint32_t>(kTwoTo32 - 1), 1},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(PostToWindow(0, kWmUser + 1, 0, 0));
    Fake::multimediaMs = row.startMs;
    Fake::advancePerRead = 1;
    EXPECT_EQ(DelayTicks(row.ticks, false), 0u);
    // The clock moved ticks + 1 tick numbers, read one millisecond apart.
    const uint32_t elapsed = Fake::multimediaMs - row.startMs;
    // One tick is taken off the bound because a delay across the wrap passes through the 26 ms
    // tick: 5 ticks set 100 ms before the wrap end at tick 3, 165 ms after it, and the clock
    // stands 266 ms on, less than 5 * 55 = 275.
    EXPECT_GT(elapsed, static_cast<uint32_t>(row.ticks) * kMsPerTick - kMsPerTick) << row.startMs;
    // Reached exactly when the delay starts on the first millisecond of a tick: from 55000 with 3
    // ticks, the reading that ends it is 55220, and the advance after that reading leaves the
    // clock at 55221, which is 4 * 55 + 1 on.
    EXPECT_LE(elapsed, static_cast<uint32_t>(row.ticks + 1) * kMsPerTick + 1) << row.startMs;
    QueuedMessage m{};
    EXPECT_TRUE(PeekRemoveMessage(m));
    EXPECT_FALSE(PeekRemoveMessage(m));
  }
}

TEST_F(FakeClockTest, DelayWithPumpingStopsAtAWaitingQuitAndLeavesItQueued) {
  for (int32_t exitCode : {0, 7, -3}) {
    PostQuit(exitCode);
    Fake::advancePerRead = 1;  // the delay would take 55000 reads if it did not stop
    Fake::reads = 0;
    EXPECT_EQ(DelayTicks(1000, true), kPumpQuit);
    // One reading sets the timer and at most one more checks it.
    EXPECT_LE(Fake::reads, 2u) << "returned on its first pass";
    QueuedMessage m{};
    ASSERT_TRUE(PeekRemoveMessage(m));
    EXPECT_EQ(m.Message, kQuitMessage);
    EXPECT_EQ(m.Window, 0u);
    // Narrowed to 32 bits first, so that -3 compares equal however it was widened into the
    // message's parameter.
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(m.WParam)), exitCode);
    EXPECT_FALSE(PeekRemoveMessage(m));
  }
}

TEST_F(FakeClockTest, DelayWithPumpingHandlesMessagesBeforeTheQuit) {
  ASSERT_TRUE(PostToWindow(0, kWmUser + 3, 0, 0));
  PostQuit(4);
  Fake::advancePerRead = 1;
  Fake::reads = 0;
  EXPECT_EQ(DelayTicks(1000, true), kPumpQuit);
  // One reading more than with the quit alone, for the pass that takes the posted message.
  EXPECT_LE(Fake::reads, 3u);
  QueuedMessage m{};
  ASSERT_TRUE(PeekRemoveMessage(m));
  EXPECT_EQ(m.Message, kQuitMessage);
  EXPECT_EQ(m.WParam, 4u);
}

// ---------------------------------------------------------------------------------------------
// Message pump step, on the real queue.

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEngineClockSource(nullptr);
    DrainQueue();
    // The window procedure writes into recorder_ through this pointer, so TearDown destroys the
    // window while the recorder still exists.
    window_ = CreateMessageWindow(&RecordingProc, &recorder_);
    ASSERT_NE(window_, 0u);
    DrainQueue();
  }
  void TearDown() override {
    DestroyMessageWindow(window_);
    DrainQueue();
  }
  // What PumpMessageStep returns for a message it took: the low 16 bits of the message number,
  // with the low 16 bits of the window handle above them. Window 0x30412 and message 0xBFFF give
  // 0x0412BFFF.
  uint32_t Expected(uint32_t message) const {
    return (message & 0xFFFFu) | (static_cast<uint32_t>(window_ & 0xFFFFu) << 16);
  }

  Recorder recorder_;
  WindowHandle window_ = 0;
};

TEST_F(PumpTest, EmptyQueueGivesZero) { EXPECT_EQ(PumpMessageStep(), 0u); }

TEST_F(PumpTest, DispatchesAWindowMessageToItsProcedure) {
  const uint32_t messages[] = {kWmUser, kWmUser + 0x123, 0x8000 /* WM_APP */, 0xBFFF};
  for (uint32_t message : messages) {
    recorder_.calls.clear();
    ASSERT_TRUE(PostToWindow(window_, message, 0xABCD, -77));
    EXPECT_EQ(PumpMessageStep(), Expected(message)) << message;
    ASSERT_EQ(recorder_.calls.size(), 1u) << message;
    const Call& c = recorder_.calls[0];
    EXPECT_EQ(c.window, window_);
    EXPECT_EQ(c.message, message);
    EXPECT_EQ(c.wParam, 0xABCDu);
    EXPECT_EQ(c.lParam, -77);
    EXPECT_EQ(c.thread, CurrentThreadId());
    EXPECT_EQ(PumpMessageStep(), 0u);
  }
}

TEST_F(PumpTest, ThreadMessageIsTakenButNotDispatched) {
  ASSERT_TRUE(PostToWindow(0, kWmUser + 9, 1, 2));
  // A thread message has no window, so the upper half of the result is 0 and the message number
  // comes back alone.
  EXPECT_EQ(PumpMessageStep(), kWmUser + 9);
  EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(PumpTest, QuitIsPostedAgainWithItsExitCode) {
  PostQuit(42);
  // Each step takes the quit and posts it again, so repeated steps all report it. Exactly one is
  // left in the queue afterwards, so the reposting does not pile up.
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(PumpMessageStep(), kPumpQuit) << pass;
  QueuedMessage m{};
  ASSERT_TRUE(PeekRemoveMessage(m));
  EXPECT_EQ(m.Message, kQuitMessage);
  EXPECT_EQ(m.WParam, 42u);
  EXPECT_FALSE(PeekRemoveMessage(m));
}

TEST_F(PumpTest, MessagePostedFromAnotherThreadIsDispatchedOnTheOwner) {
  std::thread poster([this] { EXPECT_TRUE(PostToWindow(window_, kWmUser + 5, 5, 50)); });
  // Posting does not wait for the owner, so the thread can be joined before anything is pumped.
  poster.join();
  EXPECT_EQ(PumpMessageStep(), Expected(kWmUser + 5));
  ASSERT_EQ(recorder_.calls.size(), 1u);
  EXPECT_EQ(recorder_.calls[0].thread, CurrentThreadId());
  EXPECT_EQ(recorder_.calls[0].lParam, 50);
}

TEST_F(PumpTest, DelayWithPumpingDispatchesAndReturnsTheLastStep) {
  ASSERT_TRUE(PostToWindow(window_, kWmUser + 2, 0, 0));
  // The result belongs to the last pass, not to the pass that dispatched the message; the recorder
  // is what shows the dispatch.
  EXPECT_EQ(DelayTicks(1, true), 0u) << "the queue was empty on the last pass";
  ASSERT_EQ(recorder_.calls.size(), 1u);
  EXPECT_EQ(recorder_.calls[0].message, kWmUser + 2);
}

TEST_F(PumpTest, DelayWithoutPumpingDispatchesNothing) {
  ASSERT_TRUE(PostToWindow(window_, kWmUser + 2, 0, 0));
  EXPECT_EQ(DelayTicks(1, false), 0u);
  EXPECT_TRUE(recorder_.calls.empty());
  EXPECT_EQ(PumpMessageStep(), Expected(kWmUser + 2));
}

// A thread that sends with a time limit to the window is answered while the owner waits in a
// pumping delay.
TEST_F(PumpTest, SendFromAnotherThreadIsHandledDuringAPumpingDelay) {
  std::atomic<bool> done{false};
  // Written by the sender and read here only after the join, so these two need no atomic; done is
  // polled while the sender still runs.
  SendOutcome outcome = SendOutcome::kFailed;
  intptr_t result = 0;
  std::thread sender([&] {
    // The send has a limit of its own, so the join below ends even if the window never answers.
    outcome = SendToWindowWithTimeout(window_, kWmUser + 4, 0, 50, 20000, &result);
    done = true;
  });
  const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
  while (!done && std::chrono::steady_clock::now() < giveUp) DelayTicks(1, true);
  sender.join();
  EXPECT_EQ(outcome, SendOutcome::kHandled);
  // The window procedure's answer to the value 50, carried back to the sending thread.
  EXPECT_EQ(result, 100);
  ASSERT_EQ(recorder_.calls.size(), 1u);
  EXPECT_EQ(recorder_.calls[0].thread, CurrentThreadId());
}

}  // namespace
}  // namespace qx
