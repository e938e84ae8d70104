// A dispatcher-suite backend whose line is a pty that the rig (control mode) makes per test and
// whose far end the rig plays: the far-end half shared by the real device layers' backends.
#pragma once

#include <string>
#include <vector>

#include "dispatch_backend.h"
#include "support/rig_client.h"

namespace qxtest {

class RigBackend : public DispatchBackend {
 public:
  // com: the COM number the pty is mapped as under Wine (0 natively).
  explicit RigBackend(int com) {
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

  void SetModemInputs(const ModemInputs& in) override {
    RigModemInputs r;
    r.cts = in.cts;
    r.dsr = in.dsr;
    r.ri = in.ri;
    r.dcd = in.dcd;
    rig_.SetModemInputs(id_, r);
  }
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

 protected:
  RigClient rig_;
  int id_ = -1;
  std::string path_;  // the pty slave's path
  std::string skip_;
};

}  // namespace qxtest
