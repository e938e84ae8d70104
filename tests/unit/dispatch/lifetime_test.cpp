// Construction, the global dispatcher list, failed opens, and the three threads' protocol.
#include <stdexcept>

#include "errors/exceptions.h"
#include "errors/result_codes.h"
#include "sim_fixture.h"

namespace qxtest {
namespace {

using Lifetime = SimFixture;
using Threads = SimFixture;

// Handles are given out from the lowest free number. With a and b gone and c still alive, the next
// two dispatchers take over the handles of a and b in that order.
TEST_F(Lifetime, LowestFreeHandleIsReused) {
  auto a = std::make_unique<SimDevice>(line);
  auto b = std::make_unique<SimDevice>(line);
  auto c = std::make_unique<SimDevice>(line);
  int32_t ha = a->Handle(), hb = b->Handle(), hc = c->Handle();
  EXPECT_EQ(hb, ha + 1);
  EXPECT_EQ(hc, hb + 1);
  {
    // FromHandle reads the global list, so the lock is held around it. The inner block releases
    // the lock before b is destroyed.
    qx::LockGuard g(qx::TQxBaseDispatcher::GlobalDispatcherLock());
    EXPECT_EQ(qx::TQxBaseDispatcher::FromHandle(hb), b.get());
  }
  b.reset();
  {
    qx::LockGuard g(qx::TQxBaseDispatcher::GlobalDispatcherLock());
    EXPECT_EQ(qx::TQxBaseDispatcher::FromHandle(hb), nullptr);
  }
  a.reset();
  auto d = std::make_unique<SimDevice>(line);
  EXPECT_EQ(d->Handle(), ha);
  auto e = std::make_unique<SimDevice>(line);
  EXPECT_EQ(e->Handle(), hb);
}

// `arrange` plants the fault on the simulated line, and `rc` is what the open must return because
// of it.
struct FailedOpenCase {
  const char* name;
  std::function<void(SimLine&)> arrange;
  const char* device;
  int32_t rc;
};

class FailedOpen : public SimFixture, public ::testing::WithParamInterface<FailedOpenCase> {};

// Every failed open leaves a created dispatcher: no device, no rings, no threads.
TEST_P(FailedOpen, ReturnsToCreated) {
  const auto& c = GetParam();
  c.arrange(*line);
  // The option makes a successful open start the threads, which gives the checks for no threads
  // below their meaning.
  dev = std::make_unique<SimDevice>(line, SimOptions{true});
  OpenArgs a;
  a.baud = 19200;  // the open writes the line settings
  EXPECT_EQ(dev->OpenDispatcher(c.device, a.baud, a.parity, a.dataBits, a.stopBits, a.inSize, a.outSize, a.lineFlags),
            c.rc);
  EXPECT_FALSE(dev->IsOpen());
  EXPECT_FALSE(dev->ThreadsStarted());
  EXPECT_EQ(dev->ActiveThreadCount(), 0);
  // Without an output ring even a single byte has no room.
  EXPECT_EQ(dev->QueueOutputByte('x'), qx::kErrOutputBufferTooSmall);
  EXPECT_EQ(dev->InputWaiting(), 0u);
  // In the last two cases the device had been opened before the failure, so the dispatcher must
  // have closed it again.
  EXPECT_EQ(line->OpenCount(), 0);
  dev.reset();  // destroyed without a thread ever having run
}

// FailOpen and FailSetQueues take a positive system code that the open returns negated, while
// FailSetState takes the negative result itself.
INSTANTIATE_TEST_SUITE_P(
    Causes, FailedOpen,
    ::testing::Values(FailedOpenCase{"Missing", [](SimLine&) {}, kSimMissingName, -2},
                      FailedOpenCase{"AccessDenied", [](SimLine& l) { l.FailOpen(5); }, kSimDeviceName, -5},
                      FailedOpenCase{"QueuesRefused", [](SimLine& l) { l.FailSetQueues(87); }, kSimDeviceName, -87},
                      FailedOpenCase{"LineSettingsRefused", [](SimLine& l) { l.FailSetState(-31); }, kSimDeviceName,
                                     -31}),
    [](const auto& info) { return std::string(info.param.name); });

// The refused second open returns the same code as denied access and must leave the first
// dispatcher open.
TEST_F(Lifetime, BusyDeviceIsRefused) {
  OpenOrFail();
  SimDevice second(line);
  EXPECT_EQ(second.OpenDispatcher(kSimDeviceName, 9600, 0, 8, 1, 4096, 1024, 0), -5);
  EXPECT_TRUE(dev->IsOpen());
}

TEST_F(Lifetime, CloseTwiceSkipsTheDevice) {
  OpenOrFail({}, SimOptions{true});
  dev->CloseDispatcher();
  // The number of purges shows whether a close reached the device; the second close must not add
  // one.
  auto purges = line->Purges().size();
  dev->CloseDispatcher();
  EXPECT_EQ(line->Purges().size(), purges);
  EXPECT_FALSE(dev->IsOpen());
}

TEST_F(Threads, StartTwiceRaises) {
  OpenOrFail({}, SimOptions{true});
  // Written as try and catch so that the message can be compared as well as the type.
  try {
    dev->StartThreads();
    FAIL() << "no exception";
  } catch (const qx::Exception& e) {
    EXPECT_STREQ(e.what(), "Dispatcher already started");
  }
  EXPECT_TRUE(dev->ThreadsStarted());
}

TEST_F(Threads, StartAfterACompletedStop) {
  OpenOrFail({}, SimOptions{true});
  dev->StopThreads();
  // Waits until the old threads are gone, because the restart is tested from a completed stop.
  ASSERT_TRUE(Eventually([&] { return dev->ActiveThreadCount() == 0; }));
  EXPECT_FALSE(dev->ThreadsStarted());
  ASSERT_NO_THROW(dev->StartThreads());
  EXPECT_TRUE(dev->ThreadsStarted());
  EXPECT_EQ(dev->ActiveThreadCount(), 3);
  dev.reset();
  // The dispatcher no longer exists here, so the count is read through the class and not through
  // an object.
  EXPECT_TRUE(Eventually([] { return qx::TQxBaseDispatcher::LiveThreadCount() == 0; }));
}

// The last three fields are the expected levels of threads 0, 1 and 2.
struct PriorityCase {
  const char* name;
  bool rs485;
  int8_t boost;
  int com, dispatch, output;
};

class Priorities : public SimFixture, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(Priorities, Levels) {
  OpenOrFail({}, SimOptions{true});
  const auto& c = GetParam();
  dev->ChangeRS485(c.rs485);
  dev->ChangePriorityBoost(c.boost);
  EXPECT_EQ(dev->ThreadPriority(0), c.com);
  EXPECT_EQ(dev->ThreadPriority(1), c.dispatch);
  EXPECT_EQ(dev->ThreadPriority(2), c.output);
}

// The level is 3 plus the boost, and under RS485 the output thread gets one more: boost 2 gives 5,
// 5 and 6.
INSTANTIATE_TEST_SUITE_P(Modes, Priorities,
                         ::testing::Values(PriorityCase{"RS485Boost1", true, 1, 4, 4, 5},
                                           PriorityCase{"PlainBoost1", false, 1, 4, 4, 4},
                                           PriorityCase{"PlainBoostMinus2", false, -2, 1, 1, 1},
                                           PriorityCase{"RS485Boost2", true, 2, 5, 5, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Threads, SameBoostChangesNothing) {
  OpenOrFail({}, SimOptions{true});
  dev->ChangePriorityBoost(1);
  // Sets a level behind the dispatcher's back. Repeating boost 1 must leave the 6 alone, while a
  // different boost sets the level anew.
  dev->ForcePriority(0, 6);
  dev->ChangePriorityBoost(1);
  EXPECT_EQ(dev->ThreadPriority(0), 6);
  dev->ChangePriorityBoost(0);
  EXPECT_EQ(dev->ThreadPriority(0), 3);
}

TEST_F(Threads, ThreadsRunAtNormalUntilBoosted) {
  OpenOrFail({}, SimOptions{true});
  EXPECT_EQ(dev->ThreadPriority(0), qx::kPriorityNormal);
  EXPECT_EQ(dev->ThreadPriority(2), qx::kPriorityNormal);
  // There are three threads, numbered 0 to 2, and any other index tested here gives -1.
  EXPECT_EQ(dev->ThreadPriority(3), -1);
}

TEST_F(Threads, RegularPassFindsInputWithoutAnEvent) {
  OpenOrFail({}, SimOptions{true});
  // The second argument withholds the event, so only the periodic pass can find these bytes.
  line->Feed(Sequence(7), false);
  EXPECT_TRUE(Eventually([&] { return dev->InputWaiting() == 7; }));
}

TEST_F(Threads, RingEventSetsItsChangeBitEvenWhenTheRingIsOver) {
  OpenOrFail({}, SimOptions{true});
  line->Ring();
  // 0x04 is the bit saying that the ring signal changed. It stays in the shadow after the level
  // bit has gone back to 0, so a short ring is not lost.
  EXPECT_TRUE(Eventually([&] { return (dev->ModemShadow() & 0x04) != 0; }));
  EXPECT_EQ(dev->ModemShadow() & qx::kMsRing, 0u);
}

TEST_F(Threads, LineErrorEventsReachTheWord) {
  OpenOrFail({}, SimOptions{true});
  line->InjectErrors(qx::kErrOverrun | qx::kErrBreak);
  EXPECT_TRUE(Eventually([&] { return dev->LineErrorWord() == (qx::kErrOverrun | qx::kErrBreak); }));
  // Each call takes one error out of the word, so two bits need two calls. The break is also
  // remembered separately and can still be taken afterwards.
  EXPECT_EQ(dev->TakeLineError(), 2);
  EXPECT_EQ(dev->TakeLineError(), 9);
  EXPECT_TRUE(dev->TakeBreak());
}

TEST_F(Threads, ChangeLineWaitsForPendingOutput) {
  OpenOrFail({}, SimOptions{true});
  // Holds the six bytes back so that ChangeLine finds output pending. The helper thread lets them
  // go after 30 ms, while ChangeLine is waiting in this one.
  line->StallWrites(true);
  ASSERT_EQ(dev->QueueOutputBlock("abcdef", 6), 0);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    line->StallWrites(false);
  });
  ASSERT_EQ(dev->ChangeLine(19200, 5, 9, 3), 0);
  release.join();
  EXPECT_EQ(line->Output().size(), 6u) << "the line changed only after the ring drained";
  EXPECT_GE(line->IdleSleeps().size(), 2u) << "drain polls, then the idle wait";
}

}  // namespace
}  // namespace qxtest
