// The short paths of the Win32 device: a short block written by the queueing thread while the
// output ring is idle (the output thread takes longer ones and the rest), and input filled by the com thread, with the
// event waits and with the read-ahead. On the rig's pty mapped as a COM port; the far end is the
// rig's. A counting layer around the device's call table (which passes every call on to the
// system) shows which thread made the calls and how many an echo takes.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/win32_device.h"
#include "device/win32_io_calls_win32.h"
#include "errors/result_codes.h"
#include "support/far_end/rig_pty_test.h"
#include "support/helpers/eventually.h"
#include "support/helpers/pattern.h"
#include "support/helpers/take_input.h"

namespace {

using qx::TQxWin32Dispatcher;
using qxtest::Eventually;

constexpr uint8_t kRaiseBoth = qx::kLineRaiseDtr | qx::kLineRaiseRts;
constexpr uint32_t kOutSize = 32768;

class HotDispatcher : public TQxWin32Dispatcher {
 public:
  explicit HotDispatcher(bool readAhead) : TQxWin32Dispatcher(nullptr) { SetAlwaysReadAhead(readAhead); }
  ~HotDispatcher() override { Shutdown(); }
};

// ---- the counting layer: every call goes to the system; the counts and the thread of the
// last write and read are kept.
enum Call { kWrite, kRead, kResult, kCancel, kErrors, kMask, kTimeouts, kWait, kModem, kCalls };
const char* const kCallNames[kCalls] = {"WriteFile",       "ReadFile",        "GetOverlappedResult",
                                        "CancelIoEx",      "ClearCommError",  "SetCommMask",
                                        "SetCommTimeouts", "WaitCommEvent",   "GetCommModemStatus"};
std::atomic<uint64_t> g_calls[kCalls];
std::atomic<DWORD> g_queueingThread{0};
std::atomic<uint64_t> g_writesOnQueueingThread{0};
std::atomic<uint32_t> g_longestQueueingWrite{0};
std::atomic<uint32_t> g_longestOtherWrite{0};
std::atomic<DWORD> g_waitThread{0};
std::atomic<uint64_t> g_readsOnWaitThread{0};

const qx::TQxWin32IoCalls& Sys() { return qx::SystemWin32IoCalls(); }

// A driver that completes a write only once the line has taken it (as a real one does): the
// next write of the queueing thread sends its first g_pendPart bytes and stays pending until it
// is cancelled, then ends with that count. No pseudo-terminal under Wine holds a write like that
// while its far end reads.
std::atomic<uint32_t> g_pendPart{0};
std::atomic<LPOVERLAPPED> g_heldWrite{nullptr};
constexpr LONG_PTR kStatusPending = 0x103;
constexpr LONG_PTR kStatusCancelled = static_cast<LONG_PTR>(0xC0000120L);

BOOL WINAPI CountWrite(HANDLE h, LPCVOID b, DWORD n, LPDWORD w, LPOVERLAPPED ov) {
  ++g_calls[kWrite];
  auto keepLongest = [n](std::atomic<uint32_t>& longest) {
    uint32_t was = longest.load();
    while (n > was && !longest.compare_exchange_weak(was, n)) {
    }
  };
  if (GetCurrentThreadId() != g_queueingThread.load()) {
    keepLongest(g_longestOtherWrite);
    return Sys().writeFile(h, b, n, w, ov);
  }
  ++g_writesOnQueueingThread;
  keepLongest(g_longestQueueingWrite);
  const uint32_t part = g_pendPart.exchange(0);
  if (part == 0 || part >= n) return Sys().writeFile(h, b, n, w, ov);
  OVERLAPPED mine{};
  mine.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD sent = 0;
  BOOL ok = Sys().writeFile(h, b, part, &sent, &mine);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &mine, &sent, TRUE);
  CloseHandle(mine.hEvent);
  if (!ok || sent != part) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  ResetEvent(ov->hEvent);
  ov->InternalHigh = sent;
  ov->Internal = kStatusPending;
  g_heldWrite = ov;
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}
// A read call of another thread than the queueing one is held before it reaches the driver
// while g_holdReads is set, until g_releaseReads is signalled (10 s at most): the call of a com
// thread that is handing its read to the driver, made slow. g_readHeld says one is held now.
std::atomic<bool> g_holdReads{false};
std::atomic<bool> g_readHeld{false};
HANDLE g_releaseReads = nullptr;
// Reads of other threads than the queueing one that completed within their call: those that
// brought all they asked for, and those that came back short.
std::atomic<uint64_t> g_readsAtOnceFull{0};
std::atomic<uint64_t> g_readsAtOnceShort{0};
// Reads of other threads than the queueing one that asked for less than the driver held and
// for less than 512 bytes: a sliver of what was there, for the whole cost of a read.
std::atomic<uint64_t> g_sliverReads{0};
// Reads of other threads than the queueing one that asked for a single byte.
std::atomic<uint64_t> g_oneByteReads{0};

