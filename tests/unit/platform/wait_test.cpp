// Parking on a wake signal: what ends a park, and the thread's messages left alone meanwhile.
// Time limits here are long and only catch a park that does not end; the short parks are
// checked for how they end, not for how long they took.
#include "platform/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_queue.h"

namespace qx {
namespace {

constexpr uint32_t kWmUser = 0x400;
constexpr int64_t kLongPark = 20 * 1000 * 1000;  // 20 s: far beyond what any case needs
constexpr double kHangMs = 10000;

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void DrainQueue() {
  QueuedMessage m;
  while (PeekRemoveMessage(m)) {
  }
}

struct Seen {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> lastMessage{0};
};

intptr_t CountingProc(void* user, WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message < kWmUser) return DefaultWindowProcedure(window, message, wParam, lParam);
  auto* seen = static_cast<Seen*>(user);
  seen->lastMessage = message;
  ++seen->calls;
  return lParam + 1;
}

class ParkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DrainQueue();
    window_ = CreateMessageWindow(&CountingProc, &seen_);
    ASSERT_NE(window_, 0u);
    DrainQueue();
  }
  void TearDown() override {
    if (other_.joinable()) other_.join();
    DestroyMessageWindow(window_);
    DrainQueue();
  }
  // Runs `what` on another thread after a short pause, while this one parks.
  template <class F>
  void Later(F what) {
    other_ = std::thread([what] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      what();
    });
  }

  Seen seen_;
  WindowHandle window_ = 0;
  std::thread other_;
  WakeSignal signal_;
  ThreadParker parker_;
};

TEST_F(ParkTest, ARaiseFromAnotherThreadEndsThePark) {
  const uint32_t mark = signal_.Mark();
  Later([this] { signal_.Raise(); });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(parker_.Park(&signal_, mark, kLongPark), ParkOutcome::kRaised);
  EXPECT_LT(MsSince(t0), kHangMs);
}

TEST_F(ParkTest, ARaiseAfterTheMarkButBeforeTheParkIsNotLost) {
  const uint32_t mark = signal_.Mark();
  signal_.Raise();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(parker_.Park(&signal_, mark, kLongPark), ParkOutcome::kRaised);
  EXPECT_LT(MsSince(t0), kHangMs);
  // A raise older than the mark ends nothing: the park runs its time out.
  EXPECT_EQ(parker_.Park(&signal_, signal_.Mark(), 20000), ParkOutcome::kTimedOut);
}

TEST_F(ParkTest, WithoutARaiseTheParkEndsAtItsTime) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(parker_.Park(&signal_, signal_.Mark(), 30000), ParkOutcome::kTimedOut);
  EXPECT_GE(MsSince(t0), 29.0);  // whole milliseconds on Windows, rounded down
  EXPECT_EQ(parker_.Park(nullptr, 0, 0), ParkOutcome::kTimedOut);
  EXPECT_EQ(parker_.Park(&signal_, signal_.Mark(), -5), ParkOutcome::kTimedOut);
}

TEST_F(ParkTest, AWatchSeesARaiseFromAnotherThreadAndOtherwiseRunsItsTimeOut) {
  const uint32_t mark = signal_.Mark();
  Later([this] { signal_.Raise(); });
  EXPECT_TRUE(ThreadParker::Watch(&signal_, mark, kLongPark));
  // An older raise ends nothing; without a signal there is nothing to watch.
  EXPECT_FALSE(ThreadParker::Watch(&signal_, signal_.Mark(), 1000));
  EXPECT_FALSE(ThreadParker::Watch(nullptr, 0, 1000));
}

// Messages that reach the parked thread neither end the park nor are handled in it: each stays
// queued, as it came, for the thread's own loop.
TEST_F(ParkTest, MessagesForTheParkedThreadStayQueuedAndEndNoPark) {
  const uint32_t self = CurrentThreadId();
  const struct {
    const char* name;
    WindowHandle window;  // 0: a thread message
    bool fromThisThread;  // posted before the park (a quit is the thread's own request)
  } rows[] = {
      {"posted to a window of the thread", window_, false},
      {"posted to the thread", 0, false},
      {"posted to the thread by itself", 0, true},
      {"quit request", 0, true},
  };
  uint32_t message = kWmUser + 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool quit = std::string(row.name) == "quit request";
    const uint32_t expected = quit ? kQuitMessage : ++message;
    if (quit) {
      PostQuit(7);
    } else if (row.fromThisThread) {
      ASSERT_TRUE(PostToWindow(0, expected, 3, 4));
    } else if (row.window != 0) {
      Later([this, expected] { PostToWindow(window_, expected, 3, 4); });
    } else {
      Later([self, expected] { PostToThread(self, expected, 3, 4); });
    }
    EXPECT_EQ(parker_.Park(&signal_, signal_.Mark(), 300000), ParkOutcome::kTimedOut);
    if (other_.joinable()) other_.join();
    EXPECT_EQ(seen_.calls.load(), 0);
    QueuedMessage m{};
    ASSERT_TRUE(PeekRemoveMessage(m));
    EXPECT_EQ(m.Message, expected);
    EXPECT_EQ(m.Window, row.window);
    EXPECT_EQ(m.WParam, quit ? 7u : 3u);
    EXPECT_FALSE(PeekRemoveMessage(m));
  }
}

