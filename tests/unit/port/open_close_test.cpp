// Opening and closing the port component on the simulated device, and the setters that act on
// an open port.
#include "errors/result_codes.h"
#include "errors/string_map.h"
#include "port_fixture.h"

namespace qxtest {
namespace {

using namespace qx;

// Adds nothing to the shared fixture but a suite name. The tests use two starting points: MakePort
// gives a closed component whose properties can be set before SetOpen, and OpenPort gives one that
// is already open.
class OpenCloseTest : public PortTest {};

// The trace and the dispatch log, as the component's properties and the dispatcher show them.
struct Record {
  const char* what;
  // Members are held as pointers so that one test body can run against the trace and the log
  // alike, called as (p.*r.setState)(tlOn).
  void (TQxCustomComPort::*setState)(TTraceLogState);
  TTraceLogState (TQxCustomComPort::*state)() const;
  void (TQxCustomComPort::*setName)(const std::string&);
  void (TQxCustomComPort::*setSize)(uint32_t);
  uint32_t (TQxCustomComPort::*size)() const;
  // Asks the dispatcher, not the component, so a test can tell when the property and the actual
  // recording disagree. It needs an open port, since the dispatcher comes from there.
  bool (TQxBaseDispatcher::*recording)();
  // The size a test asks for and the size the property must then read: 5000000 is cut to 4000000
  // for the trace, 20000000 to 16000000 for the log.
  uint32_t overCap, cap;
  // Something for the record to keep: a trace entry, or a block sent (the log records it).
  void (*addEntry)(TQxCustomComPort&);
  // A dump whose file cannot be opened ends the trace; the log keeps its ring and entries for
  // a later dump.
  bool failedDumpEnds;
};
// The values follow the order of Record's fields, so a new field has to be added at the same place
// in both rows. The lambdas capture nothing, which is what lets them convert to the plain function
// pointer addEntry.
const Record kRecords[] = {
    {"trace", &TQxCustomComPort::SetTracing, &TQxCustomComPort::Tracing, &TQxCustomComPort::SetTraceName,
     &TQxCustomComPort::SetTraceSize, &TQxCustomComPort::TraceSize, &TQxBaseDispatcher::TracingOn, 5000000, 4000000,
     [](TQxCustomComPort& p) { p.AddTraceEntry('X', 1); }, true},
    {"log", &TQxCustomComPort::SetLogging, &TQxCustomComPort::Logging, &TQxCustomComPort::SetLogName,
     &TQxCustomComPort::SetLogSize, &TQxCustomComPort::LogSize, &TQxBaseDispatcher::LoggingOn, 20000000, 16000000,
     [](TQxCustomComPort& p) {
       const uint8_t b = 'x';
       p.SendBlock(&b, 1);
     },
     false},
};

TEST_F(OpenCloseTest, ComNumberZeroWithoutPromptRaisesAndStaysClosed) {
  SimPort& p = MakePort();
  p.SetComNumber(0);
  // With the prompt off there is no other way to get a number, so the open has to fail rather than
  // ask for one.
  p.SetPromptForPort(false);
  try {
    p.SetOpen(true);
    // FAIL leaves the test at once, so the state checks below run only after an exception was
    // caught.
    FAIL() << "no exception";
  } catch (const ENoPortSelected& e) {
    EXPECT_EQ(e.ErrorCode, qx::kErrNoPortSelected);
  }
  EXPECT_FALSE(p.Open());
  EXPECT_EQ(p.PortState(), psClosed);
  // The refusal comes before a dispatcher is made, so there is nothing to undo.
  EXPECT_EQ(p.created, 0);
}

TEST_F(OpenCloseTest, OpenTwiceOpensOnceAndClosingAClosedPortDoesNothing) {
  SimPort& p = MakePort();
  int opened = 0, closed = 0;
  p.SetOnPortOpen([&](TQxCustomComPort&) { ++opened; });
  p.SetOnPortClose([&](TQxCustomComPort&) { ++closed; });
  // Closing a port that was never opened must not call the close handler, hence the count of 0
  // checked before the first open.
  p.SetOpen(false);
  EXPECT_EQ(closed, 0);
  p.SetOpen(true);
  p.SetOpen(true);
  EXPECT_EQ(p.created, 1);
  EXPECT_EQ(opened, 1);
  // The device is asked as well as the component: a second open that reached the line without a
  // new dispatcher would show up here.
  EXPECT_EQ(line->OpenCount(), 1);
  EXPECT_EQ(p.PortState(), psOpen);
  EXPECT_NE(p.NotificationWindow(), 0u);
  p.SetOpen(false);
  p.SetOpen(false);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(p.PortState(), psClosed);
  EXPECT_EQ(p.NotificationWindow(), 0u);
  EXPECT_FALSE(line->IsOpen());
}

TEST_F(OpenCloseTest, DeviceFailuresMapToTheirExceptions) {
  struct Row {
    const char* what;
    // Prepares the failure before the open, either on the component (a number without a port) or
    // on the simulated line (an error code its open reports).
    std::function<void(SimPort&, SimLine&)> arrange;
    int32_t code;
  };
  const Row rows[] = {
      {"missing port", [](SimPort& p, SimLine&) { p.SetComNumber(kMissingPort); }, qx::kErrBadId},
      {"path not found", [](SimPort&, SimLine& l) { l.FailOpen(3); }, qx::kErrBadId},
      {"busy port", [](SimPort&, SimLine& l) { l.FailOpen(5); }, qx::kErrAlreadyOpen},
  };
  for (const auto& r : rows) {
    // A fresh line for each row, made before the component, so that an open failure set up by one
    // row cannot leak into the next.
    line = std::make_shared<SimLine>();
    SimPort& p = MakePort();
    r.arrange(p, *line);
    try {
      p.SetOpen(true);
      // ADD_FAILURE does not return, so a row that fails to throw is reported and the remaining
      // rows still run.
      ADD_FAILURE() << r.what << ": no exception";
    } catch (const EQxException& e) {
      EXPECT_EQ(e.ErrorCode, r.code) << r.what;
      // The comparison works both ways: the cast has to succeed for the matching code and has to
      // fail for the other one. For the busy port both sides are false here and both are true on
      // the next line.
      EXPECT_EQ(r.code == qx::kErrBadId, dynamic_cast<const EBadId*>(&e) != nullptr) << r.what;
      EXPECT_EQ(r.code == qx::kErrAlreadyOpen, dynamic_cast<const EAlreadyOpen*>(&e) != nullptr) << r.what;
    }
    EXPECT_FALSE(p.Open()) << r.what;
    EXPECT_EQ(p.PortState(), psClosed) << r.what;
    // A failed open must also take back the notification window, not just the state.
    EXPECT_EQ(p.NotificationWindow(), 0u) << r.what;
  }
}

TEST_F(OpenCloseTest, ASecondComponentOnABusyPortGetsAlreadyOpen) {
  SimPort& first = OpenPort();
  // Shares the first component's line, so both compete for one simulated device.
  SimPort second(line);
  second.SetComNumber(kSimPort);
  EXPECT_THROW(second.SetOpen(true), EAlreadyOpen);
  EXPECT_EQ(second.PortState(), psClosed);
  // The refused open must leave the component that holds the device as it was.
  EXPECT_EQ(first.PortState(), psOpen);
}

TEST_F(OpenCloseTest, OtherOpenErrorsGoThroughTheErrorCheck) {
  SimPort& p = MakePort();
  // A failure while setting up the queues has no exception class of its own, so it comes out as
  // the general EInOutError with the code 87 unchanged.
  line->FailSetQueues(87);
  try {
    p.SetOpen(true);
    FAIL() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode, 87);
  }
  EXPECT_EQ(p.PortState(), psClosed);
}

TEST_F(OpenCloseTest, TelephonyModeCannotOpen) {
  SimPort& p = MakePort();
  p.SetTapiMode(tmOn);
  // The mode alone refuses the open: the number and the line are those that work in the other
  // tests.
  EXPECT_THROW(p.SetOpen(true), ENotOpenedByTapi);
  EXPECT_EQ(p.PortState(), psClosed);
  EXPECT_FALSE(line->IsOpen());
}

TEST_F(OpenCloseTest, AHandlerThatRaisesInOnPortOpenLeavesThePortClosed) {
  SimPort& p = MakePort();
  // The exception is passed on to the caller of SetOpen, and the open is undone first: state,
  // window and device are all back to closed when it arrives.
  p.SetOnPortOpen([](TQxCustomComPort&) { throw EBadArgument(qx::kErrBadArgument); });
  EXPECT_THROW(p.SetOpen(true), EBadArgument);
  EXPECT_EQ(p.PortState(), psClosed);
  EXPECT_FALSE(p.Open());
  EXPECT_EQ(p.NotificationWindow(), 0u);
  EXPECT_FALSE(line->IsOpen());
}

TEST_F(OpenCloseTest, OpenHandsTheStoredSettingsToTheDispatcher) {
  ScratchFile log("port_settings.log");
  SimPort& p = MakePort();
  p.SetLogName(log.Name());
  // These settings are made while there is no dispatcher, so the component has to store them and
  // hand them over at the open.
  p.SetBaud(38400);
  p.SetDTR(false);
  p.SetAvailThreshold(12);
  p.SetTracing(tlOn);
  p.SetLogging(tlOn);
  p.SetOpen(true);
  TQxBaseDispatcher* d = p.Dispatcher();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->PortName(), "COM7");
  EXPECT_EQ(d->AppliedBaud(), 38400u);
  EXPECT_FALSE(line->Dtr());
  // RTS was not set above and is still raised, so the lowered DTR comes from the stored setting
  // and not from a line that starts low.
  EXPECT_TRUE(line->Rts());
  EXPECT_EQ(d->AvailThreshold(), 12);
  EXPECT_TRUE(d->TracingOn());
  EXPECT_TRUE(d->LoggingOn());
  // Mode 2 is what the dispatcher reports while no trigger event has a handler; assigning one
  // turns it to 1.
  EXPECT_EQ(d->NotificationMode(), 2) << "no trigger handler";
  EXPECT_EQ(d->NotificationTargetCount(), 1u);
  p.SetOpen(false);  // the log dump goes to the scratch file while it is still ours
}

