// Status queries and actions of the port component: each is one dispatcher operation with the
// port state deciding whether the dispatcher may be used.
#include "port/com_port.h"

#include <algorithm>

#include "errors/exceptions.h"
#include "errors/result_codes.h"

namespace qx {

// ---- status queries: a port that is not open gives 0 or False and is never opened

uint16_t TQxCustomComPort::InputCount() {
  auto* d = OpenDispatcherRef();
  return d ? static_cast<uint16_t>(d->InputWaiting()) : 0;
}

uint16_t TQxCustomComPort::OutputCount() {
  auto* d = OpenDispatcherRef();
  // The ring holds at most 65535 bytes, but the driver's queue comes on top of it.
  return d ? static_cast<uint16_t>(std::min<uint32_t>(d->OutputWaiting(), 0xFFFF)) : 0;
}

bool TQxCustomComPort::TransmitterEmpty() {
  auto* d = OpenDispatcherRef();
  return d ? d->TransmitterEmpty() : true;
}

bool TQxCustomComPort::DsrState() {
  auto* d = OpenDispatcherRef();
  return d ? d->DsrOn() : false;
}

bool TQxCustomComPort::CtsState() {
  auto* d = OpenDispatcherRef();
  return d ? d->CtsOn() : false;
}

uint16_t TQxCustomComPort::LineErrorCode() {
  auto* d = OpenDispatcherRef();
  return d ? static_cast<uint16_t>(Check(d->TakeLineError())) : 0;
}

bool TQxCustomComPort::BreakReceived() {
  auto* d = OpenDispatcherRef();
  return d ? d->TakeBreak() : false;
}

bool TQxCustomComPort::DeviceLost() {
  auto* d = OpenDispatcherRef();
  return d ? d->DeviceGone() : false;
}

std::string TQxCustomComPort::DeviceLostMessage() {
  auto* d = OpenDispatcherRef();
  return d ? d->DeviceGoneMessage() : std::string();
}

// ---- actions: skipped while closing; otherwise the required dispatcher

void TQxCustomComPort::YieldToEngine() {
  if (state_ == psClosing) return;
  RequiredDispatcher().YieldToDevice();
}

void TQxCustomComPort::ClearInput() {
  if (state_ == psClosing) return;
  Check(RequiredDispatcher().DiscardInput());
}

void TQxCustomComPort::ClearOutput() {
  if (state_ == psClosing) return;
  Check(RequiredDispatcher().DiscardOutput());
}

void TQxCustomComPort::SendByte(uint8_t byte) {
  if (state_ == psClosing) return;
  const int32_t code = RequiredDispatcher().QueueOutputByte(byte);
  if (code != kErrDeviceLost) Check(code);
}

int32_t TQxCustomComPort::SendBlock(const void* data, uint16_t count) {
  if (state_ == psClosing) return 0;
  if (data == nullptr && count != 0) {
    Check(kErrBadArgument);
    return 0;
  }
  const int32_t code = RequiredDispatcher().QueueOutputBlock(data, count);
  if (code != kErrDeviceLost) Check(code);
  return 0;
}

uint8_t TQxCustomComPort::ReceiveByte() {
  if (state_ == psClosing) return 0;
  uint8_t b = 0;
  const int32_t code = RequiredDispatcher().TakeInputByte(b);
  if (code == kOk) return b;
  Check(code);
  return 0;
}

uint16_t TQxCustomComPort::ReceiveBlock(uint8_t* buffer, uint16_t count, const uint8_t* stopMap) {
  if (state_ == psClosing || count == 0) return 0;
  uint32_t taken = 0;
  Check(RequiredDispatcher().TakeInputBlock(buffer, count, stopMap, taken));
  return static_cast<uint16_t>(taken);
}

void TQxCustomComPort::SendBreakFor(uint16_t ticks, bool pumpMessages) {
  if (state_ == psClosing) return;
  RequiredDispatcher().TimedBreak(ticks, pumpMessages);
}

void TQxCustomComPort::HoldBreak(bool on) {
  if (state_ == psClosing) return;
  RequiredDispatcher().DriveBreak(on);
}

void TQxCustomComPort::AddTraceEntry(uint8_t kind, uint8_t byte) {
  if (state_ == psClosing) return;
  RequiredDispatcher().RecordTraceEntry(static_cast<char>(kind), byte);
}

}  // namespace qx
