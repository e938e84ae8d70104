// The notification window: messages turned into events, the handler switch, exceptions of
// handlers, and the close deferred by a handler that the dispatch thread waits on.
#include "errors/result_codes.h"
#include "port_fixture.h"

namespace qxtest {
namespace {

using namespace qx;

class NotifyTest : public PortTest {
 protected:
  // Without threads, so only the messages a test posts arrive.
  SimPort& OpenQuiet() { return OpenPort(SimOptions{false}); }

  intptr_t LParam(uint16_t low) {
    return static_cast<intptr_t>((static_cast<uint32_t>(port->Dispatcher()->Handle()) << 16) | low);
  }
  void Post(uint32_t msg, uintptr_t wParam, uint16_t low = 0) {
    ASSERT_TRUE(PostToWindow(port->NotificationWindow(), msg, wParam, LParam(low)));
    PumpAll();
  }
  // Every event handler, each writing its call into `calls`.
  void RecordAll(TQxCustomComPort& p) {
    p.SetOnTrigger([this](TQxCustomComPort&, uint16_t m, uint16_t h, uint16_t d) {
      calls.push_back("Trigger " + std::to_string(m) + " " + std::to_string(h) + " " + std::to_string(d));
    });
    p.SetOnTriggerAvail([this](TQxCustomComPort&, uint16_t n) { calls.push_back("Avail " + std::to_string(n)); });
    p.SetOnTriggerData([this](TQxCustomComPort&, uint16_t h) { calls.push_back("Data " + std::to_string(h)); });
    p.SetOnTriggerTimer([this](TQxCustomComPort&, uint16_t h) { calls.push_back("Timer " + std::to_string(h)); });
    p.SetOnTriggerStatus([this](TQxCustomComPort&, uint16_t h) { calls.push_back("Status " + std::to_string(h)); });
    p.SetOnTriggerLineError([this](TQxCustomComPort&, uint16_t e, bool b) {
      calls.push_back("LineError " + std::to_string(e) + (b ? " break" : ""));
    });
    p.SetOnTriggerModemStatus([this](TQxCustomComPort&) { calls.push_back("ModemStatus"); });
    p.SetOnTriggerOutbuffFree([this](TQxCustomComPort&) { calls.push_back("OutbuffFree"); });
    p.SetOnTriggerOutbuffUsed([this](TQxCustomComPort&) { calls.push_back("OutbuffUsed"); });
    p.SetOnTriggerOutSent([this](TQxCustomComPort&) { calls.push_back("OutSent"); });
  }
  std::vector<std::string> calls;
};

TEST_F(NotifyTest, DataAvailableCallsOnTriggerThenOnTriggerAvail) {
  SimPort& p = OpenQuiet();
  RecordAll(p);
  Post(kMsgDataAvailable, 5);
  EXPECT_EQ(calls, (std::vector<std::string>{"Trigger 32257 5 5", "Avail 5"}));
}

TEST_F(NotifyTest, EachMessageReachesItsEvents) {
  struct Row {
    uint32_t msg;
    uintptr_t wParam;
    uint16_t low;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {kMsgDataTrigger, 3, 7, {"Trigger 32258 3 7", "Data 3"}},
      {kMsgTimerTrigger, 4, 9, {"Trigger 32259 4 9", "Timer 4"}},
      {kMsgStatusTrigger, 8, 1, {"Trigger 32260 8 1", "Status 8"}},  // kind 0
      {kMsgStatusTrigger, 9, 0, {"Trigger 32260 9 0", "Status 9", "ModemStatus"}},
      {kMsgStatusTrigger, 11, 0, {"Trigger 32260 11 0", "Status 11", "OutbuffFree"}},
      {kMsgStatusTrigger, 12, 0, {"Trigger 32260 12 0", "Status 12", "OutbuffUsed"}},
      {kMsgStatusTrigger, 13, 0, {"Trigger 32260 13 0", "Status 13", "OutSent"}},
      {kMsgStatusTrigger, 14, 0, {"Trigger 32260 14 0", "Status 14"}},
      {kMsgStatusTrigger, 15, 0, {"Trigger 32260 15 0", "Status 15"}},
      {kMsgStatusTrigger, 10, 0, {"Trigger 32260 10 0", "Status 10", "LineError 0"}},
      // A port-closed message for an open port reaches OnTrigger and closes nothing.
      {kMsgPortClosed, 0, 0, {"Trigger 32266 0 0"}},
  };
  SimPort& p = OpenQuiet();
  RecordAll(p);
  for (const auto& r : rows) {
    calls.clear();
    Post(r.msg, r.wParam, r.low);
    EXPECT_EQ(calls, r.expected) << std::hex << r.msg << " " << r.wParam;
  }
  EXPECT_EQ(p.PortState(), psOpen);
}

TEST_F(NotifyTest, LineErrorTriggerTakesTheBreakBeforeTheErrorCode) {
  SimPort& p = OpenQuiet();
  RecordAll(p);
  line->InjectErrors(kErrBreak);
  p.Dispatcher()->RefreshLineStatus();  // what the dispatch thread would do
  Post(kMsgStatusTrigger, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"Trigger 32260 2 0", "Status 2", "LineError 0 break"}));
  EXPECT_FALSE(p.BreakReceived());
}

