/*
 * Exercises message windows and the per-thread message queue: ownership, posting order, quit
 * requests, posts from other threads and sends with a time limit. Most tests use a fixture window
 * owned by the test's own thread, whose procedure records its calls in recorder_. A posted message
 * travels from PostToWindow or PostToThread into the owner's queue, out through PeekRemoveMessage,
 * and on to the procedure through TranslateAndDispatch. A send from another thread is instead
 * answered inside the owner's take, so the owner has to keep pumping while such a sender waits.
 */
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/helpers/recording_window.h"

namespace qx {
namespace {

using qxtest::DrainQueue;
using qxtest::kWmUser;
using qxtest::RecordingProc;
using Call = qxtest::WindowCall;
using Recorder = qxtest::WindowRecorder;

// Bounds a wait only to turn a hang into a failure.
constexpr auto kHangLimit = std::chrono::seconds(10);

// Takes and dispatches messages until `done` holds or the hang limit passes.
template <typename Done>
void PumpUntil(Done done) {
  // Reaching the limit ends the loop without recording a failure, so a caller learns of it only
  // from its own later checks.
  const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
  QueuedMessage m;
  while (!done() && std::chrono::steady_clock::now() < giveUp) {
    if (PeekRemoveMessage(m)) {
      TranslateAndDispatch(m);
    } else {
      // The loop polls rather than blocks because `done` may turn true through another thread
      // without a message arriving here.
      std::this_thread::yield();
    }
  }
}

// Gives each test a new window owned by the test's thread. The queue belongs to the thread and
// outlives a single test, so it is drained on both sides of the test to keep messages from leaking
// into the next one.
class MessageQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DrainQueue();
    window_ = CreateMessageWindow(&RecordingProc, &recorder_);
    ASSERT_NE(window_, 0u);
    // Removes whatever creating the window may have queued, so that a test can count on an empty
    // queue.
    DrainQueue();
  }
  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the window goes while the recorder it
    // points to still exists.
    DestroyMessageWindow(window_);
    DrainQueue();
  }

  Recorder recorder_;
  WindowHandle window_ = 0;
};

