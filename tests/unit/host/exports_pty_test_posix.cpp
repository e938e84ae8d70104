// The exports on a port that InitPort opened over a pseudo-terminal: the test holds the
// master (the far end) and reaches the holder's port component for what the exports cannot
// switch on themselves (hardware flow control) or cannot show (parity, trace states).
// No real serial device is touched: COM71 is pointed at the pty's slave.
#define QXSC_BUILDING_LIBRARY
#include "quarlix_serialcm2.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "errors/exceptions.h"
#include "host/library_entry.h"
#include "host/holder.h"
#include "platform/message_queue.h"
#include "platform/wait.h"
#include "support/far_end/test_pty_posix.h"
#include "support/helpers/host_values.h"

namespace {

using qxtest::Short;
using qxtest::MsSince;

constexpr uint16_t kCom = 71;

[[noreturn]] void ThrowForTest(std::exception_ptr error, const qx::HostErrorRecord&) {
  std::rethrow_exception(error);
}

std::string FileText(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}


// True when nobody holds the slave's device lock, i.e. the library has closed its descriptor.
bool SlaveIsFree(const std::string& slave) {
  int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

class PtyExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.Ok());
    setenv(("SERIALCM_COM" + std::to_string(kCom)).c_str(), pty_.Slave().c_str(), 1);
    qx::host::SetErrorDelivery(ThrowForTest);
    qx::LibraryAttached();
    InitPort(kCom, 9600, 'N', 8, 1, 4096, 4096);
    ASSERT_EQ(AsyncStatus(), 0);
    ASSERT_EQ(IsComPortOpen(), 1);
  }
  void TearDown() override {
    if (qx::host::Holder() != nullptr) {
      // Nothing left recording, so closing writes no SERIALCM files into the directory.
      Port().SetTracing(qx::tlOff);
      Port().SetLogging(qx::tlOff);
    }
    DonePort();
    qx::LibraryDetached(false);
    qx::host::SetErrorDelivery(nullptr);
    unsetenv(("SERIALCM_COM" + std::to_string(kCom)).c_str());
  }
  qx::TQxComPort& Port() { return qx::host::Holder()->QxComPort1(); }
  // Sends bytes from the far end and waits (bounded) until all of them wait in the input.
  void Arrive(const std::string& bytes) {
    const uint16_t before = Port().InputCount();
    ASSERT_TRUE(pty_.Write(bytes));
    const auto t0 = std::chrono::steady_clock::now();
    while (Port().InputCount() < before + bytes.size() && MsSince(t0) < 5000) DoProcessCommunications();
    ASSERT_EQ(Port().InputCount(), before + bytes.size());
  }
  std::string TakeAll() {
    std::string out;
    unsigned char c = 0;
    while (charready()) {
      Getchar(&c);
      out.push_back(static_cast<char>(c));
    }
    return out;
  }
  // Dumps the trace to a file of this name and gives the file's text.
  std::string Dump(const std::string& name) {
    std::remove(name.c_str());
    QxShortString file = Short(name);
    DumpTrace(&file);
    std::string text = FileText(name);
    std::remove(name.c_str());
    return text;
  }
  qxtest::TestPty pty_;  // the far end; the library opens the slave as COM71
};

// ---- modem lines

