// The levels a test's far end puts on the modem inputs of the port under test: one record for
// every far end (the simulated line, the rig's ptys through the modem shim, the real UART).
#pragma once

namespace qxtest {

struct ModemInputs {
  bool cts = false;
  bool dsr = false;
  bool ri = false;
  bool dcd = false;
};

}  // namespace qxtest