// A one-shot flag that threads wait on.
class Latch {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns false if the hang limit passes first. The predicate covers both a Set that came before
  // the wait and a spurious wake-up.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kHangLimit, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// ---------------------------------------------------------------------------------------------
// Threads and windows.

TEST(ThreadIds, AreNonZeroStableAndDistinctPerThread) {
  const uint32_t mine = CurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(CurrentThreadId(), mine);
  uint32_t other = 0;
  // The join makes the plain variable readable here. The test's thread is still running, so its id
  // cannot have been reused for the new thread.
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

TEST(MessageWindows, CreateNeedsAProcedureAndGivesDistinctHandles) {
  // Handle 0 means that no window was made.
  EXPECT_EQ(CreateMessageWindow(nullptr, nullptr), 0u);
  Recorder r;
  const WindowHandle a = CreateMessageWindow(&RecordingProc, &r);
  const WindowHandle b = CreateMessageWindow(&RecordingProc, &r);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  // Both windows are alive and share procedure and recorder, so only the windows themselves can
  // make the handles differ.
  EXPECT_NE(a, b);
  EXPECT_TRUE(DestroyMessageWindow(a));
  EXPECT_FALSE(DestroyMessageWindow(a)) << "already gone";
  EXPECT_TRUE(DestroyMessageWindow(b));
  EXPECT_FALSE(DestroyMessageWindow(0));
}

TEST_F(MessageQueueTest, OnlyTheOwnerMayDestroyAWindow) {
  // Starts as true so that the check below passes only if the call really returned false.
  bool destroyed = true;
  std::thread([&] { destroyed = DestroyMessageWindow(window_); }).join();
  EXPECT_FALSE(destroyed);
  ASSERT_TRUE(PostToWindow(window_, kWmUser, 0, 0)) << "the window still exists";
}

TEST_F(MessageQueueTest, MessagesOfADestroyedWindowNeverReachItsProcedure) {
  Recorder other;
  const WindowHandle w = CreateMessageWindow(&RecordingProc, &other);
  ASSERT_NE(w, 0u);
  // The doomed window's message is queued ahead of the other one, so it would be dispatched first
  // if destroying the window did not keep it from its procedure.
  ASSERT_TRUE(PostToWindow(w, kWmUser + 1, 0, 0));
  ASSERT_TRUE(PostToWindow(window_, kWmUser + 2, 0, 0));
  ASSERT_TRUE(DestroyMessageWindow(w));
  EXPECT_FALSE(PostToWindow(w, kWmUser + 3, 0, 0));
  QueuedMessage m;
  while (PeekRemoveMessage(m)) TranslateAndDispatch(m);
  EXPECT_TRUE(other.calls.empty());
  ASSERT_EQ(recorder_.calls.size(), 1u) << "messages of other windows stay";
  EXPECT_EQ(recorder_.calls[0].message, kWmUser + 2);
}

TEST(MessageWindows, WindowEndsWithItsOwnerThread) {
  Recorder r;
  WindowHandle w = 0;
  std::thread([&] {
    w = CreateMessageWindow(&RecordingProc, &r);
    // This thread ends without taking the message, and the empty recorder below shows that ending
    // does not dispatch it either.
    EXPECT_TRUE(PostToWindow(w, kWmUser, 0, 0));
  }).join();
  ASSERT_NE(w, 0u);
  EXPECT_FALSE(PostToWindow(w, kWmUser, 0, 0));
  EXPECT_FALSE(DestroyMessageWindow(w));
  EXPECT_TRUE(r.calls.empty());
}

// ---------------------------------------------------------------------------------------------
// Posting and taking.

TEST_F(MessageQueueTest, EmptyQueueGivesNothing) {
  QueuedMessage m;
  EXPECT_FALSE(PeekRemoveMessage(m));
}

TEST_F(MessageQueueTest, PostedMessagesComeOutInOrderWithTheirFields) {
  // Window and thread messages alternate to show that they share one queue and one order. The
  // extreme values show that both parameters keep their full pointer width and the sign of LParam.
  const QueuedMessage posted[] = {
      {window_, kWmUser + 1, 0, 0},
      {0, kWmUser + 2, UINTPTR_MAX, INTPTR_MIN},
      {window_, kWmUser + 3, 12345, -1},
      {0, kWmUser + 4, 1, INTPTR_MAX},
      {window_, 0x8000, 0, 7},
  };
  for (const QueuedMessage& p : posted) {
    ASSERT_TRUE(PostToWindow(p.Window, p.Message, p.WParam, p.LParam));
  }
  for (const QueuedMessage& p : posted) {
    QueuedMessage m{};
    ASSERT_TRUE(PeekRemoveMessage(m));
    EXPECT_EQ(m.Window, p.Window);
    EXPECT_EQ(m.Message, p.Message);
    EXPECT_EQ(m.WParam, p.WParam);
    EXPECT_EQ(m.LParam, p.LParam);
  }
  QueuedMessage m;
  EXPECT_FALSE(PeekRemoveMessage(m));
}

TEST_F(MessageQueueTest, DispatchCallsTheProcedureAndReturnsItsResult) {
  ASSERT_TRUE(PostToWindow(window_, kWmUser + 8, 3, 21));
  QueuedMessage m{};
  ASSERT_TRUE(PeekRemoveMessage(m));
  // The recording procedure is expected to answer with twice lParam: 21 gives 42.
  EXPECT_EQ(TranslateAndDispatch(m), 42);
  ASSERT_EQ(recorder_.calls.size(), 1u);
  const Call& c = recorder_.calls[0];
  EXPECT_EQ(c.window, window_);
  EXPECT_EQ(c.message, kWmUser + 8);
  EXPECT_EQ(c.wParam, 3u);
  EXPECT_EQ(c.lParam, 21);
  EXPECT_EQ(c.thread, CurrentThreadId());
}

TEST_F(MessageQueueTest, ThreadMessageIsNotDispatched) {
  // Handle 0 posts to the calling thread itself. The message can be taken like any other, but
  // there is no procedure to dispatch it to, hence the result 0.
  ASSERT_TRUE(PostToWindow(0, kWmUser + 8, 3, 21));
  QueuedMessage m{};
  ASSERT_TRUE(PeekRemoveMessage(m));
  EXPECT_EQ(TranslateAndDispatch(m), 0);
  EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(MessageQueueTest, QuitFollowsThePostedMessagesAndKeepsTheLastExitCode) {
  // The quit is requested first yet must come out last: it waits until the posted messages are
  // taken. The second request replaces the code 1 with -9 instead of adding another quit message.
  PostQuit(1);
  ASSERT_TRUE(PostToWindow(window_, kWmUser + 1, 0, 0));
  PostQuit(-9);
  ASSERT_TRUE(PostToWindow(0, kWmUser + 2, 0, 0));
  QueuedMessage m{};
  ASSERT_TRUE(PeekRemoveMessage(m));
  EXPECT_EQ(m.Message, kWmUser + 1);
  ASSERT_TRUE(PeekRemoveMessage(m));
  EXPECT_EQ(m.Message, kWmUser + 2);
  ASSERT_TRUE(PeekRemoveMessage(m));
  EXPECT_EQ(m.Message, kQuitMessage);
  EXPECT_EQ(m.Window, 0u);
  // Cutting WParam to 32 bits before the signed cast gives -9 (0xFFFFFFF7) whether the upper half
  // of a 64-bit value was filled with zeros or with the sign.
  EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(m.WParam)), -9);
  EXPECT_FALSE(PeekRemoveMessage(m)) << "one quit for several requests";
}

TEST_F(MessageQueueTest, PostingFromAnotherThreadLandsOnTheOwnersQueue) {
  bool posterQueueEmpty = false;
  std::thread([&] {
    EXPECT_TRUE(PostToWindow(window_, kWmUser + 6, 66, 0));
    QueuedMessage m;
    // The poster looks into its own queue, which must stay empty because the message belongs to
    // the window's owner.
    posterQueueEmpty = !PeekRemoveMessage(m);
  }).join();
  EXPECT_TRUE(posterQueueEmpty);
  QueuedMessage m{};
  ASSERT_TRUE(PeekRemoveMessage(m));
  EXPECT_EQ(m.Window, window_);
  EXPECT_EQ(m.WParam, 66u);
  TranslateAndDispatch(m);
  ASSERT_EQ(recorder_.calls.size(), 1u);
  EXPECT_EQ(recorder_.calls[0].thread, CurrentThreadId());
}

TEST_F(MessageQueueTest, PostingToAThreadById) {
  // On Windows, posting to a thread by id fails until that thread has a message queue, so the
  // queue is made before the other thread posts.
  EnsureMessageQueue();
  const uint32_t me = CurrentThreadId();
  std::thread([&] { EXPECT_TRUE(PostToThread(me, kWmUser + 7, 70, -70)); }).join();
  QueuedMessage m{};
  ASSERT_TRUE(PeekRemoveMessage(m));
  EXPECT_EQ(m.Window, 0u);
  EXPECT_EQ(m.Message, kWmUser + 7);
  EXPECT_EQ(m.WParam, 70u);
  EXPECT_EQ(m.LParam, -70);
}

TEST(MessageQueue, PostingToMissingTargetsFails) {
  EXPECT_FALSE(PostToThread(0, kWmUser, 0, 0));
  uint32_t ended = 0;
  std::thread([&] {
    // With a queue made first, the failure below comes from the thread's end and not from a queue
    // that never existed.
    EnsureMessageQueue();
    ended = CurrentThreadId();
  }).join();
  EXPECT_FALSE(PostToThread(ended, kWmUser, 0, 0)) << "the thread has ended";
}

// Many threads post to one window while its owner takes messages: nothing is lost and each
// poster's messages keep their order.
TEST_F(MessageQueueTest, ConcurrentPostersLoseNothing) {
  constexpr int kPosters = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([this, p] {
      for (int i = 0; i < kEach;) {
        // The message number names the poster and WParam carries its running count. The count
        // advances only after a successful post, so a full queue causes a retry and not a gap.
        if (PostToWindow(window_, kWmUser + static_cast<uint32_t>(p), static_cast<uintptr_t>(i),
                         0)) {
          ++i;
        } else {
          std::this_thread::yield();  // queue full: let the owner catch up
        }
      }
    });
  }
  // Pumping has to come before the joins: a poster facing a full queue retries until the owner
  // takes something. The target is 4 * 500 = 2000 calls.
  PumpUntil([&] { return recorder_.calls.size() == size_t{kPosters} * kEach; });
  for (std::thread& t : posters) t.join();
  ASSERT_EQ(recorder_.calls.size(), size_t{kPosters} * kEach);
  // Holds the next count expected from each poster. Messages of different posters may interleave
  // freely; only the order within one poster is checked.
  std::vector<uintptr_t> next(kPosters, 0);
  for (const Call& c : recorder_.calls) {
    // The subtraction is unsigned, so a message number below kWmUser wraps to a huge value and
    // fails the range check before it can index `next`.
    const uint32_t p = c.message - kWmUser;
    ASSERT_LT(p, static_cast<uint32_t>(kPosters));
    EXPECT_EQ(c.wParam, next[p]) << "poster " << p;
    next[p] = c.wParam + 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Sending with a time limit.

TEST_F(MessageQueueTest, SendToOwnWindowRunsTheProcedureAtOnce) {
  intptr_t result = 0;
  // A limit of 0 leaves no time to wait, so the call succeeds only because the owner's own send
  // runs the procedure directly. The answer is 2 * 8 = 16.
  EXPECT_EQ(SendToWindowWithTimeout(window_, kWmUser + 1, 0, 8, 0, &result),
            SendOutcome::kHandled);
  EXPECT_EQ(result, 16);
  ASSERT_EQ(recorder_.calls.size(), 1u);
  QueuedMessage m;
  EXPECT_FALSE(PeekRemoveMessage(m)) << "nothing was queued";
}

TEST_F(MessageQueueTest, SendToAMissingWindowFails) {
  // Gives a handle that was valid once, to be tried beside 0, which never names a window.
  const WindowHandle gone = CreateMessageWindow(&RecordingProc, &recorder_);
  ASSERT_TRUE(DestroyMessageWindow(gone));
  intptr_t result = 5;
  EXPECT_EQ(SendToWindowWithTimeout(0, kWmUser, 0, 0, 100, &result), SendOutcome::kFailed);
  EXPECT_EQ(SendToWindowWithTimeout(gone, kWmUser, 0, 0, 100, &result), SendOutcome::kFailed);
  EXPECT_EQ(result, 5) << "no result on failure";
}

TEST_F(MessageQueueTest, SendFromAnotherThreadIsHandledWhenTheOwnerTakesMessages) {
  std::atomic<bool> done{false};
  SendOutcome outcome = SendOutcome::kFailed;
  intptr_t result = 0;
  std::thread sender([&] {
    // The 20 s limit is longer than the owner's 10 s loop, so the send cannot time out while the
    // owner is still taking messages. outcome and result are plain variables because they are read
    // only after the join; done is polled meanwhile and must be atomic.
    outcome = SendToWindowWithTimeout(window_, kWmUser + 3, 0, 50, 20000, &result);
    done = true;
  });
  // Sent messages are handled inside the owner's take; they are not returned as messages.
  const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
  QueuedMessage m;
  while (!done && std::chrono::steady_clock::now() < giveUp) {
    EXPECT_FALSE(PeekRemoveMessage(m));
  }
  sender.join();
  EXPECT_EQ(outcome, SendOutcome::kHandled);
  EXPECT_EQ(result, 100);
  ASSERT_EQ(recorder_.calls.size(), 1u);
  EXPECT_EQ(recorder_.calls[0].thread, CurrentThreadId());
  EXPECT_EQ(recorder_.calls[0].message, kWmUser + 3);
}

// While the owner holds its messages (the library's unload), its pump steps take nothing: a
// send from another thread runs out its time unanswered, and what was posted stays queued for
// the owner's next take after the hold.
TEST_F(MessageQueueTest, HeldMessagesWaitForTheOwnersNextTake) {
  ASSERT_TRUE(PostToWindow(window_, kWmUser + 1, 0, 1));
  ASSERT_TRUE(PostToThread(CurrentThreadId(), kWmUser + 2, 0, 2));
  // Only non-fatal checks stand between this call and the one that ends the hold, so a failed
  // check cannot leave the thread's messages held for later tests.
  HoldMessages(true);
  // Starts with a value other than the expected one, so a send that never reported could not pass.
  SendOutcome outcome = SendOutcome::kHandled;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    outcome = SendToWindowWithTimeout(window_, kWmUser + 3, 0, 3, 100, nullptr);
    done = true;
  });
  QueuedMessage m;
  const auto giveUp = std::chrono::steady_clock::now() + kHangLimit;
  while (!done && std::chrono::steady_clock::now() < giveUp) {
    EXPECT_FALSE(PeekRemoveMessage(m));
  }
  sender.join();
  EXPECT_EQ(outcome, SendOutcome::kTimedOut);
  EXPECT_TRUE(recorder_.calls.empty());
  HoldMessages(false);
  std::vector<uint32_t> taken;
  while (PeekRemoveMessage(m)) {
    taken.push_back(m.Message);
    TranslateAndDispatch(m);
  }
  // The posted messages come out in their order, and the send that timed out does not turn up
  // among them.
  EXPECT_EQ(taken, (std::vector<uint32_t>{kWmUser + 1, kWmUser + 2}));
}