TEST_F(PtyExports, UnderHardwareFlowControlSetrtsAndSetdtrReturnAndKeepTheDriversLevel) {
  struct Row {
    const char* name;
    qx::THWFlowOptionSet flow;
    void (*set)(QxBool);
    QxBool (*check)();
    bool (qx::TQxComPort::*level)() const;
    bool follows;  // the line is not under flow control, so it takes the new level
  };
  const Row rows[] = {
      {"RTS under RTS flow", {qx::hwfUseRTS}, Setrts, checkrts, &qx::TQxComPort::RTS, false},
      {"DTR under DTR flow", {qx::hwfUseDTR}, Setdtr, checkdtr, &qx::TQxComPort::DTR, false},
      {"DTR under RTS flow", {qx::hwfUseRTS}, Setdtr, checkdtr, &qx::TQxComPort::DTR, true},
      {"RTS under DTR flow", {qx::hwfUseDTR, qx::hwfRequireDSR}, Setrts, checkrts, &qx::TQxComPort::RTS, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Setrts(1);
    Setdtr(1);
    Port().SetHWFlowOptions(r.flow);
    ASSERT_EQ(Port().HWFlowOptions(), r.flow);
    const auto t0 = std::chrono::steady_clock::now();
    r.set(0);
    EXPECT_LT(MsSince(t0), 5000.0);  // only a bound against hanging
    EXPECT_EQ((Port().*r.level)(), !r.follows);
    EXPECT_EQ(r.check(), r.follows ? 0 : 1);
    r.set(1);  // back to the level the line holds: returns at once either way
    EXPECT_EQ(r.check(), 1);
    Port().SetHWFlowOptions({});
  }
  // Without flow control both lines follow again.
  Setrts(0);
  Setdtr(0);
  EXPECT_EQ(checkrts(), 0);
  EXPECT_EQ(checkdtr(), 0);
}

// The speed as the kernel holds it for the slave (what the far end of a real line would be
// clocked at): termios2's output speed, read through a descriptor of the test's own.
uint32_t SlaveSpeed(const std::string& slave) {
  struct KernelTermios2 {
    uint32_t iflag, oflag, cflag, lflag;
    uint8_t line, cc[19];
    uint32_t ispeed, ospeed;
  } t{};
  static_assert(sizeof(KernelTermios2) == 44, "struct termios2 of the kernel");
  constexpr unsigned long kTcgets2 = 0x802C542A;  // _IOR('T', 0x2A, struct termios2)
  const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return 0;
  const int rc = ioctl(fd, kTcgets2, &t);
  close(fd);
  return rc == 0 ? t.ospeed : 0;
}

TEST_F(PtyExports, ABaseClockFromTheEnvironmentRoundsOnThatClockAndReachesTheLine) {
  const std::string var = "SERIALCM_COM" + std::to_string(kCom) + "_BASE";
  struct Row {
    const char* base;  // nullptr: unset
    int32_t requested, rate;
  } rows[] = {
      {"921600", 230400, 230400}, {"921600", 921600, 921600}, {"921600", 2000000, 921600},
      {"921600", 100000, 102400},  // no standard code: the arbitrary-rate path
      {"921600", 9600, 9600},     {"3000000", 1000000, 1000000},
      {nullptr, 230400, 115200},  {nullptr, 100000, 115200},  // the default, as before
      {"fast", 230400, 115200},   // a bad value is told and leaves the default
  };
  testing::internal::CaptureStderr();
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.base ? r.base : "unset") + " / " + std::to_string(r.requested));
    if (r.base) setenv(var.c_str(), r.base, 1);
    else unsetenv(var.c_str());
    change_baud_rate(r.requested);
    ASSERT_EQ(IsComPortOpen(), 1);
    EXPECT_EQ(get_comport_baud(), r.rate);
    EXPECT_EQ(SlaveSpeed(pty_.Slave()), static_cast<uint32_t>(r.rate));
  }
  unsetenv(var.c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(var + ": base clock 'fast' is not a whole number"), std::string::npos) << err;
  // InitPort rounds on the base as well.
  setenv(var.c_str(), "921600", 1);
  InitPort(kCom, 460800, 'N', 8, 1, 4096, 4096);
  unsetenv(var.c_str());
  ASSERT_EQ(AsyncStatus(), 0);
  EXPECT_EQ(get_comport_baud(), 460800);
  EXPECT_EQ(SlaveSpeed(pty_.Slave()), 460800u);
}

TEST_F(PtyExports, ChecklinebreakTakesOneByteAndReportsANul) {
  const struct {
    std::string waiting;
    QxBool result;
    std::string left;
  } rows[] = {{"A", 0, ""}, {std::string(1, '\0'), 1, ""}, {"AB", 0, "B"}, {std::string("\0Z", 2), 1, "Z"}};
  for (const auto& r : rows) {
    Arrive(r.waiting);
    set_asyncstatus(77);
    EXPECT_EQ(checklinebreak(), r.result) << r.waiting.size();
    EXPECT_EQ(AsyncStatus(), 0);  // the status word took the (absent) line error
    EXPECT_EQ(TakeAll(), r.left);
  }
  EXPECT_EQ(checklinebreak(), 0);  // nothing waiting, no break
}