TEST_F(ParkTest, AMessageSentToTheParkedThreadIsNotAnsweredDuringThePark) {
  // The sender's time limit ends long before the park: the window's procedure does not run
  // for it while this thread parks, and the send times out.
  std::atomic<int> sendOutcome{-1};
  Later([&] { sendOutcome = static_cast<int>(SendToWindowWithTimeout(window_, kWmUser + 2, 0, 41, 100, nullptr)); });
  EXPECT_EQ(parker_.Park(nullptr, 0, 400000), ParkOutcome::kTimedOut);
  EXPECT_EQ(seen_.calls.load(), 0);
  other_.join();
  EXPECT_EQ(sendOutcome.load(), static_cast<int>(SendOutcome::kTimedOut));
}

TEST_F(ParkTest, ARaiseEndsAParkWithMessagesWaiting) {
  ASSERT_TRUE(PostToWindow(window_, kWmUser + 5, 0, 0));
  ASSERT_TRUE(PostToWindow(0, kWmUser + 6, 0, 0));
  const uint32_t mark = signal_.Mark();
  Later([this] { signal_.Raise(); });
  EXPECT_EQ(parker_.Park(&signal_, mark, kLongPark), ParkOutcome::kRaised);
  EXPECT_EQ(seen_.calls.load(), 0);
  QueuedMessage m{};
  ASSERT_TRUE(PeekRemoveMessage(m));
  EXPECT_EQ(m.Message, kWmUser + 5);
  ASSERT_TRUE(PeekRemoveMessage(m));
  EXPECT_EQ(m.Message, kWmUser + 6);
}

TEST_F(ParkTest, AReleasedSignalMakesANewSystemObjectForTheNextPark) {
  EXPECT_EQ(parker_.Park(&signal_, signal_.Mark(), 2000), ParkOutcome::kTimedOut);
  EXPECT_TRUE(signal_.HoldsSystemObject());
  signal_.ReleaseSystemObject();
  EXPECT_FALSE(signal_.HoldsSystemObject());
  signal_.Raise();  // with nobody parked: only the count
  signal_.ReleaseSystemObject();  // twice is harmless
  // The count survives the release, and the next park is woken by a raise as before.
  const uint32_t mark = signal_.Mark();
  EXPECT_EQ(mark, 1u);
  Later([this] { signal_.Raise(); });
  EXPECT_EQ(parker_.Park(&signal_, mark, kLongPark), ParkOutcome::kRaised);
  EXPECT_TRUE(signal_.HoldsSystemObject());
}