TEST_F(OpenCloseTest, ClosingWithTheTraceOnWritesTheTraceFileAndEndsTheTrace) {
  ScratchFile trace("port_close_test.trc"), log("port_close_test.log");
  SimPort& p = MakePort();
  p.SetTraceName(trace.Name());
  p.SetLogName(log.Name());
  p.SetTracing(tlOn);
  p.SetLogging(tlOn);
  p.SetOpen(true);
  p.AddTraceEntry('X', 0x41);
  p.SetOpen(false);
  // The close writes the file and then sets the property to off, so a reopened port does not go on
  // tracing by itself.
  EXPECT_EQ(p.Tracing(), tlOff);
  EXPECT_EQ(p.Logging(), tlOff);
  EXPECT_TRUE(trace.Exists());
  EXPECT_TRUE(log.Exists());
  const std::string text = ReadFile(trace.Name());
  // The character given to AddTraceEntry shows up in the entry's label, which proves that this
  // entry reached the file.
  EXPECT_NE(text.find("Special-X"), std::string::npos) << text;
}

TEST_F(OpenCloseTest, ClosingWithTheTraceOffWritesNothing) {
  ScratchFile trace("port_close_off.trc");
  SimPort& p = MakePort();
  p.SetTraceName(trace.Name());
  p.SetOpen(true);
  p.SetOpen(false);
  EXPECT_FALSE(trace.Exists());
}

