// Settings of the port component: defaults, what a change does on a closed port, the caps and
// the flow-control thresholds, and Assign.
#include "port_fixture.h"

namespace qxtest {
namespace {

using namespace qx;

// Everything is read from a port no setter has touched, so the values come from construction
// alone. Later tests lean on some of them: InSize 4096 is the base of most threshold rows below,
// and RTS starting true is what makes its lowering in RS485 mode visible.
TEST(PortDefaults, EveryPropertyStartsAtItsDefault) {
  TQxComPort p;
  EXPECT_STREQ(TQxComPort::Version(), "v4.05");
  EXPECT_EQ(p.DeviceLayer(), dlWin32);
  EXPECT_EQ(p.ComNumber(), 0);
  EXPECT_EQ(p.Baud(), 19200);
  EXPECT_TRUE(p.PromptForPort());
  EXPECT_EQ(p.Parity(), pNone);
  EXPECT_EQ(p.DataBits(), 8);
  EXPECT_EQ(p.StopBits(), 1);
  EXPECT_EQ(p.InSize(), 4096);
  EXPECT_EQ(p.OutSize(), 4096);
  EXPECT_TRUE(p.AutoOpen());
  EXPECT_FALSE(p.Open());
  EXPECT_TRUE(p.DTR());
  EXPECT_TRUE(p.RTS());
  EXPECT_TRUE(p.HWFlowOptions().Empty());
  EXPECT_EQ(p.SWFlowOptions(), swfNone);
  EXPECT_EQ(p.XOnChar(), 17);
  EXPECT_EQ(p.XOffChar(), 19);
  // Both thresholds start at 0 because no flow control is on; they are filled in when a flow
  // option is set.
  EXPECT_EQ(p.BufferFull(), 0);
  EXPECT_EQ(p.BufferResume(), 0);
  EXPECT_EQ(p.Tracing(), tlOff);
  EXPECT_EQ(p.TraceSize(), 10000u);
  EXPECT_EQ(p.TraceName(), "QXCOM.TRC");
  EXPECT_TRUE(p.TraceHex());
  EXPECT_FALSE(p.TraceAllHex());
  EXPECT_EQ(p.Logging(), tlOff);
  EXPECT_EQ(p.LogSize(), 10000u);
  EXPECT_EQ(p.LogName(), "QXCOM.LOG");
  EXPECT_TRUE(p.LogHex());
  EXPECT_FALSE(p.LogAllHex());
  EXPECT_TRUE(p.UseMSRShadow());
  EXPECT_TRUE(p.UseEventWord());
  EXPECT_EQ(p.CommNotificationLevel(), 10);
  EXPECT_EQ(p.TapiMode(), tmAuto);
  EXPECT_FALSE(p.RS485Mode());
  EXPECT_EQ(p.Tag(), 0);
  EXPECT_EQ(p.AvailThreshold(), 1);
  EXPECT_EQ(p.PriorityBoost(), 0);
  // The allowed layers are a bit mask indexed by the layer's enum value, so this mask admits
  // dlWin32 and nothing else.
  EXPECT_EQ(p.AllowedDeviceLayers(), 1u << dlWin32);
  EXPECT_EQ(p.PortState(), psClosed);
}

// A refused layer is dropped silently: no exception, and the old layer stays. The value 200 goes
// beyond any bit a 32-bit mask could hold, so it tests the range apart from a known layer that is
// merely not allowed.
TEST(PortSettings, DeviceLayerOnlyTakesAnAllowedLayer) {
  TQxComPort p;
  p.SetDeviceLayer(dlWinsock);
  EXPECT_EQ(p.DeviceLayer(), dlWin32);
  p.SetDeviceLayer(static_cast<TDeviceLayer>(200));
  EXPECT_EQ(p.DeviceLayer(), dlWin32);
}

TEST(PortSettings, UseMSRShadowAlwaysReadsTrue) {
  TQxComPort p;
  p.SetUseMSRShadow(false);
  EXPECT_TRUE(p.UseMSRShadow());
}

// Longer names are cut, not refused. 256 is the first length over the limit, 300 one well past it.
TEST(PortSettings, FileNamesKeepAtMost255Characters) {
  TQxComPort p;
  p.SetTraceName(std::string(300, 'a'));
  p.SetLogName(std::string(256, 'b'));
  EXPECT_EQ(p.TraceName().size(), 255u);
  EXPECT_EQ(p.LogName().size(), 255u);
}

// On a closed port only tlOff and tlOn are kept; every other state stores tlOff.
TEST(PortSettings, TraceAndLogStatesOnAClosedPort) {
  const struct {
    TTraceLogState asked, stored;
  } rows[] = {{tlOn, tlOn},       {tlDump, tlOff},  {tlAppend, tlOff}, {tlClear, tlOff},
              {tlPause, tlOff},   {tlOff, tlOff},   {static_cast<TTraceLogState>(77), tlOff}};
  for (const auto& r : rows) {
    TQxComPort p;
    // Both states are first set to tlOn so that a stored tlOff proves the asked state was replaced
    // by tlOff. Without this, a setter that ignored the call would pass as well.
    p.SetTracing(tlOn);
    p.SetLogging(tlOn);
    p.SetTracing(r.asked);
    p.SetLogging(r.asked);
    EXPECT_EQ(p.Tracing(), r.stored) << int(r.asked);
    EXPECT_EQ(p.Logging(), r.stored) << int(r.asked);
  }
}

// The two caps differ: 4000000 for the trace and 16000000 for the log. Asking for 5000000
// therefore cuts the trace size but leaves the log size alone, and 16000001 is one too many for
// the log. There is no lower bound, as 0 is stored as 0.
TEST(PortSettings, SizesAreCapped) {
  const struct {
    uint32_t asked, trace, log;
  } rows[] = {{5000000, 4000000, 5000000},
              {20000000, 4000000, 16000000},
              {4000000, 4000000, 4000000},
              {16000001, 4000000, 16000000},
              {0, 0, 0},
              {UINT32_MAX, 4000000, 16000000}};
  for (const auto& r : rows) {
    TQxComPort p;
    p.SetTraceSize(r.asked);
    p.SetLogSize(r.asked);
    EXPECT_EQ(p.TraceSize(), r.trace) << r.asked;
    EXPECT_EQ(p.LogSize(), r.log) << r.asked;
  }
}

TEST(PortSettings, FlowOptionsFillInTheThresholds) {
  struct Row {
    const char* what;
    // The calls of a row run in the order written on a fresh port, and the thresholds are read
    // only after the last one. Hardware flow fills in nine tenths and one tenth of InSize, rounded
    // down: 4096 gives 3686 and 409. Software flow fills in three quarters and one quarter: 3072
    // and 1024.
    std::function<void(TQxComPort&)> act;
    uint16_t full, resume;
  };
  const Row rows[] = {
      {"hardware", [](TQxComPort& p) { p.SetHWFlowOptions({hwfUseRTS}); }, 3686, 409},
      {"software both", [](TQxComPort& p) { p.SetSWFlowOptions(swfBoth); }, 3072, 1024},
      {"software receive", [](TQxComPort& p) { p.SetSWFlowOptions(swfReceive); }, 3072, 1024},
      {"software none keeps 0", [](TQxComPort& p) { p.SetSWFlowOptions(swfNone); }, 0, 0},
      {"hardware empty keeps 0", [](TQxComPort& p) { p.SetHWFlowOptions({}); }, 0, 0},
      {"small in size",
       [](TQxComPort& p) {
         // The size is set before the flow option, so the thresholds come from 100 and not from
         // the default 4096.
         p.SetInSize(100);
         p.SetHWFlowOptions({hwfUseDTR});
       },
       90, 10},
      {"thresholds kept when they fit",
       [](TQxComPort& p) {
         // 2000 is below InSize and 500 is below 2000, so switching flow control on keeps both
         // instead of putting in 3686 and 409.
         p.SetBufferFull(2000);
         p.SetBufferResume(500);
         p.SetHWFlowOptions({hwfRequireDSR});
       },
       2000, 500},
      {"resume above full is replaced",
       [](TQxComPort& p) {
         // Once InSize is 1000, neither 2000 nor 1500 fits, and software flow puts in three
         // quarters and one quarter of 1000.
         p.SetBufferFull(2000);
         p.SetBufferResume(1500);
         p.SetInSize(1000);  // full 2000 > InSize now
         p.SetSWFlowOptions(swfTransmit);
       },
       750, 250},
      {"BufferFull above InSize without flow", [](TQxComPort& p) { p.SetBufferFull(5000); }, 4500, 0},
      {"BufferFull above InSize with hardware flow",
       [](TQxComPort& p) {
         // With hardware flow already on, 5000 falls back to the hardware figures for InSize 4096.
         // In the row before, without flow control, the result is nine tenths of the 5000 asked
         // for.
         p.SetHWFlowOptions({hwfUseRTS});
         p.SetBufferFull(5000);
       },
       3686, 409},
      {"BufferResume above BufferFull",
       [](TQxComPort& p) {
         // A resume level just one above full is replaced by a tenth of BufferFull, 300, not by a
         // tenth of InSize, which would be 409.
         p.SetBufferFull(3000);
         p.SetBufferResume(3001);
       },
       3000, 300},
  };
  for (const auto& r : rows) {
    TQxComPort p;
    r.act(p);
    EXPECT_EQ(p.BufferFull(), r.full) << r.what;
    EXPECT_EQ(p.BufferResume(), r.resume) << r.what;
  }
}

// RS485 mode and flow control on RTS or CTS exclude each other, and the later call wins. This test
// sets the flow last; the next one sets the mode last. DTR and DSR flow can stay on beside the
// mode.
TEST(PortSettings, HardwareFlowOnRtsOrCtsEndsRS485Mode) {
  const struct {
    THWFlowOptionSet set;
    bool rs485After;
  } rows[] = {{{hwfUseRTS}, false}, {{hwfRequireCTS}, false}, {{hwfUseDTR, hwfRequireDSR}, true}};
  for (const auto& r : rows) {
    TQxComPort p;
    p.SetRS485Mode(true);
    p.SetHWFlowOptions(r.set);
    EXPECT_EQ(p.RS485Mode(), r.rs485After) << int(r.set.Bits());
  }
}

TEST(PortSettings, RS485ModeDropsRtsAndCtsFlowAndLowersRts) {
  TQxComPort p;
  p.SetHWFlowOptions({hwfUseDTR, hwfUseRTS, hwfRequireDSR, hwfRequireCTS});
  p.SetRS485Mode(true);
  EXPECT_TRUE(p.RS485Mode());
  EXPECT_EQ(p.HWFlowOptions(), (THWFlowOptionSet{hwfUseDTR, hwfRequireDSR}));
  EXPECT_FALSE(p.RTS());
}

// The thresholds are still 0 after the exception, so a refused value leaves no half-made change
// behind.
TEST(PortSettings, UnknownSoftwareFlowValueIsRefused) {
  TQxComPort p;
  EXPECT_THROW(p.SetSWFlowOptions(static_cast<TSWFlowOptions>(9)), EBadArgument);
  EXPECT_EQ(p.SWFlowOptions(), swfNone);
  EXPECT_EQ(p.BufferFull(), 0);
}

// Unknown bits are masked off without an error, unlike an unknown software flow value, which
// throws.
TEST(PortSettings, FlowOptionSetKeepsOnlyItsFourBits) {
  EXPECT_EQ(THWFlowOptionSet::FromBits(0xFF).Bits(), 0x0F);
  EXPECT_TRUE(THWFlowOptionSet::FromBits(0xF0).Empty());
}

// Between BeginLoading and Loaded, SetOpen only notes the wish: Open() already reads true while
// PortState() is still psClosed. Loaded then carries out the open, with the settings made in the
// meantime.
TEST(PortSettings, LoadingRecordsOpenAndLoadedOpens) {
  auto line = std::make_shared<SimLine>();
  SimPort p(line);
  p.BeginLoading();
  p.SetComNumber(kSimPort);
  p.SetOpen(true);
  EXPECT_TRUE(p.Open());
  EXPECT_EQ(p.PortState(), psClosed);
  EXPECT_EQ(p.created, 0);
  p.Loaded();
  EXPECT_EQ(p.PortState(), psOpen);
  EXPECT_TRUE(line->IsOpen());
}

// In design mode the wish is kept but not acted on, neither by SetOpen nor by Loaded, so Open()
// and PortState() disagree for good here.
TEST(PortSettings, DesignedComponentNeverOpens) {
  auto line = std::make_shared<SimLine>();
  SimPort p(line);
  p.SetDesigning(true);
  p.SetComNumber(kSimPort);
  p.SetOpen(true);
  p.Loaded();
  EXPECT_TRUE(p.Open());
  EXPECT_EQ(p.PortState(), psClosed);
  EXPECT_EQ(p.Dispatcher(), nullptr);
  EXPECT_EQ(p.created, 0);
}

class PortLoadedTest : public PortTest {};

// The open happens inside Loaded, and its failure does not reach the caller as an exception; the
// text arrives in the fixture's list of shown messages instead. The recorded wish is taken back
// too, so Open() reads false afterwards.
TEST_F(PortLoadedTest, AFailedOpenAfterLoadingGoesToTheApplicationHandler) {
  port = std::make_unique<SimPort>(line);
  port->BeginLoading();
  port->SetComNumber(kMissingPort);
  port->SetOpen(true);
  EXPECT_NO_THROW(port->Loaded());
  EXPECT_FALSE(port->Open());
  EXPECT_EQ(port->PortState(), psClosed);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "ie_BadId - Specified comport doesn't exist");
}

// Each setting gets a value other than its default, because a default found in the target would
// not show whether it was copied.
TEST(PortAssign, CopiesTheSettingsAndNotTheRest) {
  TQxComPort src;
  src.SetComNumber(3);
  src.SetBaud(57600);
  src.SetParity(pEven);
  src.SetDataBits(7);
  src.SetStopBits(2);
  src.SetInSize(2048);
  src.SetOutSize(1024);
  src.SetAutoOpen(false);
  src.SetPromptForPort(false);
  src.SetHWFlowOptions({hwfUseDTR});
  src.SetSWFlowOptions(swfBoth);
  src.SetXOnChar(1);
  src.SetXOffChar(2);
  // On a closed port tlOn is the one state besides tlOff that is stored, so it is the one that can
  // show the copy.
  src.SetTracing(tlOn);
  src.SetTraceSize(77);
  src.SetTraceName("a.trc");
  src.SetTraceHex(false);
  src.SetTraceAllHex(true);
  src.SetLogging(tlOn);
  src.SetLogSize(88);
  src.SetLogName("a.log");
  src.SetLogHex(false);
  src.SetLogAllHex(true);
  src.SetAvailThreshold(9);
  src.SetPriorityBoost(2);
  src.SetDTR(false);
  src.SetTapiMode(tmOff);
  src.SetUseEventWord(false);
  src.SetCommNotificationLevel(3);
  src.SetTag(42);
  int calls = 0;
  // Neither handler is called here; they are set so that the target can be checked for having one.
  src.SetOnTrigger([&](TQxCustomComPort&, uint16_t, uint16_t, uint16_t) { ++calls; });
  src.SetOnTriggerOutSent([&](TQxCustomComPort&) { ++calls; });

  TQxComPort dst;
  dst.Assign(src);
  EXPECT_EQ(dst.ComNumber(), 3);
  EXPECT_EQ(dst.Baud(), 57600);
  EXPECT_EQ(dst.Parity(), pEven);
  EXPECT_EQ(dst.DataBits(), 7);
  EXPECT_EQ(dst.StopBits(), 2);
  EXPECT_EQ(dst.InSize(), 2048);
  EXPECT_EQ(dst.OutSize(), 1024);
  EXPECT_FALSE(dst.AutoOpen());
  EXPECT_FALSE(dst.PromptForPort());
  EXPECT_EQ(dst.HWFlowOptions(), THWFlowOptionSet{hwfUseDTR});
  EXPECT_EQ(dst.SWFlowOptions(), swfBoth);
  // The thresholds were derived from InSize 2048 when the flow options were set, so they are
  // compared with the source instead of with fixed numbers.
  EXPECT_EQ(dst.BufferFull(), src.BufferFull());
  EXPECT_EQ(dst.BufferResume(), src.BufferResume());
  EXPECT_EQ(dst.XOnChar(), 1);
  EXPECT_EQ(dst.XOffChar(), 2);
  EXPECT_EQ(dst.Tracing(), tlOn);
  EXPECT_EQ(dst.TraceSize(), 77u);
  EXPECT_EQ(dst.TraceName(), "a.trc");
  EXPECT_FALSE(dst.TraceHex());
  EXPECT_TRUE(dst.TraceAllHex());
  EXPECT_EQ(dst.Logging(), tlOn);
  EXPECT_EQ(dst.LogSize(), 88u);
  EXPECT_EQ(dst.LogName(), "a.log");
  EXPECT_FALSE(dst.LogHex());
  EXPECT_TRUE(dst.LogAllHex());
  EXPECT_EQ(dst.AvailThreshold(), 9);
  EXPECT_EQ(dst.PriorityBoost(), 2);
  EXPECT_FALSE(dst.DTR());
  EXPECT_EQ(dst.TapiMode(), tmOff);
  EXPECT_TRUE(dst.OnTrigger());
  // Not copied:
  EXPECT_TRUE(dst.UseEventWord());
  EXPECT_EQ(dst.CommNotificationLevel(), 10);
  EXPECT_EQ(dst.Tag(), 0);
  EXPECT_FALSE(dst.OnTriggerOutSent());
  EXPECT_FALSE(dst.Open());
}

// Assigning a foreign component or the port itself must change nothing and not throw. The speed
// 300 is not the default, so a reset would be noticed as well.
TEST(PortAssign, IgnoresAnythingButAPortComponent) {
  TQxBaseComponent other(nullptr);
  TQxComPort dst;
  dst.SetBaud(300);
  dst.Assign(other);
  dst.Assign(dst);
  EXPECT_EQ(dst.Baud(), 300);
}

}  // namespace
}  // namespace qxtest