#ifdef _WIN32
// A wait's high-resolution timer outlives the wait: later waits, one after another or a few at
// once, take the kept ones and make none, and each of their parks still ends at its time (the
// timer is what ends it on time where the system's waits follow a coarse tick).
TEST(KeptTimersTest, LaterWaitsTakeTheKeptTimersAndStillEndOnTime) {
  WakeSignal signal;
  { ThreadParker first; first.Park(&signal, signal.Mark(), 2000); }
  const uint32_t made = ThreadParker::TimersMade();
  for (int i = 0; i < 100; ++i) {
    ThreadParker parker;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(parker.Park(&signal, signal.Mark(), 3000), ParkOutcome::kTimedOut);
    ASSERT_GE(MsSince(t0), 1.9);  // whole milliseconds, rounded down
    ASSERT_LT(MsSince(t0), kHangMs);
  }
  EXPECT_EQ(ThreadParker::TimersMade(), made);
  // Four waits at once hold four timers, none of them shared, and give them back.
  std::thread others[3];
  for (auto& t : others) {
    t = std::thread([&signal] {
      for (int i = 0; i < 20; ++i) ThreadParker().Park(&signal, signal.Mark(), 2000);
    });
  }
  for (int i = 0; i < 20; ++i) ThreadParker().Park(&signal, signal.Mark(), 2000);
  for (auto& t : others) t.join();
  EXPECT_LE(ThreadParker::TimersMade(), made + 3);
  // A raise still ends a wait on a kept timer at once.
  ThreadParker parker;
  const uint32_t mark = signal.Mark();
  std::thread raiser([&signal] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    signal.Raise();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(parker.Park(&signal, mark, kLongPark), ParkOutcome::kRaised);
  EXPECT_LT(MsSince(t0), kHangMs);
  raiser.join();
}

// A wait that a raise ended leaves its timer armed, and it goes off while it is kept: the next
// wait on it still parks in one system wait (armed once), not woken at once for nothing first.
TEST(KeptTimersTest, AKeptTimerThatWentOffWakesNoLaterPark) {
  WakeSignal signal;
  ThreadParker::ReleaseKeptTimers();
  {
    ThreadParker parker;
    const uint32_t mark = signal.Mark();
    std::thread raiser([&signal] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      signal.Raise();
    });
    EXPECT_EQ(parker.Park(&signal, mark, 20000), ParkOutcome::kRaised);
    raiser.join();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the kept timer's time passes
  const uint32_t made = ThreadParker::TimersMade();
  const uint64_t calls = ThreadParker::SystemCalls();
  ThreadParker parker;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(parker.Park(&signal, signal.Mark(), 30000), ParkOutcome::kTimedOut);
  EXPECT_GE(MsSince(t0), 29.0);
  EXPECT_EQ(ThreadParker::TimersMade(), made);
  EXPECT_EQ(ThreadParker::SystemCalls(), calls + 2);
}

// A park that a raise ends makes two calls into the system, the arming of its kept timer and
// the wait: the wake-up is taken by the wait itself. A wait's later park needs none more.
TEST(KeptTimersTest, AParkThatARaiseEndsArmsAndWaitsOnly) {
  WakeSignal signal;
  { ThreadParker().Park(&signal, signal.Mark(), 2000); }  // a kept timer and the signal's event
  for (int round = 0; round < 3; ++round) {
    ThreadParker parker;
    const uint32_t mark = signal.Mark();
    const uint64_t calls = ThreadParker::SystemCalls();
    std::thread raiser([&signal] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      signal.Raise();
    });
    EXPECT_EQ(parker.Park(&signal, mark, kLongPark), ParkOutcome::kRaised);
    raiser.join();
    EXPECT_EQ(ThreadParker::SystemCalls(), calls + 2);
    // The raise is spent: the next park of the wait runs its time out.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(parker.Park(&signal, signal.Mark(), 20000), ParkOutcome::kTimedOut);
    EXPECT_GE(MsSince(t0), 19.0);
  }
}

// One raise ends the parks of every thread parked on the signal, however many.
TEST(KeptTimersTest, ARaiseEndsTheParksOfEveryThreadParkedOnTheSignal) {
  WakeSignal signal;
  for (int threads : {1, 2, 5}) {
    SCOPED_TRACE(threads);
    const uint32_t mark = signal.Mark();
    std::atomic<int> raised{0};
    std::vector<std::thread> parked;
    for (int i = 0; i < threads; ++i) {
      parked.emplace_back([&] {
        if (ThreadParker().Park(&signal, mark, kLongPark) == ParkOutcome::kRaised) ++raised;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = std::chrono::steady_clock::now();
    signal.Raise();
    for (auto& t : parked) t.join();
    EXPECT_LT(MsSince(t0), kHangMs);
    EXPECT_EQ(raised.load(), threads);
  }
}

// More waits at once than timers kept: those given back beyond the kept few are closed, and the
// release at unload closes the kept ones; the next wait makes a new one and ends on time.
TEST(KeptTimersTest, TheExtraTimersAreClosedAndTheReleaseClosesTheKeptOnes) {
  WakeSignal signal;
  for (int round = 0; round < 5; ++round) {
    std::thread waits[12];
    for (auto& t : waits) t = std::thread([&signal] { ThreadParker().Park(&signal, signal.Mark(), 20000); });
    for (auto& t : waits) t.join();
    EXPECT_LE(ThreadParker::TimersOpen(), 4u);
  }
  EXPECT_GT(ThreadParker::TimersOpen(), 0u);
  ThreadParker::ReleaseKeptTimers();
  EXPECT_EQ(ThreadParker::TimersOpen(), 0u);
  ThreadParker::ReleaseKeptTimers();  // twice is harmless
  EXPECT_EQ(ThreadParker::TimersOpen(), 0u);
  const uint32_t made = ThreadParker::TimersMade();
  ThreadParker parker;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(parker.Park(&signal, signal.Mark(), 5000), ParkOutcome::kTimedOut);
  EXPECT_GE(MsSince(t0), 3.9);
  EXPECT_EQ(ThreadParker::TimersMade(), made + 1);
  EXPECT_EQ(ThreadParker::TimersOpen(), 1u);
}
#endif

}  // namespace
}  // namespace qx