TEST_F(PtyExports, SendbreakConsumesThreeWaitingBytes) {
  const struct {
    std::string waiting, left;
  } rows[] = {{"ABCDE", "DE"}, {"AB", ""}, {"", ""}};
  for (const auto& r : rows) {
    if (!r.waiting.empty()) Arrive(r.waiting);
    Sendbreak(0);
    EXPECT_EQ(TakeAll(), r.left) << r.waiting;
  }
}

TEST_F(PtyExports, SendbreakHoldsTicksPlusOneAndWrapsAt65536) {
  auto t0 = std::chrono::steady_clock::now();
  Sendbreak(0);
  EXPECT_GT(MsSince(t0), 55.0 + 10.0);  // one tick, then the 10 ms pause
  t0 = std::chrono::steady_clock::now();
  Sendbreak(1);
  EXPECT_GT(MsSince(t0), 110.0 + 10.0);
  // 65535 + 1 is 0 ticks, not an hour: a generous bound tells the two apart.
  t0 = std::chrono::steady_clock::now();
  Sendbreak(65535);
  EXPECT_LT(MsSince(t0), 5000.0);
  EXPECT_EQ(IsComPortOpen(), 1);
}

TEST_F(PtyExports, SetbreakOnAndOffOnAnOpenPortConsumesUpToThreeBytes) {
  Arrive("WXYZ");
  Setbreak(1);
  EXPECT_EQ(Port().InputCount(), 4);  // holding the break takes nothing
  Setbreak(0);
  EXPECT_EQ(TakeAll(), "Z");
}

// ---- set-up

TEST_F(PtyExports, ParityLettersAreUpperCasedFirst) {
  const struct {
    unsigned char letter;
    qx::TParity parity;
  } rows[] = {{'e', qx::pEven}, {'X', qx::pNone}, {'o', qx::pOdd}, {'M', qx::pMark}, {'s', qx::pSpace}, {'n', qx::pNone}};
  for (const auto& r : rows) {
    InitPort(kCom, 9600, r.letter, 8, 1, 4096, 4096);
    EXPECT_EQ(AsyncStatus(), 0) << r.letter;
    EXPECT_EQ(Port().Parity(), r.parity) << r.letter;
  }
}

TEST_F(PtyExports, InitPortDontSetDTRRTSLeavesTheStoredLevels) {
  DonePort();
  Setrts(0);
  Setdtr(1);
  InitPortDontSetDTRRTS(kCom, 9600, 'N', 8, 1, 4096, 4096);
  EXPECT_EQ(AsyncStatus(), 0);
  EXPECT_EQ(checkrts(), 0);
  EXPECT_EQ(checkdtr(), 1);
  InitPort(kCom, 9600, 'N', 8, 1, 4096, 4096);
  EXPECT_EQ(checkrts(), 1);
  EXPECT_EQ(checkdtr(), 1);
}

TEST_F(PtyExports, UnloadingWithThePortOpenClosesItOnceAndTheFinalDonePortDoesNothing) {
  int closes = 0;
  Port().SetOnPortClose([&closes](qx::TQxCustomComPort&) { ++closes; });
  EXPECT_FALSE(SlaveIsFree(pty_.Slave()));
  qx::LibraryDetached(false);  // FormDestroy closes; then the final DonePort
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(qx::host::PortOpenFlag());
  EXPECT_TRUE(SlaveIsFree(pty_.Slave()));
  // A new load opens the same port again.
  qx::LibraryAttached();
  InitPort(kCom, 9600, 'N', 8, 1, 4096, 4096);
  EXPECT_EQ(AsyncStatus(), 0);
  EXPECT_EQ(IsComPortOpen(), 1);
}

// ---- data transfer

TEST_F(PtyExports, PutstringIsPacedByTheTwoDelays) {
  const struct {
    uint16_t charDelay, crDelay;
    double moreThanMs;
  } rows[] = {{11, 1, 3 * 10.0}, {1, 51, 50.0}, {11, 51, 3 * 10.0 + 50.0}};
  QxShortString at = Short("AT\r");
  for (const auto& r : rows) {
    set_comdelay(r.charDelay);
    set_comdelayenter(r.crDelay);
    set_asyncstatus(-5);
    const auto t0 = std::chrono::steady_clock::now();
    Putstring(&at);
    EXPECT_GT(MsSince(t0), r.moreThanMs) << r.charDelay << "/" << r.crDelay;
    EXPECT_EQ(AsyncStatus(), 0);
    EXPECT_EQ(pty_.Read(3, 5000), "AT\r");
  }
  // A delay of 0 is one pass of engine work and no wait.
  set_comdelay(0);
  set_comdelayenter(0);
  Putstring(&at);
  EXPECT_EQ(pty_.Read(3, 5000), "AT\r");
}

