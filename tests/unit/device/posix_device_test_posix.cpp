// TQxPosixDispatcher on pseudo-terminals. The cases that need a far end run under the pty rig
// (control mode, modem shim), as ctest starts this program; without the rig they are skipped.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_factory.h"
#include "device/posix_device.h"
#include "errors/result_codes.h"
#include "support/far_end/rig_client.h"
#include "support/far_end/test_pty_posix.h"
#include "support/helpers/eventually.h"
#include "support/helpers/scratch_dir.h"

namespace {

using qx::TQxPosixDispatcher;
using qxtest::Eventually;
using qxtest::RigClient;

constexpr uint8_t kRaiseBoth = qx::kLineRaiseDtr | qx::kLineRaiseRts;

int OpenDescriptorTotal() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

std::unique_ptr<TQxPosixDispatcher> Make() { return std::make_unique<TQxPosixDispatcher>(nullptr); }

int32_t Open(TQxPosixDispatcher& d, const std::string& name, uint32_t baud = 9600, uint8_t stopBits = 1,
             uint8_t flags = kRaiseBoth) {
  return d.OpenDispatcher(name, baud, 0, 8, stopBits, 4096, 4096, flags);
}

// ---- pure mapping

TEST(PosixDeviceErrno, MapsToSystemErrorNumbers) {
  struct Row {
    int err;
    int32_t code;
  } rows[] = {
      {0, 0},          {ENOENT, 2},  {ENXIO, 2},   {ENODEV, 2},  {ENOTDIR, 3},  {EMFILE, 4},
      {EACCES, 5},     {EPERM, 5},   {EBUSY, 5},   {EAGAIN, 5},  {EBADF, 6},    {ENOMEM, 8},
      {EROFS, 19},     {EINVAL, 87}, {ENOTTY, 1},  {EIO, 1117},  {ENAMETOOLONG, 206},
      {EOPNOTSUPP, 50}, {EXDEV, 31}, {-1, 31},     {100000, 31},
  };
  for (const Row& r : rows) EXPECT_EQ(TQxPosixDispatcher::MapErrno(r.err), r.code) << "errno " << r.err;
}

// What a call's errno says about the device: only the errors of a device that went away
// count as its loss; a refused request or a call to try again does not.
TEST(PosixDeviceErrno, OnlyTheErrorsOfAGoneDeviceAreALoss) {
  struct Row {
    int err;
    bool loss;
    const char* why;
  } rows[] = {
      {EIO, true, "hung-up tty: every read, write and request"},
      {ENXIO, true, "the device behind the node is gone"},
      {ENODEV, true, "unplugged adapter"},
      {EBADF, true, "revoked tty"},
      {EPIPE, true, "a write whose far end closed"},
      {EAGAIN, false, "a full or empty queue"},
      {EINTR, false, "a signal"},
      {ENOTTY, false, "a request a pty does not have"},
      {EINVAL, false, "a setting the driver refuses"},
      {EBUSY, false, "held by another"},
      {ENOMEM, false, "short of memory"},
      {0, false, "no error"},
  };
  for (const Row& r : rows) EXPECT_EQ(TQxPosixDispatcher::LossErrno(r.err), r.loss) << r.why;
}

bool AnyDescriptorOn(const std::string& path) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return true;
  bool found = false;
  while (dirent* e = readdir(d)) {
    char target[512];
    const ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target).rfind(path, 0) == 0) found = true;
  }
  closedir(d);
  return found;
}