BOOL WINAPI CountRead(HANDLE h, LPVOID b, DWORD n, LPDWORD r, LPOVERLAPPED ov) {
  ++g_calls[kRead];
  if (GetCurrentThreadId() == g_waitThread.load()) ++g_readsOnWaitThread;
  const bool other = GetCurrentThreadId() != g_queueingThread.load();
  if (other && g_holdReads.load() && g_releaseReads != nullptr) {
    g_readHeld = true;
    WaitForSingleObject(g_releaseReads, 10000);
    g_readHeld = false;
  }
  if (other && n == 1) ++g_oneByteReads;
  if (other) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (Sys().clearCommError(h, &errors, &stat) && n < stat.cbInQue && n < 512) ++g_sliverReads;
  }
  const BOOL ok = Sys().readFile(h, b, n, r, ov);
  if (ok && other && ov != nullptr) {
    DWORD got = 0;
    if (GetOverlappedResult(h, ov, &got, FALSE)) ++(got == n ? g_readsAtOnceFull : g_readsAtOnceShort);
  }
  return ok;
}
BOOL WINAPI CountResult(HANDLE h, LPOVERLAPPED ov, LPDWORD n, BOOL w) {
  ++g_calls[kResult];
  return Sys().getOverlappedResult(h, ov, n, w);
}
BOOL WINAPI CountCancel(HANDLE h, LPOVERLAPPED ov) {
  ++g_calls[kCancel];
  LPOVERLAPPED held = ov;
  if (ov != nullptr && g_heldWrite.compare_exchange_strong(held, nullptr)) {
    ov->Internal = kStatusCancelled;
    SetEvent(ov->hEvent);
    return TRUE;
  }
  return Sys().cancelIoEx(h, ov);
}
BOOL WINAPI CountErrors(HANDLE h, LPDWORD e, LPCOMSTAT s) {
  ++g_calls[kErrors];
  return Sys().clearCommError(h, e, s);
}
BOOL WINAPI CountMask(HANDLE h, DWORD m) {
  ++g_calls[kMask];
  return Sys().setCommMask(h, m);
}
BOOL WINAPI CountTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
  ++g_calls[kTimeouts];
  return Sys().setCommTimeouts(h, t);
}
BOOL WINAPI CountWait(HANDLE h, LPDWORD m, LPOVERLAPPED ov) {
  ++g_calls[kWait];
  g_waitThread = GetCurrentThreadId();
  return Sys().waitCommEvent(h, m, ov);
}
BOOL WINAPI CountModem(HANDLE h, LPDWORD s) {
  ++g_calls[kModem];
  return Sys().getCommModemStatus(h, s);
}
const qx::TQxWin32IoCalls kCounting = {CountWrite, CountRead,     CountResult, CountCancel, CountErrors,
                                       CountMask,  CountTimeouts, CountWait,   CountModem};

void ResetCounts() {
  g_pendPart = 0;
  g_heldWrite = nullptr;
  for (auto& c : g_calls) c = 0;
  g_writesOnQueueingThread = 0;
  g_longestQueueingWrite = 0;
  g_longestOtherWrite = 0;
  g_readsOnWaitThread = 0;
  g_holdReads = false;
  g_readsAtOnceFull = 0;
  g_readsAtOnceShort = 0;
  g_sliverReads = 0;
  g_oneByteReads = 0;
}

// ---- records: 'S', the number, its complement, 'E' (8 bytes), so a record cut by a discard is
// told from a whole one and each whole one says where it belongs.
constexpr size_t kRecord = 8;
void PutRecord(std::vector<uint8_t>& out, uint32_t k) {
  const uint32_t c = ~k & 0xFFFFFFu;
  const uint8_t r[kRecord] = {'S', uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k), uint8_t(c >> 16), uint8_t(c >> 8),
                              uint8_t(c), 'E'};
  out.insert(out.end(), r, r + kRecord);
}
std::vector<uint32_t> Records(const std::vector<uint8_t>& s) {
  std::vector<uint32_t> found;
  for (size_t i = 0; i + kRecord <= s.size(); ++i) {
    if (s[i] != 'S' || s[i + 7] != 'E') continue;
    const uint32_t k = (uint32_t(s[i + 1]) << 16) | (uint32_t(s[i + 2]) << 8) | s[i + 3];
    const uint32_t c = (uint32_t(s[i + 4]) << 16) | (uint32_t(s[i + 5]) << 8) | s[i + 6];
    if (c != (~k & 0xFFFFFFu)) continue;
    found.push_back(k);
    i += kRecord - 1;
  }
  return found;
}

