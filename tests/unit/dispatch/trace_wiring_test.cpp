// The dispatcher's trace queue and dispatch log as the rings and the trigger operations feed
// them: 'T' entries for bytes handed to the device, 'R' for bytes taken, read and write entries
// with their bytes, and the entries of the window, threshold and trigger operations.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "trigger_support.h"

// The allocation probe of this test program (trace_queue_test.cpp).
namespace qx_alloc_probe {
extern std::atomic<bool> gCounting;
extern std::atomic<long> gCount;
}  // namespace qx_alloc_probe

#include "errors/result_codes.h"
#include "support/helpers/scratch_dir.h"

namespace qxtest {
namespace {

namespace fs = std::filesystem;

// Fake clock in milliseconds, moved by plain assignment. Log times are printed relative to the
// value the clock had at the open: with a base of 1000, an entry made at 2500 reads 0001.500.
uint32_t gNowMs = 0;
uint32_t TestNow() { return gNowMs; }
std::string TestDateTime() { return "01/02/03, 04:05:06"; }
std::string TestOs() { return "TestOS 1.2 "; }
// Handed over by address in SetUp. It lives at namespace scope, so the pointer stays valid for
// every device the tests create.
const qx::DispatchLogSource kTestSource = {TestNow, TestDateTime, TestOs, "test compiler 1"};

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class Wiring : public ::testing::Test {
 protected:
  // The clock is set before OpenDispatcher because the open takes the log's time base from it.
  // Each expected time stamp below relies on that base being 1000.
  void SetUp() override {
    gNowMs = 1000;
    dev = std::make_unique<SimDevice>(line, SimOptions{false});
    dev->DispatchLog().SetSource(&kTestSource);
    dev->SetPortName("COM7");
    ASSERT_EQ(dev->OpenDispatcher(kSimDeviceName, 9600, 0, 8, 1, 4096, 1024, 0), 0);
  }
  void TearDown() override {
    dev.reset();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Opened in binary mode so that the CR LF pairs reach the comparisons unchanged. A file that
  // cannot be opened reads as an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The ASSERT ends only this helper and not the calling test, so after a failed send the test
  // runs on and usually fails again at its file comparison.
  void Send(const std::string& s) {
    auto b = Bytes(s);
    ASSERT_EQ(dev->QueueOutputBlock(b.data(), static_cast<uint32_t>(b.size())), 0);
  }
  // FillInput returns true only if it moved bytes into the ring, so the string must not be empty.
  void Arrive(const std::string& s) {
    line->Feed(Bytes(s));
    ASSERT_TRUE(dev->FillInput());
  }
  // Dumps the trace and returns the text of the file. A dump also ends the trace, so a test has to
  // call StartTrace again before it can record more. The same t.trc is replaced by each dump. If
  // no trace was ever started, the write still returns 0 but creates no file, which comes back as
  // the marker text.
  std::string TraceFile(bool hex = true, bool allHex = false) {
    const std::string path = Path("t.trc");
    EXPECT_EQ(dev->WriteTraceFile(path, false, hex, allHex), 0);
    return fs::exists(path) ? Read(path) : std::string("<no file>");
  }
  // The log file without its header.
  std::string LogBody() {
    const std::string path = Path("l.log");
    EXPECT_EQ(dev->WriteLogFile(path, false, true, false), 0);
    if (!fs::exists(path)) return "<no file>";
    const std::string text = Read(path);
    // Last line of the log's header. The entries start right behind it, so cutting here keeps the
    // date, system and compiler texts out of the comparisons.
    const std::string rule = "--------  --------  ------------  --------  ---------\r\n";
    auto at = text.find(rule);
    EXPECT_NE(at, std::string::npos);
    EXPECT_NE(text.find("Device: COM7\r\n"), std::string::npos);
    // Without the rule line the whole text is returned, so the failed comparison shows what was
    // written.
    return at == std::string::npos ? text : text.substr(at + rule.size());
  }

  qxtest::ScratchDir scratch_{"qx_wire_"};
  // A reference into scratch_, which therefore has to be declared first: members are initialised
  // in the order of their declaration.
  const fs::path& dir_ = scratch_.Dir();
  std::shared_ptr<SimLine> line = std::make_shared<SimLine>();
  std::unique_ptr<SimDevice> dev;
};

// The open itself turns nothing on, so the two bytes sent here leave no entry, and the dump
// reports success without writing a file.
TEST_F(Wiring, OpenStartsWithTraceAndLogOff) {
  EXPECT_FALSE(dev->TracingOn());
  EXPECT_FALSE(dev->LoggingOn());
  EXPECT_FALSE(dev->DispatchLog().HasRing());
  EXPECT_EQ(dev->DispatchLog().TimeBase(), 1000u);
  EXPECT_EQ(dev->DispatchLog().PortName(), "COM7");
  Send("AT");
  EXPECT_EQ(TraceFile(), "<no file>");
}

// The same traffic is dumped three times. Printable bytes stay as they are unless allHex is set,
// and the others appear in brackets in the chosen base: CR is [0D] or [13]. Neighbouring entries
// of one kind share a heading.
TEST_F(Wiring, SentAndTakenBytesInTheThreeRenderings) {
  struct Row {
    const char* name;
    bool hex, allHex;
    const char* sent;
    const char* taken;
  };
  const Row rows[] = {
      {"hex", true, false, "AT[0D]", "OK[0D][0A]"},
      {"decimal", false, false, "AT[13]", "OK[13][10]"},
      {"all hex", true, true, "[41][54][0D]", "[4F][4B][0D][0A]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(dev->StartTrace(100), 0);
    EXPECT_TRUE(dev->TracingOn());
    Send("AT\r");
    Arrive("OK\r\n");
    EXPECT_EQ(TakeAll(*dev), Bytes("OK\r\n"));
    EXPECT_EQ(TraceFile(r.hex, r.allHex),
              std::string("Transmit: \r\n") + r.sent + "\r\n\r\nReceive: \r\n" + r.taken);
    EXPECT_FALSE(dev->TracingOn());  // a dump ends the trace
  }
}

// An 'R' entry is made when the host takes a byte and a 'T' entry when the device accepts one. So
// "ab", which is discarded, and "zz", which is refused, leave nothing, while "c" and "d" do.
TEST_F(Wiring, OnlyBytesThatPassTheHostAreTraced) {
  ASSERT_EQ(dev->StartTrace(100), 0);
  Arrive("ab");           // arrived, never taken
  dev->DiscardInput();    // dropped
  Arrive("c");
  uint8_t b;
  ASSERT_EQ(dev->TakeInputByte(b), 0);
  line->RefuseOutput(true);
  auto x = Bytes("zz");
  EXPECT_EQ(dev->QueueOutputBlock(x.data(), 2), qx::kErrPutBlockFail);  // none accepted: none traced
  line->RefuseOutput(false);
  Send("d");
  EXPECT_EQ(TraceFile(), "Receive: \r\nc\r\n\r\nTransmit: \r\nd");
}

// Pausing stops the 'T' and 'R' entries but keeps the queue and its contents. "2" and "3" are
// missing from the dump, "1" survives the pause, and the entry made through RecordTraceEntry gets
// its own heading.
TEST_F(Wiring, PausedTraceStillTakesTheHostsOwnEntries) {
  ASSERT_EQ(dev->StartTrace(100), 0);
  Send("1");
  dev->PauseTrace();
  EXPECT_FALSE(dev->TracingOn());
  Send("2");
  Arrive("3");
  TakeAll(*dev);
  dev->RecordTraceEntry('X', '!');
  dev->ResumeTrace();
  Send("4");
  EXPECT_EQ(TraceFile(), "Transmit: \r\n1\r\n\r\nSpecial-X: \r\n!\r\n\r\nTransmit: \r\n4");
}

TEST_F(Wiring, LookAheadTakesAreTracedAsTheyHappen) {
  ASSERT_EQ(dev->StartTrace(100), 0);
  RecordingWindow window;
  dev->AddNotificationTarget(window.Handle());
  dev->NotificationSwitch(qx::kNotifyForcedOn);
  dev->SetAvailThreshold(1);
  // Runs inside CheckDataTriggers, because the window belongs to the thread that makes the check.
  // The two takes only move the look-ahead position at that moment, yet they must be traced; "z"
  // is never taken and stays out of the dump.
  window.onMessage = [&](const Received&) {
    uint8_t b;
    dev->TakeInputByte(b);
    dev->TakeInputByte(b);
  };
  Arrive("xyz");
  dev->CheckDataTriggers();
  EXPECT_EQ(TraceFile(), "Receive: \r\nxy");
}

TEST_F(Wiring, BlockTakesAreTracedByteByByteAlsoInLookAhead) {
  ASSERT_EQ(dev->StartTrace(100), 0);
  RecordingWindow window;
  dev->AddNotificationTarget(window.Handle());
  dev->NotificationSwitch(qx::kNotifyForcedOn);
  dev->SetAvailThreshold(1);
  uint8_t run[8];
  uint32_t taken = 0;
  window.onMessage = [&](const Received&) { dev->TakeInputBlock(run, 2, nullptr, taken); };
  Arrive("xyz");
  dev->CheckDataTriggers();  // the handler takes "xy" while the ring is looked ahead into
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(dev->InputWaiting(), 1u);
  window.onMessage = nullptr;
  // Asking for 8 bytes with one waiting is no error: the call returns 0 and reports 1 in taken.
  ASSERT_EQ(dev->TakeInputBlock(run, sizeof run, nullptr, taken), 0);
  EXPECT_EQ(std::string(run, run + taken), "z");
  EXPECT_EQ(TraceFile(), "Receive: \r\nxyz");
}

// A refused size and a size of 0 both leave tracing off, but only the first is an error. With room
// for 3 entries, "abcd" overfills the queue; ClearTrace empties it and leaves tracing on, so "ef"
// is all that the dump shows.
TEST_F(Wiring, StartTraceRefusesTooLargeAQueue) {
  EXPECT_EQ(dev->StartTrace(4000001), qx::kErrBadArgument);
  EXPECT_FALSE(dev->TracingOn());
  EXPECT_EQ(dev->StartTrace(0), 0);  // no queue: nothing could be recorded
  EXPECT_FALSE(dev->TracingOn());
  EXPECT_EQ(dev->StartTrace(3), 0);
  Send("abcd");
  EXPECT_EQ(dev->ClearTrace(), 0);
  Send("ef");
  EXPECT_EQ(TraceFile(), "Transmit: \r\nef");
}

TEST_F(Wiring, LogShowsReadsWritesAndTheTriggerOperations) {
  ASSERT_EQ(dev->StartLog(10000), 0);
  EXPECT_TRUE(dev->LoggingOn());
  RecordingWindow window;
  char windowData[16];
  // The handle differs from run to run, so its eight hex digits are formatted here the way the log
  // prints them and spliced into the expected text.
  std::snprintf(windowData, sizeof windowData, "%08X", static_cast<unsigned>(window.Handle()));

  gNowMs = 2500;
  Send("AT\r");
  gNowMs = 2520;
  Arrive("OK\r\n");
  gNowMs = 2530;
  dev->SetAvailThreshold(1);
  gNowMs = 2540;
  dev->AddNotificationTarget(window.Handle());
  // A single target is not sent to unless it is forced. The switch makes no log entry of its own,
  // and neither does AddStatusTrigger below.
  dev->NotificationSwitch(qx::kNotifyForcedOn);
  gNowMs = 2550;
  dev->CheckDataTriggers();
  gNowMs = 2560;
  int32_t h = dev->AddStatusTrigger(qx::kStatusOutFree, 1);
  dev->CheckStatusTriggers();
  gNowMs = 2570;
  dev->RemoveNotificationTarget(window.Handle());
  ASSERT_EQ(h, 3);  // the first handle with the kind in its low three bits

  // The number column depends on the kind of entry: a byte count for WriteCom, ReadCom and the
  // Avail trigger, the new threshold for TrDatChg, the handle for the Status trigger. Times are
  // the clock less 1000, so 2520 gives 0001.520.
  EXPECT_EQ(LogBody(), std::string("0001.500  Dispatch  WriteCom      00000003  AT[0D]\r\n"
                                   "0001.520  Dispatch  ReadCom       00000004  OK[0D][0A]\r\n"
                                   "0001.530  TrDatChg  Avail         00000001  \r\n"
                                   "0001.540  TrgHdAlc  Window        ") +
                           windowData +
                           "  \r\n"
                           "0001.550  Trigger   Avail         00000004  \r\n"
                           "0001.560  Trigger   Status        00000003  \r\n"
                           "0001.570  TrgHdDsp  Window        " +
                           windowData + "  \r\n");
  EXPECT_FALSE(dev->LoggingOn());
}

// No target or handler is registered here, and the trigger entries appear all the same: they
// record that a trigger fired, not that somebody received it.
TEST_F(Wiring, DataAndTimerTriggerEntries) {
  ASSERT_EQ(dev->StartLog(10000), 0);
  uint8_t k = 'K';
  int32_t d = dev->AddDataTrigger(&k, 1, false);
  int32_t t = dev->AddTimerTrigger(0);
  ASSERT_EQ(d, 1);
  ASSERT_EQ(t, 2);
  gNowMs = 3000;
  Arrive("K");
  dev->CheckDataTriggers();
  gNowMs = 3010;
  // A timer of 0 expires only at the next tick, so the check is repeated until it fires. The log
  // stamp comes from gNowMs, which stands still at 3010, so the entry reads 0002.010 however long
  // the wait was.
  ASSERT_TRUE(Eventually([&] { return dev->CheckTimerTriggers(); }));
  EXPECT_EQ(LogBody(),
            "0002.000  Dispatch  ReadCom       00000001  K\r\n"
            "0002.000  Trigger   Data          00000001  \r\n"
            "0002.010  Trigger   Timer         00000002  \r\n");
}

// The count logged is that of the bytes accepted, 0, and not the 2 that were offered.
TEST_F(Wiring, RefusedWriteIsLoggedWithoutBytes) {
  ASSERT_EQ(dev->StartLog(10000), 0);
  gNowMs = 1000;
  line->RefuseOutput(true);
  auto x = Bytes("zz");
  EXPECT_EQ(dev->QueueOutputBlock(x.data(), 2), qx::kErrPutBlockFail);
  EXPECT_EQ(LogBody(), "0000.000  Dispatch  WriteCom      00000000  \r\n");
}

// The entry keeps the true count of 30 (1E in hex) although the bytes themselves are left out, so
// a reader of the log still sees how much arrived.
TEST_F(Wiring, ReadTooLargeForTheLogKeepsItsHeaderOnly) {
  ASSERT_EQ(dev->StartLog(40), 0);
  Arrive(std::string(30, 'r'));  // 14 + 30 bytes do not fit a 40-byte ring
  EXPECT_EQ(LogBody(), "0000.000  Dispatch  ReadCom       0000001E  \r\n");
}

// Both rings are created before counting starts, since StartTrace and StartLog may allocate. 2000
// trace entries go into a queue of 1000, and the log gets far more than its 1000 bytes, so
// dropping old entries is covered as well as adding new ones.
TEST_F(Wiring, RecordingEntriesAllocatesNothing) {
  ASSERT_EQ(dev->StartTrace(1000), 0);
  ASSERT_EQ(dev->StartLog(1000), 0);
  const uint8_t data[20] = {1, 2, 3};
  qx_alloc_probe::gCount = 0;
  qx_alloc_probe::gCounting = true;
  for (int i = 0; i < 2000; ++i) {
    dev->RecordTraceEntry('X', static_cast<uint8_t>(i));
    dev->AddLogEntry(qx::kLogDispatch, qx::kLogReadCom, 20, data, 20);
    dev->LogDeviceWrite(data, 20);
  }
  // Switched off before the check so that allocations made by the test framework are not counted.
  qx_alloc_probe::gCounting = false;
  EXPECT_EQ(qx_alloc_probe::gCount.load(), 0);
}

}  // namespace
}  // namespace qxtest