// A dump that fails at close stops the close with the port open. The trace is ended all the
// same, so the next close goes through; the log keeps what it holds, so the next close tries
// the file again and a name that works then gets the entries.
TEST_F(OpenCloseTest, AFailedDumpAtCloseKeepsThePortOpen) {
  for (const auto& r : kRecords) {
    SCOPED_TRACE(r.what);
    ScratchFile dump(std::string("port_failed_dump.") + r.what);
    line = std::make_shared<SimLine>();
    SimPort& p = MakePort();
    (p.*r.setName)("no_such_dir_for_port_tests/x.rec");
    (p.*r.setState)(tlOn);
    p.SetOpen(true);
    // Gives the record something to hold, so that the later dump of the log has an entry to write.
    r.addEntry(p);
    EXPECT_THROW(p.SetOpen(false), Exception);
    EXPECT_EQ(p.PortState(), psOpen);
    EXPECT_EQ((p.*r.state)(), tlOn) << "a failed write leaves the state as it was";
    // The two records part here. The trace's property still reads on, but the trace itself has
    // ended, so a second close has nothing left to write. The log throws again until its name
    // points to a place that can be written.
    if (r.failedDumpEnds) {
      p.SetOpen(false);
      EXPECT_FALSE(dump.Exists());
    } else {
      EXPECT_THROW(p.SetOpen(false), Exception);
      EXPECT_EQ(p.PortState(), psOpen);
      (p.*r.setName)(dump.Name());
      p.SetOpen(false);
      EXPECT_TRUE(dump.Exists());
    }
    EXPECT_EQ(p.PortState(), psClosed);
    EXPECT_EQ((p.*r.state)(), tlOff);
  }
}

