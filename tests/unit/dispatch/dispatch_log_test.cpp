/*
 * Checks the dispatch log, a byte ring of entries that AddLogEntry fills and WriteLogFile turns
 * into a text file, against exact expected bytes. The fixture opens the log at clock 0, and a test
 * then calls StartLog, adds entries and dumps them; a successful dump releases the ring, so
 * StartLog has to come again before the next round. Clock, date and system text come from the
 * globals behind kTestSource, which makes the header and times predictable. One test compares the
 * ring with a simple queue model over thousands of random entries. The last tests cover the
 * production header, the system description and the date format.
 */
#include "dispatch/dispatch_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "errors/result_codes.h"
#include "platform/os_info.h"

// The allocation probe of this test program (trace_queue_test.cpp).
namespace qx_alloc_probe {
extern std::atomic<bool> gCounting;
extern std::atomic<long> gCount;
}  // namespace qx_alloc_probe

#include "support/helpers/scratch_dir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The log's clock in milliseconds. It moves only when a test sets it, directly or through Add.
uint32_t gNowMs = 0;
std::string gOsText = "TestOS 1.2 ";
uint32_t TestNow() { return gNowMs; }
std::string TestDateTime() { return "01/02/03, 04:05:06"; }
std::string TestOs() { return gOsText; }
// The logs are given the address of this record, so it has static lifetime and outlives each
// fixture. It holds functions, not values, so a test can change gNowMs or gOsText after the log is
// built.
const DispatchLogSource kTestSource = {TestNow, TestDateTime, TestOs, "test compiler 1"};

// The system text ends in a blank that must survive in front of the line end, and each line ends
// in CR LF.
const std::string kHeader =
    "QXCOM v4.05\r\n"
    "Compiler : test compiler 1\r\n"
    "Operating System : TestOS 1.2 \r\n"
    "Device: COM3\r\n"
    "Date/time: 01/02/03, 04:05:06\r\n"
    "Time      Type      SubType       Data      OtherData\r\n"
    "--------  --------  ------------  --------  ---------\r\n";

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class DispatchLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals outlive a test, so both are put back here. The clock has to be 0 before
    // ResetForOpen, because the log counts entry times from that call.
    gNowMs = 0;
    gOsText = "TestOS 1.2 ";
    log_.ResetForOpen("COM3");
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Binary mode keeps CR LF as it stands in the file. A file that cannot be opened reads as an
  // empty string, which then fails the caller's comparison.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Sets the clock to the absolute time `at` before adding; the logged time is `at` minus the
  // clock at the last ResetForOpen. `data` is the number for the Data column and need not match
  // the length of `bytes`.
  void Add(uint32_t at, uint8_t type, uint8_t subtype, uint32_t data, const std::string& bytes) {
    gNowMs = at;
    const std::vector<uint8_t> b = Bytes(bytes);
    log_.AddLogEntry(type, subtype, data, b.data(), static_cast<uint32_t>(b.size()));
  }
  // Dumps to a fresh file and returns its contents after the header.
  std::string DumpBody(bool hex = true, bool allHex = false) {
    // A new name for each dump lets one test dump several times without mixing the results.
    const std::string path = Path("d" + std::to_string(dumps_++) + ".log");
    EXPECT_EQ(log_.WriteLogFile(path, false, hex, allHex), 0);
    // A successful dump drops the ring and switches logging off, so the caller must use StartLog
    // before adding more.
    EXPECT_FALSE(log_.HasRing());
    EXPECT_FALSE(log_.Logging());
    const std::string text = Read(path);
    EXPECT_EQ(text.substr(0, kHeader.size()), kHeader);
    // substr throws when its start lies beyond the end, so a text shorter than the header is
    // returned whole and shows up in the failure message.
    return text.size() >= kHeader.size() ? text.substr(kHeader.size()) : text;
  }

  // Must stay ahead of dir_, which is a reference obtained from it; members are initialised in the
  // order of declaration.
  qxtest::ScratchDir scratch_{"qx_log_"};
  const fs::path& dir_ = scratch_.Dir();
  TQxDispatchLog log_{&kTestSource};
  int dumps_ = 0;
};