// Queues records [from, to) in blocks of perBlock, each once there is room for it.
void QueueRecords(TQxWin32Dispatcher& d, uint32_t from, uint32_t to, uint32_t perBlock) {
  std::vector<uint8_t> block;
  for (uint32_t k = from; k < to;) {
    block.clear();
    const uint32_t end = std::min(to, k + perBlock);
    for (; k < end; ++k) PutRecord(block, k);
    int32_t result = 0;
    ASSERT_TRUE(Eventually(
        [&] {
          result = d.QueueOutputBlock(block.data(), static_cast<uint32_t>(block.size()));
          if (result == qx::kErrOutputBufferTooSmall) Sleep(0);
          return result != qx::kErrOutputBufferTooSmall;
        },
        30000));
    ASSERT_EQ(result, 0);
  }
}

class Win32HotPath : public qxtest::RigPtyTest {
 protected:
  void TearDown() override {
    qx::SetWin32IoCalls(nullptr);
    RigPtyTest::TearDown();
  }
  // Reads from the far end until n bytes came (or the generous limit passed), stalling it
  // for stallMs first when asked.
  std::vector<uint8_t> FarTake(size_t n, int stallMs = 0) {
    if (stallMs > 0) {
      rig_.Stall(kRigPty, true);
      Sleep(static_cast<DWORD>(stallMs));
      rig_.Stall(kRigPty, false);
    }
    std::vector<uint8_t> got;
    const ULONGLONG end = GetTickCount64() + 60000;
    while (got.size() < n && GetTickCount64() < end) {
      auto part = rig_.Read(kRigPty, n - got.size(), 200);
      got.insert(got.end(), part.begin(), part.end());
    }
    return got;
  }
};

struct OutCase {
  const char* name;
  bool readAhead;
  int stallMs;        // the far end reads nothing for this long (the output thread waits meanwhile)
  uint32_t perBlock;  // records per queued block
};

class Win32HotPathOutput : public Win32HotPath, public ::testing::WithParamInterface<OutCase> {};

// Every record reaches the far end once and in order, also while it pauses. The queueing thread
// wrote some of the short blocks itself and never more than a short block at once; long blocks
// went to the output thread, which wrote more than one block at a time when the far end paused.
TEST_P(Win32HotPathOutput, EveryRecordArrivesOnceAndInOrder) {
  const OutCase& c = GetParam();
  qx::SetWin32IoCalls(&kCounting);
  ResetCounts();
  g_queueingThread = GetCurrentThreadId();
  HotDispatcher d(c.readAhead);
  ASSERT_EQ(d.OpenDispatcher(port_, 115200, 0, 8, 0, 4096, kOutSize, kRaiseBoth), 0);
  constexpr uint32_t kRecords = 12000;  // 96 KB: several times the ring and the pty's buffers
  std::vector<uint8_t> got;
  std::thread farEnd([&] { got = FarTake(kRecords * kRecord, c.stallMs); });
  QueueRecords(d, 0, kRecords, c.perBlock);
  farEnd.join();
  EXPECT_TRUE(Eventually([&] { return d.OutputWaiting() == 0; }, 20000));
  ASSERT_EQ(got.size(), kRecords * kRecord);
  const std::vector<uint32_t> records = Records(got);
  ASSERT_EQ(records.size(), kRecords);
  for (uint32_t k = 0; k < kRecords; ++k) ASSERT_EQ(records[k], k) << "at record " << k;
  const uint32_t blockBytes = c.perBlock * static_cast<uint32_t>(kRecord);
  const bool shortBlocks = blockBytes <= TQxWin32Dispatcher::kWriteAtOnceMaxBytes;
  if (shortBlocks) {
    EXPECT_GT(g_writesOnQueueingThread.load(), 0u) << "no short block was written by the thread that queued it";
  }
  EXPECT_LE(g_longestQueueingWrite.load(), TQxWin32Dispatcher::kWriteAtOnceMaxBytes)
      << "the queueing thread wrote a long block itself";
  if (!shortBlocks || c.stallMs > 0) {
    EXPECT_GT(g_longestOtherWrite.load(), blockBytes) << "the output thread wrote no more than a block at once";
  }
  d.CloseDispatcher();
  EXPECT_TRUE(Eventually([&] { return d.ActiveThreadCount() == 0; }, 20000));
}

