// The Win32 device leaves the driver as it found it: the device state record (DCB) and the
// time-outs are saved at open and put back at close, and the flags that change the data
// (abort on error, null stripping, DSR sensitivity, error-character replacement) are off, with
// raw mode on, while the port is open. Under Wine a pseudo-terminal that the pty rig (control
// mode) maps as a COM port; cases skip without the rig.
//
// What Wine keeps between two opens of such a port is what the pseudo-terminal's termios holds
// (speed, stop bits, the flow characters, ...): the first case shows the save and restore of
// those on the real port. Wine reports the four flags as off and raw mode as on whatever was
// written, even within one open, and starts every open with zero time-outs, so for those the
// second group stands a model of a driver that keeps every field behind the device layer's
// settings calls.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "device/win32_device.h"
#include "support/far_end/rig_pty_test.h"
#include "support/helpers/eventually.h"
#include "support/helpers/take_input.h"

namespace {

using qx::TDeviceState;
using qx::TDeviceTimeouts;
using qx::TQxWin32Dispatcher;
using qxtest::Eventually;
using qxtest::TakeAll;

constexpr uint8_t kRaiseBoth = qx::kLineRaiseDtr | qx::kLineRaiseRts;
constexpr uint32_t kDataChanging = qx::kDcbAbortOnError | qx::kDcbNull | qx::kDcbDsrSensitivity | qx::kDcbErrorChar;

// The port opened the way another program would, with no library in between.
class OwnHandle {
 public:
  explicit OwnHandle(const std::string& name)
      : h_(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr)) {}
  ~OwnHandle() {
    if (ok()) CloseHandle(h_);
  }
  OwnHandle(const OwnHandle&) = delete;
  OwnHandle& operator=(const OwnHandle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

DCB StateOf(HANDLE h) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  EXPECT_TRUE(GetCommState(h, &dcb)) << GetLastError();
  return dcb;
}

TDeviceState AsRecord(const DCB& dcb) {
  TDeviceState r;
  std::memcpy(&r, &dcb, sizeof r);
  return r;
}

// What the previous program leaves: 9600 baud, two stop bits, other flow characters, and the
// four flags with raw mode off.
DCB PreviousProgramsState(DCB dcb) {
  dcb.BaudRate = 9600;
  dcb.StopBits = TWOSTOPBITS;
  dcb.XonChar = 0x21;
  dcb.XoffChar = 0x23;
  dcb.fBinary = FALSE;
  dcb.fAbortOnError = TRUE;
  dcb.fNull = TRUE;
  dcb.fDsrSensitivity = TRUE;
  dcb.fErrorChar = TRUE;
  dcb.ErrorChar = '?';
  return dcb;
}

constexpr TDeviceTimeouts kPreviousTimeouts = {50, 2, 300, 4, 500};

class LayerDispatcher : public TQxWin32Dispatcher {
 public:
  LayerDispatcher() : TQxWin32Dispatcher(nullptr) {}
  ~LayerDispatcher() override { Shutdown(); }
  using TQxWin32Dispatcher::DeviceGetState;
  using TQxWin32Dispatcher::DriverGetTimeouts;
  using TQxWin32Dispatcher::LastDeviceError;
};

class Win32DriverSettings : public qxtest::RigPtyTest {
 protected:
  void SetUp() override {
    qxtest::RigPtyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The pty's settings as this test found them, put back at its end.
    OwnHandle own(port_);
    ASSERT_TRUE(own.ok()) << GetLastError();
    found_ = StateOf(own.get());
  }
  void TearDown() override {
    if (found_.DCBlength != 0) {
      OwnHandle own(port_);
      if (own.ok()) SetCommState(own.get(), &found_);
    }
    qxtest::RigPtyTest::TearDown();
  }
  int32_t Open(qx::TQxBaseDispatcher& d) { return d.OpenDispatcher(port_, 115200, 0, 8, 1, 4096, 4096, kRaiseBoth); }