TEST_F(DispatchLogTest, WriteAndAvailLinesAfterTheOpen) {
  ASSERT_EQ(log_.StartLog(10000), 0);
  Add(1500, kLogDispatch, kLogWriteCom, 3, "AT\r");
  Add(1520, kLogTrigger, kLogAvail, 5, "");
  // The three flags are append, hex and all hex, in that order. The carriage return of the first
  // entry comes out as [0D], while A and T stay as characters.
  ASSERT_EQ(log_.WriteLogFile(Path("a.log"), false, true, false), 0);
  EXPECT_EQ(Read(Path("a.log")), kHeader +
                                     "0001.500  Dispatch  WriteCom      00000003  AT[0D]\r\n"
                                     "0001.520  Trigger   Avail         00000005  \r\n");
  EXPECT_FALSE(log_.HasRing());
}

TEST_F(DispatchLogTest, AttachedBytesInTheThreeRenderings) {
  struct Row {
    const char* name;
    bool hex, allHex;
    const char* data;
  };
  // The bytes are 41 20 09 7F FF 7E. A tilde (7E) is still shown as a character but 7F is not. The
  // blank is bracketed in the hex rendering and left plain in the decimal one, where the numbers
  // also carry no leading zeros.
  const Row rows[] = {
      {"hex", true, false, "A[20][09][7F][FF]~"},
      {"decimal", false, false, "A [9][127][255]~"},
      {"all hex", true, true, "[41][20][09][7F][FF][7E]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(log_.StartLog(1000), 0);
    Add(7, kLogDispatch, kLogReadCom, 6, "A \t\x7F\xFF~");
    EXPECT_EQ(DumpBody(r.hex, r.allHex),
              "0000.007  Dispatch  ReadCom       00000006  "s + r.data + "\r\n");
  }
}

// An entry takes 14 bytes of header plus its attached bytes. The first leaves 100 - 74 = 26 free,
// too few for 44, so it is removed completely and 100 - 44 = 56 are free afterwards.
TEST_F(DispatchLogTest, NewEntryEvictsWholeOldestEntries) {
  ASSERT_EQ(log_.StartLog(100), 0);
  Add(0, kLogDispatch, kLogWriteCom, 60, std::string(60, 'a'));  // 74 bytes
  EXPECT_EQ(log_.FreeCount(), 26u);
  Add(1, kLogDispatch, kLogWriteCom, 30, std::string(30, 'b'));  // 44 bytes: 'a' must go
  EXPECT_EQ(log_.FreeCount(), 56u);
  EXPECT_EQ(DumpBody(), "0000.001  Dispatch  WriteCom      0000001E  " + std::string(30, 'b') +
                            "\r\n");
}

// The columns before OtherData take 8 + 2 + 8 + 2 + 12 + 2 + 8 + 2 = 44 characters. With 33 bytes
// the line reaches 77 and breaks; the other 7 bytes follow under the same column.
TEST_F(DispatchLogTest, FortyPrintableBytesWrapUnderTheOtherDataColumn) {
  ASSERT_EQ(log_.StartLog(10000), 0);
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += static_cast<char>('0' + i % 10);
  Add(0, kLogDispatch, kLogReadCom, 40, forty);
  const std::string first = "0000.000  Dispatch  ReadCom       00000028  " + forty.substr(0, 33);
  EXPECT_EQ(first.size(), 77u);
  EXPECT_EQ(DumpBody(), first + "\r\n" + std::string(44, ' ') + forty.substr(33) + "\r\n");
}

// Four-wide items: 8 fit after the 44-character prefix (45 + 32 = 77), 8 per continuation.
TEST_F(DispatchLogTest, WideItemsWrapWhole) {
  // A ninth item would end at 44 + 36 = 80, past the limit of 77, so it moves to the next line
  // undivided. The 17 items split into 8, 8 and 1.
  ASSERT_EQ(log_.StartLog(10000), 0);
  Add(0, kLogDispatch, kLogReadCom, 17, std::string(17, '\x01'));
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += "[01]";
  const std::string pad(44, ' ');
  EXPECT_EQ(DumpBody(), "0000.000  Dispatch  ReadCom       00000011  " + eight + "\r\n" + pad +
                            eight + "\r\n" + pad + "[01]\r\n");
}

// The two blanks after the Data column are written even when no bytes follow.
TEST_F(DispatchLogTest, EmptyReadEndsAfterTheDataColumn) {
  ASSERT_EQ(log_.StartLog(10000), 0);
  Add(0, kLogDispatch, kLogReadCom, 0, "");
  EXPECT_EQ(DumpBody(), "0000.000  Dispatch  ReadCom       00000000  \r\n");
}

TEST_F(DispatchLogTest, TimesCountFromTheOpenNotFromTheStart) {
  gNowMs = 1000;
  // Opened at 1000 and started at 2000, an entry at 3000 must read 2.000; counting from the start
  // would give 1.000.
  log_.ResetForOpen("COM3");
  gNowMs = 2000;
  ASSERT_EQ(log_.StartLog(10000), 0);
  Add(3000, kLogDispatch, kLogReadCom, 0, "");
  EXPECT_EQ(DumpBody(), "0002.000  Dispatch  ReadCom       00000000  \r\n");
  // Across the clock's wrap through 2^32.
  gNowMs = 0xFFFFFF00u;
  log_.ResetForOpen("COM3");
  ASSERT_EQ(log_.StartLog(10000), 0);
  // 0x100 - 0xFFFFFF00 modulo 2^32 is 0x200, so the entry lies 512 ms after the open.
  Add(0x100, kLogDispatch, kLogReadCom, 0, "");
  EXPECT_EQ(DumpBody(), "0000.512  Dispatch  ReadCom       00000000  \r\n");
}

// The milliseconds are padded to seven digits with a point before the last three. From 10000000 on
// the text becomes longer and pushes the later columns right instead of being cut.
TEST_F(DispatchLogTest, TimeTextGrowsPastSevenDigits) {
  ASSERT_EQ(log_.StartLog(10000), 0);
  for (uint32_t t : {0u, 1234u, 9999999u, 10000000u, 4294967295u}) {
    Add(t, kLogDispatch, kLogReadCom, 0, "");
  }
  EXPECT_EQ(DumpBody(),
            "0000.000  Dispatch  ReadCom       00000000  \r\n"
            "0001.234  Dispatch  ReadCom       00000000  \r\n"
            "9999.999  Dispatch  ReadCom       00000000  \r\n"
            "10000.000  Dispatch  ReadCom       00000000  \r\n"
            "4294967.295  Dispatch  ReadCom       00000000  \r\n");
}

// Type names are padded to 8 characters and subtype names to 12, and Data is eight upper-case hex
// digits. Type and subtype are looked up separately, so kLogWindow reads the same under both
// TrgHdAlc and TrgHdDsp.
TEST_F(DispatchLogTest, NamesOfTheEntriesTheDispatcherMakes) {
  ASSERT_EQ(log_.StartLog(10000), 0);
  Add(0, kLogTrigger, kLogStatusTrigger, 1, "");
  Add(0, kLogTrigger, kLogDataTrigger, 2, "");
  Add(0, kLogTrigger, kLogTimerTrigger, 3, "");
  Add(0, kLogTrgHdAlc, kLogWindow, 0xABCDEF12u, "");
  Add(0, kLogTrgHdDsp, kLogWindow, 0x10, "");
  Add(0, kLogTrDatChg, kLogAvailLevel, 0xFFFFFFFFu, "");
  Add(0, 0, 0, 0, "");  // subtype 0 has the empty name
  Add(0, 20, 19, 0, "");
  EXPECT_EQ(DumpBody(),
            "0000.000  Trigger   Status        00000001  \r\n"
            "0000.000  Trigger   Data          00000002  \r\n"
            "0000.000  Trigger   Timer         00000003  \r\n"
            "0000.000  TrgHdAlc  Window        ABCDEF12  \r\n"
            "0000.000  TrgHdDsp  Window        00000010  \r\n"
            "0000.000  TrDatChg  Avail         FFFFFFFF  \r\n"
            "0000.000  No event                00000000  \r\n"
            "0000.000  Script    Method        00000000  \r\n");
}

TEST_F(DispatchLogTest, EveryAppendedDumpWritesItsHeader) {
  ASSERT_EQ(log_.StartLog(10000), 0);
  Add(1, kLogDispatch, kLogReadCom, 1, "x");
  ASSERT_EQ(log_.WriteLogFile(Path("a.log"), true, true, false), 0);  // missing: created
  // The dump above released the ring, so the log is started again. The open time is unchanged, and
  // the next entry still counts from clock 0.
  ASSERT_EQ(log_.StartLog(10000), 0);
  Add(2, kLogDispatch, kLogWriteCom, 1, "y");
  ASSERT_EQ(log_.WriteLogFile(Path("a.log"), true, true, false), 0);
  EXPECT_EQ(Read(Path("a.log")), kHeader + "0000.001  Dispatch  ReadCom       00000001  x\r\n" +
                                     kHeader + "0000.002  Dispatch  WriteCom      00000001  y\r\n");
  // Without append the file starts again.
  ASSERT_EQ(log_.StartLog(10000), 0);
  Add(3, kLogDispatch, kLogWriteCom, 0, "");
  ASSERT_EQ(log_.WriteLogFile(Path("a.log"), false, true, false), 0);
  EXPECT_EQ(Read(Path("a.log")), kHeader + "0000.003  Dispatch  WriteCom      00000000  \r\n");
}

TEST_F(DispatchLogTest, HeaderTextsAreCutTo80Characters) {
  // 79 + 3 = 82 characters, so the cut at 80 keeps the X and drops YZ. DumpBody cannot be used
  // here because kHeader holds the default system text.
  gOsText = std::string(79, 'o') + "XYZ";
  ASSERT_EQ(log_.StartLog(10000), 0);
  Add(0, kLogDispatch, kLogReadCom, 0, "");
  ASSERT_EQ(log_.WriteLogFile(Path("a.log"), false, true, false), 0);
  const std::string text = Read(Path("a.log"));
  EXPECT_NE(text.find("\r\nOperating System : " + std::string(79, 'o') + "X\r\nDevice: COM3\r\n"),
            std::string::npos)
      << text;
}

// A dump without entries still returns 0, but it creates no file and ends the log as a normal dump
// does.
TEST_F(DispatchLogTest, NoEntriesMeansNoFileAndAStoppedLog) {
  // 10000 stores the entry and then clears it. With 14 the 14-byte header is not smaller than the
  // ring, and with 0 there is no room at all, so neither stores anything.
  for (uint32_t size : {10000u, 14u, 0u}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(log_.StartLog(size), 0);
    Add(0, kLogDispatch, kLogReadCom, 0, "");  // stored only when the header fits below the size
    if (size == 10000u) log_.ClearLog();
    EXPECT_EQ(log_.WriteLogFile(Path("a.log"), false, true, false), 0);
    EXPECT_FALSE(fs::exists(Path("a.log")));
    EXPECT_FALSE(log_.HasRing());
    EXPECT_FALSE(log_.Logging());
  }
  EXPECT_EQ(log_.WriteLogFile(Path("a.log"), true, true, false), 0);  // never started
  EXPECT_FALSE(fs::exists(Path("a.log")));
}

// A dump that cannot open its file returns a negative code and leaves the entries in the ring, but
// logging is off afterwards. ResumeLog is needed before new entries are taken.
TEST_F(DispatchLogTest, OpenFailureKeepsTheEntriesForALaterDump) {
  fs::create_directories(dir_ / "sub");
  ASSERT_EQ(log_.StartLog(10000), 0);
  Add(5, kLogDispatch, kLogReadCom, 1, "k");
  EXPECT_EQ(log_.WriteLogFile(Path("nodir/a.log"), false, true, false), -3);
  EXPECT_TRUE(log_.HasRing());
  EXPECT_FALSE(log_.Logging());
  // Here the path names an existing directory, which cannot be opened as a log file.
  EXPECT_EQ(log_.WriteLogFile(Path("sub"), true, true, false), -5);
  EXPECT_TRUE(log_.HasRing());
  log_.ResumeLog();
  EXPECT_TRUE(log_.Logging());
  Add(6, kLogDispatch, kLogReadCom, 1, "l");
  EXPECT_EQ(DumpBody(), "0000.005  Dispatch  ReadCom       00000001  k\r\n"
                        "0000.006  Dispatch  ReadCom       00000001  l\r\n");
}

// An entry that cannot be kept whole keeps its header with OtherData 0; older entries give way
// only for those 14 bytes. A header that does not fit below the size is not stored at all.
TEST_F(DispatchLogTest, OversizedEntryKeepsItsHeaderAlone) {
  ASSERT_EQ(log_.StartLog(100), 0);
  Add(1, kLogDispatch, kLogReadCom, 20, std::string(20, 'r'));  // 34 bytes
  Add(2, kLogDispatch, kLogWriteCom, 86, std::string(86, 'w'));  // 14 + 86 = 100: too big
  // The header of the second entry fits into the free space, so the first entry stays. Its Data
  // column still shows the requested 86 (hex 56) although no bytes are attached.
  EXPECT_EQ(log_.FreeCount(), 100u - 34u - 14u);
  EXPECT_EQ(DumpBody(), "0000.001  Dispatch  ReadCom       00000014  " + std::string(20, 'r') +
                            "\r\n"
                            "0000.002  Dispatch  WriteCom      00000056  \r\n");

  ASSERT_EQ(log_.StartLog(100), 0);
  Add(1, kLogDispatch, kLogReadCom, 20, std::string(20, 'r'));
  // 14 + 85 = 99 is below 100, so the bytes are kept, but only 66 are free and the older entry has
  // to go. The dump breaks the 85 bytes into 33, 33 and 19.
  Add(2, kLogDispatch, kLogWriteCom, 85, std::string(85, 'w'));  // 99: kept whole, 'r' goes
  EXPECT_EQ(log_.FreeCount(), 1u);
  EXPECT_EQ(DumpBody(), "0000.002  Dispatch  WriteCom      00000055  " + std::string(33, 'w') +
                            "\r\n" + std::string(44, ' ') + std::string(33, 'w') + "\r\n" +
                            std::string(44, ' ') + std::string(19, 'w') + "\r\n");

  // 14 + 1 = 15 is not below 15, so the byte is dropped and the header stored. The next header
  // needs 14 with 1 free, which evicts this one, and the dump shows the later entry alone.
  ASSERT_EQ(log_.StartLog(15), 0);
  Add(3, kLogDispatch, kLogReadCom, 1, "z");  // header alone
  EXPECT_EQ(log_.FreeCount(), 1u);
  Add(4, kLogDispatch, kLogReadCom, 0xFFFFFFFFu, "");
  EXPECT_EQ(log_.FreeCount(), 1u);
  EXPECT_EQ(DumpBody(), "0000.004  Dispatch  ReadCom       FFFFFFFF  \r\n");
}

TEST_F(DispatchLogTest, PutLogBytesRefusesWhatCannotFitBelowTheSize) {
  ASSERT_EQ(log_.StartLog(20), 0);
  uint8_t buf[20] = {};
  // A block as large as the ring is refused even when the ring is empty, and a refusal leaves the
  // free count alone. One byte less is accepted.
  EXPECT_FALSE(log_.PutLogBytes(buf, 20));
  EXPECT_EQ(log_.FreeCount(), 20u);
  EXPECT_TRUE(log_.PutLogBytes(buf, 19));
  EXPECT_EQ(log_.FreeCount(), 1u);
  EXPECT_EQ(log_.Head(), 19u);
  TQxDispatchLog none(&kTestSource);
  EXPECT_FALSE(none.PutLogBytes(buf, 1));
  LogEntryHeader h;
  // Starts at a value other than 0 to prove that a failed take writes 0 into it.
  uint32_t n = 99;
  EXPECT_FALSE(none.TakeOldestLogEntry(h, n));
  EXPECT_EQ(n, 0u);
}

// Random entries against a model of whole-entry eviction, through many wraps of the ring.
TEST_F(DispatchLogTest, RingAgreesWithAModelOfWholeEntries) {
  struct Entry {
    uint8_t type, subtype;
    uint32_t time, data;
    std::vector<uint8_t> bytes;
  };
  // The fixed seed makes each run produce the same entries, so a failing index can be reproduced.
  std::mt19937 rng(12345);
  // 15 and 16 hold a single header with almost nothing attached, and 29 holds two bare headers.
  // The larger sizes hold several entries that wrap at changing offsets.
  for (uint32_t size : {15u, 16u, 29u, 64u, 100u, 257u, 1000u}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(log_.StartLog(size), 0);
    std::deque<Entry> model;
    uint32_t used = 0;
    for (int i = 0; i < 3000; ++i) {
      Entry e;
      e.type = static_cast<uint8_t>(rng() % 10);
      e.subtype = static_cast<uint8_t>(rng() % 18);
      e.time = static_cast<uint32_t>(i);
      e.data = static_cast<uint32_t>(rng());
      // Lengths run up to size + 19, so some entries are too large to keep their bytes.
      const uint32_t n = rng() % (size + 20);
      for (uint32_t k = 0; k < n; ++k) e.bytes.push_back(static_cast<uint8_t>(rng()));
      gNowMs = e.time;
      log_.AddLogEntry(e.type, e.subtype, e.data, e.bytes.data(), n);
      // The log's own rule: bytes are kept only if header and bytes together stay below the size.
      // Otherwise the header is stored alone.
      if (14 + n >= size) e.bytes.clear();
      const uint32_t need = 14 + static_cast<uint32_t>(e.bytes.size());
      // The oldest entries leave until the new one fits. A total equal to the size is allowed, so
      // several entries together may leave no free byte although a single entry cannot.
      while (used + need > size && !model.empty()) {
        used -= 14 + static_cast<uint32_t>(model.front().bytes.size());
        model.pop_front();
      }
      model.push_back(e);
      used += need;
      ASSERT_EQ(log_.FreeCount(), size - used) << "entry " << i;
    }
    LogEntryHeader h;
    uint32_t n = 0;
    // Each take puts the attached bytes in the work area, so they are compared before the next
    // take.
    while (log_.TakeOldestLogEntry(h, n)) {
      ASSERT_FALSE(model.empty());
      const Entry& e = model.front();
      EXPECT_EQ(h.Type, e.type);
      EXPECT_EQ(h.Subtype, e.subtype);
      EXPECT_EQ(h.Time, e.time);
      EXPECT_EQ(h.Data, e.data);
      ASSERT_EQ(n, e.bytes.size());
      EXPECT_EQ(h.OtherData, n);
      // memcmp must not be given a null pointer even for length 0, and data() of an empty vector
      // may be null.
      EXPECT_TRUE(n == 0 || std::memcmp(log_.WorkArea(), e.bytes.data(), n) == 0);
      model.pop_front();
    }
    EXPECT_TRUE(model.empty());
    EXPECT_EQ(log_.FreeCount(), size);
    // Draining leaves the ring allocated. Without StopLog the next StartLog would keep the old
    // size.
    log_.StopLog();
  }
}

TEST_F(DispatchLogTest, SwitchStatesAndTheRing) {
  EXPECT_EQ(log_.StartLog(TQxDispatchLog::kMaxSize + 1), qx::kErrBadArgument);
  EXPECT_FALSE(log_.HasRing());
  Add(0, kLogDispatch, kLogReadCom, 0, "");  // no ring, off: ignored
  ASSERT_EQ(log_.StartLog(200), 0);
  EXPECT_TRUE(log_.Logging());
  Add(0, kLogDispatch, kLogReadCom, 0, "");
  log_.PauseLog();
  Add(0, kLogDispatch, kLogReadCom, 0, "");  // paused: ignored
  // 200 - 14: only the entry added between start and pause was stored.
  EXPECT_EQ(log_.FreeCount(), 186u);
  // A start on an existing ring only empties it; the size stays and a pause stays a pause.
  EXPECT_EQ(log_.StartLog(5000), 0);
  EXPECT_FALSE(log_.Logging());
  EXPECT_EQ(log_.Size(), 200u);
  EXPECT_EQ(log_.FreeCount(), 200u);
  log_.ResumeLog();
  EXPECT_TRUE(log_.Logging());
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  // Both calls attach nothing, one for want of a pointer and the other because the length is 0.
  // Each takes 14 bytes, 28 together, whatever its Data value says.
  log_.AddLogEntry(kLogDispatch, kLogReadCom, 5, nullptr, 5);  // no bytes given: none attached
  log_.AddLogEntry(kLogDispatch, kLogReadCom, 5, five, 0);
  EXPECT_EQ(log_.FreeCount(), 200u - 28u);
  log_.StopLog();
  EXPECT_FALSE(log_.HasRing());
  // With no ring left, a resume must not switch logging on.
  log_.ResumeLog();
  EXPECT_FALSE(log_.Logging());
  ASSERT_EQ(log_.StartLog(TQxDispatchLog::kMaxSize), 0);
  // The largest attachment satisfies 14 + n < size, so n is at most size - 15.
  EXPECT_EQ(log_.WorkAreaSize(), TQxDispatchLog::kMaxSize - 15);
}

TEST_F(DispatchLogTest, AddingAnEntryAllocatesNothing) {
  ASSERT_EQ(log_.StartLog(1000), 0);
  const std::vector<uint8_t> data(300, 'd');
  // Counting covers the loop alone. The ring and the data vector are allocated before it, and the
  // checks come after it is switched off.
  qx_alloc_probe::gCount = 0;
  qx_alloc_probe::gCounting = true;
  for (uint32_t i = 0; i < 2000; ++i) {
    // i % 301 runs from 0 to 300, which never goes past the 300 bytes in data.
    log_.AddLogEntry(kLogDispatch, kLogReadCom, i, data.data(), i % 301);  // evicts and wraps
    log_.AddLogEntry(kLogDispatch, kLogWriteCom, i, data.data(), 2000);    // header alone
  }
  qx_alloc_probe::gCounting = false;
  EXPECT_EQ(qx_alloc_probe::gCount.load(), 0);
}

// The production source: the build's identification, the system's own description and the
// local date and time in the header's shape.
TEST_F(DispatchLogTest, ProductionHeader) {
  TQxDispatchLog log;
  log.ResetForOpen("COM12");
  ASSERT_EQ(log.StartLog(1000), 0);
  log.AddLogEntry(kLogDispatch, kLogReadCom, 0, nullptr, 0);
  ASSERT_EQ(log.WriteLogFile(Path("p.log"), false, true, false), 0);
  const std::string text = Read(Path("p.log"));
  std::vector<std::string> lines;
  // Splits on CR LF and fails if the last line lacks it. Seven header lines and one entry make
  // eight.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "QXCOM v4.05");
  EXPECT_EQ(lines[1], std::string("Compiler : ") + QX_BUILD_ID);
  std::string os = internal::OsDescriptionFor(QueryOsVersion());
  // Applies the header's cut at 80 characters to the expected text.
  if (os.size() > 80) os.resize(80);
  EXPECT_GT(os.size(), 3u);
  EXPECT_NE(os, "Unknown");
  EXPECT_EQ(lines[2], "Operating System : " + os);
  EXPECT_EQ(lines[3], "Device: COM12");
  const std::string ds = LocaleDateSeparator(), ts = LocaleTimeSeparator();
  const std::string stamp = lines[4].substr(std::string("Date/time: ").size());
  EXPECT_EQ(lines[4].substr(0, 11), "Date/time: ");
  // dd/mm/yy, hh:mm:ss with the locale's separators
  std::string shape;
  // Every digit becomes a 9, so the check covers the layout and does not depend on the current
  // time.
  for (char c : stamp) shape += (c >= '0' && c <= '9') ? '9' : c;
  EXPECT_EQ(shape, "99" + ds + "99" + ds + "99, 99" + ts + "99" + ts + "99") << lines[4];
  EXPECT_EQ(lines[5], "Time      Type      SubType       Data      OtherData");
  EXPECT_EQ(lines[6], "--------  --------  ------------  --------  ---------");
  // Skips the eight characters of the time, which comes from the real clock.
  EXPECT_EQ(lines[7].substr(8), "  Dispatch  ReadCom       00000000  ");
}

TEST(OsDescription, NamesPerFamily) {
  struct Row {
    uint32_t platform, major, minor, build;
    const char* servicePack;
    const char* name;
    const char* expected;
  };
  // Packs major 4, minor 90 and build 3000 into one number. The row with exactly this value is
  // named ME, and the one with a build of one more falls back to the general 9x name.
  const uint32_t me = (4u << 24) | (90u << 16) | 3000u;
  // In the 95 and 98 rows the service pack text selects the OSR number and is not printed. The
  // place of the letter matters: " A " gives OSR 2 but "  A" gives OSR 1. The rows for platforms 0
  // and 2 print the text after the version, so an empty one leaves a trailing blank.
  const Row rows[] = {
      {0, 3, 11, 0, "SP", "", "Win32s on Windows 3.11 SP"},
      {1, 4, 0, 0, " B ", "", "Win32 on Windows 95 OSR 2 4.0 "},
      {1, 4, 0, 0, " C", "", "Win32 on Windows 95 OSR 1 4.0 "},
      {1, 4, 0, 0, "", "", "Win32 on Windows 95 OSR 1 4.0 "},
      {1, 4, 10, 0, " A ", "", "Win32 on Windows 98 OSR 2 4.10 "},
      {1, 4, 10, 0, "  A", "", "Win32 on Windows 98 OSR 1 4.10 "},
      {1, 4, 90, me, " ", "", "Win32 on Windows ME 4.90 "},
      {1, 4, 90, me + 1, "", "", "Win32 on Windows 9x4.90 "},
      {1, 4, 3, 0, "x", "", "Win32 on Windows 9x4.3 "},
      {2, 3, 51, 0, "Service Pack 5", "", "Windows NT 3.5 3.51 Service Pack 5"},
      {2, 4, 0, 0, "Service Pack 6", "", "Windows NT 4 4.0 Service Pack 6"},
      {2, 5, 0, 0, "", "", "Windows 2000 5.0 "},
      {2, 5, 1, 0, "Service Pack 2", "", "Windows XP 5.1 Service Pack 2"},
      {2, 5, 1, 0, "", "", "Windows XP 5.1 "},
      {2, 5, 2, 0, "Service Pack 1", "", "WinNT 5.2 Service Pack 1"},
      {2, 10, 0, 19045, "", "", "WinNT 10.0 "},
      {3, 1, 0, 0, "CE", "", "Unknown"},
      {kOsPlatformPosix, 6, 1, 0, "6.1.0-18-amd64", "Linux", "Linux 6.1 6.1.0-18-amd64"},
  };
  for (const Row& r : rows) {
    OsVersionRecord v;
    v.PlatformId = r.platform;
    v.Major = r.major;
    v.Minor = r.minor;
    v.Build = r.build;
    v.ServicePack = r.servicePack;
    v.Name = r.name;
    EXPECT_EQ(internal::OsDescriptionFor(v), r.expected);
  }
}

TEST(LogDateTime, Pattern) {
  struct Row {
    LocalDateTime t;
    const char* dateSep;
    const char* timeSep;
    const char* expected;
  };
  // Day comes first and each field has two digits, the year by its last two: 2000 gives 00 and
  // 1999 gives 99.
  const Row rows[] = {
      {{2024, 3, 7, 9, 5, 2}, "/", ":", "07/03/24, 09:05:02"},
      {{2000, 12, 31, 23, 59, 59}, ".", ".", "31.12.00, 23.59.59"},
      {{1999, 1, 1, 0, 0, 0}, "-", ":", "01-01-99, 00:00:00"},
  };
  for (const Row& r : rows) EXPECT_EQ(FormatLogDateTime(r.t, r.dateSep, r.timeSep), r.expected);
}

}  // namespace
}  // namespace qx
