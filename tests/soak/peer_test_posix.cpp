// pyserial on the far side of a pty (tests/soak/peer.py) as an independent implementation:
// the line settings as the far side's kernel view shows them, software flow control through
// the pty's line discipline holding and releasing the library's output, and long streams
// both ways. The host side calls the exports linked in; the one setting the exports cannot
// make (XON/XOFF) goes through the holder's port component.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/library_entry.h"
#include "host/holder.h"
#include "quarlix_serialcm2.h"
#include "support/helpers/host_values.h"
#include "support/helpers/pattern.h"

#ifndef QX_PEER_SCRIPT
#error "QX_PEER_SCRIPT names tests/soak/peer.py"
#endif
#ifndef QX_PEER_MEGABYTES
#define QX_PEER_MEGABYTES 4
#endif

namespace {

using qxtest::MsSince;

using Clock = std::chrono::steady_clock;
constexpr uint16_t kCom = 55;
constexpr uint32_t kSeedIn = 0xC0FFEE, kSeedOut = 0xBADC0DE;

// The peer process and its command pipe.
class Peer {
 public:
  bool Start() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/python3", "python3", QX_PEER_SCRIPT, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    const std::string ready = Reply(20000);
    if (ready.compare(0, 6, "ready ") != 0) return false;
    slave_ = ready.substr(6);
    setenv(("SERIALCM_COM" + std::to_string(kCom)).c_str(), slave_.c_str(), 1);
    return true;
  }
  ~Peer() {
    if (to_ >= 0) {
      Send("quit");
      close(to_);
    }
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  void Send(const std::string& line) {
    const std::string l = line + "\n";
    ssize_t r = write(to_, l.data(), l.size());
    (void)r;
  }
  // One reply line; empty after timeoutMs.
  std::string Reply(int timeoutMs) {
    const auto t0 = Clock::now();
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const int left = timeoutMs - static_cast<int>(MsSince(t0));
      pollfd p{from_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return {};
      char chunk[4096];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::string Ask(const std::string& line, int timeoutMs = 20000) {
    Send(line);
    return Reply(timeoutMs);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_, slave_;
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::LibraryAttached();
    ASSERT_TRUE(peer.Start()) << "peer did not start";
    set_comdelay(1);
    set_board_response_multiply(1);
  }
  void TearDown() override {
    DonePort();
    qx::LibraryDetached(false);
  }
  void Open(int32_t baud, char parity, uint16_t dataBits, uint16_t stopBits) {
    InitPort(kCom, baud, static_cast<unsigned char>(parity), dataBits, stopBits, 32768, 32768);
    ASSERT_EQ(AsyncStatus(), 0);
  }
  // The far side's view: baud data_bits parity stop_bits ixon ixoff xon xoff.
  std::string Line() {
    const std::string r = peer.Ask("line");
    return r.compare(0, 3, "ok ") == 0 ? r.substr(3) : "(" + r + ")";
  }
  std::vector<uint8_t> Take(size_t n, int timeoutMs) {
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(65535);
    const QxCharSet none{};
    for (const auto t0 = Clock::now(); got.size() < n && MsSince(t0) < timeoutMs;) {
      uint16_t k = 0;
      GetBlockTimeout(buf.data(), static_cast<uint16_t>(std::min<size_t>(buf.size(), n - got.size())), &k, &none, 1);
      got.insert(got.end(), buf.begin(), buf.begin() + k);
    }
    return got;
  }
  Peer peer;
};

TEST_F(PeerTest, LineSettingsAsTheFarSideSeesThem) {
  // A pty keeps the speed and the stop bits; it forces 8 data bits without parity whatever
  // is asked, so those two show on the far side as 8 and N.
  const struct {
    int32_t baud;
    char parity;
    uint16_t dataBits, stopBits;
    const char* seen;
  } rows[] = {
      {9600, 'N', 8, 1, "9600 8 N 1 0 0 17 19"},
      {19200, 'E', 7, 2, "19200 8 N 2 0 0 17 19"},
      {115200, 'O', 8, 1, "115200 8 N 1 0 0 17 19"},
      {300, 'M', 5, 1, "300 8 N 2 0 0 17 19"},  // five data bits go with 1.5 stop bits: CSTOPB
      {57600, 'S', 6, 2, "57600 8 N 2 0 0 17 19"},
  };
  for (const auto& r : rows) {
    Open(r.baud, r.parity, r.dataBits, r.stopBits);
    EXPECT_EQ(Line(), r.seen) << r.baud << r.parity << r.dataBits << r.stopBits;
    EXPECT_EQ(get_comport_baud(), r.baud);
    EXPECT_EQ(get_comport_stopbits(), r.stopBits);
  }
  // Changes while open reach the line.
  Open(9600, 'N', 8, 2);
  change_baud_rate(38400);
  set_comport_stopbits(1);
  EXPECT_EQ(Line(), "38400 8 N 1 0 0 17 19");
  // The flow settings the exports cannot make, through the holder's port.
  qx::TQxComPort& port = qx::host::Holder()->QxComPort1();
  port.SetSWFlowOptions(qx::swfTransmit);
  EXPECT_EQ(Line(), "38400 8 N 1 1 0 17 19");
  port.SetSWFlowOptions(qx::swfBoth);
  EXPECT_EQ(Line(), "38400 8 N 1 1 1 17 19");
  port.SetSWFlowOptions(qx::swfNone);
  EXPECT_EQ(Line(), "38400 8 N 1 0 0 17 19");
}

TEST_F(PeerTest, XoffFromTheFarSideHoldsTheOutputAndXonReleasesIt) {
  Open(115200, 'N', 8, 1);
  qx::host::Holder()->QxComPort1().SetSWFlowOptions(qx::swfBoth);
  ASSERT_EQ(peer.Ask("write 13"), "ok");  // XOFF
  kdelay(100);                             // the line discipline takes it
  EXPECT_EQ(charready(), 0) << "XOFF is flow control, not data";
  const char held[] = "HELD BY XOFF";
  putBlock(held, sizeof held - 1);
  EXPECT_EQ(peer.Ask("read 64 500"), "ok");
  kdelay(50);
  EXPECT_EQ(get_comport_outbuffused(), static_cast<int32_t>(sizeof held - 1)) << "still in the library";
  ASSERT_EQ(peer.Ask("write 11"), "ok");  // XON
  const std::string released = peer.Ask("read 12 3000");
  EXPECT_EQ(released, "ok 48454c4420425920584f4646");
  DrainoutBuffer(2000);
  EXPECT_EQ(get_comport_outbuffused(), 0);

  // Without software flow the same two bytes are data, and nothing is held.
  qx::host::Holder()->QxComPort1().SetSWFlowOptions(qx::swfNone);
  ASSERT_EQ(peer.Ask("write 1311"), "ok");
  std::vector<uint8_t> got = Take(2, 3000);
  EXPECT_EQ(got, (std::vector<uint8_t>{0x13, 0x11}));
  putBlock("ok", 2);
  EXPECT_EQ(peer.Ask("read 2 3000"), "ok 6f6b");
}

TEST_F(PeerTest, LongStreamsBothWays) {
  constexpr uint64_t kBytes = uint64_t{QX_PEER_MEGABYTES} << 20;
  Open(115200, 'N', 8, 1);
  ASSERT_EQ(peer.Ask("send " + std::to_string(kBytes) + " " + std::to_string(kSeedIn)), "ok");
  peer.Send("expect " + std::to_string(kBytes) + " " + std::to_string(kSeedOut) + " 120000");
  qxtest::StreamCheck in(kSeedIn);
  std::vector<uint8_t> out(8192), buf(65535);
  const QxCharSet none{};
  uint64_t sent = 0;
  for (const auto t0 = Clock::now(); (in.Count() < kBytes || sent < kBytes) && MsSince(t0) < 120000;) {
    if (sent < kBytes && get_comport_outbuffused() <= 32768 - 8192) {
      qxtest::Fill(kSeedOut, sent, out.data(), out.size());
      putBlock(out.data(), static_cast<int32_t>(out.size()));
      sent += out.size();
    }
    uint16_t k = 0;
    GetBlockTimeout(buf.data(), static_cast<uint16_t>(buf.size()), &k, &none, 0);
    in.Take(buf.data(), k);
  }
  EXPECT_EQ(in.Count(), kBytes);
  EXPECT_EQ(in.FirstMismatch(), -1);
  EXPECT_EQ(in.Sum(), qxtest::StreamCheck::SumOf(kSeedIn, kBytes));
  EXPECT_EQ(peer.Reply(130000), "ok " + std::to_string(kBytes) + " -1");
  EXPECT_EQ(peer.Ask("join 10000"), "ok " + std::to_string(kBytes));
}

}  // namespace
