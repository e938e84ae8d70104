// The short paths of the Linux device: output written by the queueing thread while the output
// ring is idle (the output thread takes the rest), and input filled by the com thread. On a
// pseudo-terminal whose far end this test plays; no rig needed.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/posix_device.h"
#include "errors/result_codes.h"
#include "support/far_end/test_pty_posix.h"

namespace {

using qx::TQxPosixDispatcher;
using qxtest::TestPty;

constexpr uint8_t kRaiseBoth = qx::kLineRaiseDtr | qx::kLineRaiseRts;
constexpr uint32_t kOutSize = 32768;

// Polls cond until it holds or the (generous) limit passes; only there to catch a hang.
bool Eventually(const std::function<bool()>& cond, int limitMs = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// Output records: 'S', the number, its complement, 'E' (8 bytes), so a record cut by a discard
// is told from a whole one and each whole one says where it belongs.
constexpr size_t kRecord = 8;
void PutRecord(std::vector<uint8_t>& out, uint32_t k) {
  const uint32_t c = ~k & 0xFFFFFFu;
  const uint8_t r[kRecord] = {'S', uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k), uint8_t(c >> 16), uint8_t(c >> 8),
                              uint8_t(c), 'E'};
  out.insert(out.end(), r, r + kRecord);
}
// The whole records of a stream, in the order they came.
std::vector<uint32_t> Records(const std::string& s) {
  std::vector<uint32_t> found;
  for (size_t i = 0; i + kRecord <= s.size(); ++i) {
    auto b = [&](size_t j) { return static_cast<uint8_t>(s[i + j]); };
    if (b(0) != 'S' || b(7) != 'E') continue;
    const uint32_t k = (uint32_t(b(1)) << 16) | (uint32_t(b(2)) << 8) | b(3);
    const uint32_t c = (uint32_t(b(4)) << 16) | (uint32_t(b(5)) << 8) | b(6);
    if (c != (~k & 0xFFFFFFu)) continue;
    found.push_back(k);
    i += kRecord - 1;
  }
  return found;
}

// The far end's reader: takes everything the slave sends, pausing as asked.
class FarReader {
 public:
  FarReader(int fd, int pauseFirstMs, int pauseEachUs) : fd_(fd) {
    thread_ = std::thread([this, pauseFirstMs, pauseEachUs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseFirstMs));
      char buf[4096];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) continue;
        {
          std::lock_guard<std::mutex> g(lock_);
          got_.append(buf, static_cast<size_t>(n));
        }
        if (pauseEachUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseEachUs));
      }
    });
  }
  ~FarReader() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(lock_);
    return got_.size();
  }
  std::string Got() {
    std::lock_guard<std::mutex> g(lock_);
    return got_;
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::string got_;
  std::thread thread_;
};

// Queues records [from, to) in blocks of `perBlock`, each once there is room for it.
void QueueRecords(TQxPosixDispatcher& d, uint32_t from, uint32_t to, uint32_t perBlock) {
  std::vector<uint8_t> block;
  for (uint32_t k = from; k < to;) {
    block.clear();
    const uint32_t end = std::min(to, k + perBlock);
    for (; k < end; ++k) PutRecord(block, k);
    // Refused while the ring has no room for the block (another thread may take the room
    // between a look and the queueing): tried again.
    int32_t result = 0;
    ASSERT_TRUE(Eventually([&] {
      result = d.QueueOutputBlock(block.data(), static_cast<uint32_t>(block.size()));
      return result != qx::kErrOutputBufferTooSmall;
    }));
    ASSERT_EQ(result, 0);
  }
}

struct OutCase {
  const char* name;
  int pauseFirstMs;  // the far end reads nothing for this long (the output thread waits meanwhile)
  int pauseEachUs;   // and pauses this long after each read
  uint32_t perBlock;  // records per queued block
};

class HotPathOutput : public ::testing::TestWithParam<OutCase> {};

