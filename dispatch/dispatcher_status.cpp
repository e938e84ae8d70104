// Line errors, the modem status shadow, DTR/RTS, break and RS485 mode.
#include "dispatch/dispatcher.h"
#include "clock/engine_clock.h"
#include "errors/result_codes.h"

namespace qx {

namespace {

constexpr uint32_t kErrorBits = kErrRxOverflow | kErrOverrun | kErrParity | kErrFraming | kErrBreak;

// Line error codes in the order they are reported: the first pending bit wins.
struct LineErrorCode {
  uint32_t bit;
  int32_t code;
};
constexpr LineErrorCode kLineErrorOrder[] = {
    {kErrRxOverflow, 1}, {kErrOverrun, 2}, {kErrParity, 3}, {kErrFraming, 4}, {kErrBreak, 9},
};

constexpr uint32_t kChangeBits = 0x0F;
constexpr uint32_t kLineBits = 0xF0;
constexpr uint32_t kRingChanged = 0x04;

}  // namespace

TDeviceStatus TQxBaseDispatcher::RefreshLineStatusRecord(bool forOutput) {
  // The device call takes the output lock for the output count, so it runs before mainLock_.
  TDeviceStatus status{};
  uint32_t errors = 0;
  if (gone_) {
    // Nothing more comes from a device that went away; the output count is the ring's.
    status.OutQueue = OutputRingCount();
  } else {
    errors = forOutput ? DeviceErrorsForOutput(status) : DeviceErrors(status);
  }
  LockGuard g(mainLock_);
  status_ = status;
  lineErrors_ |= errors & kErrorBits;  // errors accumulate until taken
  if (errors & kErrorBits) HostSignal().Raise();
  return status;
}

void TQxBaseDispatcher::RefreshLineStatus() { RefreshLineStatusRecord(); }

int32_t TQxBaseDispatcher::TakeLineError() {
  LockGuard g(mainLock_);
  for (const auto& e : kLineErrorOrder) {
    if (lineErrors_ & e.bit) {
      // Errors that came together are reported once; a break stays until TakeBreak.
      lineErrors_ &= ~(kErrRxOverflow | kErrOverrun | kErrParity | kErrFraming);
      return e.code;
    }
  }
  return 0;
}

bool TQxBaseDispatcher::TakeBreak() {
  LockGuard g(mainLock_);
  bool pending = (lineErrors_ & kErrBreak) != 0;
  lineErrors_ &= ~kErrBreak;
  return pending;
}

uint32_t TQxBaseDispatcher::ReadModemStatus(uint8_t mask) {
  LockGuard g(mainLock_);
  // A device that went away keeps the levels last read.
  uint32_t status = gone_ ? modemShadow_ : DeviceModemStatus();
  // New line levels, change bits kept; the device reports levels only.
  modemShadow_ = (status & kLineBits) | (modemShadow_ & kChangeBits);
  if (ringSeen_.exchange(false)) modemShadow_ |= kRingChanged;
  uint32_t result = modemShadow_ & 0xFF;
  modemShadow_ &= mask;
  return result;
}

void TQxBaseDispatcher::RefreshModemStatus() {
  LockGuard g(mainLock_);
  uint32_t old = modemShadow_;
  ReadModemStatus(0xFF);
  modemShadow_ |= ((old ^ modemShadow_) & kLineBits) >> 4;
  if ((old ^ modemShadow_) & kLineBits) HostSignal().Raise();
}

bool TQxBaseDispatcher::CtsOn() { return (ReadModemStatus(0xFE) & kMsCts) != 0; }
bool TQxBaseDispatcher::DsrOn() { return (ReadModemStatus(0xFD) & kMsDsr) != 0; }

int32_t TQxBaseDispatcher::DriveDtr(bool level) {
  if (dtrFlow_) return 1;  // the driver drives DTR
  // On a device that went away the level is only stored.
  int32_t rc = gone_ ? 0 : DeviceEscape(level ? kEscSetDtr : kEscClrDtr);
  dtrState_ = level;
  HostSignal().Raise();
  return rc < 0 ? kErrBadArgument : rc;
}

int32_t TQxBaseDispatcher::DriveRts(bool level) {
  if (rtsFlow_) return 1;  // handshake or RS485 toggle: the driver drives RTS
  int32_t rc = gone_ ? 0 : DeviceEscape(level ? kEscSetRts : kEscClrRts);
  rtsState_ = level;
  HostSignal().Raise();
  return rc < 0 ? kErrBadArgument : rc;
}

void TQxBaseDispatcher::TimedBreak(int32_t ticks, bool pumpMessages) {
  if (gone_) return;  // no line to hold the break on
  if (rs485_) DriveRts(true);
  DeviceSetBreak(true);
  DelayTicks(ticks, pumpMessages);
  DeviceSetBreak(false);
  if (rs485_ && OutputWaiting() == 0) DriveRts(false);
}

void TQxBaseDispatcher::DriveBreak(bool on) {
  if (gone_) return;
  if (on) {
    if (rs485_) DriveRts(true);
    DeviceSetBreak(true);
  } else {
    DeviceSetBreak(false);
    if (rs485_ && OutputWaiting() == 0) DriveRts(false);
  }
}

void TQxBaseDispatcher::ChangeRS485(bool on) {
  LockGuard g(mainLock_);
  rs485_ = on;
  // This platform counts as the NT family: the driver's RTS toggle frames each transmission
  // (ConfigureHardwareFlow), so no UART base address is asked for.
  if (auto* t = outThread_.load())
    t->SetPriority(priorityBoost_ + (on ? kRS485OutputThreadPriority : kDispatcherThreadPriority));
}

}  // namespace qx
