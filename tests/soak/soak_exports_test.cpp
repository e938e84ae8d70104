// Soak and fault runs through the shipped library's exports, loaded the way a customer's host
// loads it: a long stream both ways, many open/close cycles, closing under traffic, a far end
// that vanishes, and trace dumps to names that cannot be written.
//
// Run as: soak_exports --com=N [gtest flags]. Natively the program makes its own ptys;
// under Wine it runs under the pty rig in control mode (tests/support/far_end/ptyrig.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "e2e/host_library.h"
#include "far_end.h"
#include "support/helpers/host_values.h"
#include "support/helpers/pattern.h"
#include "support/helpers/process_counts.h"

#ifndef QX_LIBRARY_PATH
#error "QX_LIBRARY_PATH names the built library"
#endif
#ifndef QX_SOAK_MEGABYTES
#define QX_SOAK_MEGABYTES 100
#endif
#ifndef QX_SOAK_CYCLES
#define QX_SOAK_CYCLES 1000
#endif

namespace {

using qxtest::Short;
using qxtest::MsSince;

using Clock = std::chrono::steady_clock;
using soak::FarEnd;
using qxtest::StreamCheck;

constexpr uint64_t kSoakBytes = uint64_t{QX_SOAK_MEGABYTES} << 20;
constexpr uint16_t kRingSize = 32768;
constexpr uint32_t kChunk = 8192;
constexpr uint32_t kSeedToLibrary = 0x51A7C0DE, kSeedFromLibrary = 0x0DDBA11;

e2e::Api api;
uint16_t g_com = 0;

std::string FileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class Library : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(e2e::LoadLibraryApi(QX_LIBRARY_PATH, api, &error)) << error;
  }
};
const auto* const kLibrary = ::testing::AddGlobalTestEnvironment(new Library);

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_com, 0) << "give the port with --com=N";
    api.set_comdelay(1);
    api.set_comdelayenter(1);
    api.set_board_response_multiply(1);
    std::string error;
    ASSERT_TRUE(far.Open(g_com, &error)) << error;
  }
  void TearDown() override {
    far.Stop();
    api.DonePort();
  }

  void Open() {
    api.InitPort(g_com, 115200, 'N', 8, 1, kRingSize, kRingSize);
    ASSERT_EQ(api.AsyncStatus(), 0);
    ASSERT_EQ(api.IsComPortOpen(), 1);
  }

  // One host pass: queue the next chunk of the outgoing stream when it fits, take what came.
  void Pump(uint64_t& sent, uint64_t total, StreamCheck& in) {
    if (sent < total && api.get_comport_outbuffused() <= kRingSize - static_cast<int32_t>(kChunk)) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, total - sent));
      qxtest::Fill(kSeedFromLibrary, sent, out_.data(), n);
      ASSERT_EQ(api.putBlock(out_.data(), static_cast<int32_t>(n)), 0);
      sent += n;
    }
    uint16_t got = 0;
    api.GetBlockTimeout(in_.data(), static_cast<uint16_t>(in_.size()), &got, &none_, 0);
    in.Take(in_.data(), got);
  }

  // total bytes each way at the same time; both streams arrive whole and in order.
  void Bidirectional(uint64_t total, double limitMs) {
    far.Start(kSeedToLibrary, total, true, kSeedFromLibrary);
    StreamCheck in(kSeedToLibrary);
    uint64_t sent = 0;
    const auto t0 = Clock::now();
    while ((in.Count() < total || far.ReceivedCount() < total) && MsSince(t0) < limitMs) {
      Pump(sent, total, in);
      if (HasFatalFailure() || far.LinkFailed()) break;
    }
    far.Stop();
    EXPECT_FALSE(far.LinkFailed());
    for (const StreamCheck* c : {static_cast<const StreamCheck*>(&in), &far.Received()}) {
      const char* way = c == &in ? "to the library" : "from the library";
      EXPECT_EQ(c->Count(), total) << way;
      EXPECT_EQ(c->FirstMismatch(), -1) << way << "; what came there belongs at " << c->Locate();
      EXPECT_EQ(c->Sum(), StreamCheck::SumOf(c == &in ? kSeedToLibrary : kSeedFromLibrary, total)) << way;
    }
  }

  FarEnd far;
  QxCharSet none_{};
  std::vector<uint8_t> out_ = std::vector<uint8_t>(kChunk);
  std::vector<uint8_t> in_ = std::vector<uint8_t>(65535);
};

TEST_F(Soak, LongStreamsBothWaysArriveWholeAndInOrder) {
  Open();
  Bidirectional(kSoakBytes, 240000);
}