TEST_P(HotPathOutput, EveryRecordArrivesOnceAndInOrder) {
  const OutCase& c = GetParam();
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  auto d = std::make_unique<TQxPosixDispatcher>(nullptr);
  ASSERT_EQ(d->OpenDispatcher(pty.Slave(), 115200, 0, 8, 0, 4096, kOutSize, kRaiseBoth), 0);
  constexpr uint32_t kRecords = 20000;  // 160 KB: several times the ring and the pty's buffers
  FarReader far(pty.Master(), c.pauseFirstMs, c.pauseEachUs);
  QueueRecords(*d, 0, kRecords, c.perBlock);
  ASSERT_TRUE(Eventually([&] { return far.Size() >= kRecords * kRecord; }));
  EXPECT_TRUE(Eventually([&] { return d->OutputWaiting() == 0; }));
  far.Stop();
  const std::string got = far.Got();
  ASSERT_EQ(got.size(), kRecords * kRecord);
  std::vector<uint8_t> want;
  for (uint32_t k = 0; k < kRecords; ++k) PutRecord(want, k);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin(), [](uint8_t a, char b) { return a == uint8_t(b); }));
  d->CloseDispatcher();
  EXPECT_TRUE(Eventually([&] { return d->ActiveThreadCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HotPathOutput,
    ::testing::Values(OutCase{"ReaderKeepsUp", 0, 0, 1}, OutCase{"ReaderKeepsUpBigBlocks", 0, 0, 512},
                      OutCase{"ReaderLateSmallBlocks", 300, 0, 3}, OutCase{"ReaderLateBigBlocks", 300, 0, 1000},
                      OutCase{"ReaderSlow", 0, 500, 16}),
    [](const ::testing::TestParamInfo<OutCase>& i) { return std::string(i.param.name); });

// Blocks from two threads at once: each thread's records keep their order, none is lost or
// doubled.
TEST(HotPathOutputThreads, TwoQueueingThreadsLoseNothing) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  auto d = std::make_unique<TQxPosixDispatcher>(nullptr);
  ASSERT_EQ(d->OpenDispatcher(pty.Slave(), 115200, 0, 8, 0, 4096, kOutSize, kRaiseBoth), 0);
  FarReader far(pty.Master(), 0, 0);
  constexpr uint32_t kEach = 10000;
  std::thread other([&] { QueueRecords(*d, 1000000, 1000000 + kEach, 5); });
  QueueRecords(*d, 0, kEach, 7);
  other.join();
  ASSERT_TRUE(Eventually([&] { return far.Size() >= 2 * kEach * kRecord; }));
  far.Stop();
  const std::vector<uint32_t> got = Records(far.Got());
  ASSERT_EQ(got.size(), 2 * kEach);
  std::vector<uint32_t> mine, theirs;
  for (uint32_t k : got) (k >= 1000000 ? theirs : mine).push_back(k);
  ASSERT_EQ(mine.size(), kEach);
  ASSERT_EQ(theirs.size(), kEach);
  for (uint32_t i = 0; i < kEach; ++i) {
    ASSERT_EQ(mine[i], i);
    ASSERT_EQ(theirs[i], 1000000 + i);
  }
  d->CloseDispatcher();
  EXPECT_TRUE(Eventually([&] { return d->ActiveThreadCount() == 0; }));
}

// Discards while another thread queues: what arrives is in order and never twice, and all that
// was queued after the last discard arrives.
TEST(HotPathOutputAbort, DiscardsWhileQueueingKeepOrderAndNeverRepeat) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  auto d = std::make_unique<TQxPosixDispatcher>(nullptr);
  ASSERT_EQ(d->OpenDispatcher(pty.Slave(), 115200, 0, 8, 0, 4096, kOutSize, kRaiseBoth), 0);
  FarReader far(pty.Master(), 0, 200);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> next{0};
  std::thread queuer([&] {
    std::vector<uint8_t> block;
    while (!stop) {
      block.clear();
      const uint32_t k = next.load();
      for (uint32_t i = 0; i < 4; ++i) PutRecord(block, k + i);
      if (d->OutputRoom() < block.size()) {
        std::this_thread::yield();
        continue;
      }
      ASSERT_EQ(d->QueueOutputBlock(block.data(), static_cast<uint32_t>(block.size())), 0);
      next = k + 4;
    }
  });
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(d->DiscardOutput(), 0);
  }
  stop = true;
  queuer.join();
  const uint32_t tailFrom = next.load();
  QueueRecords(*d, tailFrom, tailFrom + 2000, 10);
  ASSERT_TRUE(Eventually([&] {
    const std::vector<uint32_t> r = Records(far.Got());
    return !r.empty() && r.back() == tailFrom + 1999;
  }));
  far.Stop();
  const std::vector<uint32_t> got = Records(far.Got());
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "at record " << i;
  const auto tail = std::find(got.begin(), got.end(), tailFrom);
  ASSERT_NE(tail, got.end());
  EXPECT_EQ(got.end() - tail, 2000);
  d->CloseDispatcher();
  EXPECT_TRUE(Eventually([&] { return d->ActiveThreadCount() == 0; }));
}

// ---- input

std::atomic<int> g_dataTriggers{0};
std::atomic<int> g_avails{0};
void CountEvents(uint32_t message, uintptr_t, intptr_t) {
  if (message == qx::kMsgDataTrigger) ++g_dataTriggers;
  if (message == qx::kMsgDataAvailable) ++g_avails;
}

// Takes what the ring holds until `n` bytes came (or the limit passed).
std::string TakeInput(TQxPosixDispatcher& d, size_t n, int limitMs = 20000) {
  std::string got;
  uint8_t buf[1024];
  Eventually(
      [&] {
        uint32_t taken = 0;
        while (d.TakeInputBlock(buf, sizeof buf, nullptr, taken) == 0 && taken > 0)
          got.append(reinterpret_cast<char*>(buf), taken);
        return got.size() >= n;
      },
      limitMs);
  return got;
}