// The system's text of a failed dump says what went wrong; the file it could not write follows,
// whether the dump was asked for or came with a close.
TEST_F(OpenCloseTest, AFailedDumpNamesTheFileItCouldNotWrite) {
  const std::string name = "no_such_dir_for_port_tests/named.rec";
  for (const auto& r : kRecords) {
    // Both ways to a dump are tried, since the setter and the close must give the same message.
    for (const bool atClose : {false, true}) {
      SCOPED_TRACE(std::string(r.what) + (atClose ? " at close" : " by its setter"));
      line = std::make_shared<SimLine>();
      SimPort& p = MakePort();
      (p.*r.setName)(name);
      (p.*r.setState)(tlOn);
      p.SetOpen(true);
      r.addEntry(p);
      try {
        if (atClose) {
          p.SetOpen(false);
        } else {
          (p.*r.setState)(tlDump);
        }
        ADD_FAILURE() << "no exception";
      } catch (const EInOutError& e) {
        EXPECT_GT(e.ErrorCode, 0);
        // The text is looked up under the negated code. With code 3, for example, the message is
        // MessageText(-3) followed by a colon, a space and the file name in quotes.
        EXPECT_EQ(e.Message(), MessageText(-e.ErrorCode) + ": \"" + name + "\"");
      }
      (p.*r.setState)(tlOff);
      // The record was switched off just before, so this close has no dump to attempt and goes
      // through.
      p.SetOpen(false);
    }
  }
}

TEST_F(OpenCloseTest, ComNumberChangeOnAnOpenPortReopensWithTraceAndTriggers) {
  ScratchFile trace("port_renumber.trc");
  SimPort& p = MakePort();
  p.anyNumber = true;
  p.SetTraceName(trace.Name());
  p.SetTracing(tlOn);
  p.SetOpen(true);
  // The trigger and the threshold below are set on the dispatcher directly, not through the
  // component's properties. They can reach the next dispatcher only if the reopen carries them
  // over.
  const int32_t timer = p.Dispatcher()->AddTimerTrigger(1000);
  ASSERT_GT(timer, 0);
  p.Dispatcher()->SetAvailThreshold(33);
  p.AddTraceEntry('X', 1);
  const TQxBaseDispatcher* before = p.Dispatcher();

  // On an open port this is a full close, with its trace dump, followed by an open under the new
  // number.
  p.SetComNumber(9);
  EXPECT_TRUE(trace.Exists()) << "the close dumped the trace";
  EXPECT_EQ(p.PortState(), psOpen);
  EXPECT_EQ(p.ComNumber(), 9);
  EXPECT_EQ(p.openedNumbers, (std::vector<uint16_t>{kSimPort, 9}));
  // The reopen made a new dispatcher, so the pointer has to be fetched again.
  TQxBaseDispatcher* d = p.Dispatcher();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(p.created, 2);
  EXPECT_EQ(d->PortName(), "COM9");
  // A plain close would leave the trace off; the renumbering puts the earlier state back.
  EXPECT_EQ(p.Tracing(), tlOn);
  EXPECT_TRUE(d->TracingOn());
  EXPECT_EQ(d->AvailThreshold(), 33);
  // A result of 0 means that the new dispatcher knows the handle given out by the old one.
  EXPECT_EQ(d->RemoveTimerTrigger(static_cast<uint32_t>(timer)), 0) << "the timer trigger came along";
  (void)before;
}