INSTANTIATE_TEST_SUITE_P(Cases, Win32HotPathOutput,
                         ::testing::Values(OutCase{"ReaderKeepsUp", false, 0, 1},
                                           OutCase{"ReaderKeepsUpLongestShortBlocks", false, 0, 32},
                                           OutCase{"ReaderKeepsUpBigBlocks", false, 0, 512},
                                           OutCase{"ReaderLateSmallBlocks", false, 300, 3},
                                           OutCase{"ReaderLateBigBlocksReadAhead", true, 300, 1000},
                                           OutCase{"ReaderKeepsUpReadAhead", true, 0, 1}),
                         [](const ::testing::TestParamInfo<OutCase>& i) { return std::string(i.param.name); });

// A write of the queueing thread that the driver holds: it is ended there with what the driver
// took, the output thread sends the rest, and the queueing thread writes no more on this
// opening. Every record arrives once and in order.
TEST_F(Win32HotPath, AWriteTheDriverHoldsGoesOnWithTheOutputThread) {
  qx::SetWin32IoCalls(&kCounting);
  ResetCounts();
  g_queueingThread = GetCurrentThreadId();
  HotDispatcher d(false);
  ASSERT_EQ(d.OpenDispatcher(port_, 115200, 0, 8, 0, 4096, kOutSize, kRaiseBoth), 0);
  constexpr uint32_t kRecords = 4000;
  std::vector<uint8_t> got;
  std::thread farEnd([&] { got = FarTake(kRecords * kRecord); });
  g_pendPart = 101;  // mid-record
  QueueRecords(d, 0, 30, 30);  // a short block, written by this thread
  EXPECT_EQ(g_heldWrite.load(), nullptr) << "the held write was not cancelled";
  EXPECT_EQ(g_calls[kCancel].load(), 1u);
  QueueRecords(d, 30, kRecords, 10);
  farEnd.join();
  const std::vector<uint32_t> records = Records(got);
  ASSERT_EQ(got.size(), kRecords * kRecord);
  ASSERT_EQ(records.size(), kRecords);
  for (uint32_t k = 0; k < kRecords; ++k) ASSERT_EQ(records[k], k) << "at record " << k;
  EXPECT_EQ(g_writesOnQueueingThread.load(), 1u) << "the queueing thread wrote again after a held write";
  d.CloseDispatcher();
  EXPECT_TRUE(Eventually([&] { return d.ActiveThreadCount() == 0; }, 20000));
}

// Blocks from two threads at once: each thread's records keep their order, none is lost or
// doubled. With the read-ahead the far end sends meanwhile too (the com thread hands its reads
// to the driver while the two threads write), and that input arrives once and in order.
TEST_F(Win32HotPath, TwoQueueingThreadsLoseNothing) {
  for (bool readAhead : {false, true}) {
    SCOPED_TRACE(readAhead ? "read-ahead" : "event waits");
    HotDispatcher d(readAhead);
    ASSERT_EQ(d.OpenDispatcher(port_, 115200, 0, 8, 0, 4096, kOutSize, kRaiseBoth), 0);
    constexpr uint32_t kEach = 6000;
    std::vector<uint8_t> got;
    const auto input = qxtest::Pattern(readAhead ? 30000 : 0, 5);
    std::thread farEnd([&] {
      for (size_t at = 0; at < input.size(); at += 3000) {
        rig_.Write(kRigPty, std::vector<uint8_t>(input.begin() + at, input.begin() + at + 3000));
      }
      got = FarTake(2 * kEach * kRecord);
    });
    std::vector<uint8_t> in;
    std::thread other([&] {
      QueueRecords(d, 1000000, 1000000 + kEach, 5);
      Eventually([&] { qxtest::TakeAll(d, in); return in.size() >= input.size(); }, 30000);
    });
    QueueRecords(d, 0, kEach, 7);
    other.join();
    farEnd.join();
    const std::vector<uint32_t> records = Records(got);
    ASSERT_EQ(records.size(), 2 * kEach);
    std::vector<uint32_t> mine, theirs;
    for (uint32_t k : records) (k >= 1000000 ? theirs : mine).push_back(k);
    ASSERT_EQ(mine.size(), kEach);
    ASSERT_EQ(theirs.size(), kEach);
    for (uint32_t i = 0; i < kEach; ++i) {
      ASSERT_EQ(mine[i], i);
      ASSERT_EQ(theirs[i], 1000000 + i);
    }
    Sleep(100);
    qxtest::TakeAll(d, in);
    EXPECT_TRUE(in == input) << "the input arrived changed (" << in.size() << " bytes)";
    d.CloseDispatcher();
    EXPECT_TRUE(Eventually([&] { return d.ActiveThreadCount() == 0; }, 20000));
  }
}

