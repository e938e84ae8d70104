// The network device as a backend of the dispatcher suite: TQxNetDispatcher on
// rfc2217://127.0.0.1:<port>, where ser2net serves a pty whose far end the rig plays, with the
// modem shim preloaded into ser2net so that DTR, RTS, the modem inputs and breaks are real at
// the pty (tests/net/net_rig.py runs ser2net and the rig; elsewhere the backend skips).
//
// The served pty is the rig's pty 0, the one ser2net holds open for its whole run; each test
// starts it from a known state (nothing unread, the modem inputs low, the far end reading).
//
// What goes through the network cannot show everything a local line shows; the capabilities
// say what, and the suite's skips say why.
#include <cstdlib>

#include "device/net_device.h"
#include "support/backends/dispatch_backend.h"
#include "support/far_end/rig_client.h"

namespace qxtest {

namespace {

constexpr int kServedPty = 0;

class NetBackend final : public DispatchBackend {
 public:
  NetBackend() {
    const char* port = std::getenv("QX_SER2NET_PORT");
    if (!port || !*port || !RigClient::Available()) {
      skip_ = "needs ser2net serving the rig's pty (tests/net/net_rig.py)";
      return;
    }
    url_ = std::string("rfc2217://127.0.0.1:") + port;
    if (!rig_.Connect()) {
      skip_ = "rig: " + rig_.LastError();
      return;
    }
    rig_.Stall(kServedPty, false);
    rig_.SetModemInputs(kServedPty, ModemInputs{});
    rig_.Flush(kServedPty);
  }
  ~NetBackend() override {
    if (rig_.Connected()) {
      rig_.Stall(kServedPty, false);
      rig_.Flush(kServedPty);
    }
  }

  std::string SkipReason() override { return skip_; }
  BackendCapabilities Capabilities() override {
    BackendCapabilities c;
    // DTR, RTS and breaks travel as SET-CONTROL; the inputs come back as NOTIFY-MODEMSTATE.
    c.modemLines = true;
    // ser2net sends no NOTIFY-LINESTATE for the errors the modem shim counts on the pty (seen:
    // none arrives within the suite's limits), so the reported errors are the scripted
    // server's cases.
    c.lineErrors = false;
    // A second client is ser2net's to admit or turn away, not the device's: no refusal of the
    // same kind as a busy local port.
    c.busyDevice = false;
    // Between the device and the pty sit two sockets' buffers and ser2net's own, megabytes on
    // loopback: a stalled far end holds a write pending only long after the suite's limits.
    c.stall = false;
    // An address with no listener is no missing file: the open gives the refusal's reason.
    c.missingDeviceResult = -qx::TQxNetDispatcher::kSysConnectionRefused;
    return c;
  }
  std::unique_ptr<qx::TQxBaseDispatcher> Make() override {
    return std::make_unique<qx::TQxNetDispatcher>(nullptr);
  }
  std::string DeviceName() override { return url_; }
  // Port 1 of the loopback address has no listener: the connection is refused.
  std::string MissingDeviceName() override { return "rfc2217://127.0.0.1:1"; }

  void FarWrite(const std::vector<uint8_t>& bytes) override { rig_.Write(kServedPty, bytes); }
  std::vector<uint8_t> FarRead(size_t n, uint32_t timeoutMs) override {
    return rig_.Read(kServedPty, n, timeoutMs);
  }
  void StallFarEnd(bool on) override { rig_.Stall(kServedPty, on); }
  void SetModemInputs(const ModemInputs& in) override { rig_.SetModemInputs(kServedPty, in); }
  ModemOutputs FarModemOutputs() override {
    RigModemOutputs r;
    rig_.GetModemOutputs(kServedPty, r);
    return {r.dtr, r.rts};
  }
  int BreakCount() override {
    RigModemOutputs r;
    return rig_.GetModemOutputs(kServedPty, r) ? r.breaks : 0;
  }

 private:
  RigClient rig_;
  std::string url_;
  std::string skip_;
};

}  // namespace

std::vector<BackendFactory> NetworkBackends() {
  return {{"NetSer2net", [] { return std::unique_ptr<DispatchBackend>(new NetBackend()); }}};
}

}  // namespace qxtest
