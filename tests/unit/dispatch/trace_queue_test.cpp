#include "dispatch/trace_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

// The replacement pair below frees with free() what its operator new took from malloc(); GCC
// cannot see that they belong together once it inlines them into this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Counting allocations of this test program, to show that recording allocates nothing. Counting
// is off unless a test turns it on; every allocation still goes to malloc and free.
namespace qx_alloc_probe {
std::atomic<bool> gCounting{false};
std::atomic<long> gCount{0};
}  // namespace qx_alloc_probe

void* operator new(std::size_t n) {
  if (qx_alloc_probe::gCounting.load(std::memory_order_relaxed)) ++qx_alloc_probe::gCount;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

#include "errors/result_codes.h"
#include "support/helpers/scratch_dir.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class TraceFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void Record(TQxTraceQueue& q, char kind, const std::string& bytes) {
    for (char c : bytes) q.RecordTraceEntry(static_cast<uint8_t>(kind), static_cast<uint8_t>(c));
  }
  // Dumps and checks that the trace has ended, whatever the outcome.
  static int32_t Dump(TQxTraceQueue& q, const std::string& path, bool append, bool hex,
                      bool allHex) {
    const int32_t r = q.WriteTraceFile(path, append, hex, allHex);
    EXPECT_FALSE(q.HasQueue());
    EXPECT_FALSE(q.Tracing());
    return r;
  }

  qxtest::ScratchDir scratch_{"qx_trace_"};
  const fs::path& dir_ = scratch_.Dir();
};