struct InCase {
  const char* name;
  uint32_t rhythmMs;  // the dispatch thread's rhythm; kWaitInfinite leaves only the passes events start
  bool trigger;       // a data trigger "ab" and a handler that counts its events
};

class HotPathInput : public ::testing::TestWithParam<InCase> {};

// 60 KB in writes of 60 bytes, each "ab" once: every byte reaches the ring in order (the ring
// fills and is refilled several times over), and the trigger fires once per pattern.
TEST_P(HotPathInput, EveryByteArrivesAndEachPatternFiresOnce) {
  const InCase& c = GetParam();
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  auto d = std::make_unique<TQxPosixDispatcher>(nullptr);
  ASSERT_EQ(d->OpenDispatcher(pty.Slave(), 115200, 0, 8, 0, 4096, 4096, kRaiseBoth), 0);
  d->SetDispatchRhythm(c.rhythmMs);
  g_dataTriggers = 0;
  if (c.trigger) {
    const uint8_t pattern[] = {'a', 'b'};
    ASSERT_GT(d->AddDataTrigger(pattern, 2, false), 0);
    d->AddProcedureHandler(&CountEvents);
  }
  constexpr int kWrites = 1000;
  std::vector<std::string> pieces;
  std::string sent;
  for (int i = 0; i < kWrites; ++i) {
    std::string piece = "ab";
    for (int j = 0; j < 58; ++j) piece += static_cast<char>('c' + (i + j) % 20);
    pieces.push_back(piece);
    sent += piece;
  }
  // The far end's writes block while the ring and the pty are full, until the host takes.
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      ASSERT_TRUE(pty.Write(pieces[static_cast<size_t>(i)]));
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::string got = TakeInput(*d, sent.size());
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  if (c.trigger) {
    EXPECT_TRUE(Eventually([&] { return g_dataTriggers.load() >= kWrites; }));
  }
  d->CloseDispatcher();
  EXPECT_TRUE(Eventually([&] { return d->ActiveThreadCount() == 0; }));
  if (c.trigger) {
    EXPECT_EQ(g_dataTriggers.load(), kWrites);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HotPathInput,
                         ::testing::Values(InCase{"NoTriggersNoRhythm", qx::kWaitInfinite, false},
                                           InCase{"NoTriggers", qx::kDispatchRhythmMs, false},
                                           InCase{"DataTriggerNoRhythm", qx::kWaitInfinite, true},
                                           InCase{"DataTrigger", qx::kDispatchRhythmMs, true}),
                         [](const ::testing::TestParamInfo<InCase>& i) { return std::string(i.param.name); });

// A close while bytes flow both ways ends every thread, again and again.
TEST(HotPathStop, CloseDuringTrafficEndsEveryThread) {
  const int32_t before = TQxPosixDispatcher::LiveThreadCount();
  for (int round = 0; round < 5; ++round) {
    TestPty pty;
    ASSERT_TRUE(pty.Ok());
    // The far end never blocks: its writes are refused once the slave stops reading.
    ASSERT_EQ(fcntl(pty.Master(), F_SETFL, fcntl(pty.Master(), F_GETFL) | O_NONBLOCK), 0);
    auto d = std::make_unique<TQxPosixDispatcher>(nullptr);
    ASSERT_EQ(d->OpenDispatcher(pty.Slave(), 115200, 0, 8, 0, 4096, kOutSize, kRaiseBoth), 0);
    FarReader far(pty.Master(), 0, 0);
    std::atomic<bool> stop{false};
    std::thread source([&] {
      const std::string chunk(512, 'x');
      while (!stop) {
        if (!pty.Write(chunk)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<uint8_t> block(1000, 'y');
    uint8_t sink[2048];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(30 + 20 * round);
    while (std::chrono::steady_clock::now() < end) {
      if (d->OutputRoom() >= block.size()) {
        d->QueueOutputBlock(block.data(), static_cast<uint32_t>(block.size()));
      }
      uint32_t taken = 0;
      d->TakeInputBlock(sink, sizeof sink, nullptr, taken);
    }
    // The far end stops sending as the close starts: while a far end keeps flooding a slave
    // that nobody reads any more, the pty's own buffer work can hold a poll on the slave (the
    // com thread's last wait) for seconds. The rings and the driver still hold traffic.
    stop = true;
    d->CloseDispatcher();
    EXPECT_TRUE(Eventually([&] { return d->ActiveThreadCount() == 0 && !d->ThreadsStarted(); })) << "round " << round;
    source.join();
    far.Stop();
    d.reset();
  }
  EXPECT_TRUE(Eventually([&] { return TQxPosixDispatcher::LiveThreadCount() == before; }));
}

}  // namespace
