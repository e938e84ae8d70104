// The port component and the port probe on the Linux device layer, over pseudo-terminals.
// No real serial device is touched: before any test runs, every COM number the probe can ask
// for (1..50) is pointed at a path that does not exist, and tests point single numbers at
// their own pty.
#include <stdlib.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include "port/port_select.h"
#include "port_fixture.h"
#include "support/far_end/test_pty_posix.h"

namespace qxtest {
namespace {

using namespace qx;

void PointCom(uint16_t n, const std::string& path) {
  setenv(("SERIALCM_COM" + std::to_string(n)).c_str(), path.c_str(), 1);
}
std::string MissingPath(uint16_t n) { return "/nonexistent/qx-port-test/com" + std::to_string(n); }

class NoRealPorts : public ::testing::Environment {
 public:
  void SetUp() override {
    for (uint16_t n = 1; n <= 99; ++n) PointCom(n, MissingPath(n));
  }
};
const auto* const g_noRealPorts = ::testing::AddGlobalTestEnvironment(new NoRealPorts);


class PtyPortTest : public PortTest {
 protected:
  void TearDown() override {
    PortTest::TearDown();
    for (uint16_t n = 1; n <= 99; ++n) PointCom(n, MissingPath(n));
  }
};

TEST_F(PtyPortTest, OpensSendsReceivesAndCloses) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  PointCom(21, pty.Slave());
  TQxComPort p;
  p.SetComNumber(21);
  p.SetAutoOpen(false);
  p.SetOpen(true);
  ASSERT_EQ(p.PortState(), psOpen);
  const uint8_t hello[] = {'h', 'i'};
  p.SendBlock(hello, 2);
  EXPECT_EQ(pty.Read(2, 5000), "hi");
  ASSERT_TRUE(pty.Write("ok"));
  ASSERT_TRUE(PumpUntil([&] { return p.InputCount() == 2; }));
  EXPECT_EQ(p.ReceiveByte(), 'o');
  EXPECT_EQ(p.ReceiveByte(), 'k');
  p.SetOpen(false);
  EXPECT_EQ(p.PortState(), psClosed);
}

TEST_F(PtyPortTest, BusyPortGivesAlreadyOpenAndMissingPortBadId) {
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  PointCom(22, pty.Slave());
  TQxComPort first;
  first.SetComNumber(22);
  first.SetOpen(true);
  ASSERT_EQ(first.PortState(), psOpen);

  TQxComPort second;
  second.SetComNumber(22);
  EXPECT_THROW(second.SetOpen(true), EAlreadyOpen);
  EXPECT_EQ(second.PortState(), psClosed);

  TQxComPort missing;
  missing.SetComNumber(23);
  EXPECT_THROW(missing.SetOpen(true), EBadId);
  EXPECT_FALSE(missing.Open());
}

TEST_F(PtyPortTest, ProbeFindsFreeAndBusyPortsOnly) {
  TestPty one, three;
  ASSERT_TRUE(one.Ok() && three.Ok());
  PointCom(1, one.Slave());
  PointCom(3, three.Slave());
  TQxComPort holder;  // another program holding COM3
  holder.SetComNumber(3);
  holder.SetOpen(true);
  ASSERT_EQ(holder.PortState(), psOpen);

  EXPECT_TRUE(TComSelectForm::PortPresent(1));
  EXPECT_TRUE(TComSelectForm::PortPresent(3));
  EXPECT_FALSE(TComSelectForm::PortPresent(2));
  EXPECT_FALSE(TComSelectForm::PortPresent(0));
  // The list is made only where a dialog can show it: here a stand-in dialog.
  TComSelectForm::SetDialogRunner([](const std::vector<std::string>&) { return SelectDialogResult{kDialogOk, 0}; });
  TComSelectForm form;
  form.FormCreate();
  TComSelectForm::SetDialogRunner(nullptr);
  EXPECT_EQ(form.Entries(), (std::vector<std::string>{"COM1", "COM3"}));
  EXPECT_EQ(form.SelectedPort(), 1);
  // The probe closed COM1 again: it opens normally.
  TQxComPort p;
  p.SetComNumber(1);
  p.SetOpen(true);
  EXPECT_EQ(p.PortState(), psOpen);
}

TEST_F(PtyPortTest, PromptOnLinuxAnswersCancel) {
  TQxComPort p;
  EXPECT_THROW(p.SetOpen(true), ENoPortSelected);
  EXPECT_EQ(p.PortState(), psClosed);
}

TEST_F(PtyPortTest, PromptOnLinuxOpensNoDeviceAndChangesNoSetting) {
  // COM1 is a terminal as a shell leaves it; the prompt, which cannot be shown here, must not
  // so much as open it.
  TestPty pty;
  ASSERT_TRUE(pty.Ok());
  PointCom(1, pty.Slave());
  termios before{};
  ASSERT_EQ(tcgetattr(pty.Master(), &before), 0);
  before.c_lflag |= ICANON | ECHO;
  before.c_iflag |= ICRNL | IXON;
  ASSERT_EQ(tcsetattr(pty.Master(), TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(pty.Master(), &before), 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, pty.Slave().c_str(), IN_OPEN), 0);

  TQxComPort p;
  EXPECT_THROW(p.SetOpen(true), ENoPortSelected);
  char events[4096];
  EXPECT_LE(read(watch, events, sizeof events), 0) << "the prompt opened COM1";
  close(watch);
  termios after{};
  ASSERT_EQ(tcgetattr(pty.Master(), &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

}  // namespace
}  // namespace qxtest