TEST_F(NotifyTest, MessagesForAnUnknownDispatcherCallNothing) {
  SimPort& p = OpenQuiet();
  RecordAll(p);
  intptr_t result = -1;
  const intptr_t pastEnd = static_cast<intptr_t>(0x7FFFu << 16);
  ASSERT_EQ(SendToWindowWithTimeout(p.NotificationWindow(), kMsgDataAvailable, 5, pastEnd, 1000, &result),
            SendOutcome::kHandled);
  EXPECT_EQ(result, 0);
  // A dispatcher without an owner component is not the window's business either.
  SimDevice ownerless(std::make_shared<SimLine>());
  const intptr_t other = static_cast<intptr_t>(static_cast<uint32_t>(ownerless.Handle()) << 16);
  ASSERT_EQ(SendToWindowWithTimeout(p.NotificationWindow(), kMsgDataAvailable, 5, other, 1000, &result),
            SendOutcome::kHandled);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(calls.empty());
}

// Each window reaches only its own component, and only with its component's current
// dispatcher: another component's handle, or the handle of a dispatcher this component has
// since closed, is ignored.
TEST_F(NotifyTest, AWindowServesOnlyItsOwnComponentsDispatcher) {
  SimPort& a = OpenQuiet();
  auto otherLine = std::make_shared<SimLine>();
  SimPort b(otherLine, SimOptions{false});
  b.SetComNumber(kSimPort);
  b.SetAutoOpen(false);
  b.SetOpen(true);
  ASSERT_EQ(b.PortState(), psOpen);
  std::vector<std::string> seen;
  a.SetOnTriggerAvail([&](TQxCustomComPort&, uint16_t n) { seen.push_back("a " + std::to_string(n)); });
  b.SetOnTriggerAvail([&](TQxCustomComPort&, uint16_t n) { seen.push_back("b " + std::to_string(n)); });
  const auto handleOf = [](TQxCustomComPort& p) {
    return static_cast<intptr_t>(static_cast<uint32_t>(p.Dispatcher()->Handle()) << 16);
  };
  const auto send = [](WindowHandle w, uintptr_t n, intptr_t lParam) {
    intptr_t result = -1;
    EXPECT_EQ(SendToWindowWithTimeout(w, kMsgDataAvailable, n, lParam, 1000, &result), SendOutcome::kHandled);
    EXPECT_EQ(result, 0);
  };
  send(a.NotificationWindow(), 1, handleOf(a));
  send(b.NotificationWindow(), 2, handleOf(b));
  send(a.NotificationWindow(), 3, handleOf(b));
  send(b.NotificationWindow(), 4, handleOf(a));
  EXPECT_EQ(seen, (std::vector<std::string>{"a 1", "b 2"}));

  // A reopened component has a new dispatcher; a third dispatcher takes the old one's handle
  // first so that the two differ.
  const intptr_t before = handleOf(a);
  a.SetOpen(false);
  SimDevice holder(std::make_shared<SimLine>());
  a.SetOpen(true);
  ASSERT_NE(handleOf(a), before);
  seen.clear();
  send(a.NotificationWindow(), 5, before);
  send(a.NotificationWindow(), 6, handleOf(a));
  EXPECT_EQ(seen, (std::vector<std::string>{"a 6"}));
}