// Discards while another thread queues: what arrives is in order and never twice, and all that
// was queued after the last discard arrives.
TEST_F(Win32HotPath, DiscardsWhileQueueingKeepOrderAndNeverRepeat) {
  HotDispatcher d(false);
  ASSERT_EQ(d.OpenDispatcher(port_, 115200, 0, 8, 0, 4096, kOutSize, kRaiseBoth), 0);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> next{0};
  std::vector<uint8_t> got;
  std::thread queuer([&] {
    std::vector<uint8_t> block;
    while (!stop) {
      block.clear();
      const uint32_t k = next.load();
      for (uint32_t i = 0; i < 4; ++i) PutRecord(block, k + i);
      if (d.OutputRoom() < block.size()) {
        Sleep(0);
        continue;
      }
      ASSERT_EQ(d.QueueOutputBlock(block.data(), static_cast<uint32_t>(block.size())), 0);
      next = k + 4;
    }
  });
  for (int i = 0; i < 40; ++i) {
    auto part = rig_.Read(kRigPty, 65536, 3);
    got.insert(got.end(), part.begin(), part.end());
    EXPECT_EQ(d.DiscardOutput(), 0);
  }
  stop = true;
  queuer.join();
  const uint32_t tailFrom = next.load();
  std::thread tail([&] { QueueRecords(d, tailFrom, tailFrom + 2000, 10); });
  const ULONGLONG end = GetTickCount64() + 60000;
  while (GetTickCount64() < end) {
    auto part = rig_.Read(kRigPty, 65536, 200);
    got.insert(got.end(), part.begin(), part.end());
    const std::vector<uint32_t> r = Records(got);
    if (!r.empty() && r.back() == tailFrom + 1999) break;
  }
  tail.join();
  const std::vector<uint32_t> records = Records(got);
  for (size_t i = 1; i < records.size(); ++i) ASSERT_LT(records[i - 1], records[i]) << "at record " << i;
  const auto from = std::find(records.begin(), records.end(), tailFrom);
  ASSERT_NE(from, records.end());
  EXPECT_EQ(records.end() - from, 2000);
  d.CloseDispatcher();
  EXPECT_TRUE(Eventually([&] { return d.ActiveThreadCount() == 0; }, 20000));
}

// ---- input

class Win32HotPathInput : public Win32HotPath, public ::testing::WithParamInterface<bool> {};

// 48 KB from the far end with no rhythm pass: every byte reaches the ring once and in order
// (the ring fills and is refilled several times over, so room freed by the host brings in what
// was left behind), and with the event waits the com thread read the driver itself.
TEST_P(Win32HotPathInput, EveryByteArrivesOnceInOrderWithNoRhythm) {
  const bool readAhead = GetParam();
  qx::SetWin32IoCalls(&kCounting);
  ResetCounts();
  HotDispatcher d(readAhead);
  ASSERT_EQ(d.OpenDispatcher(port_, 115200, 0, 8, 0, 4096, 4096, kRaiseBoth), 0);
  d.SetDispatchRhythm(qx::kWaitInfinite);
  std::vector<uint8_t> sent;
  for (int i = 0; i < 800; ++i) {
    sent.push_back('a');
    for (int j = 0; j < 59; ++j) sent.push_back(static_cast<uint8_t>('c' + (i + j) % 20));
  }
  std::thread writer([&] {
    for (size_t at = 0; at < sent.size(); at += 6000) {
      const size_t n = std::min<size_t>(6000, sent.size() - at);
      rig_.Write(kRigPty, std::vector<uint8_t>(sent.begin() + at, sent.begin() + at + n));
      Sleep(1);
    }
  });
  std::vector<uint8_t> got;
  uint8_t buf[1024];
  const ULONGLONG end = GetTickCount64() + 60000;
  while (got.size() < sent.size() && GetTickCount64() < end) {
    uint32_t taken = 0;
    if (d.TakeInputBlock(buf, sizeof buf, nullptr, taken) == 0 && taken > 0) {
      got.insert(got.end(), buf, buf + taken);
    } else {
      Sleep(1);
    }
  }
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  if (!readAhead && !d.ReadingAhead()) {
    EXPECT_GT(g_readsOnWaitThread.load(), 0u) << "the com thread did not read the driver";
  }
  d.CloseDispatcher();
  EXPECT_TRUE(Eventually([&] { return d.ActiveThreadCount() == 0; }, 20000));
}

