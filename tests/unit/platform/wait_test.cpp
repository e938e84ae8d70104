// Parking on a wake signal: what ends a park, and the thread's messages handled meanwhile.
// Time limits here are long and only catch a park that does not end; the short parks are
// checked for how they end, not for how long they took.
#include "platform/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

TEST_F(ParkTest, MessagesForTheParkedThreadAreHandledDuringThePark) {
  // Posted to a window of the parked thread, and sent to it with a time limit: both run on
  // this thread while it parks, and end the park.
  Later([this] { PostToWindow(window_, kWmUser + 1, 0, 0); });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(parker_.Park(&signal_, signal_.Mark(), kLongPark), ParkOutcome::kMessages);
  EXPECT_LT(MsSince(t0), kHangMs);
  EXPECT_EQ(seen_.calls.load(), 1);
  EXPECT_EQ(seen_.lastMessage.load(), kWmUser + 1);
  other_.join();

  std::atomic<int> sendOutcome{-1};
  std::atomic<intptr_t> answer{0};
  Later([&] {
    intptr_t r = 0;
    sendOutcome = static_cast<int>(SendToWindowWithTimeout(window_, kWmUser + 2, 0, 41, 15000, &r));
    answer = r;
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(parker_.Park(nullptr, 0, kLongPark), ParkOutcome::kMessages);
  EXPECT_LT(MsSince(t0), kHangMs);
  other_.join();
  EXPECT_EQ(sendOutcome.load(), static_cast<int>(SendOutcome::kHandled));
  EXPECT_EQ(answer.load(), 42);
  EXPECT_EQ(seen_.calls.load(), 2);
}

TEST_F(ParkTest, AQuitMessageIsPutBackAndEndsNoLaterPark) {
  ASSERT_TRUE(PostToWindow(window_, kWmUser + 3, 0, 0));
  PostQuit(7);
  EXPECT_EQ(parker_.Park(nullptr, 0, kLongPark), ParkOutcome::kMessages);
  EXPECT_EQ(seen_.calls.load(), 1);
  // The quit stays queued; the same wait's next park is not ended by it again, while a sent
  // message is still handled.
  EXPECT_EQ(parker_.Park(nullptr, 0, 20000), ParkOutcome::kTimedOut);
  std::atomic<int> sendOutcome{-1};
  Later([&] { sendOutcome = static_cast<int>(SendToWindowWithTimeout(window_, kWmUser + 4, 0, 0, 15000, nullptr)); });
  EXPECT_EQ(parker_.Park(nullptr, 0, kLongPark), ParkOutcome::kMessages);
  other_.join();
  EXPECT_EQ(sendOutcome.load(), static_cast<int>(SendOutcome::kHandled));
  QueuedMessage m{};
  ASSERT_TRUE(PeekRemoveMessage(m));
  EXPECT_EQ(m.Message, kQuitMessage);
  EXPECT_EQ(m.WParam, 7u);
}

}  // namespace
}  // namespace qx