// The far end of a pty closes: the engine keeps what it read, reports the loss once with the
// system's error, lets go of the tty at once (no descriptor on it while the port is still
// open), ends its com thread, and calls nothing more: no send is taken, the close is prompt.
TEST(PosixDeviceLoss, AHungUpPtyIsLetGoOfWithItsBytesKept) {
  const int before = OpenDescriptorTotal();
  qxpty::PtyPair pty;
  ASSERT_TRUE(pty.Open());
  const std::string slave = pty.SlavePath();
  {
    auto d = Make();
    ASSERT_EQ(Open(*d, slave), 0);
    const std::string burst(1500, 'b');
    ASSERT_EQ(write(pty.Master(), burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    ASSERT_TRUE(Eventually([&] { return d->InputWaiting() == burst.size(); }));
    close(pty.ReleaseMaster());

    ASSERT_TRUE(Eventually([&] { return d->DeviceGone(); }, 2000)) << "the hang-up was not seen";
    EXPECT_EQ(d->DeviceGoneError(), EIO);
    EXPECT_FALSE(d->DeviceGoneWhat().empty());
    EXPECT_NE(d->DeviceGoneMessage().find(slave + ": Input/output error (5)"), std::string::npos)
        << d->DeviceGoneMessage();
    EXPECT_TRUE(Eventually([&] { return !AnyDescriptorOn(slave); }, 2000)) << "the tty is still held";
    EXPECT_TRUE(Eventually([&] { return d->ThreadPriority(qx::kComThreadIndex) == -1; }, 2000))
        << "the com thread still waits on the hung-up tty";
    EXPECT_EQ(d->QueueOutputBlock("x", 1), qx::kErrDeviceLost);
    EXPECT_EQ(d->OutputWaiting(), 0u);
    std::string got(burst.size(), '\0');
    uint32_t taken = 0;
    EXPECT_EQ(d->TakeInputBlock(reinterpret_cast<uint8_t*>(&got[0]), 4000, nullptr, taken), 0);
    EXPECT_EQ(got.substr(0, taken), burst);

    const auto t0 = std::chrono::steady_clock::now();
    d->CloseDispatcher();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  }
  pty.Close();
  EXPECT_EQ(OpenDescriptorTotal(), before);
}

TEST(PosixDevicePath, MapsComNamesThroughTheEnvironment) {
  setenv("SERIALCM_COM977", "/tmp/qx-mapped-977", 1);
  unsetenv("SERIALCM_COM978");
  setenv("SERIALCM_COM979", "", 1);  // empty counts as not set
  struct Row {
    const char* name;
    const char* path;
  } rows[] = {
      {"\\\\.\\COM977", "/tmp/qx-mapped-977"},
      {"COM977", "/tmp/qx-mapped-977"},
      {"\\\\.\\com977", "/tmp/qx-mapped-977"},
      {"\\\\.\\COM978", "/dev/ttyS977"},
      {"\\\\.\\COM979", "/dev/ttyS978"},
      {"/dev/pts/77", "/dev/pts/77"},
      {"", ""},
      {"COM", ""},
      {"\\\\.\\COM", ""},
      {"\\\\.\\COM0", ""},
      {"\\\\.\\COM-1", ""},
      {"\\\\.\\COM1x", ""},
      {"\\\\.\\COM1234567890", ""},
      {"\\\\.\\LPT1", ""},
      {"\\\\?\\COM1", ""},
      {"relative/path", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(TQxPosixDispatcher::DevicePath(r.name), r.path) << r.name;
  EXPECT_EQ(TQxPosixDispatcher::DevicePath(std::string("COM1\0x", 6)), "");
  unsetenv("SERIALCM_COM977");
  unsetenv("SERIALCM_COM979");
}

// ---- open failures (no far end needed)

TEST(PosixDeviceOpen, FailuresGiveSystemErrorCodes) {
  setenv("SERIALCM_COM980", "/nonexistent-qx-dir/tty", 1);
  setenv("SERIALCM_COM981", "/dev/null", 1);  // exists, but is no serial device
  struct Row {
    std::string name;
    int32_t result;
  } rows[] = {
      {"\\\\.\\COM980", -2},
      {"/nonexistent-qx-dir/tty", -2},
      {"\\\\.\\COM0", -2},
      {"not a port", -2},
      {"\\\\.\\COM981", -1},
      {std::string("COM1\0", 5), -123},
  };
  for (const Row& r : rows) {
    auto d = Make();
    EXPECT_EQ(Open(*d, r.name), r.result) << r.name;
    EXPECT_FALSE(d->IsOpen());
    EXPECT_FALSE(d->ThreadsStarted());
  }
  unsetenv("SERIALCM_COM980");
  unsetenv("SERIALCM_COM981");
}

// ---- the presence probe

TEST(PosixDeviceProbe, FindsTerminalsWithoutOpeningOrChangingThem) {
  qxtest::TestPty freePty, heldPty;
  ASSERT_TRUE(freePty.Ok() && heldPty.Ok());
  // The free terminal is as a shell leaves it: the probe must leave it so.
  termios cooked{};
  ASSERT_EQ(tcgetattr(freePty.Master(), &cooked), 0);
  cooked.c_lflag |= ICANON | ECHO | ISIG;
  cooked.c_iflag |= ICRNL | IXON;
  cooked.c_oflag |= OPOST | ONLCR;
  ASSERT_EQ(tcsetattr(freePty.Master(), TCSANOW, &cooked), 0);
  ASSERT_EQ(tcgetattr(freePty.Master(), &cooked), 0);
  auto holder = Make();  // another program holding a port
  ASSERT_EQ(Open(*holder, heldPty.Slave()), 0);
  qxtest::ScratchDir scratch("qx-probe");
  const std::string dir = scratch.Dir().string();
  const std::string file = (scratch.Dir() / "plain-file").string();
  std::fclose(std::fopen(file.c_str(), "w"));

  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, freePty.Slave().c_str(), IN_OPEN), 0);
  struct Row {
    const char* what;
    std::string path;
    int present;
  } rows[] = {
      {"a free terminal", freePty.Slave(), 1},
      {"a terminal in use", heldPty.Slave(), 1},
      {"nothing", "/nonexistent-qx-dir/tty", 0},
      {"a device that is no terminal", "/dev/null", 0},
      {"a directory", dir, 0},
      {"a plain file", file, 0},
  };
  uint16_t n = 70;
  for (const Row& r : rows) {
    setenv(("SERIALCM_COM" + std::to_string(n)).c_str(), r.path.c_str(), 1);
    EXPECT_EQ(qx::ProbePort(n), r.present) << r.what;
    unsetenv(("SERIALCM_COM" + std::to_string(n)).c_str());
    ++n;
  }
  char events[4096];
  EXPECT_LE(read(watch, events, sizeof events), 0) << "the probe opened the terminal";
  close(watch);
  termios after{};
  ASSERT_EQ(tcgetattr(freePty.Master(), &after), 0);
  EXPECT_EQ(after.c_iflag, cooked.c_iflag);
  EXPECT_EQ(after.c_oflag, cooked.c_oflag);
  EXPECT_EQ(after.c_cflag, cooked.c_cflag);
  EXPECT_EQ(after.c_lflag, cooked.c_lflag);
}

// ---- with a pty whose far end the rig plays

class PosixDeviceRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RigClient::Available()) GTEST_SKIP() << "not run under the pty rig (control mode)";
    id_ = rig_.NewPty(0, &path_);
    ASSERT_GE(id_, 0) << rig_.LastError();
  }
  void TearDown() override {
    if (id_ >= 0) rig_.Close(id_);
  }
  void NeedShim() {
    if (!RigClient::ShimActive()) GTEST_SKIP() << "modem shim not preloaded";
  }
  qxtest::RigModemOutputs Outputs() {
    qxtest::RigModemOutputs o;
    EXPECT_TRUE(rig_.GetModemOutputs(id_, o)) << rig_.LastError();
    return o;
  }

  RigClient rig_;
  int id_ = -1;
  std::string path_;
};