INSTANTIATE_TEST_SUITE_P(Modes, Win32HotPathInput, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "ReadAhead" : "EventWaits");
                         });

// A close while bytes flow both ways ends every thread, again and again: with long blocks (the
// output thread writes) and short ones (the queueing thread writes those it finds the ring idle
// for), each with the event waits and the read-ahead.
TEST_F(Win32HotPath, CloseDuringTrafficEndsEveryThread) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    HotDispatcher d(round % 2 == 1);
    ASSERT_EQ(d.OpenDispatcher(port_, 115200, 0, 8, 0, 4096, kOutSize, kRaiseBoth), 0);
    std::vector<uint8_t> block(round < 2 ? 1000 : 100, 'y');
    uint8_t sink[2048];
    rig_.Write(kRigPty, std::vector<uint8_t>(20000, 'x'));
    const ULONGLONG end = GetTickCount64() + 30 + 20 * round;
    while (GetTickCount64() < end) {
      if (d.OutputRoom() >= block.size()) d.QueueOutputBlock(block.data(), static_cast<uint32_t>(block.size()));
      uint32_t taken = 0;
      d.TakeInputBlock(sink, sizeof sink, nullptr, taken);
    }
    d.CloseDispatcher();
    EXPECT_TRUE(Eventually([&] { return d.ActiveThreadCount() == 0 && !d.ThreadsStarted(); }, 20000));
    rig_.Flush(kRigPty);
  }
}

// The calls an echo takes: a block out, its echo in, with nothing else going on. No status or
// error query belongs on that path (the com thread's own looks come on a rhythm of their own,
// a few a second at most). The counts are printed for the benchmark's notes.
TEST_P(Win32HotPathInput, AnEchoTakesNoStatusQueries) {
  const bool readAhead = GetParam();
  qx::SetWin32IoCalls(&kCounting);
  HotDispatcher d(readAhead);
  ASSERT_EQ(d.OpenDispatcher(port_, 115200, 0, 8, 0, 4096, 4096, kRaiseBoth), 0);
  if (readAhead) {
    ASSERT_TRUE(Eventually([&] { return d.ReadingAhead(); }, 5000));
  }
  Sleep(100);
  ResetCounts();
  constexpr int kEchoes = 200;
  const std::vector<uint8_t> msg(16, 'e');
  std::vector<uint8_t> got(msg.size());
  const ULONGLONG start = GetTickCount64();
  for (int i = 0; i < kEchoes; ++i) {
    ASSERT_EQ(d.QueueOutputBlock(msg.data(), static_cast<uint32_t>(msg.size())), 0);
    ASSERT_EQ(rig_.Read(kRigPty, msg.size(), 5000).size(), msg.size());
    ASSERT_TRUE(rig_.Write(kRigPty, msg));
    size_t have = 0;
    ASSERT_TRUE(Eventually(
        [&] {
          uint32_t taken = 0;
          if (d.TakeInputBlock(got.data() + have, static_cast<uint32_t>(got.size() - have), nullptr, taken) == 0) {
            have += taken;
          }
          return have == got.size();
        },
        5000));
  }
  const double seconds = (GetTickCount64() - start) / 1000.0;
  std::string line = readAhead ? "calls per echo (read-ahead):" : "calls per echo (event waits):";
  uint64_t total = 0;
  for (int c = 0; c < kCalls; ++c) {
    total += g_calls[c].load();
    char part[64];
    std::snprintf(part, sizeof part, " %s %.2f", kCallNames[c], g_calls[c].load() / double(kEchoes));
    line += part;
  }
  std::printf("%s; total %.2f\n", line.c_str(), total / double(kEchoes));
  // The looks at lines and errors run on the clock: at most every 10 ms. With the event waits a
  // fill reads the driver's count once (its read goes by it), and a send looks at the error bits.
  const double looksAllowed = seconds * 1000.0 / 10.0 + 2;
  EXPECT_LE(g_calls[kErrors].load(), looksAllowed + (readAhead ? 0 : 2 * kEchoes)) << "ClearCommError on the byte path";
  EXPECT_LE(g_calls[kModem].load(), looksAllowed + (readAhead ? 0 : 2 * kEchoes)) << "modem status on the byte path";
  d.CloseDispatcher();
}

