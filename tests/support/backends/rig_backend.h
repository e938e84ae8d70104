// The dispatcher-suite backends of this system's real device layer on a line whose far end the
// rig plays (control mode): a pty the rig makes per test, or the real UART of the QEMU guest
// (scripts/uart-rig), the guest's /dev/ttyS1, a 16550A under Linux's 8250 driver, or its
// /dev/ttyUSB0, an FTDI adapter under ftdi_sio (QX_UART_KIND says which).
//
// Every such backend is the same class of its system (line_backend_posix.cpp,
// line_backend_win32.cpp); the lines differ only in their name, the COM number the line is
// mapped as under Wine and what the line can show, which is one row of that file's table.
//
// On the real UART the line is the real driver's: its modem lines (with the modem shim in the
// emulator for the far end's view), its breaks, its counters and its waits. The emulated UART
// cannot make parity, framing or overrun errors, so line-error injection stays with the
// simulated device and the pty with the shim.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/backends/dispatch_backend.h"
#include "support/far_end/rig_client.h"

namespace qxtest {

class RigBackend : public DispatchBackend {
 public:
  // com: the COM number the line is mapped as under Wine (0 natively).
  explicit RigBackend(int com) {
    if (!RigClient::Available()) {
      skip_ = "needs the pty rig in control mode (QX_RIG_PORT)";
      return;
    }
    id_ = rig_.NewPty(com, &path_);
    if (id_ < 0) skip_ = "rig: " + rig_.LastError();
  }
  ~RigBackend() override {
    if (id_ >= 0) rig_.Close(id_);
  }

  std::string SkipReason() override { return skip_; }

  void FarWrite(const std::vector<uint8_t>& bytes) override { rig_.Write(id_, bytes); }
  std::vector<uint8_t> FarRead(size_t n, uint32_t timeoutMs) override { return rig_.Read(id_, n, timeoutMs); }
  void StallFarEnd(bool on) override { rig_.Stall(id_, on); }

  void SetModemInputs(const ModemInputs& in) override { rig_.SetModemInputs(id_, in); }
  ModemOutputs FarModemOutputs() override {
    RigModemOutputs r;
    rig_.GetModemOutputs(id_, r);
    return {r.dtr, r.rts};
  }
  int BreakCount() override {
    RigModemOutputs r;
    return rig_.GetModemOutputs(id_, r) ? r.breaks : 0;
  }
  void InjectLineErrors(uint32_t overruns, uint32_t parity, uint32_t framing, uint32_t breaks) override {
    rig_.BumpErrors(id_, overruns, parity, framing, breaks);
  }

  // ---- what only the real UART does
  // A break from the far end, and the framing the driver programmed into the UART (as the
  // emulator passed it on to the far end's tty).
  bool FarBreak() { return rig_.Break(id_); }
  bool FarLine(RigLineSettings& line) { return rig_.GetLine(id_, line); }
  // The far end reads no more than bytesPerSecond (0: as fast as bytes come). The emulated UART
  // sends as fast as the far end's pty takes bytes, so once that pty is full this is the line's
  // pace.
  bool FarPace(uint32_t bytesPerSecond) { return rig_.Pace(id_, bytesPerSecond); }

 protected:
  RigClient rig_;
  int id_ = -1;
  std::string path_;  // the line's device path (the pty slave, or the guest's UART)
  std::string skip_;
};

// The real UART's backend of this system (a new far end per call). Use only in the guest.
std::unique_ptr<RigBackend> MakeUartBackend();

}  // namespace qxtest