TEST_F(OpenCloseTest, ComNumberChangeOntoAMissingPortLeavesItClosedWithTheNewNumber) {
  SimPort& p = MakePort();
  p.SetTracing(tlOn);
  p.SetOpen(true);
  // The old port is already closed and the new number stored when the open fails, and nothing is
  // rolled back: the component does not return to the port it had.
  EXPECT_THROW(p.SetComNumber(kMissingPort), EBadId);
  EXPECT_EQ(p.PortState(), psClosed);
  EXPECT_FALSE(p.Open());
  EXPECT_EQ(p.ComNumber(), kMissingPort);
  EXPECT_EQ(p.Tracing(), tlOn) << "remembered for the next open";
}

TEST_F(OpenCloseTest, ComNumberChangeOnAClosedPortOnlyStores) {
  SimPort& p = MakePort();
  p.SetComNumber(kMissingPort);
  // Even a number without a port raises nothing here, because it is not tried before the next
  // open.
  EXPECT_EQ(p.created, 0);
  EXPECT_EQ(p.PortState(), psClosed);
}

// Each of the four line settings is stored before the open port gets all four.
TEST_F(OpenCloseTest, ALineSettingRefusedByTheDeviceRaisesWhileThePropertyReadsTheNewValue) {
  struct Row {
    const char* what;
    std::function<void(SimPort&)> set;
    std::function<bool(SimPort&)> holdsNewValue;
  };
  const Row rows[] = {
      {"Baud", [](SimPort& p) { p.SetBaud(1234567); }, [](SimPort& p) { return p.Baud() == 1234567; }},
      {"Parity", [](SimPort& p) { p.SetParity(pOdd); }, [](SimPort& p) { return p.Parity() == pOdd; }},
      {"DataBits", [](SimPort& p) { p.SetDataBits(7); }, [](SimPort& p) { return p.DataBits() == 7; }},
      {"StopBits", [](SimPort& p) { p.SetStopBits(2); }, [](SimPort& p) { return p.StopBits() == 2; }},
  };
  for (const auto& r : rows) {
    line = std::make_shared<SimLine>();
    SimPort& p = OpenPort();
    // Armed after the open, so that the refusal meets the setter under test and not the open
    // itself.
    line->FailSetState(-87);
    EXPECT_THROW(r.set(p), EInOutError) << r.what;
    // The refused value is not taken back, so after the exception the property and the device may
    // differ.
    EXPECT_TRUE(r.holdsNewValue(p)) << r.what;
    EXPECT_EQ(p.PortState(), psOpen) << r.what;
  }
}

TEST_F(OpenCloseTest, LineSettingsOfAnOpenPortReachTheDevice) {
  SimPort& p = OpenPort();
  p.SetBaud(57600);
  p.SetParity(pEven);
  p.SetDataBits(7);
  p.SetStopBits(2);
  p.SetXOnChar(0x21);
  p.SetXOffChar(0x23);
  // Reads what the device holds, not what the component's properties say.
  TDeviceState s = line->DriverState();
  EXPECT_EQ(s.BaudRate, 57600u);
  EXPECT_EQ(s.Parity, 2);
  EXPECT_EQ(s.ByteSize, 7);
  // In the Windows device state 2 stands for two stop bits and 0 for one, so this field is an
  // encoding and not a plain count.
  EXPECT_EQ(s.StopBits, 2);
  EXPECT_EQ(s.XonChar, 0x21);
  EXPECT_EQ(s.XoffChar, 0x23);
  // A value outside the enumeration, forced in by the cast, is refused as a bad argument.
  EXPECT_THROW(p.SetParity(static_cast<TParity>(9)), EBadArgument);
}