// While the com thread hands its next read-ahead to the driver (the call held here before it
// reaches the driver), the queueing thread takes the byte that came and writes a short block
// itself, without waiting for that call. A discard or a close made meanwhile ends that read once
// the call is made: the bytes queued before the discard go with it, those after it arrive once
// and in order; the close ends every thread.
TEST_F(Win32HotPath, TheComThreadsReadCallHoldsUpNoOtherThread) {
  qx::SetWin32IoCalls(&kCounting);
  ResetCounts();
  g_queueingThread = GetCurrentThreadId();
  g_releaseReads = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(g_releaseReads, nullptr);
  auto release = [] {
    g_holdReads = false;
    SetEvent(g_releaseReads);
  };
  enum Then { kNothing, kDiscard, kClose };
  for (Then then : {kNothing, kDiscard, kClose}) {
    SCOPED_TRACE(then == kNothing ? "nothing" : then == kDiscard ? "discard" : "close");
    ResetEvent(g_releaseReads);
    HotDispatcher d(true);
    ASSERT_EQ(d.OpenDispatcher(port_, 115200, 0, 8, 0, 4096, 4096, kRaiseBoth), 0);
    ASSERT_TRUE(Eventually([&] { return d.ReadingAhead(); }, 5000));
    Sleep(50);
    g_holdReads = true;
    ASSERT_TRUE(rig_.Write(kRigPty, std::vector<uint8_t>{0x5A}));
    ASSERT_TRUE(Eventually([] { return g_readHeld.load(); }, 5000)) << "the com thread made no read after the byte";
    ASSERT_TRUE(Eventually([&] { return d.InputWaiting() == 1; }, 5000));
    uint8_t b = 0;
    EXPECT_EQ(d.TakeInputByte(b), 0);
    EXPECT_EQ(b, 0x5A);
    const std::vector<uint8_t> msg(16, 'q');
    ASSERT_EQ(d.QueueOutputBlock(msg.data(), static_cast<uint32_t>(msg.size())), 0);
    EXPECT_TRUE(g_readHeld.load()) << "the queueing thread waited for the com thread's read call";
    EXPECT_EQ(rig_.Read(kRigPty, msg.size(), 5000), msg);
    if (then == kClose) {
      std::thread closer([&] { d.CloseDispatcher(); });
      Sleep(50);
      release();
      closer.join();
      EXPECT_EQ(d.DeviceHandle(), -1);
      EXPECT_TRUE(Eventually([&] { return d.ActiveThreadCount() == 0 && !d.ThreadsStarted(); }, 20000));
      rig_.Flush(kRigPty);
      continue;
    }
    if (then == kDiscard) {
      ASSERT_TRUE(rig_.Write(kRigPty, qxtest::Pattern(50, 3)));
      Sleep(100);
      int32_t result = -1;
      std::thread discard([&] { result = d.DiscardInput(); });
      Sleep(50);
      release();
      discard.join();
      EXPECT_EQ(result, 0);
      EXPECT_EQ(d.InputWaiting(), 0u);
    } else {
      release();
    }
    const auto after = qxtest::Pattern(5000, 11);
    ASSERT_TRUE(rig_.Write(kRigPty, after));
    std::vector<uint8_t> got;
    EXPECT_TRUE(Eventually([&] { qxtest::TakeAll(d, got); return got.size() >= after.size(); }, 20000)) << got.size();
    Sleep(200);
    qxtest::TakeAll(d, got);
    EXPECT_EQ(got, after);
    d.CloseDispatcher();
    EXPECT_TRUE(Eventually([&] { return d.ActiveThreadCount() == 0; }, 20000));
  }
  release();
  CloseHandle(g_releaseReads);
  g_releaseReads = nullptr;
}