TEST_F(NotifyTest, TriggerHandlersSwitchNotificationsWhileOpen) {
  SimPort& p = OpenQuiet();
  TQxBaseDispatcher* d = p.Dispatcher();
  EXPECT_EQ(d->NotificationMode(), 2);
  p.SetOnPortOpen([](TQxCustomComPort&) {});
  p.SetOnPortClose([](TQxCustomComPort&) {});
  EXPECT_EQ(d->NotificationMode(), 2) << "port open/close handlers do not count";
  p.SetOnTriggerOutSent([](TQxCustomComPort&) {});
  EXPECT_EQ(d->NotificationMode(), 1);
  p.SetOnTriggerAvail([](TQxCustomComPort&, uint16_t) {});
  p.SetOnTriggerOutSent(nullptr);
  EXPECT_EQ(d->NotificationMode(), 1);
  p.SetOnTriggerAvail(nullptr);
  EXPECT_EQ(d->NotificationMode(), 2);
}

// Each of the ten trigger events counts on its own.
TEST_F(NotifyTest, EveryTriggerEventSwitchesNotificationsByItself) {
  struct Row {
    const char* what;
    std::function<void(TQxCustomComPort&, bool)> assign;  // true: a handler, false: none
  };
  const auto notify = [](bool on) { return on ? TNotifyEvent([](TQxCustomComPort&) {}) : TNotifyEvent(); };
  const auto handle = [](bool on) {
    return on ? TTriggerDataEvent([](TQxCustomComPort&, uint16_t) {}) : TTriggerDataEvent();
  };
  const Row rows[] = {
      {"OnTrigger",
       [](TQxCustomComPort& p, bool on) {
         p.SetOnTrigger(on ? TTriggerEvent([](TQxCustomComPort&, uint16_t, uint16_t, uint16_t) {}) : TTriggerEvent());
       }},
      {"OnTriggerAvail",
       [](TQxCustomComPort& p, bool on) {
         p.SetOnTriggerAvail(on ? TTriggerAvailEvent([](TQxCustomComPort&, uint16_t) {}) : TTriggerAvailEvent());
       }},
      {"OnTriggerData", [&](TQxCustomComPort& p, bool on) { p.SetOnTriggerData(handle(on)); }},
      {"OnTriggerStatus", [&](TQxCustomComPort& p, bool on) { p.SetOnTriggerStatus(handle(on)); }},
      {"OnTriggerTimer", [&](TQxCustomComPort& p, bool on) { p.SetOnTriggerTimer(handle(on)); }},
      {"OnTriggerLineError",
       [](TQxCustomComPort& p, bool on) {
         p.SetOnTriggerLineError(on ? TTriggerLineErrorEvent([](TQxCustomComPort&, uint16_t, bool) {})
                                    : TTriggerLineErrorEvent());
       }},
      {"OnTriggerModemStatus", [&](TQxCustomComPort& p, bool on) { p.SetOnTriggerModemStatus(notify(on)); }},
      {"OnTriggerOutbuffFree", [&](TQxCustomComPort& p, bool on) { p.SetOnTriggerOutbuffFree(notify(on)); }},
      {"OnTriggerOutbuffUsed", [&](TQxCustomComPort& p, bool on) { p.SetOnTriggerOutbuffUsed(notify(on)); }},
      {"OnTriggerOutSent", [&](TQxCustomComPort& p, bool on) { p.SetOnTriggerOutSent(notify(on)); }},
  };
  SimPort& p = OpenQuiet();
  TQxBaseDispatcher* d = p.Dispatcher();
  for (const auto& r : rows) {
    r.assign(p, true);
    EXPECT_EQ(d->NotificationMode(), 1) << r.what;
    r.assign(p, false);
    EXPECT_EQ(d->NotificationMode(), 2) << r.what;
  }
}