TEST_F(PosixDeviceRig, BytesTravelBothWays) {
  auto d = Make();
  ASSERT_EQ(Open(*d, path_), 0);
  ASSERT_TRUE(rig_.Write(id_, "hello\r"));
  ASSERT_TRUE(Eventually([&] { return d->InputWaiting() == 6; }));
  std::string got;
  uint8_t b;
  while (d->TakeInputByte(b) == 0) got.push_back(static_cast<char>(b));
  EXPECT_EQ(got, "hello\r");

  std::vector<uint8_t> block(3000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(d->QueueOutputBlock(block.data(), static_cast<uint32_t>(block.size())), 0);
  EXPECT_EQ(rig_.Read(id_, block.size(), 5000), block);
  EXPECT_TRUE(Eventually([&] { return d->OutputWaiting() == 0; }));
}

// Opens the tty and gives `t` its settings as a shell leaves them: line editing, echo,
// XON/XOFF, CR/LF translation (the caller sets them with tcsetattr, after its own changes).
// The descriptor, or -1.
int OpenCooked(const std::string& path, termios& t) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    return -1;
  }
  t.c_iflag |= IXON | ICRNL | BRKINT;
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  return fd;
}

TEST_F(PosixDeviceRig, EveryByteValuePassesUnchangedFromACookedTty) {
  // Leave the tty as a shell would: line editing, echo, XON/XOFF, CR/LF translation. The open
  // asks for the speed the tty already has, so no line change happens: the raw mode must come
  // from the open itself.
  termios t{};
  const int fd = OpenCooked(path_, t);
  ASSERT_GE(fd, 0);
  cfsetspeed(&t, B38400);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  close(fd);

  auto d = Make();
  ASSERT_EQ(d->OpenDispatcher(path_, 38400, 0, 8, 1, 4096, 4096, kRaiseBoth), 0);
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  ASSERT_TRUE(rig_.Write(id_, all));
  ASSERT_TRUE(Eventually([&] { return d->InputWaiting() >= 256; }));
  std::vector<uint8_t> got;
  uint8_t b;
  while (d->TakeInputByte(b) == 0) got.push_back(b);
  EXPECT_EQ(got, all);
  ASSERT_EQ(d->QueueOutputBlock(all.data(), 256), 0);
  EXPECT_EQ(rig_.Read(id_, 512, 1000), all);  // nothing added, nothing echoed
}

TEST_F(PosixDeviceRig, OpensThroughTheComMapping) {
  setenv("SERIALCM_COM24", path_.c_str(), 1);
  auto d = Make();
  EXPECT_EQ(Open(*d, "\\\\.\\COM24"), 0);
  ASSERT_TRUE(rig_.Write(id_, "x"));
  EXPECT_TRUE(Eventually([&] { return d->InputWaiting() == 1; }));
  d->CloseDispatcher();
  unsetenv("SERIALCM_COM24");
}

TEST_F(PosixDeviceRig, SecondOpenWhileOpenIsRefusedAsBusy) {
  auto first = Make();
  ASSERT_EQ(Open(*first, path_), 0);
  auto second = Make();
  EXPECT_EQ(Open(*second, path_), -5);
  EXPECT_FALSE(second->IsOpen());
  first->CloseDispatcher();
  // Once the first has closed, the port is free again.
  auto third = Make();
  EXPECT_EQ(Open(*third, path_), 0);
}

TEST_F(PosixDeviceRig, SpeedAndStopBitsReachTheTty) {
  struct Row {
    uint32_t baud;
    uint8_t stopBits;
  } rows[] = {{23040, 2}, {9600, 1}, {115200, 2}, {31250, 1}, {1, 1}};
  auto d = Make();
  ASSERT_EQ(Open(*d, path_, 4800, 1), 0);
  for (const Row& r : rows) {
    ASSERT_EQ(d->ChangeLine(r.baud, 0, 8, r.stopBits), 0) << r.baud;
    qxtest::RigLineSettings line;
    ASSERT_TRUE(rig_.GetLine(id_, line)) << rig_.LastError();
    EXPECT_EQ(line.baud, r.baud);
    EXPECT_EQ(line.stopBits, r.stopBits);
    EXPECT_EQ(line.dataBits, 8);
    uint32_t baud;
    uint16_t parity;
    uint8_t bits, stop;
    d->ReadLine(baud, parity, bits, stop);
    EXPECT_EQ(baud, r.baud);
    EXPECT_EQ(stop, r.stopBits);
  }
}

TEST_F(PosixDeviceRig, SettingsAPtyCannotHoldDoNotFailTheOpen) {
  auto d = Make();
  // 7 data bits with even parity: the pty keeps 8N1 and the open still succeeds.
  ASSERT_EQ(d->OpenDispatcher(path_, 19200, 2, 7, 1, 4096, 4096, kRaiseBoth), 0);
  qxtest::RigLineSettings line;
  ASSERT_TRUE(rig_.GetLine(id_, line));
  EXPECT_EQ(line.baud, 19200u);
  EXPECT_EQ(line.dataBits, 8);
  EXPECT_EQ(line.parity, 'N');
}

TEST_F(PosixDeviceRig, FlowControlFlagsAndCharactersReachTheTty) {
  auto d = Make();
  ASSERT_EQ(Open(*d, path_), 0);
  ASSERT_EQ(d->ConfigureSoftwareFlow(1000, 100, 3), 0);
  ASSERT_EQ(d->ChangeFlowChars(0x21, 0x23), 0);
  // The limits have no termios counterpart; the record keeps them across the read-back.
  qx::TDeviceState record = d->DeviceStateRecord();
  EXPECT_EQ(record.XoffLim, 4096 - 1000);
  EXPECT_EQ(record.XonLim, 100);
  EXPECT_TRUE(record.Flags & qx::kDcbOutX);
  EXPECT_TRUE(record.Flags & qx::kDcbInX);
  qxtest::RigLineSettings line;
  ASSERT_TRUE(rig_.GetLine(id_, line));
  EXPECT_TRUE(line.ixon);
  EXPECT_TRUE(line.ixoff);
  EXPECT_EQ(line.xonChar, 0x21);
  EXPECT_EQ(line.xoffChar, 0x23);
  ASSERT_EQ(d->DisableSoftwareFlow(), 0);
  ASSERT_TRUE(rig_.GetLine(id_, line));
  EXPECT_FALSE(line.ixon);
  EXPECT_FALSE(line.ixoff);
}