TEST_F(TraceFileTest, SentAndReceivedInAllThreeRenderings) {
  struct Row {
    const char* name;
    bool hex, allHex;
    const char* expected;
  };
  const Row rows[] = {
      {"hex", true, false, "Transmit: \r\nAT[0D]\r\n\r\nReceive: \r\nOK[0D][0A]"},
      {"decimal", false, false, "Transmit: \r\nAT[13]\r\n\r\nReceive: \r\nOK[13][10]"},
      {"all hex", true, true, "Transmit: \r\n[41][54][0D]\r\n\r\nReceive: \r\n[4F][4B][0D][0A]"},
      {"all hex wins over hex off", false, true,
       "Transmit: \r\n[41][54][0D]\r\n\r\nReceive: \r\n[4F][4B][0D][0A]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TQxTraceQueue q;
    ASSERT_EQ(q.StartTrace(10000), 0);
    Record(q, 'T', "AT\r");
    Record(q, 'R', "OK\r\n");
    EXPECT_EQ(Dump(q, Path("t.trc"), false, r.hex, r.allHex), 0);
    EXPECT_EQ(Read(Path("t.trc")), r.expected);
  }
}

// Where the printable range starts and ends, and the width of decimal items.
TEST(TraceRender, PrintableRangeAndItemWidths) {
  struct Row {
    uint8_t b;
    bool hex, allHex;
    const char* text;
  };
  const Row rows[] = {
      {' ', false, false, " "},   {' ', true, false, "[20]"},  {'!', true, false, "!"},
      {'~', true, false, "~"},    {'~', false, false, "~"},    {127, true, false, "[7F]"},
      {127, false, false, "[127]"}, {31, false, false, "[31]"}, {0, false, false, "[0]"},
      {9, false, false, "[9]"},   {10, false, false, "[10]"},  {99, true, true, "[63]"},
      {255, false, false, "[255]"}, {255, true, false, "[FF]"}, {'a', true, true, "[61]"},
      {0xAB, true, false, "[AB]"},
  };
  for (const Row& r : rows) {
    char out[8];
    const int w = internal::RenderTraceByte(r.b, r.hex, r.allHex, out);
    EXPECT_STREQ(out, r.text) << int(r.b) << " hex " << r.hex << " all " << r.allHex;
    EXPECT_EQ(w, static_cast<int>(std::string(r.text).size())) << int(r.b);
  }
}

TEST_F(TraceFileTest, FullQueueKeepsTheNewestOldestFirst) {
  TQxTraceQueue q;
  ASSERT_EQ(q.StartTrace(3), 0);
  for (uint8_t b = 1; b <= 6; ++b) q.RecordTraceEntry('T', b);
  EXPECT_TRUE(q.Wrapped());
  EXPECT_EQ(q.Count(), 3u);
  EXPECT_EQ(Dump(q, Path("t.trc"), false, true, false), 0);
  EXPECT_EQ(Read(Path("t.trc")), "Transmit: \r\n[04][05][06]");
}

TEST_F(TraceFileTest, QueueFilledExactlyOnceIsWholeAndInOrder) {
  TQxTraceQueue q;
  ASSERT_EQ(q.StartTrace(3), 0);
  Record(q, 'R', "abc");
  EXPECT_EQ(q.Index(), 0u);
  EXPECT_TRUE(q.Wrapped());
  EXPECT_EQ(Dump(q, Path("t.trc"), false, true, false), 0);
  EXPECT_EQ(Read(Path("t.trc")), "Receive: \r\nabc");
}

TEST_F(TraceFileTest, DataLinesHoldAtMost78Characters) {
  const std::string hundred = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += static_cast<char>('A' + i % 26);
    return s;
  }();
  struct Row {
    const char* name;
    std::string bytes;
    bool hex;
    std::string expected;
  };
  const Row rows[] = {
      {"100 printable: 78 + 22", hundred, true,
       "Transmit: \r\n" + hundred.substr(0, 78) + "\r\n" + hundred.substr(78)},
      {"exactly 78 stay on one line", std::string(78, 'x'), true,
       "Transmit: \r\n" + std::string(78, 'x')},
      // 77 characters plus a 4-wide item would make 81: the item moves whole to the next line.
      {"an item is never split", std::string(77, 'x') + "\x01", true,
       "Transmit: \r\n" + std::string(77, 'x') + "\r\n[01]"},
      // 19 items of 4 make 76; the 20th starts a new line.
      {"hex items, 19 per line", std::string(21, '\x02'), true,
       [] {
         std::string s = "Transmit: \r\n";
         for (int i = 0; i < 19; ++i) s += "[02]";
         return s + "\r\n[02][02]";
       }()},
      // 26 decimal items of width 3 make exactly 78.
      {"decimal items fill to 78", std::string(27, '\x05'), false,
       [] {
         std::string s = "Transmit: \r\n";
         for (int i = 0; i < 26; ++i) s += "[5]";
         return s + "\r\n[5]";
       }()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TQxTraceQueue q;
    ASSERT_EQ(q.StartTrace(1000), 0);
    Record(q, 'T', r.bytes);
    EXPECT_EQ(Dump(q, Path("t.trc"), false, r.hex, false), 0);
    EXPECT_EQ(Read(Path("t.trc")), r.expected);
  }
}

TEST_F(TraceFileTest, EachChangeOfKindStartsAHeadingAfterAnEmptyLine) {
  TQxTraceQueue q;
  ASSERT_EQ(q.StartTrace(100), 0);
  Record(q, 'T', "1");
  Record(q, 'R', "2");
  Record(q, 'T', "3");
  Record(q, 'X', "ok");
  Record(q, 'q', " ");
  EXPECT_EQ(Dump(q, Path("t.trc"), false, true, false), 0);
  EXPECT_EQ(Read(Path("t.trc")),
            "Transmit: \r\n1\r\n\r\nReceive: \r\n2\r\n\r\nTransmit: \r\n3\r\n\r\n"
            "Special-X: \r\nok\r\n\r\nSpecial-q: \r\n[20]");
}

// Kind 0 equals the starting previous kind: as the first entry it gets no heading; after
// another kind it gets a "Special-" heading with the NUL character in it.
TEST_F(TraceFileTest, KindZeroFirstHasNoHeading) {
  TQxTraceQueue q;
  ASSERT_EQ(q.StartTrace(100), 0);
  q.RecordTraceEntry(0, 'a');
  q.RecordTraceEntry(0, 'b');
  q.RecordTraceEntry('T', 'c');
  q.RecordTraceEntry(0, 'd');
  EXPECT_EQ(Dump(q, Path("t.trc"), false, true, false), 0);
  EXPECT_EQ(Read(Path("t.trc")),
            "ab\r\n\r\nTransmit: \r\nc\r\n\r\nSpecial-\0: \r\nd"s);
}

TEST_F(TraceFileTest, AppendingContinuesOnTheLastLine) {
  TQxTraceQueue q;
  ASSERT_EQ(q.StartTrace(100), 0);
  Record(q, 'T', "AT\r");
  ASSERT_EQ(Dump(q, Path("t.trc"), true, true, false), 0);  // append to a missing file creates
  ASSERT_EQ(q.StartTrace(100), 0);
  Record(q, 'T', "A");
  Record(q, 'R', "OK");
  ASSERT_EQ(Dump(q, Path("t.trc"), true, true, false), 0);
  EXPECT_EQ(Read(Path("t.trc")),
            "Transmit: \r\nAT[0D]Transmit: \r\nA\r\n\r\nReceive: \r\nOK");
  // Without append the file is rewritten.
  ASSERT_EQ(q.StartTrace(100), 0);
  Record(q, 'R', "z");
  ASSERT_EQ(Dump(q, Path("t.trc"), false, true, false), 0);
  EXPECT_EQ(Read(Path("t.trc")), "Receive: \r\nz");
}

TEST_F(TraceFileTest, NothingRecordedMakesNoFile) {
  struct Row {
    const char* name;
    uint32_t capacity;
  };
  for (const Row& r : {Row{"empty queue", 50}, Row{"capacity 0", 0}}) {
    SCOPED_TRACE(r.name);
    TQxTraceQueue q;
    ASSERT_EQ(q.StartTrace(r.capacity), 0);
    Record(q, 'T', "ignored when there is no queue");
    if (r.capacity != 0) q.ClearTrace();
    EXPECT_EQ(Dump(q, Path("t.trc"), false, true, false), 0);
    EXPECT_FALSE(fs::exists(Path("t.trc")));
  }
  TQxTraceQueue never;
  EXPECT_EQ(Dump(never, Path("t.trc"), true, false, false), 0);
  EXPECT_FALSE(fs::exists(Path("t.trc")));
}

TEST_F(TraceFileTest, OpenFailureStopsTheTraceAndGivesTheNegatedCode) {
  fs::create_directories(dir_ / "sub");
  struct Row {
    const char* name;
    std::string path;
    bool append;
    int32_t expected;
  };
  const Row rows[] = {
      {"missing directory", Path("nodir/t.trc"), false, -3},
      {"missing directory, append", Path("nodir/t.trc"), true, -3},
      {"a directory as the file", Path("sub"), false, -5},
      {"a directory as the file, append", Path("sub"), true, -5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TQxTraceQueue q;
    ASSERT_EQ(q.StartTrace(10), 0);
    Record(q, 'T', "lost");
    EXPECT_EQ(Dump(q, r.path, r.append, true, false), r.expected);
  }
}

TEST(TraceQueue, CapacityLimit) {
  TQxTraceQueue q;
  EXPECT_EQ(q.StartTrace(TQxTraceQueue::kMaxCapacity + 1), qx::kErrBadArgument);
  EXPECT_FALSE(q.HasQueue());
  EXPECT_FALSE(q.Tracing());
  EXPECT_EQ(q.StartTrace(0xFFFFFFFFu), qx::kErrBadArgument);
  ASSERT_EQ(q.StartTrace(TQxTraceQueue::kMaxCapacity), 0);
  EXPECT_EQ(q.Capacity(), TQxTraceQueue::kMaxCapacity);
  // The last slot is usable and the queue wraps there.
  for (uint32_t i = 0; i < TQxTraceQueue::kMaxCapacity; ++i) q.RecordTraceEntry('T', 1);
  EXPECT_TRUE(q.Wrapped());
  EXPECT_EQ(q.Index(), 0u);
}

// A start on an existing queue only empties it: the capacity stays, even a bad new one.
TEST(TraceQueue, StartOnAQueueEmptiesItAndKeepsItsCapacity) {
  TQxTraceQueue q;
  ASSERT_EQ(q.StartTrace(3), 0);
  for (int i = 0; i < 4; ++i) q.RecordTraceEntry('T', 1);
  q.PauseTrace();
  EXPECT_EQ(q.StartTrace(TQxTraceQueue::kMaxCapacity + 1), 0);
  EXPECT_TRUE(q.Tracing());
  EXPECT_EQ(q.Capacity(), 3u);
  EXPECT_EQ(q.Index(), 0u);
  EXPECT_FALSE(q.Wrapped());
  // After a stop a new capacity takes effect.
  q.StopTrace();
  ASSERT_EQ(q.StartTrace(7), 0);
  EXPECT_EQ(q.Capacity(), 7u);
}

TEST(TraceQueue, SwitchStatesAndTheQueue) {
  TQxTraceQueue q;
  q.ResumeTrace();  // no queue: stays off
  EXPECT_FALSE(q.Tracing());
  ASSERT_EQ(q.StartTrace(5), 0);
  EXPECT_TRUE(q.Tracing());
  q.RecordTraceEntry('T', 1);
  q.PauseTrace();
  EXPECT_FALSE(q.Tracing());
  EXPECT_TRUE(q.HasQueue());
  // The switch is the callers' to test: a paused queue still takes the host's entries.
  q.RecordTraceEntry('X', 2);
  EXPECT_EQ(q.Count(), 2u);
  q.ResumeTrace();
  EXPECT_TRUE(q.Tracing());
  EXPECT_EQ(q.ClearTrace(), 0);
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_TRUE(q.Tracing());
  q.StopTrace();
  EXPECT_FALSE(q.HasQueue());
  EXPECT_FALSE(q.Tracing());
  q.RecordTraceEntry('T', 3);  // no queue: nothing happens
  EXPECT_EQ(q.Count(), 0u);
}

TEST(TraceQueue, RecordingAllocatesNothing) {
  TQxTraceQueue q;
  ASSERT_EQ(q.StartTrace(1000), 0);
  qx_alloc_probe::gCount = 0;
  qx_alloc_probe::gCounting = true;
  for (int i = 0; i < 5000; ++i) q.RecordTraceEntry(i % 3 ? 'T' : 'R', static_cast<uint8_t>(i));
  qx_alloc_probe::gCounting = false;
  EXPECT_EQ(qx_alloc_probe::gCount.load(), 0);
  // The probe itself works.
  qx_alloc_probe::gCounting = true;
  auto* p = new std::vector<int>(3);
  qx_alloc_probe::gCounting = false;
  delete p;
  EXPECT_GE(qx_alloc_probe::gCount.load(), 1);
}

}  // namespace
}  // namespace qx