TEST_F(NotifyTest, AHandlerAssignedBeforeOpenSwitchesNotificationsOnAtOpen) {
  SimPort& p = MakePort(SimOptions{false});
  p.SetOnTriggerTimer([](TQxCustomComPort&, uint16_t) {});
  p.SetOpen(true);
  EXPECT_EQ(p.Dispatcher()->NotificationMode(), 1);
}

TEST_F(NotifyTest, HandlerExceptionsAreShownOnTheMainThreadAndDroppedElsewhere) {
  const struct {
    bool mainThread;
    size_t shownCount;
  } rows[] = {{true, 1}, {false, 0}};
  for (const auto& r : rows) {
    shown.clear();
    SimPort& p = OpenQuiet();
    p.SetOnTriggerAvail([](TQxCustomComPort&, uint16_t) { throw EBufferIsEmpty(qx::kErrBufferIsEmpty); });
    SetApplicationMainThread(r.mainThread ? Thread::CurrentId() : Thread::CurrentId() + 1);
    intptr_t result = -1;
    ASSERT_EQ(SendToWindowWithTimeout(p.NotificationWindow(), kMsgDataAvailable, 1, LParam(0), 1000, &result),
              SendOutcome::kHandled);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(shown.size(), r.shownCount);
    if (!shown.empty()) {
      EXPECT_EQ(shown[0], "Buffer is empty");
    }
  }
  SetApplicationMainThread(Thread::CurrentId());
}

TEST_F(NotifyTest, AHandlerThatClosesFromAPostedMessageClosesAtOnce) {
  SimPort& p = OpenQuiet();
  p.SetOnTriggerAvail([](TQxCustomComPort& cp, uint16_t) { cp.SetOpen(false); });
  Post(kMsgDataAvailable, 1);
  EXPECT_EQ(p.PortState(), psClosed);
  EXPECT_FALSE(p.Open());
  EXPECT_EQ(p.NotificationWindow(), 0u);
}

// The real thing: the dispatch thread delivers data-available and waits while the handler runs;
// the handler closes the port, which has to leave the dispatcher to finish.
TEST_F(NotifyTest, AHandlerOnTheDispatchThreadsBehalfDefersTheClose) {
  SimPort& p = OpenPort();
  struct Seen {
    bool called = false;
    TPortState state = psOpen;
    bool open = false;
    bool portClosedCalled = false;
    bool actionsQuiet = false;
    uint16_t inputCount = 1;
    uint8_t received = 1;
  } seen;
  int closes = 0;
  p.SetOnPortClose([&](TQxCustomComPort&) { ++closes; });
  p.SetOnTriggerAvail([&](TQxCustomComPort& cp, uint16_t) {
    if (seen.called) return;
    seen.called = true;
    cp.SetOpen(false);
    seen.state = cp.PortState();
    seen.open = cp.Open();
    seen.portClosedCalled = closes == 1;
    // Actions return at once without an exception; queries report a port that is not open.
    try {
      const uint8_t b[1] = {1};
      cp.SendByte(1);
      seen.received = cp.ReceiveByte();
      cp.ClearInput();
      cp.ClearOutput();
      cp.SendBlock(b, 1);
      cp.HoldBreak(true);
      cp.SendBreakFor(1, false);
      cp.AddTraceEntry('X', 1);
      cp.YieldToEngine();
      seen.actionsQuiet = true;
    } catch (...) {
    }
    seen.inputCount = cp.InputCount();
    cp.SetOpen(true);  // Open still reads True: nothing happens
    cp.SetOpen(false);
  });
  line->Feed({1, 2, 3});
  ASSERT_TRUE(PumpUntil([&] { return seen.called && p.PortState() == psClosed; })) << "the close never completed";
  EXPECT_EQ(seen.state, psClosing);
  EXPECT_TRUE(seen.open);
  EXPECT_TRUE(seen.portClosedCalled);
  EXPECT_TRUE(seen.actionsQuiet);
  EXPECT_EQ(seen.inputCount, 0);
  EXPECT_EQ(seen.received, 0);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(p.Open());
  EXPECT_EQ(p.NotificationWindow(), 0u);
  EXPECT_FALSE(line->IsOpen());
  EXPECT_EQ(line->BreaksStarted(), 0);
  // The port opens again normally afterwards, the triggers saved at the deferred close with it.
  p.SetOnTriggerAvail(nullptr);
  p.SetOpen(true);
  EXPECT_EQ(p.PortState(), psOpen);
}

