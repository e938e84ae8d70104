// The exports on a freshly loaded library whose port is closed: load values, which exports
// work and which raise the port-not-open error, and the waits. Errors are caught here as the
// C++ exceptions they start as (the platform's delivery to a real host is the end-to-end
// suite's business).
#define QXSC_BUILDING_LIBRARY
#include "quarlix_serialcm2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "errors/exceptions.h"
#include "errors/result_codes.h"
#include "host/hires_clock.h"
#include "host/library_entry.h"
#include "host/holder.h"
#include "platform/message_queue.h"
#include "platform/wait.h"
#include "support/helpers/host_values.h"

namespace {

using qxtest::Short;
using qxtest::MsSince;

[[noreturn]] void ThrowForTest(std::exception_ptr error, const qx::HostErrorRecord&) {
  std::rethrow_exception(error);
}

class ClosedPort : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::host::SetErrorDelivery(ThrowForTest);
    qx::LibraryAttached();
  }
  void TearDown() override {
    qx::LibraryDetached(false);
    qx::host::SetErrorDelivery(nullptr);
  }
};

TEST_F(ClosedPort, LoadValues) {
  EXPECT_EQ(AsyncStatus(), 0);
  EXPECT_EQ(board_response_multiply(), 1);
  EXPECT_EQ(IsComPortOpen(), 0);
  EXPECT_EQ(is_com_component_created(), 1);
  EXPECT_EQ(comtrace(), 0);
  EXPECT_EQ(breakdetected(), 0);
  EXPECT_EQ(get_comport_comnumber(), 1);
  EXPECT_EQ(get_comport_baud(), 9600);
  EXPECT_EQ(get_comport_stopbits(), 1);
  EXPECT_EQ(get_comport_outbuffused(), 0);
  EXPECT_EQ(get_comport_tracing(), 0);
  EXPECT_EQ(qx::CounterFrequency(), qx::kFallbackCounterFrequency);
  qx::TQxComPort& port = qx::host::Holder()->QxComPort1();
  EXPECT_FALSE(port.AutoOpen());
  EXPECT_EQ(port.TraceName(), "SERIALCM.TRC");
  EXPECT_EQ(port.LogName(), "SERIALCM.LOG");
  EXPECT_EQ(port.InSize(), 4096);  // a component default
}

TEST_F(ClosedPort, StoredValuesReadBack) {
  set_asyncstatus(-5);
  EXPECT_EQ(AsyncStatus(), -5);
  clear_asyncstatus();
  EXPECT_EQ(AsyncStatus(), 0);
  set_board_response_multiply(0);
  EXPECT_EQ(board_response_multiply(), 0);
  set_comport_stopbits(0x10002);  // only the low 16 bits count
  EXPECT_EQ(get_comport_stopbits(), 2);
  Setrts(0);
  EXPECT_EQ(checkrts(), 0);
  Setdtr(7);  // any non-zero byte is True; the result is 1
  EXPECT_EQ(checkdtr(), 1);
}

TEST_F(ClosedPort, ChangeBaudRateStoresTheRoundedSpeed) {
  const struct {
    int32_t requested, stored;
  } rows[] = {{76800, 57600}, {1000000, 115200}, {110, 110}, {-300, -300},
              {0, -300}};  // no speed: refused, the setting stays
  for (const auto& r : rows) {
    change_baud_rate(r.requested);
    EXPECT_EQ(get_comport_baud(), r.stored) << r.requested;
    EXPECT_EQ(IsComPortOpen(), 0);
  }
}

struct RaisingCase {
  const char* name;
  std::function<void()> call;
  // The receive exports read the pending line error (0 here) into the status word first.
  bool readsLineError = false;
};

TEST_F(ClosedPort, TheseRaiseThePortNotOpenErrorAndKeepTheStatus) {
  unsigned char byte = 0x55;
  uint16_t received = 9;
  unsigned char block[8] = {};
  QxShortString text = Short("AT\r");
  QxShortString dest{};
  const RaisingCase cases[] = {
      {"DoProcessCommunications", [] { DoProcessCommunications(); }},
      {"delay_in_microseconds_with_async", [] { delay_in_microseconds_with_async(100); }},
      {"delay_in_microseconds_with_async(-1)", [] { delay_in_microseconds_with_async(-1); }},
      {"Waitdelay", [] { Waitdelay(5); }},
      {"Putchar", [] { Putchar('A'); }},
      {"Putstring", [&] { Putstring(&text); }},
      {"putBlock", [&] { putBlock(block, 4); }},
      {"putBlock count 65536", [&] { putBlock(block, 65536); }},
      {"Getchar", [&] { Getchar(&byte); }, true},
      {"GetCharTimeout", [&] { GetCharTimeout(&byte, 2); }, true},
      {"GetBlockTimeout", [&] { GetBlockTimeout(block, 4, &received, nullptr, 2); }, true},
      {"GetStringTimeout", [&] { GetStringTimeout(&dest, 10, nullptr, 2); }, true},
      {"CheckTE", [] { CheckTE(); }},
      {"Sendbreak", [] { Sendbreak(0); }},
  };
  for (const RaisingCase& c : cases) {
    set_asyncstatus(77);
    try {
      c.call();
      ADD_FAILURE() << c.name << " returned";
    } catch (const qx::ECommNotOpen& e) {
      EXPECT_EQ(e.ErrorCode, qx::kErrCommNotOpen) << c.name;
      EXPECT_STREQ(e.what(), "ie_NOpen - device not open") << c.name;
      EXPECT_STREQ(e.ClassName(), "ECommNotOpen") << c.name;
    }
    EXPECT_EQ(AsyncStatus(), c.readsLineError ? 0 : 77) << c.name;
  }
  EXPECT_EQ(byte, 0x55);
}

