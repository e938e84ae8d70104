// Line settings (baud, parity, data bits, stop bits) and hardware and software flow control,
// all on the working copy of the device state record, reread from the device before each change.
#include <algorithm>
#include <chrono>

#include "dispatch/dispatcher.h"
#include "errors/result_codes.h"

namespace qx {

namespace {

// Sentinels of ChangeLine that keep the current value.
constexpr uint32_t kKeepBaud = 0;
constexpr uint8_t kKeepParity = 5;
constexpr uint8_t kKeepDataBits = 9;
constexpr uint8_t kKeepStopBits = 3;

// The wait for the output ring to drain: polls 2 ms apart, about 10 s in all. A sleep may last
// a whole timer tick, so the 10 s are a deadline on the monotonic clock as well as a count.
constexpr int kIdleDrainPolls = 5000;
constexpr uint32_t kIdleDrainPollMs = 2;
constexpr auto kIdleDrainLimit = std::chrono::milliseconds(kIdleDrainPolls * kIdleDrainPollMs);

constexpr char kXon = 17, kXoff = 19;

// The platform's baud codes 0xFF10..0xFF27; 0 where a code stands for no rate.
constexpr uint32_t kBaudCodeFirst = 0xFF10;
constexpr uint32_t kBaudCodeLast = 0xFF27;
constexpr uint32_t kBaudCodes[kBaudCodeLast - kBaudCodeFirst + 1] = {
    110, 300, 600,   1200,   2400, 4800, 9600, 14400, 19200,  // 0xFF10..0xFF18
    0,   0,   38400,                                          // 0xFF19..0xFF1B
    0,   0,   0,     56000,                                   // 0xFF1C..0xFF1F
    0,   0,   0,     128000,                                  // 0xFF20..0xFF23
    0,   0,   0,     256000,                                  // 0xFF24..0xFF27
};

uint16_t Limit16(uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 0xFFFF)); }

}  // namespace

uint32_t TQxBaseDispatcher::BaudFromCode(uint32_t b) {
  if (b == 0xFEFF) return 115200;
  if (b >= kBaudCodeFirst && b <= kBaudCodeLast) {
    uint32_t rate = kBaudCodes[b - kBaudCodeFirst];
    return rate != 0 ? rate : b;
  }
  return b;
}

uint32_t TQxBaseDispatcher::LineIdleMs(uint32_t baud, const TDeviceState& record) {
  uint32_t rate = BaudFromCode(baud);
  // A device that reports baud 0 has no character time to wait for: the drain of the output
  // ring is all the wait there is.
  if (rate == 0) return 0;
  uint64_t bits = uint64_t{record.ByteSize} + 2 + (record.Parity != kParityNone ? 1 : 0) +
                  (record.StopBits != kStopOne ? 1 : 0);
  // In units of 100 ns: 18 character times, doubled when that is under 1 ms.
  uint64_t t = uint64_t{10000000u / rate} * bits * 18;
  if (t < 10000) t *= 2;
  uint64_t ms = t / 10000 + (t % 10000 != 0 ? 1 : 0);
  return static_cast<uint32_t>(std::min<uint64_t>(ms, 0xFFFFFFFFu));
}

void TQxBaseDispatcher::ReadStateRecord() {
  if (!gone_) DeviceGetState(state_);
}

void TQxBaseDispatcher::WaitLineIdle() {
  // Runs outside mainLock_: the output thread keeps draining meanwhile.
  if (gone_) return;  // nothing leaves a device that went away
  const auto end = std::chrono::steady_clock::now() + kIdleDrainLimit;
  for (int i = 0; i < kIdleDrainPolls && OutputWaiting() > 0 && std::chrono::steady_clock::now() < end; ++i) {
    LineIdleSleep(kIdleDrainPollMs);
  }
  uint32_t baud;
  TDeviceState record;
  {
    LockGuard g(mainLock_);
    ReadStateRecord();
    record = state_;
    baud = appliedBaud_;
  }
  LineIdleSleep(LineIdleMs(baud, record));
}

int32_t TQxBaseDispatcher::ChangeLine(uint32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
  // Values no line can carry are refused before the device sees them.
  if (parity > kKeepParity || (dataBits != kKeepDataBits && (dataBits < 4 || dataBits > 8)))
    return kErrBadArgument;
  uint32_t newBaud;
  uint8_t newParity, newBits, newStop;
  {
    LockGuard g(mainLock_);
    ReadStateRecord();
    if (stopBits != kKeepStopBits) {
      if (stopBits == 0) stopBits = 1;
      if (stopBits > 2) stopBits = 2;
    }
    newBaud = baud != kKeepBaud ? baud : state_.BaudRate;
    newParity = parity != kKeepParity ? parity : state_.Parity;
    newBits = dataBits != kKeepDataBits ? dataBits : state_.ByteSize;
    newStop = state_.StopBits;
    if (stopBits != kKeepStopBits) newStop = stopBits == 1 ? kStopOne : kStopTwo;
    if (newBits == 5) newStop = kStopOneAndHalf;  // five data bits always go with 1.5 stop bits
    if (newBaud == state_.BaudRate && newParity == state_.Parity && newBits == state_.ByteSize &&
        newStop == state_.StopBits)
      return 0;
  }
  WaitLineIdle();
  LockGuard g(mainLock_);
  ReadStateRecord();
  state_.BaudRate = newBaud;
  state_.Parity = newParity;
  state_.ByteSize = newBits;
  state_.StopBits = newStop;
  return ApplyDeviceState(state_);
}

