// The option bits of the dispatcher's line operations: the line flags of OpenDispatcher and
// the options of ConfigureHardwareFlow and ConfigureSoftwareFlow.
#pragma once

#include <cstdint>

namespace qx {

// Line flags of OpenDispatcher.
constexpr uint8_t kLineRaiseDtr = 0x01;
constexpr uint8_t kLineRaiseRts = 0x02;
constexpr uint8_t kLineDtrFlow = 0x10;
constexpr uint8_t kLineRtsFlow = 0x20;

// Options of ConfigureHardwareFlow.
constexpr uint32_t kHwFlowDtr = 0x01;         // DTR handshake
constexpr uint32_t kHwFlowRts = 0x02;         // RTS handshake
constexpr uint32_t kHwFlowRequireDsr = 0x04;  // output waits for DSR
constexpr uint32_t kHwFlowRequireCts = 0x08;  // output waits for CTS
// Options of ConfigureSoftwareFlow.
constexpr uint32_t kSwFlowTransmit = 0x01;  // output obeys XON/XOFF
constexpr uint32_t kSwFlowReceive = 0x02;   // input sends XON/XOFF

}  // namespace qx