  DCB found_{};
};

TEST_F(Win32DriverSettings, TheDcbFoundAtOpenIsBackAfterTheCloseAndZeroBytesPass) {
  {
    OwnHandle previous(port_);
    ASSERT_TRUE(previous.ok()) << GetLastError();
    DCB left = PreviousProgramsState(StateOf(previous.get()));
    ASSERT_TRUE(SetCommState(previous.get(), &left)) << GetLastError();
  }
  {
    // What Wine keeps of it from one open to the next: the fields checked below.
    OwnHandle look(port_);
    ASSERT_TRUE(look.ok());
    DCB kept = StateOf(look.get());
    ASSERT_EQ(kept.BaudRate, 9600u);
    ASSERT_EQ(kept.StopBits, TWOSTOPBITS);
    ASSERT_EQ(kept.XonChar, 0x21);
  }

  LayerDispatcher d;
  ASSERT_EQ(Open(d), 0);
  TDeviceState open{};
  ASSERT_EQ(d.DeviceGetState(open), 0);
  EXPECT_EQ(open.BaudRate, 115200u);
  EXPECT_EQ(open.StopBits, ONESTOPBIT);
  EXPECT_EQ(open.Flags & kDataChanging, 0u);
  EXPECT_NE(open.Flags & qx::kDcbBinary, 0u);
  // Zero bytes from the far end reach the input ring. (Wine does not strip them even with null
  // stripping on, so here this shows only their way through the layer; that the flag is off
  // while open, on a driver that would act on it, the model case below shows.)
  const std::vector<uint8_t> sent = {0x00, 0x41, 0x00, 0x00, 0x42, 0x00};
  ASSERT_TRUE(rig_.Write(kRigPty, sent)) << rig_.LastError();
  std::vector<uint8_t> got;
  EXPECT_TRUE(Eventually([&] { TakeAll(d, got); return got.size() >= sent.size(); })) << got.size();
  EXPECT_EQ(got, sent);
  d.CloseDispatcher();
  ASSERT_EQ(d.DeviceHandle(), -1);

  OwnHandle after(port_);
  ASSERT_TRUE(after.ok()) << GetLastError();
  DCB back = StateOf(after.get());
  EXPECT_EQ(back.BaudRate, 9600u);
  EXPECT_EQ(back.StopBits, TWOSTOPBITS);
  EXPECT_EQ(back.XonChar, 0x21);
  EXPECT_EQ(back.XoffChar, 0x23);
}

// ---- a driver that keeps every field between opens

// Stands behind the device layer's settings calls and the test's own: every call goes to the
// system, and the fields Wine does not keep (the four flags and raw mode, the time-outs) are
// kept here, across handles, the way a Windows driver keeps them in its device.
class KeepingDriver {
 public:
  static constexpr uint32_t kKeptFlags = kDataChanging | qx::kDcbBinary;

  void AfterGet(TDeviceState& r) {
    std::lock_guard<std::mutex> g(m_);
    r.Flags = (r.Flags & ~kKeptFlags) | flags_;
  }
  void AfterSet(const TDeviceState& r) {
    std::lock_guard<std::mutex> g(m_);
    flags_ = r.Flags & kKeptFlags;
  }
  TDeviceTimeouts Timeouts() {
    std::lock_guard<std::mutex> g(m_);
    return timeouts_;
  }
  void SetTimeouts(const TDeviceTimeouts& t) {
    std::lock_guard<std::mutex> g(m_);
    timeouts_ = t;
  }

  // The test's own handle, as another program uses the driver.
  bool Set(HANDLE h, const DCB& dcb) {
    DCB copy = dcb;
    if (!SetCommState(h, &copy)) return false;
    AfterSet(AsRecord(dcb));
    return true;
  }
  TDeviceState Get(HANDLE h) {
    TDeviceState r = AsRecord(StateOf(h));
    AfterGet(r);
    return r;
  }

 private:
  std::mutex m_;
  uint32_t flags_ = qx::kDcbBinary;
  TDeviceTimeouts timeouts_{};
};

class ModelDispatcher : public LayerDispatcher {
 public:
  explicit ModelDispatcher(KeepingDriver& driver) : driver_(driver) {}
  ~ModelDispatcher() override { Shutdown(); }

  // Fails the first write of the device state record that clears a data-changing flag, with
  // the system's own error for a record it refuses.
  bool refuseClearing = false;

  bool DriverGetState(TDeviceState& r) override {
    if (!TQxWin32Dispatcher::DriverGetState(r)) return false;
    driver_.AfterGet(r);
    return true;
  }
  bool DriverSetState(const TDeviceState& r) override {
    if (refuseClearing && (r.Flags & kDataChanging) == 0) {
      refuseClearing = false;
      TDeviceState bad = r;
      bad.ByteSize = 3;  // no driver takes that
      return TQxWin32Dispatcher::DriverSetState(bad);
    }
    if (!TQxWin32Dispatcher::DriverSetState(r)) return false;
    driver_.AfterSet(r);
    return true;
  }
  bool DriverGetTimeouts(TDeviceTimeouts& t) override {
    if (!TQxWin32Dispatcher::DriverGetTimeouts(t)) return false;
    t = driver_.Timeouts();
    return true;
  }
  bool DriverSetTimeouts(const TDeviceTimeouts& t) override {
    if (!TQxWin32Dispatcher::DriverSetTimeouts(t)) return false;
    driver_.SetTimeouts(t);
    return true;
  }