TEST_F(OpenCloseTest, DtrAndRtsFollowTheDispatcher) {
  SimPort& p = OpenPort();
  p.SetDTR(false);
  p.SetRTS(false);
  EXPECT_FALSE(p.DTR());
  EXPECT_FALSE(p.RTS());
  EXPECT_FALSE(line->Dtr());
  EXPECT_FALSE(line->Rts());
  // Under hardware flow control the dispatcher leaves the line alone; the property keeps its
  // old level.
  p.SetHWFlowOptions({hwfUseDTR});
  p.SetDTR(true);
  // Still the low level set at the start of the test, although the setter was just asked for a
  // high one.
  EXPECT_FALSE(p.DTR());
}

TEST_F(OpenCloseTest, RS485ModeOnAnOpenPort) {
  SimPort& p = OpenPort();
  p.SetHWFlowOptions({hwfUseRTS, hwfRequireCTS, hwfUseDTR});
  p.SetRS485Mode(true);
  EXPECT_TRUE(p.Dispatcher()->RS485());
  // RS-485 mode removes both the RTS and the CTS option from the set, and leaves DTR flow control
  // as it was.
  EXPECT_EQ(p.HWFlowOptions(), THWFlowOptionSet{hwfUseDTR});
  // The driver toggles RTS around each transmission now, so the dispatcher refuses to drive
  // it and the property keeps its level.
  EXPECT_TRUE(p.Dispatcher()->RtsFlow());
  EXPECT_TRUE(p.RTS());
}

TEST_F(OpenCloseTest, FlowThresholdsOnAnOpenPortReachTheDevice) {
  SimPort& p = OpenPort();
  p.SetHWFlowOptions({hwfUseRTS});
  // The test set no thresholds; they come with the option. They are 90% and 10% of 4096, rounded
  // down: 3686.4 gives 3686 and 409.6 gives 409.
  EXPECT_EQ(p.BufferFull(), 3686);
  EXPECT_EQ(p.BufferResume(), 409);
  EXPECT_TRUE(p.Dispatcher()->RtsFlow());
  // A threshold pair the dispatcher refuses raises; the property holds the value asked for.
  EXPECT_THROW(p.SetBufferFull(100), EBadArgument);
  // With the resume mark still at 409, a full mark of 100 lies below it. The value stays in the
  // property despite the exception.
  EXPECT_EQ(p.BufferFull(), 100);

  line = std::make_shared<SimLine>();
  SimPort& q = OpenPort();
  q.SetSWFlowOptions(swfBoth);
  // Software flow control brings other defaults: three quarters and one quarter of 4096.
  EXPECT_EQ(q.BufferFull(), 3072);
  EXPECT_EQ(q.BufferResume(), 1024);
  // A copy of the state at this moment, so it has to be read again after the options change.
  TDeviceState s = line->DriverState();
  EXPECT_TRUE(s.Flags & kDcbOutX);
  EXPECT_TRUE(s.Flags & kDcbInX);
  q.SetSWFlowOptions(swfNone);
  s = line->DriverState();
  EXPECT_FALSE(s.Flags & (kDcbOutX | kDcbInX));
}

// The trace and the dispatch log follow one state machine.
TEST_F(OpenCloseTest, TraceAndLogStateMachineOnAnOpenPort) {
  struct Step {
    TTraceLogState asked, after;
    bool recording;
  };
  // The steps run in order on one port, each from the state the one before left. Clear keeps the
  // state it finds, while dump and append write the file and end in off. A pause stops the
  // recording but leaves something to dump, as the last two steps show.
  const Step steps[] = {
      {tlPause, tlOff, false},  // nothing to pause
      {tlDump, tlOff, false},   // nothing to dump
      {tlOn, tlOn, true},     {tlPause, tlPause, false}, {tlClear, tlPause, false},
      {tlOn, tlOn, true},     {tlClear, tlOn, true},     {tlOff, tlOff, false},
      {tlOn, tlOn, true},     {tlAppend, tlOff, false},  {tlOn, tlOn, true},
      {tlPause, tlPause, false}, {tlDump, tlOff, false},
  };
  for (const auto& r : kRecords) {
    SCOPED_TRACE(r.what);
    ScratchFile dump(std::string("port_sm.") + r.what);
    line = std::make_shared<SimLine>();
    SimPort& p = MakePort();
    (p.*r.setName)(dump.Name());
    p.SetOpen(true);
    TQxBaseDispatcher* d = p.Dispatcher();
    for (const auto& s : steps) {
      // Added before the state changes, so it is recorded under the previous step's state: the
      // entry ahead of tlAppend falls in a running record and gives it something to write.
      r.addEntry(p);
      (p.*r.setState)(s.asked);
      EXPECT_EQ((p.*r.state)(), s.after) << int(s.asked);
      EXPECT_EQ((d->*r.recording)(), s.recording) << int(s.asked);
    }
    // Checked before the close, so the file must come from the dump or append steps.
    EXPECT_TRUE(dump.Exists());
    p.SetOpen(false);
  }
}