void TQxBaseDispatcher::ReadLine(uint32_t& baud, uint16_t& parity, uint8_t& dataBits, uint8_t& stopBits) {
  LockGuard g(mainLock_);
  ReadStateRecord();
  baud = BaudFromCode(state_.BaudRate);
  parity = state_.Parity;
  dataBits = state_.ByteSize;
  stopBits = state_.StopBits != kStopOne ? 2 : 1;
}

int32_t TQxBaseDispatcher::ApplyDeviceState(TDeviceState& record) {
  LockGuard g(mainLock_);
  // The levels asked for by hand survive every change of the line settings.
  if (!dtrFlow_) SetDtrControl(record, dtrState_ ? kControlEnable : kControlDisable);
  if (!rtsFlow_) SetRtsControl(record, rtsState_ ? kControlEnable : kControlDisable);
  // A device that went away takes no settings: the record keeps them, as the shadow of what
  // was asked for.
  int32_t result = gone_ ? 0 : DeviceSetState(record);
  appliedBaud_ = record.BaudRate;
  DriveDtr(dtrState_);
  if (!rs485_) DriveRts(rtsState_);
  return result;
}

int32_t TQxBaseDispatcher::ConfigureHardwareFlow(uint32_t full, uint32_t resume, uint32_t options) {
  if (full < resume || full > inSize_) return kErrBadArgument;
  LockGuard g(mainLock_);
  ReadStateRecord();
  state_.Flags &= ~(kDcbOutxCtsFlow | kDcbOutxDsrFlow | kDcbDtrControlMask | kDcbRtsControlMask);
  dtrFlow_ = false;
  rtsFlow_ = false;
  if (options & kHwFlowDtr) {
    SetDtrControl(state_, kControlHandshake);
    dtrFlow_ = true;
  } else if (dtrState_) {
    SetDtrControl(state_, kControlEnable);
  }
  if (options & kHwFlowRts) {
    SetRtsControl(state_, kControlHandshake);
    rtsFlow_ = true;
  } else if (rtsState_) {
    SetRtsControl(state_, kControlEnable);
  }
  // RS485 on this platform family: the driver raises RTS while it transmits.
  if (rs485_) {
    SetRtsControl(state_, kControlToggle);
    rtsFlow_ = true;
  }
  // The driver holds the sender off when more than `full` bytes wait in its queue and lets it go
  // on again below `resume`.
  state_.XoffLim = Limit16(inSize_ - full);
  state_.XonLim = Limit16(resume);
  if (options & kHwFlowRequireDsr) state_.Flags |= kDcbOutxDsrFlow;
  if (options & kHwFlowRequireCts) state_.Flags |= kDcbOutxCtsFlow;
  return ApplyDeviceState(state_);
}

// ---- the engine's input handshake

void TQxBaseDispatcher::SetEngineHandshake(bool dtr, bool rts, uint16_t xonLim, uint16_t xoffLim) {
  LockGuard g(mainLock_);
  engineDtrHandshake_ = dtr;
  engineRtsHandshake_ = rts;
  handshakeFull_ = inSize_ > xoffLim ? inSize_ - xoffLim : 0;
  handshakeResume_ = xonLim;
  if (!dtr && !rts) {
    inputHeld_ = false;
    return;
  }
  DriveHandshakeLines(!inputHeld_);
}

void TQxBaseDispatcher::DriveHandshakeLines(bool on) {
  if (gone_) return;
  if (engineDtrHandshake_) DeviceEscape(on ? kEscSetDtr : kEscClrDtr);
  if (engineRtsHandshake_) DeviceEscape(on ? kEscSetRts : kEscClrRts);
}

void TQxBaseDispatcher::InputHandshakePass() {
  if (!engineDtrHandshake_ && !engineRtsHandshake_) return;
  uint32_t fill;
  bool full;
  {
    LockGuard in(inLock_);
    if (!inRing_.Allocated()) return;
    full = inRing_.Full();
    fill = inRing_.Used();
  }
  LockGuard g(mainLock_);
  // A threshold above the ring's size is reached when the ring is full.
  if (!inputHeld_ && (fill > handshakeFull_ || full)) {
    inputHeld_ = true;
    DriveHandshakeLines(false);
  } else if (inputHeld_ && !full && (fill < handshakeResume_ || fill == 0)) {
    inputHeld_ = false;
    DriveHandshakeLines(true);
  }
}

int32_t TQxBaseDispatcher::ConfigureSoftwareFlow(uint32_t full, uint32_t resume, uint32_t options) {
  if (full < resume || full > inSize_) return kErrBadArgument;
  LockGuard g(mainLock_);
  ReadStateRecord();
  // Only switches sides on; a side not named keeps its bit.
  if (options & kSwFlowReceive) {
    state_.Flags |= kDcbInX;
    state_.XoffLim = Limit16(inSize_ - full);
    state_.XonLim = Limit16(resume);
    state_.XonChar = kXon;
    state_.XoffChar = kXoff;
  }
  if (options & kSwFlowTransmit) {
    state_.Flags |= kDcbOutX;
    state_.XonChar = kXon;
    state_.XoffChar = kXoff;
  }
  return ApplyDeviceState(state_);
}

int32_t TQxBaseDispatcher::DisableSoftwareFlow() {
  LockGuard g(mainLock_);
  ReadStateRecord();
  state_.Flags &= ~(kDcbOutX | kDcbInX);
  return ApplyDeviceState(state_);
}

int32_t TQxBaseDispatcher::ChangeFlowChars(uint8_t xon, uint8_t xoff) {
  LockGuard g(mainLock_);
  ReadStateRecord();
  state_.XonChar = static_cast<char>(xon);
  state_.XoffChar = static_cast<char>(xoff);
  return ApplyDeviceState(state_);
}

}  // namespace qx