#ifdef _WIN32
// At the unload, another thread's window is left with nothing of the library in it: a message
// that reaches it later calls no procedure of the library, and it closes itself when its
// thread next takes messages. The calling thread's own windows are destroyed.
TEST(MessageWindows, ReleasedWindowsCallNoProcedureAndGo) {
  Recorder mine;
  Recorder theirs;
  WindowHandle own = CreateMessageWindow(&RecordingProc, &mine);
  ASSERT_NE(own, 0u);
  std::atomic<WindowHandle> other{0};
  Latch released, ended;
  std::atomic<bool> gone{false};
  std::thread owner([&] {
    other = CreateMessageWindow(&RecordingProc, &theirs);
    // Keeps the owner from taking messages until the release is done, so its window and the
    // message posted to it are both still there when the release happens.
    if (!released.Wait()) return;
    // A post doubles as the test for existence: it fails once the window is gone. Each successful
    // probe also queues a message, and taking those gives the window its chance to close itself.
    PumpUntil([&] { return !PostToWindow(other.load(), kWmUser + 9, 0, 0); });
    gone = true;
    ended.Wait();
  });
  while (other.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(PostToWindow(other.load(), kWmUser + 8, 0, 0));
  ReleaseMessageWindows();
  EXPECT_FALSE(DestroyMessageWindow(own));  // already gone
  EXPECT_FALSE(PostToWindow(own, kWmUser + 1, 0, 0));
  released.Set();
  while (!gone.load()) std::this_thread::yield();
  ended.Set();
  owner.join();
  EXPECT_TRUE(mine.calls.empty());
  EXPECT_TRUE(theirs.calls.empty());
  // A window made after the release works as before.
  WindowHandle again = CreateMessageWindow(&RecordingProc, &mine);
  ASSERT_NE(again, 0u);
  ASSERT_TRUE(PostToWindow(again, kWmUser + 4, 0, 4));
  PumpUntil([&] { return !mine.calls.empty(); });
  EXPECT_EQ(mine.calls.size(), 1u);
  DestroyMessageWindow(again);
}
#endif

TEST_F(MessageQueueTest, SendTimesOutWhileTheOwnerTakesNoMessages) {
  SendOutcome outcome = SendOutcome::kHandled;
  intptr_t result = 5;
  // Joining at once blocks the owner for the whole 50 ms limit, so nothing can answer the send.
  std::thread([&] {
    outcome = SendToWindowWithTimeout(window_, kWmUser + 3, 0, 50, 50, &result);
  }).join();
  EXPECT_EQ(outcome, SendOutcome::kTimedOut);
  EXPECT_EQ(result, 5);
  DrainQueue();  // a late delivery, if any, must still reach the owner only
  for (const Call& c : recorder_.calls) EXPECT_EQ(c.thread, CurrentThreadId());
}

TEST_F(MessageQueueTest, SendersFromSeveralThreadsAreAllAnswered) {
  constexpr int kSenders = 4;
  constexpr int kEach = 50;
  std::atomic<int> finished{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        // Each send carries its own number, so an answer handed to the wrong sender is noticed.
        // Sender 2 at step 7 sends 2007 and expects 4014.
        const intptr_t l = s * 1000 + i;
        intptr_t result = 0;
        if (SendToWindowWithTimeout(window_, kWmUser, 0, l, 20000, &result) !=
                SendOutcome::kHandled ||
            result != 2 * l) {
          ++wrong;
        }
      }
      ++finished;
    });
  }
  // Waits for the senders to finish rather than for a number of calls, since a sender still needs
  // its last answer before it can end.
  PumpUntil([&] { return finished == kSenders; });
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(recorder_.calls.size(), size_t{kSenders} * kEach);
}

TEST(MessageWindows, SendToAWindowWhoseOwnerEndsFails) {
  Recorder r;
  WindowHandle w = 0;
  Latch created;
  Latch sending;
  std::thread owner([&] {
    w = CreateMessageWindow(&RecordingProc, &r);
    created.Set();
    sending.Wait();
    // Ends without taking messages.
  });
  // Passing the latch also makes the owner's write to w visible to this thread.
  ASSERT_TRUE(created.Wait());
  ASSERT_NE(w, 0u);
  std::thread sender([&] {
    sending.Set();
    intptr_t result = 0;
    // The owner may end before the send starts or while it waits, so the check only rules out
    // kHandled and does not name one failure.
    EXPECT_NE(SendToWindowWithTimeout(w, kWmUser, 0, 1, 5000, &result), SendOutcome::kHandled);
  });
  owner.join();
  sender.join();
  EXPECT_TRUE(r.calls.empty());
}

}  // namespace
}  // namespace qx
