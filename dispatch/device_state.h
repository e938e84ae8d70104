// The device state record (the line settings of a serial device, in the Win32 DCB layout so
// that the Win32 device layer hands it to the system unchanged) and the device status record.
#pragma once

#include <cstdint>

namespace qx {

struct TDeviceState {
  uint32_t DCBlength;
  uint32_t BaudRate;
  uint32_t Flags;
  uint16_t wReserved;
  uint16_t XonLim;
  uint16_t XoffLim;
  uint8_t ByteSize;
  uint8_t Parity;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t StopBits;  // 0 one, 1 one and a half, 2 two
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  uint16_t wReserved1;
};
static_assert(sizeof(TDeviceState) == 28, "the record keeps the DCB layout");

// Flag word bits.
constexpr uint32_t kDcbBinary = 1u << 0;
constexpr uint32_t kDcbParityCheck = 1u << 1;
constexpr uint32_t kDcbOutxCtsFlow = 1u << 2;
constexpr uint32_t kDcbOutxDsrFlow = 1u << 3;
constexpr uint32_t kDcbDtrControlShift = 4;
constexpr uint32_t kDcbDtrControlMask = 3u << kDcbDtrControlShift;
constexpr uint32_t kDcbDsrSensitivity = 1u << 6;
constexpr uint32_t kDcbTxContinueOnXoff = 1u << 7;
constexpr uint32_t kDcbOutX = 1u << 8;
constexpr uint32_t kDcbInX = 1u << 9;
constexpr uint32_t kDcbErrorChar = 1u << 10;
constexpr uint32_t kDcbNull = 1u << 11;
constexpr uint32_t kDcbRtsControlShift = 12;
constexpr uint32_t kDcbRtsControlMask = 3u << kDcbRtsControlShift;
constexpr uint32_t kDcbAbortOnError = 1u << 14;

// DTR and RTS control field values.
constexpr uint32_t kControlDisable = 0;
constexpr uint32_t kControlEnable = 1;
constexpr uint32_t kControlHandshake = 2;
constexpr uint32_t kControlToggle = 3;  // RTS only

inline uint32_t DtrControl(const TDeviceState& s) {
  return (s.Flags & kDcbDtrControlMask) >> kDcbDtrControlShift;
}
inline uint32_t RtsControl(const TDeviceState& s) {
  return (s.Flags & kDcbRtsControlMask) >> kDcbRtsControlShift;
}
inline void SetDtrControl(TDeviceState& s, uint32_t v) {
  s.Flags = (s.Flags & ~kDcbDtrControlMask) | ((v << kDcbDtrControlShift) & kDcbDtrControlMask);
}
inline void SetRtsControl(TDeviceState& s, uint32_t v) {
  s.Flags = (s.Flags & ~kDcbRtsControlMask) | ((v << kDcbRtsControlShift) & kDcbRtsControlMask);
}

// The device status record: driver error flags, driver input queue count, output count.
struct TDeviceStatus {
  uint32_t Flags;
  uint32_t InQueue;
  uint32_t OutQueue;
};

}  // namespace qx
