// The simulated device as a backend of the dispatcher suite.
#include <thread>

#include "support/backends/dispatch_backend.h"
#include "support/backends/sim_device.h"

namespace qxtest {

namespace {

// Runs the dispatcher suite on a scripted line held in memory. The far-end calls and the
// dispatchers that Make creates share one SimLine, so a second dispatcher finds the port in use
// while the first holds it open. Each backend built by the SimulatedBackends factory starts with a
// fresh line, so no state passes from one backend to the next.
class SimBackend final : public DispatchBackend {
 public:
  BackendCapabilities Capabilities() override {
    BackendCapabilities c;
    c.modemLines = true;
    c.lineErrors = true;
    c.busyDevice = true;
    c.stall = true;
    return c;
  }
  std::unique_ptr<qx::TQxBaseDispatcher> Make() override { return std::make_unique<SimDevice>(line_); }
  std::string DeviceName() override { return kSimDeviceName; }
  std::string MissingDeviceName() override { return kSimMissingName; }

  void FarWrite(const std::vector<uint8_t>& bytes) override { line_->Feed(bytes); }
  std::vector<uint8_t> FarRead(size_t n, uint32_t timeoutMs) override { return line_->TakeOutput(n, timeoutMs); }
  void StallFarEnd(bool on) override { line_->StallWrites(on); }

  void SetModemInputs(const ModemInputs& in) override {
    line_->SetModemInputs((in.cts ? qx::kMsCts : 0) | (in.dsr ? qx::kMsDsr : 0) | (in.ri ? qx::kMsRing : 0) |
                          (in.dcd ? qx::kMsRlsd : 0));
  }
  ModemOutputs FarModemOutputs() override { return {line_->Dtr(), line_->Rts()}; }
  int BreakCount() override { return line_->BreaksStarted(); }

  void InjectLineErrors(uint32_t overruns, uint32_t parity, uint32_t framing, uint32_t breaks) override {
    // A count only selects its bit: 3 overruns and 1 parity error set the overrun and parity bits
    // once each, and the numbers are dropped.
    line_->InjectErrors((overruns ? qx::kErrOverrun : 0) | (parity ? qx::kErrParity : 0) |
                        (framing ? qx::kErrFraming : 0) | (breaks ? qx::kErrBreak : 0));
  }
  int OpenDescriptorCount() override { return line_->OpenCount(); }

 private:
  std::shared_ptr<SimLine> line_ = std::make_shared<SimLine>();
};

}  // namespace

std::vector<BackendFactory> SimulatedBackends() {
  return {{"Simulated", [] { return std::unique_ptr<DispatchBackend>(new SimBackend()); }}};
}

}  // namespace qxtest
