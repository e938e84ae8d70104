// Notification targets, the notification switch, data-available events, data, timer and status
// triggers, look-ahead consumption, deferred removal and close during delivery, on the simulated
// device. Without threads the test plays the dispatch thread and owns the notification windows,
// so each message is handled while the delivery runs.
#include <atomic>
#include <cstring>
#include <string>

#include "clock/engine_clock.h"
#include "errors/result_codes.h"
#include "trigger_support.h"

namespace qxtest {
namespace {

using qx::kMsgDataAvailable;
using qx::kMsgDataTrigger;
using qx::kMsgStatusTrigger;
using qx::kMsgTimerTrigger;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Base of the plain tests and of the parameterised suites below. Nothing happens by itself: bytes
// enter the ring only through FillInput, and events go out only when a test calls one of the Check
// functions or DeliverEvent.
class Triggers : public SimFixture {
 protected:
  void SetUp() override { OpenOrFail(); }
  // One target with an event handler assigned, so every delivery reaches it.
  void Listen(RecordingWindow& w) {
    // Registering alone is not enough: a lone target is skipped until the switch is forced on, as
    // OneTargetWithoutForcingIsNotSentTo shows.
    dev->AddNotificationTarget(w.Handle());
    dev->NotificationSwitch(qx::kNotifyForcedOn);
  }
  void Arrive(const std::vector<uint8_t>& bytes) {
    line->Feed(bytes);
    // FillInput returns whether it moved any bytes, so an empty list must give false. The
    // NothingArrived case below depends on that.
    EXPECT_EQ(dev->FillInput(), !bytes.empty());
  }
  // Runs the data-trigger check the way the dispatch thread does: again while it returns true.
  int RunDataChecks() {
    // Counts the checks that returned true. The limit of 100 lets a check that keeps reporting
    // success end in a failed expectation instead of hanging the test program.
    int passes = 0;
    while (dev->CheckDataTriggers() && passes < 100) ++passes;
    return passes;
  }
  // Drains the log: each entry is removed as it is read, so a second call returns only what was
  // logged in between. The log's lock is held for the whole loop.
  std::vector<qx::LogEntryHeader> LogEntries() {
    qx::LockGuard g(dev->LogLock());
    std::vector<qx::LogEntryHeader> out;
    qx::LogEntryHeader h;
    uint32_t n;
    while (dev->DispatchLog().TakeOldestLogEntry(h, n)) out.push_back(h);
    return out;
  }
  void TakenBeforeTheScanKeepTheirSlots(uint32_t scanned, const std::vector<uint8_t>& taken);
  RecordingWindow window;
};

// ---- data available

TEST_F(Triggers, FiveBytesGiveOneAvailableEventUntilMoreArrive) {
  // The check returns false because the announced bytes are still waiting, which tells the
  // dispatch thread not to go round again. An unchanged count is not announced twice. When 2 more
  // bytes arrive, the next event carries the total of 7 and not the 2 new ones.
  Listen(window);
  dev->SetAvailThreshold(1);
  Arrive(Sequence(5, 10));
  EXPECT_FALSE(dev->CheckDataTriggers());  // nobody took the 5 announced bytes
  ASSERT_EQ(window.got.size(), 1u);
  EXPECT_EQ(window.got[0].message, kMsgDataAvailable);
  EXPECT_EQ(window.got[0].wParam, 5u);
  EXPECT_EQ(window.got[0].lParam, PackedLParam(dev->Handle(), 0));
  EXPECT_EQ(dev->InputWaiting(), 5u);

  EXPECT_FALSE(dev->CheckDataTriggers());
  EXPECT_EQ(window.got.size(), 1u);

  Arrive(Sequence(2, 20));
  dev->CheckDataTriggers();
  ASSERT_EQ(window.got.size(), 2u);
  EXPECT_EQ(window.got[1].wParam, 7u);
}

// One row: the threshold set, the number of bytes that then arrive, and whether they are to be
// announced.
struct ThresholdCase {
  const char* name;
  uint16_t threshold;
  size_t arriving;
  bool announced;
};

class AvailThresholds : public Triggers, public ::testing::WithParamInterface<ThresholdCase> {};

// The comparison is "at least": 5 bytes reach a threshold of 5 but not one of 6. A threshold of 0
// switches the event off instead of matching everything. The bytes stay in the ring in each case.
TEST_P(AvailThresholds, AnnouncedOnlyFromTheThresholdOn) {
  Listen(window);
  dev->SetAvailThreshold(GetParam().threshold);
  Arrive(Sequence(GetParam().arriving));
  RunDataChecks();
  EXPECT_EQ(window.got.size(), GetParam().announced ? 1u : 0u);
  EXPECT_EQ(dev->InputWaiting(), GetParam().arriving);
}

INSTANTIATE_TEST_SUITE_P(Counts, AvailThresholds,
                         ::testing::Values(ThresholdCase{"ZeroMeansNone", 0, 5, false},
                                           ThresholdCase{"OneOfFive", 1, 5, true},
                                           ThresholdCase{"ExactlyReached", 5, 5, true},
                                           ThresholdCase{"OneShort", 6, 5, false},
                                           ThresholdCase{"NothingArrived", 1, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Taking everything that was announced makes the check return true, so the dispatch thread would
// look again at once; the second check finds nothing and returns false. An emptied ring must not
// be mistaken for a full one, hence the InputFull check.
TEST_F(Triggers, HandlerTakingAllAnnouncedBytesMakesTheDeliverySucceed) {
  Listen(window);
  dev->SetAvailThreshold(1);
  std::vector<uint8_t> taken;
  window.onMessage = [&](const Received& r) {
    for (uintptr_t i = 0; i < r.wParam; ++i) {
      uint8_t b;
      ASSERT_EQ(dev->TakeInputByte(b), 0);
      taken.push_back(b);
    }
  };
  Arrive(Sequence(5, 1));
  EXPECT_TRUE(dev->CheckDataTriggers());
  EXPECT_EQ(taken, Sequence(5, 1));
  EXPECT_EQ(dev->InputWaiting(), 0u);
  EXPECT_FALSE(dev->InputFull());
  EXPECT_FALSE(dev->CheckDataTriggers());
}

// During a delivery, takes advance a look-ahead position while the tail stays put. InputWaiting
// follows the look-ahead, 5, 4, 3, 2, but PeekInput still counts from the tail. When the handler
// returns, the tail moves by the 3 bytes taken, so 43 is the next byte. The check returns false
// because 2 announced bytes were left.
TEST_F(Triggers, HandlerReadingThreeOfFiveConsumesExactlyThree) {
  Listen(window);
  dev->SetAvailThreshold(1);
  std::vector<uint32_t> waiting;
  std::vector<uint8_t> taken;
  window.onMessage = [&](const Received&) {
    EXPECT_TRUE(dev->Dispatching());
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(dev->InputWaiting());
      uint8_t b;
      ASSERT_EQ(dev->TakeInputByte(b), 0);
      taken.push_back(b);
    }
    waiting.push_back(dev->InputWaiting());
    // Looking ahead moves nothing: the first byte is still at the tail.
    uint8_t first;
    ASSERT_EQ(dev->PeekInput(1, first), 0);
    EXPECT_EQ(first, 40);
  };
  Arrive(Sequence(5, 40));
  EXPECT_FALSE(dev->CheckDataTriggers());
  EXPECT_EQ(taken, Sequence(3, 40));
  EXPECT_EQ(waiting, (std::vector<uint32_t>{5, 4, 3, 2}));
  EXPECT_FALSE(dev->Dispatching());
  EXPECT_EQ(dev->InputWaiting(), 2u);
  EXPECT_EQ(TakeAll(*dev), Sequence(2, 43));
}

// Takes beyond the input fail without moving the look-ahead position. Otherwise the tail would be
// advanced past the head once the handler returns.
TEST_F(Triggers, LookAheadStopsAtTheEndOfTheInput) {
  Listen(window);
  dev->SetAvailThreshold(1);
  std::vector<int32_t> results;
  window.onMessage = [&](const Received&) {
    uint8_t b;
    for (int i = 0; i < 4; ++i) results.push_back(dev->TakeInputByte(b));
    EXPECT_EQ(dev->InputWaiting(), 0u);
  };
  Arrive(Sequence(2));
  EXPECT_TRUE(dev->CheckDataTriggers());  // the two announced bytes were taken
  EXPECT_EQ(results, (std::vector<int32_t>{0, 0, qx::kErrBufferIsEmpty, qx::kErrBufferIsEmpty}));
  EXPECT_EQ(dev->InputWaiting(), 0u);
}

// A discard during a delivery is only noted. The five bytes can still be peeked at until the
// handler returns, then they all go, including the four the handler never took. Because none of
// the announced bytes are left, the check counts as successful.
TEST_F(Triggers, DiscardInsideTheHandlerDropsEverythingWhenItEnds) {
  Listen(window);
  dev->SetAvailThreshold(1);
  window.onMessage = [&](const Received&) {
    uint8_t b;
    ASSERT_EQ(dev->TakeInputByte(b), 0);
    dev->DiscardInput();
    // Still there while the handler runs.
    EXPECT_EQ(dev->PeekInput(5, b), 0);
  };
  Arrive(Sequence(5));
  EXPECT_TRUE(dev->CheckDataTriggers());  // all five announced bytes went
  EXPECT_EQ(dev->InputWaiting(), 0u);
  uint8_t b;
  EXPECT_EQ(dev->TakeInputByte(b), qx::kErrBufferIsEmpty);
}

// With notifications off, DeliverEvent returns true at once, even for a data-available event whose
// bytes are all still waiting.
TEST_F(Triggers, OwnWindowAloneWithoutEventHandlerGetsNothing) {
  dev->AddNotificationTarget(window.Handle());
  dev->NotificationSwitch(qx::kNotifyForcedOff);
  dev->SetAvailThreshold(1);
  Arrive(Sequence(5));
  EXPECT_FALSE(dev->NotificationsOn());
  EXPECT_TRUE(dev->DeliverEvent(kMsgDataAvailable, 5, 0));
  EXPECT_TRUE(window.got.empty());
  EXPECT_EQ(dev->InputWaiting(), 5u);
}

TEST_F(Triggers, OneTargetWithoutForcingIsNotSentTo) {
  // Registering turns notifications on, but a lone target is the component's own window: it
  // is sent to only once an event handler forces it.
  dev->AddNotificationTarget(window.Handle());
  Arrive(Sequence(3));
  EXPECT_TRUE(dev->NotificationsOn());
  // Nobody was sent the event, so the 3 announced bytes are still there and the result is false. A
  // timer event announces no bytes and gives true in the same situation.
  EXPECT_FALSE(dev->DeliverEvent(kMsgDataAvailable, 3, 0));
  EXPECT_TRUE(dev->DeliverEvent(kMsgTimerTrigger, 1, 0));
  EXPECT_TRUE(window.got.empty());
  EXPECT_EQ(dev->InputWaiting(), 3u);
}

// ---- the notification switch

struct SwitchStep {
  // Gets the device, then the handle of the fixture's window (a) and that of a second window (b).
  std::function<void(qx::TQxBaseDispatcher&, qx::WindowHandle, qx::WindowHandle)> act;
  bool on;
};

// The steps form one sequence, and each starts from the state the previous one left. Mode 0
// recomputes, 1 forces on, 2 drops the forcing. Without forcing, one target keeps notifications on
// only until the next recompute, while two targets or a procedure handler keep them on through it.
TEST_F(Triggers, NotificationSwitchFollowsTargetsHandlersAndForcing) {
  RecordingWindow other;
  // The plus turns the lambda into a plain function pointer, so that adding and removing name the
  // same handler.
  auto proc = +[](uint32_t, uintptr_t, intptr_t) {};
  using D = qx::TQxBaseDispatcher;
  using W = qx::WindowHandle;
  // New steps belong at the end: inserting one changes the state that all later expectations build
  // on. The last step stays on only because the step before it has forced the switch.
  const SwitchStep steps[] = {
      {[](D& d, W, W) { d.NotificationSwitch(0); }, false},
      {[](D& d, W a, W) { d.AddNotificationTarget(a); }, true},
      {[](D& d, W, W) { d.NotificationSwitch(2); }, false},
      {[](D& d, W, W) { d.NotificationSwitch(1); }, true},
      {[](D& d, W, W) { d.NotificationSwitch(0); }, true},  // forced stays
      {[](D& d, W, W) { d.NotificationSwitch(7); }, true},  // unknown mode: no change
      {[](D& d, W, W) { d.NotificationSwitch(2); }, false},
      {[](D& d, W, W b) { d.AddNotificationTarget(b); }, true},
      {[](D& d, W, W) { d.NotificationSwitch(2); }, true},  // two targets want it
      {[](D& d, W, W b) { d.RemoveNotificationTarget(b); }, true},  // not re-run on removal
      {[](D& d, W, W) { d.NotificationSwitch(0); }, false},
      {[proc](D& d, W, W) { d.AddProcedureHandler(proc); }, true},
      {[proc](D& d, W, W) { d.RemoveProcedureHandler(proc); }, false},
      {[](D& d, W, W) { d.NotificationSwitch(1); }, true},
      {[](D& d, W, W) { d.RemoveNotificationTarget(12345); }, true},  // unknown: recompute only
  };
  int i = 0;
  for (const auto& s : steps) {
    s.act(*dev, window.Handle(), other.Handle());
    EXPECT_EQ(dev->NotificationsOn(), s.on) << "step " << i;
    ++i;
  }
}

// Adding the target turns notifications on. Removing a handle that is not in the list leaves the
// list alone but still runs the switch, and a lone target without forcing then turns them off.
TEST_F(Triggers, RemovingAnUnknownTargetRecomputes) {
  dev->AddNotificationTarget(window.Handle());
  EXPECT_TRUE(dev->NotificationsOn());
  dev->RemoveNotificationTarget(window.Handle() + 1000);
  EXPECT_FALSE(dev->NotificationsOn());
  EXPECT_EQ(dev->NotificationTargetCount(), 1u);
  dev->RemoveNotificationTarget(window.Handle());
  EXPECT_EQ(dev->NotificationTargetCount(), 0u);
}

// ---- deferred removal and close during delivery

TEST_F(Triggers, TargetsRemovedDuringDeliveryAreMarkedThenFreed) {
  // Records are only marked while a delivery is running, because the delivery is still walking the
  // list. The count inside the handler therefore stays 2, and both records go when the delivery
  // ends.
  RecordingWindow second;
  dev->AddNotificationTarget(window.Handle());
  dev->AddNotificationTarget(second.Handle());  // two targets: sent without forcing
  size_t countInside = 0;
  window.onMessage = [&](const Received&) {
    dev->RemoveNotificationTarget(window.Handle());
    dev->RemoveNotificationTarget(second.Handle());
    countInside = dev->NotificationTargetCount();
  };
  EXPECT_TRUE(dev->DeliverEvent(kMsgTimerTrigger, 3, 0));
  EXPECT_EQ(countInside, 2u);
  EXPECT_TRUE(second.got.empty());  // marked before its turn: skipped
  EXPECT_EQ(dev->NotificationTargetCount(), 0u);
  EXPECT_FALSE(dev->NotificationsOn());  // the switch ran when the records went
}

// Tells MethodHandler what to do during a call and keeps what it saw. The device pointer does not
// own the device.
struct MethodProbe {
  qx::TQxBaseDispatcher* dev = nullptr;
  int calls = 0;
  // Number of handler records seen from inside the call, after any removal or close.
  size_t handlersInside = 0;
  bool removeSelf = false;
  bool close = false;
};

// The user pointer carries the probe and is also part of the registration: removal needs the same
// function and the same pointer that were added. The count is read last so that it shows whether
// the removal has already freed the record.
void MethodHandler(void* user, uint32_t, uintptr_t, intptr_t) {
  auto* p = static_cast<MethodProbe*>(user);
  ++p->calls;
  if (p->removeSelf) p->dev->RemoveMethodHandler(&MethodHandler, user);
  if (p->close) p->dev->CloseDispatcher();
  p->handlersInside = p->dev->HandlerCount();
}

// The record must outlive the call that removes it, so one handler is still counted inside. It is
// gone once DeliverEvent returns, and the second delivery succeeds without calling anything.
TEST_F(Triggers, MethodHandlerRemovingItselfIsFreedWhenDeliveryEnds) {
  MethodProbe probe;
  probe.dev = dev.get();
  probe.removeSelf = true;
  dev->AddMethodHandler(&MethodHandler, &probe);
  EXPECT_TRUE(dev->NotificationsOn());
  EXPECT_TRUE(dev->DeliverEvent(kMsgTimerTrigger, 1, 0));
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.handlersInside, 1u);
  EXPECT_EQ(dev->HandlerCount(), 0u);
  EXPECT_TRUE(dev->DeliverEvent(kMsgTimerTrigger, 1, 0));  // nothing left to call
  EXPECT_EQ(probe.calls, 1);
}

// A close from inside a handler only marks the dispatcher as closing. The delivery stops before it
// reaches the window and returns false, and the rings keep their bytes because the code up the
// call chain may still be using them. ReleaseDispatcher then frees them, after which a peek finds
// nothing.
TEST_F(Triggers, CloseInsideAHandlerEndsDeliveryAndLeavesTheRingsToTheRelease) {
  RecordingWindow second;
  MethodProbe probe;
  probe.dev = dev.get();
  probe.close = true;
  dev->AddMethodHandler(&MethodHandler, &probe);
  dev->AddNotificationTarget(window.Handle());
  dev->NotificationSwitch(qx::kNotifyForcedOn);
  Arrive(Sequence(5));
  EXPECT_FALSE(dev->DeliverEvent(kMsgDataAvailable, 5, 0));
  EXPECT_EQ(probe.calls, 1);
  EXPECT_TRUE(window.got.empty());  // delivery ended after the closing handler
  EXPECT_TRUE(dev->ClosePending());
  EXPECT_FALSE(dev->Dispatching());
  uint8_t b;
  EXPECT_EQ(dev->PeekInput(1, b), 0) << "the rings stay until the release";
  dev->ReleaseDispatcher();  // what the dispatch thread does next
  EXPECT_EQ(dev->PeekInput(1, b), qx::kErrBufferIsEmpty);
}

// Here the dispatch thread sends to a window of the test thread and waits inside the send while
// the handler runs. A close that waited for that thread to end would deadlock, so it only sets the
// pending mark, and the dispatch thread does the release after its send returns.
TEST(TriggersThreaded, CloseFromTheWindowDuringDeliveryIsFinishedByTheDispatchThread) {
  auto line = std::make_shared<SimLine>();
  auto dev = std::make_unique<SimDevice>(line);
  ASSERT_EQ(dev->OpenDispatcher(kSimDeviceName, 9600, 0, 8, 1, 4096, 1024, 0), 0);
  RecordingWindow window;
  dev->AddNotificationTarget(window.Handle());
  dev->NotificationSwitch(qx::kNotifyForcedOn);
  dev->SetAvailThreshold(1);
  bool pendingInside = false;
  // Starts at -1, so that a handler that never ran cannot pass for a successful peek, which
  // returns 0.
  int32_t peekInside = -1;
  window.onMessage = [&](const Received&) {
    dev->CloseDispatcher();
    pendingInside = dev->ClosePending();
    uint8_t b;
    peekInside = dev->PeekInput(1, b);
  };
  line->Feed(Sequence(5));
  // The window belongs to this thread: its messages are handled while it pumps.
  ASSERT_TRUE(Eventually([&] {
    qx::PumpMessageStep();
    // Waits for the threads to end as well as for the message: the rings are released by the
    // dispatch thread, so the peek below would otherwise race with it.
    return !window.got.empty() && dev->ActiveThreadCount() == 0;
  }, 20000));
  EXPECT_EQ(window.got.size(), 1u);
  EXPECT_TRUE(pendingInside);
  EXPECT_EQ(peekInside, 0);
  EXPECT_FALSE(dev->ThreadsStarted());
  uint8_t b;
  EXPECT_EQ(dev->PeekInput(1, b), qx::kErrBufferIsEmpty);  // released by the dispatch thread
  // Destroys the device while the window still exists. Left to the end of the scope, the window
  // would go first, because it was declared later.
  dev.reset();
}

// ---- data triggers

struct PatternCase {
  // One stream: the pattern, how it is compared, the pieces in which the bytes arrive, and the
  // number of triggers expected in total.
  const char* name;
  std::string pattern;
  bool ignoreCase;
  std::vector<std::string> chunks;  // arriving one read at a time
  int fires;
};

class DataPatterns : public Triggers, public ::testing::WithParamInterface<PatternCase> {};

// The checks run after each chunk, so a partial match has to survive from one scan to the next:
// "CONNECT" arrives as "xxCON", "N", "ECTyy" and fires once. No threshold is set, so only data
// triggers reach the window. The low word of lParam carries the pattern's length.
TEST_P(DataPatterns, FiresOncePerFoundPattern) {
  Listen(window);
  const auto& c = GetParam();
  auto pattern = Bytes(c.pattern);
  // The empty pattern gets a valid handle too, but it never fires.
  int32_t handle = dev->AddDataTrigger(pattern.data(), static_cast<uint32_t>(pattern.size()), c.ignoreCase);
  ASSERT_GT(handle, 0);
  for (const auto& chunk : c.chunks) {
    Arrive(Bytes(chunk));
    RunDataChecks();
  }
  ASSERT_EQ(static_cast<int>(window.got.size()), c.fires);
  for (const auto& r : window.got) {
    EXPECT_EQ(r.message, kMsgDataTrigger);
    EXPECT_EQ(r.wParam, static_cast<uintptr_t>(handle));
    EXPECT_EQ(r.lParam, PackedLParam(dev->Handle(), static_cast<uint32_t>(pattern.size())));
  }
  EXPECT_FALSE(dev->CheckDataTriggers());
}

// The self-overlapping patterns need a proper fallback after a mismatch. For "aab" in "aaab" the
// third 'a' breaks the match, yet two matched bytes must be kept, or the 'b' would come too early.
// For "abac" in "ababac" the scan falls back to "ab". After a full match it starts from nothing:
// "abababa" holds "aba" at bytes 1-3 and 5-7, and the one at 3-5 is not reported because it shares
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Streams, DataPatterns,
    ::testing::Values(PatternCase{"Plain", "OK", false, {"xxOKyy"}, 1},
                      PatternCase{"StartInsideAFailedStart", "aab", false, {"aaab"}, 1},
                      PatternCase{"OverlappingCandidates", "abac", false, {"ababac"}, 1},
                      PatternCase{"RepeatedNotSharingBytes", "aba", false, {"abababa"}, 2},
                      PatternCase{"SingleByte", "x", false, {"xxx"}, 3},
                      PatternCase{"SplitAcrossReads", "CONNECT", false, {"xxCON", "N", "ECTyy"}, 1},
                      PatternCase{"IgnoreCase", "ok", true, {"xOky", "oK"}, 2},
                      PatternCase{"CaseMatters", "ok", false, {"OK", "Ok"}, 0},
                      PatternCase{"LongestPattern", std::string(22, 'z'), false, {std::string(21, 'z'), "zz"}, 1},
                      PatternCase{"NoPattern", "", false, {"anything"}, 0},
                      PatternCase{"Absent", "AT", false, {"TA", "A", "xT"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Triggers, PatternAcrossTheRingEnd) {
  Listen(window);
  auto pattern = Bytes("WRAP");
  ASSERT_GT(dev->AddDataTrigger(pattern.data(), 4, false), 0);
  // Fills all but the last two slots, so that the next bytes land on both sides of the ring's end.
  // The discard below empties the ring but does not move its positions back to slot 0.
  Arrive(std::vector<uint8_t>(qx::kInputRingSize - 2, '.'));
  RunDataChecks();
  dev->DiscardInput();
  Arrive(Bytes("WRAP!"));  // W, R at 8190, 8191; A, P at 0, 1
  RunDataChecks();
  EXPECT_EQ(window.Messages(), std::vector<uint32_t>{kMsgDataTrigger});
  // A trigger that fires removes nothing from the ring; the pattern is still there for the host to
  // read.
  EXPECT_EQ(TakeAll(*dev), Bytes("WRAP!"));
}

// In a full ring the write position has come round to the read position, the same as in an empty
// one, so the scan has to tell "all new" from "nothing new". It finds END once. Neither a repeated
// check nor the end of the full state, when one byte is taken, may start the scan over.
TEST_F(Triggers, FullRingIsScannedOnce) {
  Listen(window);
  auto pattern = Bytes("END");
  ASSERT_GT(dev->AddDataTrigger(pattern.data(), 3, false), 0);
  auto bytes = std::vector<uint8_t>(qx::kInputRingSize, '.');
  bytes[qx::kInputRingSize - 3] = 'E';
  bytes[qx::kInputRingSize - 2] = 'N';
  bytes[qx::kInputRingSize - 1] = 'D';
  Arrive(bytes);
  ASSERT_TRUE(dev->InputFull());
  RunDataChecks();
  EXPECT_EQ(window.got.size(), 1u);
  RunDataChecks();
  uint8_t b;
  ASSERT_EQ(dev->TakeInputByte(b), 0);
  RunDataChecks();
  EXPECT_EQ(window.got.size(), 1u);
}

// The scan stops at the match: first the 2 bytes before CR are announced, then the trigger goes
// out, then the rest is scanned. The last event counts all 5 waiting bytes because the handler
// took none. A host can thus read a line's content before it is told of the terminator.
TEST_F(Triggers, AvailableBeforeTheMatchThenTheTriggerThenTheRest) {
  Listen(window);
  dev->SetAvailThreshold(1);
  uint8_t cr = '\r';
  int32_t handle = dev->AddDataTrigger(&cr, 1, false);
  ASSERT_GT(handle, 0);
  Arrive(Bytes("AT\rxx"));
  RunDataChecks();
  ASSERT_EQ(window.got.size(), 3u);
  EXPECT_EQ(window.got[0].message, kMsgDataAvailable);
  EXPECT_EQ(window.got[0].wParam, 2u);  // the bytes before the pattern
  EXPECT_EQ(window.got[1].message, kMsgDataTrigger);
  EXPECT_EQ(window.got[1].wParam, static_cast<uintptr_t>(handle));
  EXPECT_EQ(window.got[2].message, kMsgDataAvailable);
  EXPECT_EQ(window.got[2].wParam, 5u);  // nothing was taken
}

// Both patterns end at the CR. The one added later is delivered first, and the order in the window
// shows it; handlers that rely on an order among such triggers depend on this.
TEST_F(Triggers, TriggersMatchingAtTheSameByteAreDeliveredLastFirst) {
  Listen(window);
  auto a = Bytes("OK\r"), b = Bytes("\r");
  int32_t ha = dev->AddDataTrigger(a.data(), 3, false);
  int32_t hb = dev->AddDataTrigger(b.data(), 1, false);
  Arrive(Bytes("OK\r"));
  RunDataChecks();
  ASSERT_EQ(window.got.size(), 2u);
  EXPECT_EQ(window.got[0].wParam, static_cast<uintptr_t>(hb));
  EXPECT_EQ(window.got[1].wParam, static_cast<uintptr_t>(ha));
}

// "C" directly follows "AB" in the stream of kept bytes, but the discard lies between them, so the
// half-finished match has to be dropped with the bytes.
TEST_F(Triggers, DiscardForgetsPartialMatches) {
  Listen(window);
  auto p = Bytes("ABC");
  ASSERT_GT(dev->AddDataTrigger(p.data(), 3, false), 0);
  Arrive(Bytes("AB"));
  RunDataChecks();
  dev->DiscardInput();
  Arrive(Bytes("C"));
  RunDataChecks();
  EXPECT_TRUE(window.got.empty());
}

// Bytes the host takes between a fill and the trigger check are offered all the same, and
// FillInput does not write over them before the scan has seen them. `scanned` bytes arrive, are
// scanned and taken first, so that the unscanned `taken` ones sit where the case wants them.
void Triggers::TakenBeforeTheScanKeepTheirSlots(uint32_t scanned, const std::vector<uint8_t>& taken) {
  // The host empties the ring before the scan runs, so the free space counted from the tail would
  // be the whole ring. FillInput must go by the scan position instead. With the 6 bytes of
  // "xxOKyy" unscanned, only 8192 - 6 = 8186 of the fed bytes may come in.
  Listen(window);
  auto p = Bytes("OK");
  int32_t handle = dev->AddDataTrigger(p.data(), 2, false);
  if (scanned != 0) {
    Arrive(std::vector<uint8_t>(scanned, '.'));
    RunDataChecks();
    EXPECT_EQ(TakeAll(*dev).size(), scanned);
  }
  Arrive(taken);
  EXPECT_EQ(TakeAll(*dev), taken);
  // A ring's worth arrives before the scan runs: the unscanned bytes keep their slots.
  line->Feed(std::vector<uint8_t>(qx::kInputRingSize, '.'));
  ASSERT_TRUE(dev->FillInput());
  EXPECT_EQ(dev->InputWaiting(), qx::kInputRingSize - taken.size());
  // Fires only if "OK" was not overwritten: the bytes that are arriving are all dots.
  RunDataChecks();
  ASSERT_EQ(window.got.size(), 1u);
  EXPECT_EQ(window.got[0].wParam, static_cast<uintptr_t>(handle));
  // Scanned now: the rest comes in, every byte in its order, and no pattern fires twice.
  ASSERT_TRUE(dev->FillInput());
  // The scan has passed the taken bytes, so their slots are free and the remainder that was held
  // back on the line now fits. The ring becomes exactly full, which also shows that no byte was
  // lost between the two fills.
  EXPECT_TRUE(dev->InputFull());
  RunDataChecks();
  EXPECT_EQ(window.got.size(), 1u);
  EXPECT_EQ(TakeAll(*dev), std::vector<uint8_t>(qx::kInputRingSize, '.'));
}

TEST_F(Triggers, BytesTakenBeforeTheScanAreStillOffered) { TakenBeforeTheScanKeepTheirSlots(0, Bytes("xxOKyy")); }

// The same with the unscanned bytes on both sides of the ring's end (slots 8000-8191 and
// 0-107): the fill that follows starts at slot 108, and its first read, which may reach to the
// end of the ring, must stop short of slot 8000. A scripted driver input places the bytes in
// exactly these slots; a real line cannot be timed to do so.
TEST_F(Triggers, FillStopsShortOfUnscannedSlotsBeforeTheRingEnd) {
  // 300 bytes starting at slot 8000 use 192 slots up to the end and 108 from slot 0. That leaves
  // slots 108 to 7999, 7892 in all. "OK" sits in the very first unscanned slots, 8000 and 8001, so
  // a read that went only two bytes too far would already spoil the match.
  auto crossing = std::vector<uint8_t>(300, '-');
  crossing[0] = 'O';
  crossing[1] = 'K';
  TakenBeforeTheScanKeepTheirSlots(8000, crossing);
}

// A discard after the host took unscanned bytes: the taken ones are offered, the discarded ones
// are not, and a match begun before the discard does not finish after it.
TEST_F(Triggers, DiscardSkipsOnlyTheDiscardedBytes) {
  // Three groups meet in one scan: "OKA" was taken unscanned, "OK" was discarded, "B" is new. The
  // first fires the OK trigger and begins "AB" with its 'A'. The discarded "OK" must not fire a
  // second time, and "B" must not complete the match across the gap.
  Listen(window);
  auto ok = Bytes("OK"), ab = Bytes("AB");
  int32_t hok = dev->AddDataTrigger(ok.data(), 2, false);
  ASSERT_GT(dev->AddDataTrigger(ab.data(), 2, false), 0);
  Arrive(Bytes("OKA"));
  uint8_t b;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(dev->TakeInputByte(b), 0);
  Arrive(Bytes("OK"));
  dev->DiscardInput();
  Arrive(Bytes("B"));
  RunDataChecks();
  ASSERT_EQ(window.got.size(), 1u);
  EXPECT_EQ(window.got[0].wParam, static_cast<uintptr_t>(hok));
}

// The handler is called for the 'K' but can take past the match, up to the end of the input, so
// "!" is taken as well even though the scan has not reached it yet.
TEST_F(Triggers, DataTriggerHandlerLooksAheadToo) {
  Listen(window);
  auto p = Bytes("K");
  ASSERT_GT(dev->AddDataTrigger(p.data(), 1, false), 0);
  std::vector<uint8_t> taken;
  window.onMessage = [&](const Received&) { taken = TakeAll(*dev); };
  Arrive(Bytes("OK!"));
  RunDataChecks();
  EXPECT_EQ(taken, Bytes("OK!"));
  EXPECT_EQ(dev->InputWaiting(), 0u);
}

// ---- timer and status triggers

TEST_F(Triggers, TimerTriggerFiresOnceAndAgainAfterAReset) {
  // A timer disarms itself when it fires, so the second check returns false until
  // ResetTimerTrigger starts it again. The handle stays the same, and both messages carry it.
  Listen(window);
  int32_t handle = dev->AddTimerTrigger(0);  // expires at the next tick
  ASSERT_GT(handle, 0);
  ASSERT_TRUE(Eventually([&] { return dev->CheckTimerTriggers(); }));
  EXPECT_FALSE(dev->CheckTimerTriggers());
  ASSERT_EQ(dev->ResetTimerTrigger(static_cast<uint32_t>(handle), 0), 0);
  ASSERT_TRUE(Eventually([&] { return dev->CheckTimerTriggers(); }));
  ASSERT_EQ(window.got.size(), 2u);
  for (const auto& r : window.got) {
    EXPECT_EQ(r.message, kMsgTimerTrigger);
    EXPECT_EQ(r.wParam, static_cast<uintptr_t>(handle));
    EXPECT_EQ(r.lParam, PackedLParam(dev->Handle(), 0));
  }
}

// The result relies on the check running long before 100000 ticks have passed; nothing is waited
// for here.
TEST_F(Triggers, LongTimerDoesNotFireYet) {
  Listen(window);
  ASSERT_GT(dev->AddTimerTrigger(100000), 0);
  EXPECT_FALSE(dev->CheckTimerTriggers());
  EXPECT_TRUE(window.got.empty());
}

// One row for FireOnceThenStayDisarmed. The case passes its kind and value to AddStatusTrigger
// unchanged.
struct StatusCase {
  const char* name;
  uint8_t kind;
  // Its meaning depends on the kind: a modem mask in the upper byte, a set of line error bits, or
  // a byte count for the output kinds.
  uint32_t value;
  // Runs after the trigger was added and before the first check, so that what it does counts as a
  // change since arming.
  std::function<void(SimDevice&, SimLine&)> arrange;
  bool fires;
  // The value expected in the low word of lParam when the trigger fires.
  uint32_t data;
};

class StatusKinds : public Triggers, public ::testing::WithParamInterface<StatusCase> {};

// A status trigger fires once and then stays silent until ResetStatusTrigger arms it.
// RearmStatusTriggers is no substitute, which the third check shows. A trigger that fires must
// also leave a log entry with its handle, so the log is started before the trigger is added.
TEST_P(StatusKinds, FireOnceThenStayDisarmed) {
  Listen(window);
  ASSERT_EQ(dev->StartLog(1000), 0);
  const auto& c = GetParam();
  int32_t handle = dev->AddStatusTrigger(c.kind, c.value);
  ASSERT_GT(handle, 0);
  c.arrange(*dev, *line);
  EXPECT_EQ(dev->CheckStatusTriggers(), c.fires);
  EXPECT_FALSE(dev->CheckStatusTriggers());
  dev->RearmStatusTriggers();  // clears the fired marks, does not arm again
  EXPECT_FALSE(dev->CheckStatusTriggers());
  ASSERT_EQ(window.got.size(), c.fires ? 1u : 0u);
  // The cases that do not fire end here, as there is no message or log entry to look at.
  if (!c.fires) return;
  EXPECT_EQ(window.got[0].message, kMsgStatusTrigger);
  EXPECT_EQ(window.got[0].wParam, static_cast<uintptr_t>(handle));
  EXPECT_EQ(window.got[0].lParam, PackedLParam(dev->Handle(), c.data));
  bool logged = false;
  // Searches all entries, because the log also holds those of other operations, such as the byte
  // that OutputSent queues.
  for (const auto& e : LogEntries()) {
    logged |= e.Type == qx::kLogTrigger && e.Subtype == qx::kLogStatusTrigger &&
              e.Data == static_cast<uint32_t>(handle);
  }
  EXPECT_TRUE(logged);
}

// For the cases whose condition is already decided when the trigger is added.
const auto kNothing = [](SimDevice&, SimLine&) {};

// With 1024 bytes of output room, a request for 1000 fires and reports the real 1024, while 1025
// can never be met. OutputUsed works the other way round and fires at or below its value, so 0
// used meets a limit of 0. Line errors need one matching bit: parity and framing together satisfy
// a trigger for parity.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StatusKinds,
    ::testing::Values(
        StatusCase{"CtsRose", qx::kStatusModem, qx::kMsCts << 8,
                   [](SimDevice& d, SimLine& l) {
                     // Changing the simulated line is not enough; the device sees the new level
                     // only after a refresh. The line error cases work in the same two steps.
                     l.SetModemInputs(qx::kMsCts);
                     d.RefreshModemStatus();
                   },
                   true, 0},
        StatusCase{"CtsStillLow", qx::kStatusModem, qx::kMsCts << 8, kNothing, false, 0},
        StatusCase{"DsrLevelIgnoredByTheMask", qx::kStatusModem, qx::kMsCts << 8,
                   [](SimDevice& d, SimLine& l) {
                     l.SetModemInputs(qx::kMsDsr);
                     d.RefreshModemStatus();
                   },
                   false, 0},
        StatusCase{"ParityError", qx::kStatusLine, qx::kErrParity,
                   [](SimDevice& d, SimLine& l) {
                     l.InjectErrors(qx::kErrParity | qx::kErrFraming);
                     d.RefreshLineStatus();
                   },
                   true, 0},
        StatusCase{"OtherLineError", qx::kStatusLine, qx::kErrParity,
                   [](SimDevice& d, SimLine& l) {
                     l.InjectErrors(qx::kErrOverrun);
                     d.RefreshLineStatus();
                   },
                   false, 0},
        StatusCase{"OutputRoomReached", qx::kStatusOutFree, 1000, kNothing, true, 1024},
        StatusCase{"OutputRoomShort", qx::kStatusOutFree, 1025, kNothing, false, 0},
        StatusCase{"OutputUsedAtMost", qx::kStatusOutUsed, 0, kNothing, true, 0},
        StatusCase{"OutputSent", qx::kStatusOutSent, 0,
                   [](SimDevice& d, SimLine&) { ASSERT_EQ(d.QueueOutputByte('x'), 0); }, true, 0},
        StatusCase{"NothingSent", qx::kStatusOutSent, 0, kNothing, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The reset takes a new value and arms the trigger again. The output room still meets the new
// limit of 20, so the next check fires although nothing has changed in between.
TEST_F(Triggers, StatusTriggerArmedAgainFiresAgain) {
  Listen(window);
  int32_t h = dev->AddStatusTrigger(qx::kStatusOutFree, 10);
  EXPECT_TRUE(dev->CheckStatusTriggers());
  EXPECT_FALSE(dev->CheckStatusTriggers());
  ASSERT_EQ(dev->ResetStatusTrigger(static_cast<uint32_t>(h), 20), 0);
  EXPECT_TRUE(dev->CheckStatusTriggers());
  EXPECT_EQ(window.got.size(), 2u);
}

// Both conditions hold from the start, but one check delivers a single trigger and returns true.
// The dispatch thread therefore has to repeat the check until it returns false, or the second
// trigger would be left waiting.
TEST_F(Triggers, FirstFiringStatusTriggerWinsEachCheck) {
  Listen(window);
  int32_t a = dev->AddStatusTrigger(qx::kStatusOutUsed, 0);
  int32_t b = dev->AddStatusTrigger(qx::kStatusOutFree, 1);
  EXPECT_TRUE(dev->CheckStatusTriggers());
  EXPECT_TRUE(dev->CheckStatusTriggers());
  EXPECT_FALSE(dev->CheckStatusTriggers());
  ASSERT_EQ(window.got.size(), 2u);
  EXPECT_EQ(window.got[0].wParam, static_cast<uintptr_t>(a));
  EXPECT_EQ(window.got[1].wParam, static_cast<uintptr_t>(b));
}

// ---- adding, removing, saving and restoring triggers

TEST_F(Triggers, BadTriggerArgumentsAreRefused) {
  // One byte more than the longest pattern accepted, which is 22. The length is refused with an
  // error of its own, while a missing pointer, a kind outside the valid range or a negative time
  // all give the general argument error.
  uint8_t p[23] = {};
  EXPECT_EQ(dev->AddDataTrigger(p, 23, false), qx::kErrTriggerTooLong);
  EXPECT_EQ(dev->AddDataTrigger(nullptr, 2, false), qx::kErrBadArgument);
  EXPECT_EQ(dev->AddStatusTrigger(0, 0), qx::kErrBadArgument);
  EXPECT_EQ(dev->AddStatusTrigger(6, 0), qx::kErrBadArgument);
  EXPECT_EQ(dev->AddTimerTrigger(-1), qx::kErrBadArgument);
  EXPECT_EQ(dev->RemoveTimerTrigger(99), qx::kErrBadTriggerHandle);
  EXPECT_EQ(dev->RemoveDataTrigger(99), qx::kErrBadTriggerHandle);
  EXPECT_EQ(dev->RemoveStatusTrigger(99), qx::kErrBadTriggerHandle);
  EXPECT_EQ(dev->ResetTimerTrigger(99, 1), qx::kErrBadTriggerHandle);
  EXPECT_EQ(dev->ResetStatusTrigger(99, 1), qx::kErrBadTriggerHandle);
}

// One counter serves all three lists. After 1 and 2, the status trigger needs the next number
// whose low three bits are its kind, here 4. Each trigger is removed through the function for its
// own list, and none of them fires afterwards.
TEST_F(Triggers, HandlesCountUpAcrossListsAndRemovedTriggersStopFiring) {
  Listen(window);
  uint8_t k = 'K';
  int32_t t = dev->AddTimerTrigger(5);
  int32_t d = dev->AddDataTrigger(&k, 1, false);
  int32_t s = dev->AddStatusTrigger(qx::kStatusOutUsed, 0);
  // A status trigger's handle carries its kind in the low three bits.
  EXPECT_EQ(std::vector<int32_t>({t, d, s}), std::vector<int32_t>({1, 2, 4}));
  EXPECT_EQ(dev->RemoveDataTrigger(static_cast<uint32_t>(d)), 0);
  EXPECT_EQ(dev->RemoveStatusTrigger(static_cast<uint32_t>(s)), 0);
  EXPECT_EQ(dev->RemoveTimerTrigger(static_cast<uint32_t>(t)), 0);
  Arrive(Bytes("K"));
  RunDataChecks();
  EXPECT_FALSE(dev->CheckStatusTriggers());
  EXPECT_TRUE(window.got.empty());
  // Also sets the handle counter back, so the next trigger gets handle 1 again. Handles kept from
  // before this call may then name a different trigger.
  dev->ClearTriggers();
  EXPECT_EQ(dev->AddTimerTrigger(1), 1);
}

// Handles stay unique and keep the kind in the low three bits, whatever came before.
TEST_F(Triggers, StatusTriggerHandlesAreKindCoded) {
  std::vector<int32_t> handles;
  for (int round = 0; round < 3; ++round) {
    for (uint8_t kind = qx::kStatusModem; kind <= qx::kStatusOutSent; ++kind) {
      ASSERT_GT(dev->AddTimerTrigger(1), 0);
      const int32_t h = dev->AddStatusTrigger(kind, 0);
      ASSERT_GT(h, 0);
      EXPECT_EQ(h & 7, kind);
      handles.push_back(h);
    }
  }
  // Strictly rising values also prove that no handle was given twice.
  for (size_t i = 1; i < handles.size(); ++i) EXPECT_GT(handles[i], handles[i - 1]);
}

// Covers the whole round trip: save, destroy the device, open a new one, restore. The saved lists
// are independent of the device, and the restored triggers keep their old handles, so a host can
// go on using the ones it holds.
TEST_F(Triggers, SavedTriggersCarryIntoTheNextDispatcher) {
  dev->SetAvailThreshold(7);
  auto p = Bytes("ok");
  int32_t d = dev->AddDataTrigger(p.data(), 2, true);
  int32_t s = dev->AddStatusTrigger(qx::kStatusOutUsed, 0);
  ASSERT_GT(dev->AddTimerTrigger(100000), 0);
  qx::TQxSavedTriggers saved;
  dev->SaveTriggers(saved);
  // Saving into lists that are already filled must not double them; the sizes of 1 below would
  // become 2.
  dev->SaveTriggers(saved);  // replaces, does not add
  EXPECT_EQ(saved.Threshold, 7);
  EXPECT_EQ(saved.Timers.size(), 1u);
  ASSERT_EQ(saved.Data.size(), 1u);
  EXPECT_EQ(saved.Status.size(), 1u);
  EXPECT_EQ(saved.Data[0].Handle, static_cast<uint32_t>(d));
  dev.reset();

  OpenOrFail();
  EXPECT_EQ(dev->AvailThreshold(), 0);
  dev->RestoreTriggers(saved);
  EXPECT_EQ(dev->AvailThreshold(), 7);
  EXPECT_EQ(saved.Data.size(), 1u);  // the saved copies stay
  Listen(window);
  // The pattern was added as "ok", so this match shows that the ignore-case flag was carried over.
  // Two bytes stay below the restored threshold of 7, which is why the trigger is the only
  // message.
  Arrive(Bytes("OK"));
  RunDataChecks();
  ASSERT_EQ(window.got.size(), 1u);
  EXPECT_EQ(window.got[0].wParam, static_cast<uintptr_t>(d));
  EXPECT_TRUE(dev->CheckStatusTriggers());
  EXPECT_EQ(window.got.back().wParam, static_cast<uintptr_t>(s));
  EXPECT_GT(dev->AddTimerTrigger(1), 3);  // no restored handle is handed out again

  qx::TQxBaseDispatcher::FreeSavedTriggers(saved);
  EXPECT_EQ(saved.Threshold, 0);
  EXPECT_TRUE(saved.Timers.empty() && saved.Data.empty() && saved.Status.empty());
  // Restoring emptied lists replaces the current settings: the threshold drops from 7 back to 0.
  dev->RestoreTriggers(saved);
  EXPECT_EQ(dev->AvailThreshold(), 0);
  EXPECT_FALSE(dev->CheckStatusTriggers());
}

// ---- the dispatch thread running triggers

std::atomic<int> gProcedureCalls{0};
// Called on the dispatch thread. A plain procedure gets no user pointer, so the count has to be
// kept in a global, and it is atomic because the test thread reads it.
void CountingProcedure(uint32_t message, uintptr_t, intptr_t) {
  if (message == kMsgDataAvailable) ++gProcedureCalls;
}

// The test thread takes and queues bytes while the dispatch thread fills the ring, scans it and
// delivers, with trace and log recording from both sides. 20 rounds of 50 bytes make the 1000 that
// must arrive in the end. Nothing is scripted, so the checks hold for any interleaving.
TEST(TriggersThreaded, DispatchThreadDeliversWhileTheHostTakesBytes) {
  auto line = std::make_shared<SimLine>();
  auto dev = std::make_unique<SimDevice>(line);
  ASSERT_EQ(dev->OpenDispatcher(kSimDeviceName, 9600, 0, 8, 1, 4096, 1024, 0), 0);
  ASSERT_EQ(dev->StartTrace(100000), 0);
  ASSERT_EQ(dev->StartLog(100000), 0);
  // Reset here because the counter outlives the test when the suite is repeated in one process.
  gProcedureCalls = 0;
  dev->AddProcedureHandler(&CountingProcedure);
  dev->SetAvailThreshold(1);
  std::vector<uint8_t> got;
  for (int round = 0; round < 20; ++round) {
    line->Feed(Sequence(50, static_cast<uint8_t>(round)));
    uint8_t b;
    while (dev->TakeInputByte(b) == 0) got.push_back(b);
    ASSERT_EQ(dev->QueueOutputByte(static_cast<uint8_t>(round)), 0);
  }
  // The loop above takes only what has already arrived, so the rest is collected here until all
  // 1000 bytes are in.
  ASSERT_TRUE(Eventually([&] {
    uint8_t b;
    while (dev->TakeInputByte(b) == 0) got.push_back(b);
    return got.size() == 1000;
  }));
  // How many events there are depends on timing, as bytes from several rounds may be announced
  // together, so only a lower bound can be checked.
  EXPECT_GE(gProcedureCalls.load(), 1);
  dev->RemoveProcedureHandler(&CountingProcedure);
  dev->CloseDispatcher();
  dev.reset();
}

}  // namespace
}  // namespace qxtest