// A burst from the far end: the com thread's reads after the first ask for what the driver
// holds, so the reads that complete within their call come back with all they asked for (under
// Wine a read left short costs the emulation a look at the time-outs, two requests to its
// server), and none takes a sliver of it where the buffer's room runs out (each read costs the
// same whatever it brings). Every byte arrives once and in order.
TEST_F(Win32HotPath, ABurstsReadsAskForWhatTheDriverHolds) {
  qx::SetWin32IoCalls(&kCounting);
  ResetCounts();
  g_queueingThread = GetCurrentThreadId();
  HotDispatcher d(true);
  ASSERT_EQ(d.OpenDispatcher(port_, 115200, 0, 8, 0, 4096, 4096, kRaiseBoth), 0);
  ASSERT_TRUE(Eventually([&] { return d.ReadingAhead(); }, 5000));
  Sleep(50);
  g_readsAtOnceFull = 0;
  g_readsAtOnceShort = 0;
  g_sliverReads = 0;
  const auto sent = qxtest::Pattern(96 * 1024, 21);
  std::thread writer([&] {
    for (size_t at = 0; at < sent.size(); at += 16384) {
      const size_t n = std::min<size_t>(16384, sent.size() - at);
      rig_.Write(kRigPty, std::vector<uint8_t>(sent.begin() + at, sent.begin() + at + n));
    }
  });
  // Taken as it comes, so that the buffer's room runs out only where the com thread's own
  // reads fill it.
  std::vector<uint8_t> got;
  const ULONGLONG end = GetTickCount64() + 30000;
  while (got.size() < sent.size() && GetTickCount64() < end) {
    qxtest::TakeAll(d, got);
    Sleep(0);
  }
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  Sleep(200);
  qxtest::TakeAll(d, got);
  EXPECT_TRUE(got == sent) << "the burst arrived changed (" << got.size() << " bytes)";
  const uint64_t full = g_readsAtOnceFull.load(), part = g_readsAtOnceShort.load();
  std::printf("reads completed within their call: %llu with all they asked for, %llu short; %llu slivers\n",
              static_cast<unsigned long long>(full), static_cast<unsigned long long>(part),
              static_cast<unsigned long long>(g_sliverReads.load()));
  EXPECT_GT(full, 0u);
  EXPECT_LE(part, full / 2) << "a burst's reads asked for more than the driver held";
  EXPECT_LE(g_sliverReads.load(), 1u) << "reads took slivers of what the driver held";
  d.CloseDispatcher();
  EXPECT_TRUE(Eventually([&] { return d.ActiveThreadCount() == 0; }, 20000));
}

// One-byte echoes with the read-ahead: after a read that asked for more and brought a single
// byte, the next asks for one (under Wine a read that brings less than it asked for costs the
// emulation a second look at the time-outs). Every byte arrives once and in order, and a flow
// after the echoes still comes in whole reads.
TEST_F(Win32HotPath, AfterALoneByteTheReadAheadAsksForOne) {
  qx::SetWin32IoCalls(&kCounting);
  g_queueingThread = GetCurrentThreadId();
  HotDispatcher d(true);
  ASSERT_EQ(d.OpenDispatcher(port_, 115200, 0, 8, 0, 4096, 4096, kRaiseBoth), 0);
  ASSERT_TRUE(Eventually([&] { return d.ReadingAhead(); }, 5000));
  Sleep(50);
  ResetCounts();
  constexpr int kEchoes = 100;
  std::vector<uint8_t> got;
  for (int i = 0; i < kEchoes; ++i) {
    const uint8_t b = static_cast<uint8_t>(i);
    ASSERT_TRUE(rig_.Write(kRigPty, std::vector<uint8_t>{b}));
    ASSERT_TRUE(Eventually([&] { qxtest::TakeAll(d, got); return got.size() == static_cast<size_t>(i) + 1; }, 5000));
    EXPECT_EQ(got.back(), b);
  }
  EXPECT_GE(g_oneByteReads.load(), static_cast<uint64_t>(kEchoes / 4)) << "no read asked for the lone byte's size";
  const auto flow = qxtest::Pattern(64 * 1024, 5);
  std::thread writer([&] {
    for (size_t at = 0; at < flow.size(); at += 16384) {
      rig_.Write(kRigPty, std::vector<uint8_t>(flow.begin() + at, flow.begin() + std::min(flow.size(), at + 16384)));
    }
  });
  std::vector<uint8_t> rest;
  EXPECT_TRUE(Eventually([&] { qxtest::TakeAll(d, rest); return rest.size() >= flow.size(); }, 20000)) << rest.size();
  writer.join();
  EXPECT_TRUE(rest == flow) << "the flow arrived changed (" << rest.size() << " bytes)";
  const uint64_t reads = g_calls[kRead].load();
  // The read asking for one as the flow begins is a sliver, and so may be one after each of the
  // flow's four writes, where a read can find a lone byte; a read-ahead that kept asking for one
  // would make thousands.
  EXPECT_LE(g_sliverReads.load(), 5u) << "the flow came in slivers";
  std::printf("one-byte reads %llu of %llu reads\n", static_cast<unsigned long long>(g_oneByteReads.load()),
              static_cast<unsigned long long>(reads));
  d.CloseDispatcher();
  EXPECT_TRUE(Eventually([&] { return d.ActiveThreadCount() == 0; }, 20000));
}

}  // namespace