TEST_F(OpenCloseTest, SizeChangeRestartsARunningTraceOrLog) {
  for (const auto& r : kRecords) {
    SCOPED_TRACE(r.what);
    ScratchFile dump(std::string("port_size.") + r.what);
    line = std::make_shared<SimLine>();
    SimPort& p = MakePort();
    (p.*r.setName)(dump.Name());
    (p.*r.setState)(tlOn);
    p.SetOpen(true);
    TQxBaseDispatcher* d = p.Dispatcher();
    (p.*r.setSize)(r.overCap);
    // The running record is restarted with the capped size, so the property reads 4000000 for the
    // trace and not the 5000000 asked for.
    EXPECT_EQ((p.*r.size)(), r.cap);
    EXPECT_EQ((p.*r.state)(), tlOn);
    EXPECT_TRUE((d->*r.recording)());
    (p.*r.setState)(tlPause);
    (p.*r.setSize)(100);
    EXPECT_EQ((p.*r.size)(), 100u);
    EXPECT_EQ((p.*r.state)(), tlOff) << "a paused record is stopped and stays off";
    EXPECT_FALSE((d->*r.recording)());
    p.SetOpen(false);
  }
}

TEST_F(OpenCloseTest, PriorityBoostAndThresholdReachAnOpenDispatcher) {
  SimPort& p = OpenPort();
  p.SetPriorityBoost(1);
  p.SetAvailThreshold(40);
  EXPECT_EQ(p.Dispatcher()->PriorityBoost(), 1);
  EXPECT_EQ(p.Dispatcher()->AvailThreshold(), 40);
}

TEST_F(OpenCloseTest, QueueSizesOfAnOpenPortGoToTheDriverWhichMayRefuse) {
  SimPort& p = OpenPort();
  line->FailSetQueues(87);
  // Unlike a refused line setting, a refused queue size raises nothing, and the property still
  // takes the new value.
  EXPECT_NO_THROW(p.SetInSize(1024));
  EXPECT_NO_THROW(p.SetOutSize(512));
  EXPECT_EQ(p.InSize(), 1024);
  EXPECT_EQ(p.OutSize(), 512);
  EXPECT_EQ(p.Dispatcher()->OutSize(), 4096u) << "the output ring keeps its size until the next open";
}

TEST_F(OpenCloseTest, DestructionClosesAnOpenPort) {
  OpenPort();
  ASSERT_TRUE(line->IsOpen());
  // Destroys the component without a SetOpen(false). The test holds its own reference to the line,
  // so the line can still be asked afterwards.
  port.reset();
  EXPECT_FALSE(line->IsOpen());
}

TEST_F(OpenCloseTest, ReopeningMakesANewDispatcherAndKeepsTheTriggers) {
  SimPort& p = OpenPort();
  int32_t h = p.Dispatcher()->AddStatusTrigger(3, 10);
  ASSERT_GT(h, 0);
  p.SetOpen(false);
  p.SetOpen(true);
  EXPECT_EQ(p.created, 2);
  // The handle was given out by the first dispatcher; 0 from the second one shows that the close
  // saved the trigger and the open restored it under the same handle.
  EXPECT_EQ(p.Dispatcher()->RemoveStatusTrigger(static_cast<uint32_t>(h)), 0);
}

}  // namespace
}  // namespace qxtest