 private:
  KeepingDriver& driver_;
};

class Win32DriverSettingsKept : public Win32DriverSettings {
 protected:
  // The previous program: opens the port itself, leaves its DCB and time-outs, closes.
  void LeavePreviousSettings() {
    OwnHandle previous(port_);
    ASSERT_TRUE(previous.ok()) << GetLastError();
    ASSERT_TRUE(driver_.Set(previous.get(), PreviousProgramsState(StateOf(previous.get())))) << GetLastError();
    COMMTIMEOUTS to;
    std::memcpy(&to, &kPreviousTimeouts, sizeof to);
    ASSERT_TRUE(SetCommTimeouts(previous.get(), &to)) << GetLastError();
    driver_.SetTimeouts(kPreviousTimeouts);
  }

  KeepingDriver driver_;
};

TEST_F(Win32DriverSettingsKept, DataChangingFlagsAreOffWhileOpenAndBothRecordsComeBackAtClose) {
  LeavePreviousSettings();
  TDeviceState before{};
  {
    OwnHandle look(port_);
    ASSERT_TRUE(look.ok());
    before = driver_.Get(look.get());
    ASSERT_EQ(before.Flags & KeepingDriver::kKeptFlags, kDataChanging);  // the model keeps them
  }

  ModelDispatcher d(driver_);
  ASSERT_EQ(Open(d), 0);
  ASSERT_TRUE(d.ThreadsStarted());
  TDeviceState open{};
  ASSERT_EQ(d.DeviceGetState(open), 0);
  EXPECT_EQ(open.Flags & kDataChanging, 0u) << std::hex << open.Flags;
  EXPECT_NE(open.Flags & qx::kDcbBinary, 0u);
  EXPECT_EQ(open.BaudRate, 115200u);
  // The fields the engine does not write stay as the driver had them.
  EXPECT_EQ(open.XonChar, 0x21);
  // The engine's own time-outs are in use while open, not the previous program's.
  ASSERT_TRUE(Eventually([&] {
    TDeviceTimeouts t{};
    return d.DriverGetTimeouts(t) && t.ReadIntervalTimeout == MAXDWORD;
  }));
  d.CloseDispatcher();
  ASSERT_EQ(d.DeviceHandle(), -1);

  // Opened again by another program: the DCB and the time-outs are what the previous one left.
  OwnHandle after(port_);
  ASSERT_TRUE(after.ok()) << GetLastError();
  const TDeviceState back = driver_.Get(after.get());
  EXPECT_EQ(back.Flags, before.Flags) << std::hex << back.Flags << " " << before.Flags;
  EXPECT_EQ(back.BaudRate, 9600u);
  EXPECT_EQ(back.StopBits, TWOSTOPBITS);
  const TDeviceTimeouts t = driver_.Timeouts();
  EXPECT_EQ(t.ReadIntervalTimeout, kPreviousTimeouts.ReadIntervalTimeout);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, kPreviousTimeouts.ReadTotalTimeoutMultiplier);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, kPreviousTimeouts.ReadTotalTimeoutConstant);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, kPreviousTimeouts.WriteTotalTimeoutMultiplier);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, kPreviousTimeouts.WriteTotalTimeoutConstant);
}

TEST_F(Win32DriverSettingsKept, OpenFailsWhenTheDriverKeepsTheFlagsAndTheDeviceIsFreeAgain) {
  LeavePreviousSettings();
  {
    ModelDispatcher d(driver_);
    d.refuseClearing = true;
    const int32_t rc = Open(d);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(rc, -d.LastDeviceError());
    EXPECT_EQ(d.DeviceHandle(), -1);
    EXPECT_FALSE(d.IsOpen());
    EXPECT_FALSE(d.ThreadsStarted());
  }
  // The handle was closed: the port opens, and with the flags cleared.
  ModelDispatcher again(driver_);
  ASSERT_EQ(Open(again), 0);
  TDeviceState open{};
  ASSERT_EQ(again.DeviceGetState(open), 0);
  EXPECT_EQ(open.Flags & kDataChanging, 0u);
  again.CloseDispatcher();
}

}  // namespace