// Status triggers the dispatcher hands out reach the event of their own kind, whatever order
// they were added in (the window picks the event from the handle).
TEST_F(NotifyTest, EachStatusTriggerKindFiresItsOwnEvent) {
  SimPort& p = OpenQuiet();
  RecordAll(p);
  TQxBaseDispatcher& d = *p.Dispatcher();
  const struct {
    uint8_t kind;
    uint32_t value;
    std::function<void()> arrange;
    std::string event;
  } rows[] = {
      {kStatusOutFree, 1, [] {}, "OutbuffFree"},
      {kStatusOutSent, 0, [&] { p.SendByte('x'); }, "OutSent"},
      {kStatusLine, kErrParity,
       [&] {
         line->InjectErrors(kErrParity);
         d.RefreshLineStatus();
       },
       "LineError 3"},
      {kStatusOutUsed, 1000, [] {}, "OutbuffUsed"},
      {kStatusModem, kMsCts << 8,
       [&] {
         line->SetModemInputs(kMsCts);
         d.RefreshModemStatus();
       },
       "ModemStatus"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.event);
    const int32_t h = d.AddStatusTrigger(r.kind, r.value);
    ASSERT_GT(h, 0);
    r.arrange();
    calls.clear();
    ASSERT_TRUE(d.CheckStatusTriggers());  // the test plays the dispatch thread
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "Status " + std::to_string(h));
    EXPECT_EQ(calls[2], r.event);
    ASSERT_EQ(d.RemoveStatusTrigger(static_cast<uint32_t>(h)), 0);
  }
}

// An OnTrigger handler that raises on the port-closed message does not stop the close: it is
// finished (or the message posted again) all the same, and the error is shown.
TEST_F(NotifyTest, ARaisingOnTriggerStillLetsTheDeferredCloseFinish) {
  SimPort& p = OpenPort();
  bool called = false;
  p.SetOnTrigger([](TQxCustomComPort&, uint16_t msg, uint16_t, uint16_t) {
    if (msg == kMsgPortClosed) throw EBufferIsEmpty(qx::kErrBufferIsEmpty);
  });
  p.SetOnTriggerAvail([&](TQxCustomComPort& cp, uint16_t) {
    if (!called) cp.SetOpen(false);
    called = true;
  });
  line->Feed({1});
  ASSERT_TRUE(PumpUntil([&] { return called && p.PortState() == psClosed; })) << "the close never completed";
  EXPECT_FALSE(p.Open());
  EXPECT_FALSE(line->IsOpen());
  EXPECT_FALSE(shown.empty());
  p.SetOnTrigger(nullptr);
  p.SetOpen(true);
  EXPECT_EQ(p.PortState(), psOpen);
}

TEST_F(NotifyTest, DestroyingAComponentDuringADeferredCloseFinishesIt) {
  SimPort& p = OpenPort();
  bool called = false;
  p.SetOnTriggerAvail([&](TQxCustomComPort& cp, uint16_t) {
    if (!called) cp.SetOpen(false);
    called = true;
  });
  line->Feed({1});
  ASSERT_TRUE(PumpUntil([&] { return called; }));
  port.reset();
  EXPECT_FALSE(line->IsOpen());
  PumpAll();  // a port-closed message still queued finds no window
}

}  // namespace
}  // namespace qxtest