TEST_F(ClosedPort, TheseWorkWithoutError) {
  uint16_t received = 9;
  QxShortString empty{};
  QxShortString dest = Short("keep");
  EXPECT_EQ(charready(), 0);
  EXPECT_EQ(receiver_empty(), 1);
  EXPECT_EQ(transmitter_empty(), 1);
  EXPECT_EQ(getlineerror(), 0);
  EXPECT_EQ(checkdsr(), 0);
  EXPECT_EQ(checkcts(), 0);
  EXPECT_EQ(checklinebreak(), 0);
  flushinbuffer();
  flushoutbuffer();
  bufferflush(1, 1);
  DrainoutBuffer(1000);
  Setbreak(1);
  Setbreak(0);
  wait_for_output_done();
  DonePort();
  DonePort();
  addtraceentry('T', 'a');
  AddTracestring(&dest);
  AddTracestringtime(&dest);
  dump_encode_file(&dest);
  // Empty text and a maximum of 0 need no device.
  set_asyncstatus(5);
  Putstring(&empty);
  EXPECT_EQ(AsyncStatus(), 0);
  GetBlockTimeout(nullptr, 0, &received, nullptr, 2);
  EXPECT_EQ(received, 0);
  GetStringTimeout(&dest, 0, nullptr, 2);
  EXPECT_EQ(dest.length, 0);
  delay_in_microseconds_with_async(0);
}

TEST_F(ClosedPort, NullPointersWhereBytesGoRaiseBadArgument) {
  uint16_t received = 0;
  const RaisingCase cases[] = {
      {"Getchar", [] { Getchar(nullptr); }},
      {"GetCharTimeout", [] { GetCharTimeout(nullptr, 1); }},
      {"GetBlockTimeout count", [] { GetBlockTimeout(nullptr, 0, nullptr, nullptr, 1); }},
      {"GetBlockTimeout buffer", [&] { GetBlockTimeout(nullptr, 3, &received, nullptr, 1); }},
      {"GetStringTimeout", [] { GetStringTimeout(nullptr, 0, nullptr, 1); }},
      {"putBlock", [] { putBlock(nullptr, 1); }},
  };
  for (const RaisingCase& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << " returned";
    } catch (const qx::EBadArgument& e) {
      EXPECT_EQ(e.ErrorCode, qx::kErrBadArgument) << c.name;
    }
  }
  Putstring(nullptr);  // a null input text is empty
  AddTracestring(nullptr);
  DumpTrace(nullptr);
}

TEST_F(ClosedPort, TracingOnAClosedPortOnlyStoresOnOrOff) {
  InitTracing(100);
  EXPECT_EQ(get_comport_tracing(), 1);  // recording starts when the port opens
  QxShortString name = Short("never-written.trc");
  DumpTrace(&name);
  EXPECT_EQ(get_comport_tracing(), 0);
  qx::TQxComPort& port = qx::host::Holder()->QxComPort1();
  EXPECT_EQ(port.Tracing(), qx::tlOff);
  EXPECT_EQ(port.Logging(), qx::tlOff);
  EXPECT_EQ(port.TraceName(), "never-written.trc");
  EXPECT_EQ(std::fopen("never-written.trc", "rb"), nullptr);
}

TEST_F(ClosedPort, DelaysWaitMoreThanAskedAndNeedNoPort) {
  auto t0 = std::chrono::steady_clock::now();
  kdelay(0);
  delay(0);
  kdelay(-5);
  EXPECT_LT(MsSince(t0), 1000.0);  // only a bound against hanging
  t0 = std::chrono::steady_clock::now();
  kdelay(1);
  EXPECT_GT(MsSince(t0), 1.0);
  t0 = std::chrono::steady_clock::now();
  delay(50);
  EXPECT_GT(MsSince(t0), 50.0);
}

// A clock near the 2^43 wrap of a 10 MHz counter: 1 ms per reading, falling back to near 0.
int64_t g_fake = 0;
int g_reads = 0;
int64_t WrappingClock() {
  constexpr int64_t kWrap = 879609302220;
  ++g_reads;
  g_fake += 1000;
  if (g_fake >= kWrap) g_fake -= kWrap;
  // Stops a broken wait from hanging the suite: far ahead after many readings.
  return g_reads > 10000 ? g_fake + (int64_t{1} << 40) : g_fake;
}

