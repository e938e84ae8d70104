// The error record on Linux where a device is involved: why InitPort failed (in either error
// mode, InitPort never raising), and the errors of an open port that a C host could not survive
// in raise mode (a block into a full ring, a close whose trace cannot be written), answered in
// record mode. COM74 is pointed at a path of each case: a pty's slave, or something that is
// no serial device at all.
#define QXSC_BUILDING_LIBRARY
#include "quarlix_serialcm2.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "errors/exceptions.h"
#include "errors/result_codes.h"
#include "host/library_entry.h"
#include "host/holder.h"
#include "support/far_end/test_pty_posix.h"
#include "support/helpers/host_values.h"

namespace {

using qxtest::Short;

constexpr uint16_t kCom = 74;
const std::string kComVar = "SERIALCM_COM74";

[[noreturn]] void ThrowForTest(std::exception_ptr error, const qx::HostErrorRecord&) {
  std::rethrow_exception(error);
}

using Seen = qxtest::RecordedError;
Seen LastError() { return qxtest::ReadLastError(qx_last_error); }

// A process that holds path open with the device lock taken, until it is stopped.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 'n';
    locked_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Locked() const { return locked_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

class DeviceErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.Ok());
    qx::host::SetErrorDelivery(ThrowForTest);
    qx::LibraryAttached();
  }
  void TearDown() override {
    qx_set_error_mode(QX_ERRORS_RAISE);
    DonePort();
    qx::LibraryDetached(false);
    qx::host::SetErrorDelivery(nullptr);
    unsetenv(kComVar.c_str());
  }
  void MapTo(const std::string& path) { setenv(kComVar.c_str(), path.c_str(), 1); }
  qxtest::TestPty pty_;
};

struct OpenCase {
  const char* name;
  std::string path;
  int32_t code;
  const char* className;
  std::string says;  // the system's text, and for a busy device the holder
};

TEST_F(DeviceErrors, AFailedOpenRecordsWhyInEitherModeAndRaisesNothing) {
  std::ofstream("plain-file") << "not a tty";
  mkdir("a-folder", 0700);
  LockHolder holder(pty_.Slave());
  ASSERT_TRUE(holder.Locked());
  const OpenCase cases[] = {
      {"missing", "/nonexistent/qx-missing-port", qx::kErrBadId, "EBadId", "No such file or directory"},
      {"not a tty", "plain-file", 0, "EQxException", "Inappropriate ioctl for device"},
      {"a folder", "a-folder", qx::kErrAlreadyOpen, "EAlreadyOpen", "Is a directory"},
      {"busy", pty_.Slave(), qx::kErrAlreadyOpen, "EAlreadyOpen",
       "locked by another program; held by process " + std::to_string(holder.Pid())},
  };
  for (const int32_t mode : {QX_ERRORS_RAISE, QX_ERRORS_RECORD}) {
    qx_set_error_mode(mode);
    for (const OpenCase& c : cases) {
      MapTo(c.path);
      const std::string what = std::string(c.name) + (mode == QX_ERRORS_RAISE ? ", raise mode" : ", record mode");
      try {
        InitPort(kCom, 9600, 'N', 8, 1, 4096, 4096);
      } catch (...) {
        ADD_FAILURE() << what << ": InitPort raised";
      }
      const Seen e = LastError();
      EXPECT_EQ(AsyncStatus(), QXSC_STATUS_OPEN_FAILED) << what;
      EXPECT_EQ(IsComPortOpen(), 0) << what;
      EXPECT_EQ(e.held, 1) << what;
      EXPECT_EQ(e.code, c.code) << what;
      EXPECT_EQ(e.className, c.className) << what;
      EXPECT_NE(e.message.find("COM74 is " + c.path + ": " + c.says), std::string::npos) << what << ": " << e.message;
    }
  }
}

TEST_F(DeviceErrors, ASuccessfulOpenLeavesNoRecord) {
  MapTo("/nonexistent/qx-missing-port");
  InitPort(kCom, 9600, 'N', 8, 1, 4096, 4096);
  ASSERT_EQ(LastError().held, 1);
  MapTo(pty_.Slave());
  InitPort(kCom, 9600, 'N', 8, 1, 4096, 4096);
  EXPECT_EQ(LastError().held, 0);
  EXPECT_EQ(IsComPortOpen(), 1);
}

TEST_F(DeviceErrors, ASpeedTheDeviceRefusesIsTheReasonOfTheFailedOpen) {
  MapTo(pty_.Slave());
  InitPort(kCom, 0, 'N', 8, 1, 4096, 4096);  // no whole divisor: no speed at all
  const Seen e = LastError();
  EXPECT_EQ(e.held, 1);
  EXPECT_EQ(e.code, qx::kErrBaudRate);
  EXPECT_EQ(e.className, "EBaudRate");
  EXPECT_EQ(AsyncStatus(), QXSC_STATUS_OPEN_FAILED);
}

// A block larger than the ring's free room: nothing is queued, putBlock returns 0 and the host
// reads EOutputBufferTooSmall from the record; the port stays open and usable.
TEST_F(DeviceErrors, RecordModeABlockIntoAFullRingReturnsZero) {
  MapTo(pty_.Slave());
  InitPort(kCom, 9600, 'N', 8, 1, 4096, 16);
  ASSERT_EQ(IsComPortOpen(), 1);
  qx_set_error_mode(QX_ERRORS_RECORD);
  const std::string block(100, 'b');
  EXPECT_EQ(putBlock(block.data(), static_cast<int32_t>(block.size())), 0);
  const Seen e = LastError();
  EXPECT_EQ(e.held, 1);
  EXPECT_EQ(e.code, qx::kErrOutputBufferTooSmall);
  EXPECT_EQ(e.className, "EOutputBufferTooSmall");
  EXPECT_EQ(get_comport_outbuffused(), 0);
  EXPECT_EQ(putBlock("ok", 2), 0);
  EXPECT_EQ(LastError().held, 0);
  EXPECT_EQ(pty_.Read(2, 5000), "ok");
}

// A trace that cannot be written at the close: the port is closed all the same and the host
// reads the input/output error from the record.
TEST_F(DeviceErrors, RecordModeACloseWhoseTraceCannotBeWrittenReturns) {
  MapTo(pty_.Slave());
  InitPort(kCom, 9600, 'N', 8, 1, 4096, 4096);
  ASSERT_EQ(IsComPortOpen(), 1);
  InitTracing(100);
  ASSERT_EQ(mkdir("SERIALCM.TRC", 0700), 0);  // the trace's file name taken by a folder
  qx_set_error_mode(QX_ERRORS_RECORD);
  Putchar('x');
  DonePort();
  const Seen e = LastError();
  EXPECT_EQ(e.held, 1);
  EXPECT_EQ(e.className, "EInOutError");
  EXPECT_GT(e.code, 0);
  EXPECT_EQ(IsComPortOpen(), 0);
  DonePort();
  EXPECT_EQ(LastError().held, 0);
  rmdir("SERIALCM.TRC");
  std::remove("SERIALCM.LOG");
}

}  // namespace