TEST_F(Soak, ABurstBeyondTheInputRingArrivesWholeAfterTheHostWasBusy) {
  // The far end sends more than the input ring and the driver hold together while the host
  // calls nothing; then the host reads it all, with no byte arriving meanwhile to wake the
  // engine up.
  Open();
  constexpr uint64_t kBurst = 32768;  // input ring 8192, a pty's queue 4095
  far.Start(kSeedToLibrary, kBurst, false, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  StreamCheck in(kSeedToLibrary);
  for (const auto t0 = Clock::now(); in.Count() < kBurst && MsSince(t0) < 30000;) {
    uint16_t got = 0;
    api.GetBlockTimeout(in_.data(), static_cast<uint16_t>(in_.size()), &got, &none_, 4);
    in.Take(in_.data(), got);
  }
  EXPECT_EQ(in.Count(), kBurst);
  EXPECT_EQ(in.FirstMismatch(), -1);
  EXPECT_EQ(far.Sent(), kBurst);
}

TEST_F(Soak, OpenCloseCyclesLeaveNoDescriptorHandleOrThread) {
  Open();  // what the first opening creates for good is not a leak
  api.DonePort();
  // Threads of that close may still be on their way out (when this case runs first in its
  // process): the count is taken once it no longer falls.
  qxtest::ProcessCounts before = qxtest::CountProcess();
  for (const auto t0 = Clock::now(); MsSince(t0) < 5000;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const qxtest::ProcessCounts now = qxtest::CountProcess();
    if (now.threads >= before.threads && now.handles >= before.handles) break;
    before = now;
  }
  for (int i = 0; i < QX_SOAK_CYCLES; ++i) {
    api.InitPort(g_com, 9600, 'N', 8, 1, 4096, 4096);
    ASSERT_EQ(api.AsyncStatus(), 0) << "cycle " << i;
    api.DonePort();
    ASSERT_EQ(api.IsComPortOpen(), 0) << "cycle " << i;
  }
  // Threads of the last close may still be on their way out.
  qxtest::ProcessCounts after = qxtest::CountProcess();
  for (const auto t0 = Clock::now(); MsSince(t0) < 5000; after = qxtest::CountProcess()) {
    if (after.handles <= before.handles && after.threads <= before.threads) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after.handles, before.handles) << QX_SOAK_CYCLES << " cycles";
  if (before.threads >= 0) {
    EXPECT_EQ(after.threads, before.threads) << QX_SOAK_CYCLES << " cycles";
  }
  // The port still works after all that.
  Open();
  Bidirectional(65536, 20000);
}

TEST_F(Soak, DonePortReturnsPromptlyWhileTrafficFlowsBothWays) {
  for (bool farReads : {true, false}) {
    SCOPED_TRACE(farReads ? "far end reading" : "far end not reading: the output is stuck in the pty");
    std::string error;
    ASSERT_TRUE(far.Open(g_com, &error)) << error;
    Open();
    far.Start(kSeedToLibrary, FarEnd::kEndless, farReads, kSeedFromLibrary);
    StreamCheck in(kSeedToLibrary);
    uint64_t sent = 0;
    for (const auto t0 = Clock::now(); MsSince(t0) < 300;) Pump(sent, FarEnd::kEndless, in);
    EXPECT_GT(in.Count(), 0u);
    if (!farReads) {
      // On until the pty's queue is full and the output ring stays filled (how long that takes
      // depends on the machine's load).
      for (const auto t0 = Clock::now(); api.get_comport_outbuffused() <= kRingSize - static_cast<int32_t>(kChunk) &&
                                         MsSince(t0) < 10000;) {
        Pump(sent, FarEnd::kEndless, in);
      }
      EXPECT_GT(api.get_comport_outbuffused(), 0);
    }
    const auto t0 = Clock::now();
    api.DonePort();
    EXPECT_LT(MsSince(t0), 5000.0);
    EXPECT_EQ(api.IsComPortOpen(), 0);
    far.Vanish();  // a far end stuck in a write is cut off rather than waited for
    EXPECT_EQ(in.FirstMismatch(), -1) << "what came there belongs at " << in.Locate();
    if (farReads) {
      EXPECT_EQ(far.Received().FirstMismatch(), -1)
          << "what came there belongs at " << far.Received().Locate() << " of the " << sent << " sent";
    }
  }
  std::string error;
  ASSERT_TRUE(far.Open(g_com, &error)) << error;
  Open();
  Bidirectional(65536, 20000);
}

TEST_F(Soak, FarEndVanishingMidTransfer) {
  Open();
  far.Start(kSeedToLibrary, FarEnd::kEndless, true, kSeedFromLibrary);
  StreamCheck in(kSeedToLibrary);
  uint64_t sent = 0;
  for (const auto t0 = Clock::now(); MsSince(t0) < 300;) Pump(sent, FarEnd::kEndless, in);
  ASSERT_GT(in.Count(), 0u);
  far.Vanish();

  // The host's calls go on returning, none raising: sending and receiving report the loss
  // (status 101) once the engine has seen it.
  const auto t1 = Clock::now();
  for (int i = 0; i < 20; ++i) {
    const e2e::RaisedError e = e2e::CallCatching([&] {
      Pump(sent, FarEnd::kEndless, in);
      // A byte that arrived before the loss is part of the stream.
      unsigned char c = 0;
      api.GetCharTimeout(&c, 1);
      if (api.AsyncStatus() == 0) in.Take(&c, 1);
      api.Waitdelay(10);
      api.charready();
      api.DrainoutBuffer(20);
    });
    EXPECT_FALSE(e.raised) << e.className << ": " << e.message;
  }
  EXPECT_LT(MsSince(t1), 20000.0);
  EXPECT_EQ(in.FirstMismatch(), -1);
  EXPECT_EQ(api.AsyncStatus(), QXSC_STATUS_DEVICE_LOST);
  // The port needs DonePort (and InitPort once the device is back).
  EXPECT_EQ(api.IsComPortOpen(), 0);

  // Left alone, the engine does not spin on the dead device: over a second the process uses
  // a small part of one core (a spinning thread would use all of it).
  const double cpu0 = soak::ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(soak::ProcessCpuSeconds() - cpu0, 0.35);

  const auto t2 = Clock::now();
  api.DonePort();
  EXPECT_LT(MsSince(t2), 5000.0);
  EXPECT_EQ(api.IsComPortOpen(), 0);

  // A fresh pty as the same port works.
  std::string error;
  ASSERT_TRUE(far.Open(g_com, &error)) << error;
  Open();
  Bidirectional(65536, 20000);
}

TEST_F(Soak, TraceDumpsToUnusableNamesNeverReachTheHost) {
  namespace fs = std::filesystem;
  const std::string dir = "soak-dir";  // a directory cannot be opened as a file, not even by root
  fs::create_directory(dir);
  const std::string longName = std::string(251, 'n') + ".trc";  // 255 characters
  fs::remove(longName);
  Open();
  const struct {
    const char* what;
    std::string name;
  } rows[] = {
      {"missing directory", "soak-missing/x.trc"},
      {"a directory as the file", dir},
      {"empty name", ""},
#ifndef _WIN32
      {"file that opens but refuses writes", "/proc/version"},
#endif
  };
  const QxShortString abc = Short("abc");
  const QxShortString empty = Short("");
  const QxShortString full = Short(std::string(255, 'x'));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const QxShortString name = Short(r.name);
    const e2e::RaisedError e = e2e::CallCatching([&] {
      api.InitTracing(500);
      EXPECT_EQ(api.get_comport_tracing(), 1);
      api.AddTracestring(&abc);
      api.AddTracestring(&empty);
      api.AddTracestringtime(&full);
      api.addtraceentry('?', 0);
      api.DumpTrace(&name);
    });
    EXPECT_FALSE(e.raised) << e.className << ": " << e.message;
    EXPECT_EQ(api.IsComPortOpen(), 1);
    EXPECT_FALSE(fs::exists("soak-missing"));
    // The failed write ended the trace, setting and all; a second dump finds nothing to do.
    EXPECT_EQ(api.get_comport_tracing(), 0);
    api.DumpTrace(&name);
    EXPECT_EQ(api.get_comport_tracing(), 0);
  }

  // The longest name a short string holds is written, with what the host added.
  const QxShortString name = Short(longName);
  api.InitTracing(2000);
  api.AddTracestring(&full);
  const e2e::RaisedError e = e2e::CallCatching([&] { api.DumpTrace(&name); });
  EXPECT_FALSE(e.raised) << e.className << ": " << e.message;
  const std::string text = FileText(longName);
  EXPECT_NE(text.find("TimerResolution="), std::string::npos);
  EXPECT_NE(text.find(std::string(40, 'x')), std::string::npos);
  fs::remove(longName);

  // The dump at close to a name that cannot be written: DonePort lets only engine errors go,
  // so the host sees the input/output error, and the port is closed all the same.
  const QxShortString dirName = Short(dir);
  api.DumpTrace(&dirName);  // nothing recording: only names the file
  api.InitTracing(100);
  api.AddTracestring(&abc);
  const e2e::RaisedError atClose = e2e::CallCatching([] { api.DonePort(); });
  EXPECT_TRUE(atClose.raised);
  EXPECT_EQ(atClose.className, "EInOutError");
  EXPECT_EQ(api.IsComPortOpen(), 0);
  // It opens again as usual.
  Open();
  api.DonePort();
  EXPECT_EQ(api.IsComPortOpen(), 0);
  fs::remove(dir);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--com=", 6) == 0) g_com = static_cast<uint16_t>(std::atoi(argv[i] + 6));
  }
  return RUN_ALL_TESTS();
}