TEST_F(ClosedPort, AWaitAcrossTheClockWrapEndsOnTime) {
  g_fake = 879609302220 - 3500;
  g_reads = 0;
  qx::host::SetWaitClock(WrappingClock);
  kdelay(10);
  qx::host::SetWaitClock(nullptr);
  // Start, then a reading per pass until more than 10 ms are measured: 11 or 12 passes.
  EXPECT_GE(g_reads, 11);
  EXPECT_LE(g_reads, 14);
}

// A clock that moves 10 µs per reading and by whatever a park asks for: a wait that parks reads
// it a few times, one that spins reads it once per 10 µs of its length.
int64_t g_parkedClock = 0;
int g_parkedReads = 0;
int64_t g_parkedTotal = 0;
int64_t ParkedClock() {
  ++g_parkedReads;
  g_parkedClock += 10;
  // Stops a spinning wait from hanging the suite: far ahead after many readings.
  return g_parkedReads > 100000 ? g_parkedClock + (int64_t{1} << 40) : g_parkedClock;
}
void MoveClockOn(int64_t micros) {
  g_parkedTotal += micros;
  g_parkedClock += micros;
}

TEST_F(ClosedPort, DelaysParkUntilShortlyBeforeTheirEndAndStillWaitPastIt) {
  const struct {
    const char* name;
    std::function<void()> wait;
    int64_t limitUs;
  } rows[] = {
      {"kdelay(2000)", [] { kdelay(2000); }, 2000000},
      {"delay(300)", [] { delay(300); }, 300000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    g_parkedClock = 5000;
    g_parkedReads = 0;
    g_parkedTotal = 0;
    qx::host::SetWaitClock(ParkedClock);
    qx::host::SetWaitPark(MoveClockOn);
    row.wait();
    qx::host::SetWaitPark(nullptr);
    qx::host::SetWaitClock(nullptr);
    // A few parks, then a reading per pass over the last stretch, which a park may overrun.
    EXPECT_LT(g_parkedReads, 100 + qx::ThreadParker::Lateness() / 10);
    EXPECT_GT(g_parkedTotal, row.limitUs * 9 / 10);
    EXPECT_LT(g_parkedTotal, row.limitUs);
    EXPECT_GT(g_parkedClock - 5000, row.limitUs + 10);  // more than the limit passed
  }
}

struct Handled {
  std::atomic<int> calls{0};
};
intptr_t CountingProc(void* user, qx::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message < 0x400) return qx::DefaultWindowProcedure(window, message, wParam, lParam);
  ++static_cast<Handled*>(user)->calls;
  return 0;
}

// A delay handles none of the host thread's messages: what was posted to a window of the
// thread or to the thread itself, before the wait or during it, is still queued after it for
// the host's own loop, and a send to the thread's window is not answered inside the wait.
TEST_F(ClosedPort, ADelayLeavesTheWaitingThreadsMessagesQueued) {
  const struct {
    const char* name;
    std::function<void()> wait;
  } rows[] = {
      {"kdelay(300)", [] { kdelay(300); }},
      {"delay(300)", [] { delay(300); }},
  };
  const uint32_t self = qx::CurrentThreadId();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Handled handled;
    const qx::WindowHandle window = qx::CreateMessageWindow(&CountingProc, &handled);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(qx::PostToWindow(window, 0x401, 1, 0));
    ASSERT_TRUE(qx::PostToWindow(0, 0x402, 2, 0));
    std::atomic<int> sent{-1};
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      qx::PostToWindow(window, 0x403, 3, 0);
      qx::PostToThread(self, 0x404, 4, 0);
      sent = static_cast<int>(qx::SendToWindowWithTimeout(window, 0x405, 5, 0, 100, nullptr));
    });
    row.wait();
    other.join();
    EXPECT_EQ(handled.calls.load(), 0);
    EXPECT_EQ(sent.load(), static_cast<int>(qx::SendOutcome::kTimedOut));
    qx::QueuedMessage m{};
    for (uint32_t expected : {0x401u, 0x402u, 0x403u, 0x404u}) {
      ASSERT_TRUE(qx::PeekRemoveMessage(m)) << std::hex << expected;
      EXPECT_EQ(m.Message, expected);
      EXPECT_EQ(m.WParam, expected - 0x400);
      EXPECT_EQ(m.Window, expected % 2 == 1 ? window : 0u);
    }
    while (qx::PeekRemoveMessage(m)) {
    }
    qx::DestroyMessageWindow(window);
  }
}

TEST_F(ClosedPort, DetachLeavesNothingOpen) {
  qx::LibraryDetached(false);
  EXPECT_EQ(is_com_component_created(), 0);
  EXPECT_EQ(IsComPortOpen(), 0);
  DonePort();  // nothing to reach, nothing happens
  qx::LibraryAttached();
  EXPECT_EQ(is_com_component_created(), 1);
}

}  // namespace