TEST_F(PtyExports, ReceivesThatFindTheirDataReturnWithoutWaitingForTheLimit) {
  // Limits of about 11 s: a bound of 5 s shows the export did not wait for them.
  Arrive("Q");
  unsigned char c = 0;
  auto t0 = std::chrono::steady_clock::now();
  GetCharTimeout(&c, 200);
  EXPECT_LT(MsSince(t0), 5000.0);
  EXPECT_EQ(c, 'Q');
  EXPECT_EQ(AsyncStatus(), 0);

  Arrive("ABCDEF");
  unsigned char buf[8] = {};
  uint16_t received = 0;
  QxCharSet none{};
  t0 = std::chrono::steady_clock::now();
  GetBlockTimeout(buf, 4, &received, &none, 200);
  EXPECT_LT(MsSince(t0), 5000.0);
  EXPECT_EQ(received, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ABCD");
  EXPECT_EQ(AsyncStatus(), 0);
  EXPECT_EQ(TakeAll(), "EF");

  // Waitdelay ends as soon as a byte arrives.
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(pty_.Write("W"));
  Waitdelay(11000);
  EXPECT_LT(MsSince(t0), 5000.0);
  EXPECT_EQ(charready(), 1);
}

// Limits of about 11 s, the byte sent 50 ms into the wait: a bound of 5 s shows that its
// arrival, not the limit, ended the wait.
TEST_F(PtyExports, AByteThatArrivesDuringAWaitEndsIt) {
  QxCharSet cr{};
  cr.bits[13 >> 3] = static_cast<unsigned char>(1u << (13 & 7));
  const struct {
    const char* name;
    std::string sent;
    std::function<std::string()> wait;  // what the wait took
    std::string took;
  } rows[] = {
      {"GetCharTimeout", "Q", [] { unsigned char c = 0; GetCharTimeout(&c, 200); return std::string(1, static_cast<char>(c)); }, "Q"},
      {"Getchar", "G", [] { unsigned char c = 0; Getchar(&c); return std::string(1, static_cast<char>(c)); }, "G"},
      {"Waitdelay", "W", [this] { Waitdelay(11000); return TakeAll(); }, "W"},
      {"GetBlockTimeout", "OK\r", [&cr] {
         unsigned char buf[16] = {};
         uint16_t n = 0;
         GetBlockTimeout(buf, sizeof buf, &n, &cr, 200);
         return std::string(reinterpret_cast<char*>(buf), n);
       }, "OK\r"},
      {"GetStringTimeout", "HI\r", [&cr] {
         QxShortString str = Short("");
         GetStringTimeout(&str, 10, &cr, 200);
         return std::string(str.text, str.length);
       }, "HI\r"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clear_asyncstatus();
    std::thread far([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pty_.Write(row.sent);
    });
    const auto t0 = std::chrono::steady_clock::now();
    const std::string took = row.wait();
    const double ms = MsSince(t0);
    far.join();
    EXPECT_LT(ms, 5000.0);
    EXPECT_EQ(took, row.took);
    EXPECT_EQ(AsyncStatus(), 0);
  }
}

TEST_F(PtyExports, DrainoutBufferEndsWhenTheFarEndTakesTheOutput) {
  // The far end reads nothing at first, so output stays queued; 50 ms into the drain it reads.
  const std::vector<unsigned char> block(1000, 'z');
  for (int i = 0; i < 5000; ++i) {
    try {
      putBlock(block.data(), static_cast<int32_t>(block.size()));
    } catch (const qx::EQxException&) {
    }
    if (i % 8 == 7) {
      delay(20);
      if (get_comport_outbuffused() > 0) break;  // it stayed: the pty is full
    }
  }
  ASSERT_GT(get_comport_outbuffused(), 0);
  std::atomic<bool> stop{false};
  std::thread far([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (!stop) pty_.Read(1 << 16, 20);
  });
  const auto t0 = std::chrono::steady_clock::now();
  DrainoutBuffer(11000);
  const double ms = MsSince(t0);
  stop = true;
  far.join();
  EXPECT_LT(ms, 5000.0);
  EXPECT_EQ(get_comport_outbuffused(), 0);
}

// The wait clock moves 10 µs per reading and by what each park asks for.
int64_t g_clock = 0;
int g_reads = 0;
int g_parks = 0;
int64_t TestClock() {
  ++g_reads;
  g_clock += 10;
  return g_reads > 100000 ? g_clock + (int64_t{1} << 40) : g_clock;  // a spin cannot hang
}
void MoveClockOn(int64_t micros) {
  ++g_parks;
  g_clock += micros;
}

TEST_F(PtyExports, AWaitWhoseByteNeverComesParksToItsLimitAndTimesOut) {
  const struct {
    const char* name;
    std::function<void()> wait;
    int64_t limitUs;
    int32_t status;  // the receives time out; Waitdelay leaves the status as it was
  } rows[] = {
      {"GetCharTimeout", [] { unsigned char c = 0x55; GetCharTimeout(&c, 1000); EXPECT_EQ(c, 0x55); }, 55000000, 1234},
      {"GetBlockTimeout", [] { unsigned char b[4]; uint16_t n = 9; QxCharSet none{}; GetBlockTimeout(b, 4, &n, &none, 1000); EXPECT_EQ(n, 0); }, 55000000, 1234},
      {"Waitdelay", [] { Waitdelay(30000); }, 30000000, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    g_clock = 1000;
    g_reads = 0;
    g_parks = 0;
    qx::host::SetWaitClock(TestClock);
    qx::host::SetWaitPark(MoveClockOn);
    clear_asyncstatus();
    row.wait();
    qx::host::SetWaitPark(nullptr);
    qx::host::SetWaitClock(nullptr);
    EXPECT_GE(g_parks, 1);
    EXPECT_LT(g_reads, 100 + qx::ThreadParker::Lateness() / 10);
    EXPECT_GT(g_clock - 1000, row.limitUs);
    EXPECT_EQ(AsyncStatus(), row.status);
  }
}

// Queues output until some of it stays: the far end reads nothing, the pty fills.
void StallOutput() {
  const std::vector<unsigned char> block(1000, 'z');
  for (int i = 0; i < 5000; ++i) {
    try {
      putBlock(block.data(), static_cast<int32_t>(block.size()));
    } catch (const qx::EQxException&) {
      // no room for another block yet
    }
    if (i % 8 == 7) {
      delay(20);
      if (get_comport_outbuffused() > 0) return;
    }
  }
}

// Output that stands still is looked at less and less often: a 2 s drain of it makes a few
// dozen parks on the test's clock (with a look every 2 ms it made about 700), and still runs
// to its limit with the output pending.
TEST_F(PtyExports, ADrainOfOutputThatStandsStillLooksAtItLessOftenAndEndsAtItsLimit) {
  StallOutput();
  ASSERT_GT(get_comport_outbuffused(), 0);
  g_clock = 1000;
  g_reads = 0;
  g_parks = 0;
  qx::host::SetWaitClock(TestClock);
  qx::host::SetWaitPark(MoveClockOn);
  DrainoutBuffer(2000);
  qx::host::SetWaitPark(nullptr);
  qx::host::SetWaitClock(nullptr);
  EXPECT_GE(g_parks, 10);
  EXPECT_LT(g_parks, 150);
  EXPECT_GE(g_clock - 1000, 2000000);
  EXPECT_GT(get_comport_outbuffused(), 0);
  flushoutbuffer();
}

// DoProcessCommunications called in a loop parks on the engine's signal between its yields;
// a call after a pause only yields. On the test's clock: a pause moves it 5 ms on.
TEST_F(PtyExports, DoProcessCommunicationsInALoopParksAndAfterAPauseOnlyYields) {
  const struct {
    const char* name;
    int64_t pauseUs;  // the clock moves this far between calls
    bool parks;
  } rows[] = {
      {"calls back to back", 0, true},
      {"calls 5 ms apart", 5000, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    g_clock = 1000;
    g_reads = 0;
    g_parks = 0;
    qx::host::SetWaitClock(TestClock);
    qx::host::SetWaitPark(MoveClockOn);
    // The first call follows whatever this thread did before: it sets the loop's start.
    g_clock += 5000;
    DoProcessCommunications();
    const int before = g_parks;
    for (int i = 0; i < 20; ++i) {
      g_clock += row.pauseUs;
      DoProcessCommunications();
    }
    qx::host::SetWaitPark(nullptr);
    qx::host::SetWaitClock(nullptr);
    EXPECT_EQ(before, 0);
    if (row.parks) {
      EXPECT_GE(g_parks, 1);
    } else {
      EXPECT_EQ(g_parks, 0);
    }
  }
}

// A host's loop that waits for room with DoProcessCommunications (the engine's real parks)
// goes on once the far end takes the output.
TEST_F(PtyExports, ADoProcessCommunicationsLoopWaitingForRoomEndsWhenTheFarEndReads) {
  StallOutput();
  const int32_t stalled = get_comport_outbuffused();
  ASSERT_GT(stalled, 0);
  std::atomic<bool> stop{false};
  std::thread far([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (!stop) pty_.Read(1 << 16, 20);
  });
  const auto t0 = std::chrono::steady_clock::now();
  while (get_comport_outbuffused() > 0 && MsSince(t0) < 5000) DoProcessCommunications();
  stop = true;
  far.join();
  EXPECT_EQ(get_comport_outbuffused(), 0);
}

intptr_t SendFromFarEnd(void* user, qx::WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message < 0x400) return qx::DefaultWindowProcedure(window, message, wParam, lParam);
  static_cast<qxtest::TestPty*>(user)->Write("M");
  return 0;
}

// The receive waits handle none of the host thread's messages: the window's procedure would
// have the far end send the byte the wait is for, and it does not run inside the wait, which
// times out; the message is still queued after it, and the host's own loop runs it then.
TEST_F(PtyExports, AMessagePostedDuringAReceiveWaitsForTheHostsLoop) {
  const struct {
    const char* name;
    std::function<void()> wait;  // about 220 ms each
  } rows[] = {
      {"GetCharTimeout", [] { unsigned char c = 0x55; GetCharTimeout(&c, 4); EXPECT_EQ(c, 0x55); }},
      {"GetBlockTimeout", [] { unsigned char b[4]; uint16_t n = 9; QxCharSet none{}; GetBlockTimeout(b, 4, &n, &none, 4); EXPECT_EQ(n, 0); }},
      {"Waitdelay", [] { Waitdelay(220); EXPECT_EQ(charready(), 0); }},
  };
  const qx::WindowHandle window = qx::CreateMessageWindow(&SendFromFarEnd, &pty_);
  ASSERT_NE(window, 0u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::thread poster([window] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      qx::PostToWindow(window, 0x401, 0, 0);
    });
    row.wait();
    poster.join();
    qx::QueuedMessage m{};
    ASSERT_TRUE(qx::PeekRemoveMessage(m));
    EXPECT_EQ(m.Window, window);
    EXPECT_EQ(m.Message, 0x401u);
    qx::TranslateAndDispatch(m);  // the host's loop: now the far end sends
    unsigned char c = 0;
    GetCharTimeout(&c, 100);
    EXPECT_EQ(c, 'M');
    EXPECT_EQ(AsyncStatus(), 0);
  }
  qx::DestroyMessageWindow(window);
}

TEST_F(PtyExports, TimeOutsStretchWithTheMultiplier) {
  unsigned char c = 0x77;
  set_board_response_multiply(3);
  auto t0 = std::chrono::steady_clock::now();
  GetCharTimeout(&c, 2);
  EXPECT_GT(MsSince(t0), 330.0);
  EXPECT_EQ(AsyncStatus(), 1234);
  EXPECT_EQ(c, 0x77);
  QxShortString s = Short("old");
  QxCharSet none{};
  t0 = std::chrono::steady_clock::now();
  GetStringTimeout(&s, 10, &none, 1);
  EXPECT_GT(MsSince(t0), 165.0);
  EXPECT_EQ(s.length, 0);
  EXPECT_EQ(AsyncStatus(), 1234);
  // Waitdelay(0) waits at least a millisecond.
  t0 = std::chrono::steady_clock::now();
  Waitdelay(0);
  EXPECT_GT(MsSince(t0), 1.0);
}

TEST_F(PtyExports, DrainWithMultiplierZeroReturnsAtOnceWithOutputStillPending) {
  // The far end reads nothing, so the pty fills and output stays queued: queue blocks until
  // the output buffer no longer empties between two looks.
  const std::vector<unsigned char> block(1000, 'z');
  for (int i = 0; i < 5000; ++i) {
    try {
      EXPECT_EQ(putBlock(block.data(), static_cast<int32_t>(block.size())), 0);
    } catch (const qx::EQxException&) {
      // no room for another block yet
    }
    if (i % 8 == 7) {
      delay(20);
      if (get_comport_outbuffused() > 0) break;
    }
  }
  ASSERT_GT(get_comport_outbuffused(), 0);
  EXPECT_EQ(transmitter_empty(), 0);
  EXPECT_EQ(CheckTE(), 0);
  set_board_response_multiply(0);
  const auto t0 = std::chrono::steady_clock::now();
  DrainoutBuffer(20000);
  EXPECT_LT(MsSince(t0), 5000.0);
  EXPECT_GT(get_comport_outbuffused(), 0);
  wait_for_output_done();  // returns whatever is pending
  flushoutbuffer();
  EXPECT_EQ(get_comport_outbuffused(), 0);
  EXPECT_EQ(transmitter_empty(), 1);
}

TEST_F(PtyExports, FlushinbufferTakesEveryWaitingByte) {
  Arrive("12345");
  EXPECT_EQ(receiver_empty(), 0);
  bufferflush(1, 0);
  EXPECT_EQ(receiver_empty(), 1);
  EXPECT_EQ(charready(), 0);
}

// ---- trace

TEST_F(PtyExports, HostTraceEntriesAreOfKindXWhateverKindIsPassed) {
  InitTracing(100);
  EXPECT_EQ(get_comport_tracing(), 1);
  QxShortString abc = Short("abc");
  AddTracestring(&abc);
  addtraceentry('T', 'd');
  addtraceentry(0, 'e');
  const std::string text = Dump("host_x_kind.trc");
  EXPECT_NE(text.find("Special-X: \r\nabcdeTimerResolution="), std::string::npos) << text;
  EXPECT_EQ(text.find("Transmit"), std::string::npos) << text;
  EXPECT_EQ(get_comport_tracing(), 0);
}

TEST_F(PtyExports, TracingStatesOtherThanOnReadAsNotTracingAndTakeNoHostEntries) {
  InitTracing(100);
  Port().SetTracing(qx::tlPause);
  ASSERT_EQ(Port().Tracing(), qx::tlPause);
  EXPECT_EQ(get_comport_tracing(), 0);
  QxShortString skipped = Short("skipped");
  AddTracestring(&skipped);
  Port().SetTracing(qx::tlOn);
  QxShortString kept = Short("kept");
  AddTracestring(&kept);
  const std::string text = Dump("host_paused.trc");
  EXPECT_EQ(text.find("skipped"), std::string::npos) << text;
  EXPECT_NE(text.find("kept"), std::string::npos) << text;
}

TEST_F(PtyExports, TracingAskedForBeforeTheOpenStartsWithIt) {
  DonePort();
  InitTracing(100);
  InitPort(kCom, 9600, 'N', 8, 1, 4096, 4096);
  ASSERT_EQ(AsyncStatus(), 0);
  EXPECT_EQ(get_comport_tracing(), 1);
  QxShortString hi = Short("hi");
  AddTracestring(&hi);
  EXPECT_NE(Dump("host_before_open.trc").find("Special-X: \r\nhi"), std::string::npos);
}

TEST_F(PtyExports, AddTracestringtimeStampsTheMicrosecondsSinceThePreviousCall) {
  InitTracing(200);
  QxShortString a = Short("a"), b = Short("b");
  AddTracestringtime(&a);
  delay(5);
  AddTracestringtime(&b);
  const std::string text = Dump("host_stamp.trc");
  const size_t open = text.rfind('{'), close = text.rfind('}');
  ASSERT_NE(open, std::string::npos) << text;
  ASSERT_LT(open, close);
  const long us = std::stol(text.substr(open + 1, close - open - 1));
  EXPECT_GT(us, 5000);
  EXPECT_LT(us, 5000000);  // about 5 ms, with room for a loaded machine
  EXPECT_EQ(text.substr(close + 1, 1), "b");
}

TEST_F(PtyExports, DumpTraceWithAnEmptyNameStillAddsTheResolutionAndTakesTheName) {
  InitTracing(100);
  QxShortString empty{};
  DumpTrace(&empty);  // whatever the component makes of the empty name, nothing reaches here
  EXPECT_EQ(Port().TraceName(), "");
}

// A trace that DumpTrace cannot write is ended, as a close ends it: the setting reads off, and
// the close after it has nothing of the trace to write. The log, not reached, records on and
// is written at that close.
TEST_F(PtyExports, ATraceDumpThatFailsEndsTheTraceAndTheCloseGoesThrough) {
  std::remove("SERIALCM.LOG");
  InitTracing(100);
  Putchar('a');
  QxShortString file = Short("/nonexistent-qx-dir/cannot.trc");
  DumpTrace(&file);
  EXPECT_EQ(get_comport_tracing(), 0);
  EXPECT_EQ(Port().Tracing(), qx::tlOff);
  EXPECT_EQ(Port().Logging(), qx::tlOn);
  EXPECT_NO_THROW(DonePort());
  EXPECT_EQ(IsComPortOpen(), 0);
  EXPECT_NE(FileText("SERIALCM.LOG").find("WriteCom"), std::string::npos);
  std::remove("SERIALCM.LOG");
}

// A trace and a log that cannot be written at close: each close that the exports make still
// ends with the port closed, and the open flag says so.
TEST_F(PtyExports, ClosesWhoseDumpsFailStillCloseThePort) {
  const char* kUnwritable = "/nonexistent-qx-dir/cannot.trc";
  const struct {
    const char* name;
    bool closeFirst;  // record from the next open on, rather than on the port open now
    std::function<void()> act;
    int32_t status;
    bool raisesIoError;
  } rows[] = {
      {"change_baud_rate refused", false, [] { change_baud_rate(0); }, 0, false},
      {"InitPort with a refused speed", true, [] { InitPort(kCom, 0, 'N', 8, 1, 4096, 4096); }, 100, false},
      {"DonePort", false, [] { DonePort(); }, 0, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.closeFirst) DonePort();
    Port().SetTraceName(kUnwritable);
    Port().SetLogName(kUnwritable);
    InitTracing(100);
    if (!r.closeFirst) {
      ASSERT_EQ(Port().Tracing(), qx::tlOn);
      Putchar('a');  // something to write for both
    }
    clear_asyncstatus();
    bool ioError = false;
    try {
      r.act();
    } catch (const qx::EInOutError&) {
      ioError = true;
    }
    EXPECT_EQ(ioError, r.raisesIoError);
    EXPECT_EQ(AsyncStatus(), r.status);
    EXPECT_EQ(IsComPortOpen(), 0);
    EXPECT_EQ(Port().PortState(), qx::psClosed);
    EXPECT_TRUE(SlaveIsFree(pty_.Slave()));
    DonePort();  // nothing left to close
    InitPort(kCom, 9600, 'N', 8, 1, 4096, 4096);
    ASSERT_EQ(IsComPortOpen(), 1);
  }
}

TEST_F(PtyExports, DumpEncodeFileTouchesNothing) {
  InitTracing(100);
  QxShortString name = Short("host_encode.trc");
  std::remove("host_encode.trc");
  dump_encode_file(&name);
  EXPECT_EQ(Port().Tracing(), qx::tlOn);
  EXPECT_EQ(Port().Logging(), qx::tlOn);
  EXPECT_EQ(Port().TraceName(), "SERIALCM.TRC");
  EXPECT_EQ(Port().LogName(), "SERIALCM.LOG");
  EXPECT_EQ(std::fopen("host_encode.trc", "rb"), nullptr);
  Port().SetTracing(qx::tlOff);  // nothing to write when the fixture closes
  Port().SetLogging(qx::tlOff);
}

}  // namespace