TEST_F(PosixDeviceRig, OpenCloseManyTimesLeavesNoDescriptorBehind) {
  // One round first, so descriptors made once per process (the rig connection) are there.
  { auto d = Make(); ASSERT_EQ(Open(*d, path_), 0); }
  int before = OpenDescriptorTotal();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 200; ++i) {
    auto d = Make();
    ASSERT_EQ(Open(*d, path_), 0) << "round " << i;
    d->CloseDispatcher();
  }
  EXPECT_EQ(OpenDescriptorTotal(), before);
}

TEST_F(PosixDeviceRig, ClosingWithOutputStuckInAStalledLineReturns) {
  auto d = Make();
  ASSERT_EQ(Open(*d, path_), 0);
  ASSERT_TRUE(rig_.Stall(id_, true));
  std::vector<uint8_t> block(4000, 0x55);
  for (int i = 0; i < 40; ++i) d->QueueOutputBlock(block.data(), static_cast<uint32_t>(block.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(d->DiscardOutput(), 0);
  EXPECT_EQ(d->OutputWaiting(), 0u);
  d->CloseDispatcher();
  EXPECT_FALSE(d->IsOpen());
  rig_.Stall(id_, false);
}

// Bytes the ring handed to the tty before the close belong to the line: a close right after the
// ring drained must not throw them away, however slowly the far end reads them.
TEST_F(PosixDeviceRig, CloseAfterTheRingDrainedLosesNothingTheTtyHolds) {
  auto d = Make();
  ASSERT_EQ(Open(*d, path_), 0);
  ASSERT_TRUE(rig_.Stall(id_, true));
  // More than the reading side's own buffer holds, so some of it still waits inside the pty.
  std::vector<uint8_t> sent;
  for (int k = 0; k < 10; ++k) {
    std::vector<uint8_t> block(1000);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13 + k);
    ASSERT_EQ(d->QueueOutputBlock(block.data(), static_cast<uint32_t>(block.size())), 0);
    sent.insert(sent.end(), block.begin(), block.end());
    ASSERT_TRUE(Eventually([&] { return d->OutputWaiting() == 0; }));  // all of it in the tty
  }
  d->CloseDispatcher();
  ASSERT_TRUE(rig_.Stall(id_, false));
  EXPECT_EQ(rig_.Read(id_, sent.size(), 5000), sent);
}

// A received break reads as one NUL byte, as a Windows driver delivers it: the tty must neither
// ignore it (IGNBRK) nor make a signal (BRKINT) or a marked sequence (PARMRK) of it, whatever the
// tty held before the open and after a change of the line settings. (The break itself takes a
// real line: tests/uart.)
TEST_F(PosixDeviceRig, AReceivedBreakIsReadAsOneNulByte) {
  termios t{};
  const int fd = OpenCooked(path_, t);
  ASSERT_GE(fd, 0);
  t.c_iflag |= IGNBRK | BRKINT | PARMRK;
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  close(fd);
  auto d = Make();
  ASSERT_EQ(Open(*d, path_), 0);
  for (const uint32_t baud : {9600u, 19200u}) {
    ASSERT_EQ(d->ChangeLine(baud, 0, 8, 1), 0);
    qxtest::RigTermios now;
    ASSERT_TRUE(rig_.GetTermios(id_, now)) << rig_.LastError();
    EXPECT_EQ(now.iflag & (IGNBRK | BRKINT | PARMRK), 0u) << baud;
  }
}

// ---- through the modem shim

TEST_F(PosixDeviceRig, InjectedErrorCountsComeOutAsLineErrorCodes) {
  NeedShim();
  struct Row {
    uint32_t overrun, parity, framing, brk, bufOverrun;
    int32_t code;
  } rows[] = {
      {0, 0, 0, 0, 1, 1}, {1, 0, 0, 0, 0, 2}, {0, 1, 0, 0, 0, 3}, {0, 0, 1, 0, 0, 4}, {0, 0, 0, 1, 0, 9},
      {0, 2, 3, 0, 0, 3},  // parity and framing together: reported once, as parity
  };
  for (const Row& r : rows) {
    auto d = Make();
    ASSERT_EQ(Open(*d, path_), 0);
    EXPECT_EQ(d->TakeLineError(), 0);
    ASSERT_TRUE(rig_.BumpErrors(id_, r.overrun, r.parity, r.framing, r.brk, r.bufOverrun));
    int32_t code = 0;
    EXPECT_TRUE(Eventually([&] { return (code = d->TakeLineError()) != 0; })) << "code " << r.code;
    EXPECT_EQ(code, r.code);
    if (r.brk) {
      EXPECT_TRUE(d->TakeBreak());
    } else {
      EXPECT_FALSE(d->TakeBreak());
    }
    EXPECT_EQ(d->TakeLineError(), 0);
  }
}

TEST_F(PosixDeviceRig, ModemInputChangesReachTheShadowWithChangeBits) {
  NeedShim();
  auto d = Make();
  ASSERT_EQ(Open(*d, path_), 0);
  EXPECT_EQ(d->ModemShadow() & 0xF0, 0u);
  EXPECT_TRUE(d->HasModemLines());
  struct Row {
    qxtest::ModemInputs in;
    uint32_t level, change;
  } rows[] = {
      {{true, false, false, false}, 0x10, 0x01},
      {{false, true, false, false}, 0x20, 0x02},
      {{false, false, true, false}, 0x40, 0x04},
      {{false, false, false, true}, 0x80, 0x08},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(rig_.SetModemInputs(id_, r.in));
    EXPECT_TRUE(Eventually([&] { return (d->ModemShadow() & (r.level | r.change)) == (r.level | r.change); }))
        << std::hex << d->ModemShadow();
    EXPECT_EQ(d->ModemShadow() & 0xF0, r.level);
    ASSERT_TRUE(rig_.SetModemInputs(id_, {}));
    EXPECT_TRUE(Eventually([&] { return (d->ModemShadow() & 0xF0) == 0; }));
    d->ReadModemStatus(0xF0);  // clear the change bits for the next row
  }
  // CtsOn reads the level and clears only the CTS change bit.
  ASSERT_TRUE(rig_.SetModemInputs(id_, {true, true, false, false}));
  ASSERT_TRUE(Eventually([&] { return (d->ModemShadow() & 0x33) == 0x33; }));
  EXPECT_TRUE(d->CtsOn());
  EXPECT_EQ(d->ModemShadow() & 0x03, 0x02u);
  EXPECT_TRUE(d->DsrOn());
  EXPECT_EQ(d->ModemShadow() & 0x03, 0x00u);
}

TEST_F(PosixDeviceRig, DtrRtsAndBreaksReachTheFarEnd) {
  NeedShim();
  auto d = Make();
  ASSERT_EQ(Open(*d, path_, 9600, 1, kRaiseBoth), 0);
  auto o = Outputs();
  EXPECT_TRUE(o.dtr);
  EXPECT_TRUE(o.rts);
  EXPECT_EQ(d->DriveDtr(false), 0);
  o = Outputs();
  EXPECT_FALSE(o.dtr);
  EXPECT_TRUE(o.rts);
  EXPECT_EQ(d->DriveRts(false), 0);
  EXPECT_FALSE(Outputs().rts);
  EXPECT_EQ(d->DriveRts(true), 0);
  EXPECT_TRUE(Outputs().rts);
  // A change of line settings keeps the levels asked for.
  ASSERT_EQ(d->ChangeLine(2400, 0, 8, 1), 0);
  o = Outputs();
  EXPECT_FALSE(o.dtr);
  EXPECT_TRUE(o.rts);

  int breaks = Outputs().breaks;
  d->TimedBreak(1, false);
  o = Outputs();
  EXPECT_EQ(o.breaks, breaks + 1);
  EXPECT_FALSE(o.breakOn);
  d->DriveBreak(true);
  o = Outputs();
  EXPECT_EQ(o.breaks, breaks + 2);
  EXPECT_TRUE(o.breakOn);
  d->DriveBreak(false);
  EXPECT_FALSE(Outputs().breakOn);
}

TEST_F(PosixDeviceRig, OpenWithLinesLowLeavesThemLow) {
  NeedShim();
  auto d = Make();
  ASSERT_EQ(Open(*d, path_, 9600, 1, 0), 0);
  auto o = Outputs();
  EXPECT_FALSE(o.dtr);
  EXPECT_FALSE(o.rts);
}

// ---- the device as the next user finds it

TEST_F(PosixDeviceRig, CloseLeavesTheDeviceAsTheOpenFoundIt) {
  // As a shell or a terminal program leaves a tty: cooked, its own speed and flow flags.
  termios t{};
  const int fd = OpenCooked(path_, t);
  ASSERT_GE(fd, 0);
  t.c_cflag |= CRTSCTS | HUPCL;
  t.c_cc[VSTART] = 0x01;
  cfsetspeed(&t, B2400);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  // Through the shim the lines are the far end's to see: DTR low, RTS high.
  const bool lines = RigClient::ShimActive();
  int dtr = TIOCM_DTR, rts = TIOCM_RTS;
  if (lines) {
    ASSERT_EQ(ioctl(fd, TIOCMBIC, &dtr), 0);
    ASSERT_EQ(ioctl(fd, TIOCMBIS, &rts), 0);
  }
  close(fd);
  qxtest::RigTermios before, during, after;
  ASSERT_TRUE(rig_.GetTermios(id_, before)) << rig_.LastError();

  auto d = Make();
  ASSERT_EQ(Open(*d, path_, 115200, 2, kRaiseBoth), 0);
  ASSERT_EQ(d->ConfigureSoftwareFlow(1000, 100, 3), 0);
  ASSERT_EQ(d->DriveRts(false), 0);
  ASSERT_TRUE(rig_.GetTermios(id_, during));
  EXPECT_NE(during, before);
  d->CloseDispatcher();

  ASSERT_TRUE(rig_.GetTermios(id_, after));
  EXPECT_EQ(after.iflag, before.iflag);
  EXPECT_EQ(after.oflag, before.oflag);
  EXPECT_EQ(after.cflag, before.cflag);
  EXPECT_EQ(after.lflag, before.lflag);
  EXPECT_EQ(after.ospeed, 2400u);
  EXPECT_EQ(after.cc, before.cc);
  if (lines) {
    auto o = Outputs();
    EXPECT_FALSE(o.dtr);
    EXPECT_TRUE(o.rts);
  }
}

TEST_F(PosixDeviceRig, StandardSpeedsUseTheirStandardCodes) {
  // What stty or pyserial reads from the other side: the speed field of c_cflag.
  constexpr uint32_t kOther = 0010000;  // the kernel's arbitrary-rate code
  struct Row {
    uint32_t baud;
    uint32_t code;
  } rows[] = {{9600, B9600}, {300, B300}, {115200, B115200}, {4000000, B4000000},
              {31250, kOther}, {23040, kOther}, {19200, B19200}};
  auto d = Make();
  ASSERT_EQ(Open(*d, path_, 4800, 1), 0);
  for (const Row& r : rows) {
    ASSERT_EQ(d->ChangeLine(r.baud, 0, 8, 1), 0) << r.baud;
    qxtest::RigTermios t;
    ASSERT_TRUE(rig_.GetTermios(id_, t)) << rig_.LastError();
    EXPECT_EQ(t.cflag & CBAUD, r.code) << r.baud;
    EXPECT_EQ(t.ospeed, r.baud);
    EXPECT_EQ(t.ispeed, r.baud);
    uint32_t baud;
    uint16_t parity;
    uint8_t bits, stop;
    d->ReadLine(baud, parity, bits, stop);
    EXPECT_EQ(baud, r.baud);
  }
}

// ---- hardware flow control

constexpr uint32_t kUseDtr = 1, kUseRts = 2, kRequireDsr = 4, kRequireCts = 8;

TEST_F(PosixDeviceRig, KernelFlowOnlyForCtsAndRtsTogether) {
  struct Row {
    uint32_t options;
    bool crtscts;
  } rows[] = {{kUseRts, false}, {kRequireCts, false}, {kUseRts | kRequireCts, true},
              {kUseDtr | kRequireDsr, false}, {kUseDtr | kUseRts | kRequireDsr | kRequireCts, true}, {0, false}};
  auto d = Make();
  ASSERT_EQ(Open(*d, path_), 0);
  for (const Row& r : rows) {
    ASSERT_EQ(d->ConfigureHardwareFlow(1000, 100, r.options), 0) << r.options;
    qxtest::RigLineSettings line;
    ASSERT_TRUE(rig_.GetLine(id_, line));
    EXPECT_EQ(line.rtscts, r.crtscts) << "options " << r.options;
    // The record read back from the device keeps each option as it was asked for.
    uint32_t baud;
    uint16_t parity;
    uint8_t bits, stop;
    d->ReadLine(baud, parity, bits, stop);
    const qx::TDeviceState record = d->DeviceStateRecord();
    EXPECT_EQ((record.Flags & qx::kDcbOutxCtsFlow) != 0, (r.options & kRequireCts) != 0) << r.options;
    EXPECT_EQ((record.Flags & qx::kDcbOutxDsrFlow) != 0, (r.options & kRequireDsr) != 0) << r.options;
    EXPECT_EQ(qx::RtsControl(record) == qx::kControlHandshake, (r.options & kUseRts) != 0) << r.options;
    EXPECT_EQ(qx::DtrControl(record) == qx::kControlHandshake, (r.options & kUseDtr) != 0) << r.options;
  }
}

TEST_F(PosixDeviceRig, OutputWaitsForTheLinesItRequires) {
  NeedShim();
  struct Row {
    const char* what;
    uint32_t options;
    qxtest::ModemInputs held;  // the inputs while output must wait
    qxtest::ModemInputs go;    // the inputs that let it go
  } rows[] = {
      {"require CTS", kRequireCts, {false, true, false, false}, {true, false, false, false}},
      {"require DSR", kRequireDsr, {true, false, false, false}, {false, true, false, false}},
      {"require both", kRequireCts | kRequireDsr, {true, false, false, false}, {true, true, false, false}},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(rig_.SetModemInputs(id_, r.held));
    auto d = Make();
    ASSERT_EQ(Open(*d, path_), 0);
    ASSERT_EQ(d->ConfigureHardwareFlow(1000, 100, r.options), 0);
    ASSERT_EQ(d->QueueOutputBlock("held", 4), 0);
    EXPECT_TRUE(rig_.Read(id_, 4, 300).empty()) << r.what << ": sent while the line was low";
    ASSERT_TRUE(rig_.SetModemInputs(id_, r.go));
    EXPECT_EQ(rig_.Read(id_, 4, 5000), std::vector<uint8_t>({'h', 'e', 'l', 'd'})) << r.what;
    // Output waits again once the line drops, and the RTS line stays the host's to drive.
    ASSERT_TRUE(rig_.SetModemInputs(id_, r.held));
    ASSERT_EQ(d->QueueOutputBlock("next", 4), 0);
    EXPECT_TRUE(rig_.Read(id_, 4, 300).empty()) << r.what;
    EXPECT_EQ(d->DriveRts(false), 0);
    EXPECT_FALSE(Outputs().rts) << r.what;
    EXPECT_EQ(d->DiscardOutput(), 0);
    d->CloseDispatcher();
  }
  ASSERT_TRUE(rig_.SetModemInputs(id_, {}));
  // The RTS handshake alone does not hold output on CTS.
  auto d = Make();
  ASSERT_EQ(d->OpenDispatcher(path_, 9600, 0, 8, 1, 4096, 4096, kRaiseBoth | qx::kLineRtsFlow), 0);
  ASSERT_EQ(d->ConfigureHardwareFlow(1000, 100, kUseRts), 0);
  ASSERT_EQ(d->QueueOutputBlock("free", 4), 0);
  EXPECT_EQ(rig_.Read(id_, 4, 5000), std::vector<uint8_t>({'f', 'r', 'e', 'e'}));
}

TEST_F(PosixDeviceRig, HandshakeLineFollowsTheInputRingFill) {
  NeedShim();
  struct Row {
    const char* what;
    uint32_t options;
    uint8_t lineFlags;
    bool qxtest::RigModemOutputs::*line;
    bool qxtest::RigModemOutputs::*other;
  } rows[] = {
      {"DTR handshake", kUseDtr, qx::kLineDtrFlow, &qxtest::RigModemOutputs::dtr, &qxtest::RigModemOutputs::rts},
      {"RTS handshake", kUseRts, qx::kLineRtsFlow, &qxtest::RigModemOutputs::rts, &qxtest::RigModemOutputs::dtr},
  };
  for (const Row& r : rows) {
    auto d = Make();
    ASSERT_EQ(d->OpenDispatcher(path_, 9600, 0, 8, 1, 4096, 4096, kRaiseBoth | r.lineFlags), 0);
    // Held off above 100 waiting bytes, let go again below 40.
    ASSERT_EQ(d->ConfigureHardwareFlow(100, 40, r.options), 0);
    EXPECT_TRUE(Outputs().*(r.line)) << r.what;
    ASSERT_TRUE(rig_.Write(id_, std::string(150, 'x')));
    ASSERT_TRUE(Eventually([&] { return d->InputWaiting() == 150; })) << r.what;
    EXPECT_TRUE(Eventually([&] { return !(Outputs().*(r.line)); })) << r.what << " not lowered";
    EXPECT_TRUE(Outputs().*(r.other)) << r.what;
    // 90 taken, 60 left: still above the resume level.
    std::vector<uint8_t> sink(150);
    uint32_t taken = 0;
    ASSERT_EQ(d->TakeInputBlock(sink.data(), 90, nullptr, taken), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(Outputs().*(r.line)) << r.what << " raised above the resume level";
    ASSERT_EQ(d->TakeInputBlock(sink.data(), 30, nullptr, taken), 0);
    EXPECT_TRUE(Eventually([&] { return Outputs().*(r.line); })) << r.what << " not raised again";
    EXPECT_TRUE(Outputs().*(r.other)) << r.what;
    d->CloseDispatcher();
  }
}

// ---- output the tty still holds: the shim's transmitter model plays a UART's queue behind the
// pty (TIOCOUTQ, TIOCSERGETLSR, the output flush) at the line speed

class PosixDeviceTransmitter : public PosixDeviceRig {
 protected:
  void SetUp() override {
    PosixDeviceRig::SetUp();
    if (IsSkipped()) return;
    NeedShim();
    if (IsSkipped()) return;
    ASSERT_TRUE(rig_.SetTransmitterModel(id_, true)) << rig_.LastError();
  }
  // Opens at 9600 baud and queues n bytes, which an idle ring hands to the tty at once: once
  // the ring is empty again they are all in the tty's queue, at about 1 ms each on the line.
  std::unique_ptr<TQxPosixDispatcher> OpenAndSend(uint32_t n) {
    auto d = Make();
    EXPECT_EQ(Open(*d, path_), 0);
    std::vector<uint8_t> block(n);
    for (uint32_t i = 0; i < n; ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_EQ(d->QueueOutputBlock(block.data(), n), 0);
    EXPECT_TRUE(Eventually([&] { return d->OutputRoom() == 4096; })) << "the ring never passed its bytes on";
    sent_ = block;
    return d;
  }
  std::vector<uint8_t> sent_;
};

TEST_F(PosixDeviceTransmitter, PendingOutputIsTheRingAndWhatTheTtyStillHolds) {
  auto d = OpenAndSend(2000);
  // Room is the ring's; what waits is everything not yet on the line.
  EXPECT_EQ(d->OutputRoom(), 4096u);
  EXPECT_GT(d->OutputWaiting(), 1000u);
  EXPECT_FALSE(d->TransmitterEmpty());
  EXPECT_TRUE(Eventually([&] { return d->TransmitterEmpty(); }));
  EXPECT_EQ(d->OutputWaiting(), 0u);
  EXPECT_EQ(rig_.Read(id_, sent_.size(), 5000), sent_);
}

// A discard and a close take what the tty still holds off the line (its output is flushed), as
// the driver's transmit side is purged on Windows; a port whose transmitter is empty is not
// flushed, so a drained port loses nothing.
TEST_F(PosixDeviceTransmitter, DiscardAndCloseFlushWhatTheTtyHoldsAndADrainedPortLosesNothing) {
  const struct {
    const char* what;
    bool close;
    bool drained;
  } rows[] = {{"discard", false, false}, {"close", true, false}, {"discard when drained", false, true},
              {"close when drained", true, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto d = OpenAndSend(r.drained ? 100 : 2000);
    if (r.drained) {
      ASSERT_TRUE(Eventually([&] { return d->TransmitterEmpty(); }));
    }
    const int flushes = rig_.OutputFlushes(id_);
    ASSERT_GE(flushes, 0) << rig_.LastError();
    if (r.close) {
      d->CloseDispatcher();
    } else {
      EXPECT_EQ(d->DiscardOutput(), 0);
      EXPECT_EQ(d->OutputWaiting(), 0u);
      EXPECT_TRUE(d->TransmitterEmpty());
    }
    EXPECT_EQ(rig_.OutputFlushes(id_), flushes + (r.drained ? 0 : 1));
    d.reset();
    if (r.drained) {
      EXPECT_EQ(rig_.Read(id_, sent_.size(), 5000), sent_);
    }
    rig_.Read(id_, 1 << 16, 200);
    ASSERT_TRUE(rig_.Flush(id_));
  }
}

// A new speed is set only once the bytes written at the old one have left the transmitter.
TEST_F(PosixDeviceTransmitter, ALineChangeWaitsUntilTheTtyHasSentEverything) {
  auto d = OpenAndSend(1000);
  EXPECT_FALSE(d->TransmitterEmpty());
  ASSERT_EQ(d->ChangeLine(115200, 0, 8, 1), 0);
  EXPECT_EQ(rig_.SpeedCuts(id_), 0) << "the speed changed under bytes still in the transmitter";
  EXPECT_TRUE(d->TransmitterEmpty());
  EXPECT_EQ(rig_.Read(id_, sent_.size(), 5000), sent_);
}

// ---- RS485 by hand (a pty has no driver RS485), with the shim's transmitter at the line speed

class PosixDeviceRs485 : public PosixDeviceTransmitter {
 protected:
  // Opens at 9600 baud with RTS framing each transmission.
  std::unique_ptr<TQxPosixDispatcher> OpenRs485(uint32_t outSize) {
    auto d = Make();
    EXPECT_EQ(d->OpenDispatcher(path_, 9600, 0, 8, 1, 4096, outSize, kRaiseBoth), 0);
    d->ChangeRS485(true);
    EXPECT_EQ(d->ConfigureHardwareFlow(0, 0, 0), 0);
    EXPECT_FALSE(d->HasDriverRS485());
    EXPECT_FALSE(Outputs().rts) << "RTS rests low between frames";
    return d;
  }
};

TEST_F(PosixDeviceRs485, RtsStaysUpUntilTheLastByteOfALongFrameLeft) {
  auto d = OpenRs485(4096);
  // 2600 characters at 9600 baud: about 2.7 s on the line.
  std::vector<uint8_t> frame(2600, 0x5A);
  ASSERT_EQ(d->QueueOutputBlock(frame.data(), static_cast<uint32_t>(frame.size())), 0);
  ASSERT_TRUE(Eventually([&] { return Outputs().rts; }));
  EXPECT_EQ(rig_.Read(id_, frame.size(), 5000).size(), frame.size());
  // Settings changed in the middle of the frame leave RTS up.
  ASSERT_EQ(d->ChangeFlowChars(0x11, 0x13), 0);
  ASSERT_EQ(d->ConfigureSoftwareFlow(1000, 100, 1), 0);
  ASSERT_EQ(d->DisableSoftwareFlow(), 0);
  EXPECT_TRUE(Outputs().rts);
  EXPECT_TRUE(Eventually([&] { return !Outputs().rts; }));
  EXPECT_EQ(rig_.RtsCuts(id_), 0) << "RTS fell before the transmitter was empty";
}

TEST_F(PosixDeviceRs485, AbortEndsALongFrameAtOnceAndWaitsForItsOwnAnswer) {
  // A slow far end: it takes bytes at the line's rate, so each write gets only the room the
  // line has freed and never has to wait.
  ASSERT_TRUE(rig_.Pace(id_, 960));
  const char* const ways[] = {"discard", "close"};
  for (const char* way : ways) {
    // More than a pty's buffers hold (about 64 KB), so that the engine's ring still holds part
    // of the frame when the abort comes: with the ring empty a discard has nothing of the
    // engine's to abort, and the bytes the driver holds leave at the line's pace.
    auto d = OpenRs485(200000);
    std::vector<uint8_t> frame(200000, 0xA5);
    ASSERT_EQ(d->QueueOutputBlock(frame.data(), static_cast<uint32_t>(frame.size())), 0);
    ASSERT_FALSE(rig_.Read(id_, 1, 5000).empty()) << way;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    if (way == ways[0]) {
      EXPECT_EQ(d->DiscardOutput(), 0);
    } else {
      d->CloseDispatcher();
    }
    // Generous: the output thread only has to notice the abort, which a 5 s wait missed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << way;
    EXPECT_FALSE(Outputs().rts) << way;
    if (way == ways[0]) {
      EXPECT_EQ(d->OutputWaiting(), 0u);
      // The next frame goes out whole, framed by RTS, after what the line still held.
      ASSERT_TRUE(rig_.Pace(id_, 0));
      rig_.Read(id_, 100000, 500);
      ASSERT_TRUE(rig_.Flush(id_));
      ASSERT_EQ(d->QueueOutputBlock("next frame", 10), 0);
      EXPECT_EQ(rig_.Read(id_, 11, 2000), std::vector<uint8_t>({'n', 'e', 'x', 't', ' ', 'f', 'r', 'a', 'm', 'e'}));
      EXPECT_TRUE(Eventually([&] { return !Outputs().rts; }));
      d->CloseDispatcher();
      ASSERT_TRUE(rig_.Pace(id_, 960));
    }
    rig_.Read(id_, 100000, 200);
    ASSERT_TRUE(rig_.Flush(id_));
  }
  EXPECT_EQ(rig_.RtsCuts(id_), 0);
}

// A frame another thread starts right after a discard's abort was answered, while the discard
// still flushes the tty, is not the discard's to end: RTS stays up for it until its last byte.
// The shim holds the discard just after its flush, which is where the new frame comes.
TEST_F(PosixDeviceRs485, ADiscardEndsOnlyTheFrameItAborted) {
  ASSERT_TRUE(rig_.Pace(id_, 960));
  auto d = OpenRs485(200000);
  std::vector<uint8_t> first(200000, 0xA5);
  ASSERT_EQ(d->QueueOutputBlock(first.data(), static_cast<uint32_t>(first.size())), 0);
  ASSERT_FALSE(rig_.Read(id_, 1, 5000).empty());
  const int flushes = rig_.OutputFlushes(id_);
  ASSERT_GE(flushes, 0) << rig_.LastError();
  ASSERT_TRUE(rig_.HoldOutputFlush(id_, 1500));
  std::thread discard([&] { EXPECT_EQ(d->DiscardOutput(), 0); });
  const bool flushed = Eventually([&] { return rig_.OutputFlushes(id_) > flushes; });
  // The far end takes everything from here, so the next frame goes into the tty in one write;
  // 1920 characters at 9600 baud: about 2 s on the line.
  rig_.Pace(id_, 0);
  std::vector<uint8_t> next(1920);
  for (size_t i = 0; i < next.size(); ++i) next[i] = static_cast<uint8_t>(i * 11 + 3);
  if (flushed) {
    EXPECT_EQ(d->QueueOutputBlock(next.data(), static_cast<uint32_t>(next.size())), 0);
  }
  discard.join();
  rig_.HoldOutputFlush(id_, 0);
  ASSERT_TRUE(flushed) << "the discard flushed nothing";
  EXPECT_TRUE(Outputs().rts) << "the discard dropped RTS in the middle of the next frame";
  EXPECT_TRUE(Eventually([&] { return !Outputs().rts; }));
  EXPECT_EQ(rig_.RtsCuts(id_), 0);
  // The next frame reached the far end whole, after what the pty held of the first.
  std::vector<uint8_t> got = rig_.Read(id_, 1 << 20, 1000);
  ASSERT_GE(got.size(), next.size());
  EXPECT_TRUE(std::equal(next.begin(), next.end(), got.end() - static_cast<std::ptrdiff_t>(next.size())));
}

}  // namespace
