// The setters of the port component's line, flow and older settings: what each stores, and
// what it hands to an open port's dispatcher.
#include "port/com_port.h"

#include "device/device_factory.h"
#include "errors/exceptions.h"
#include "errors/result_codes.h"

namespace qx {

// ---- port and line

void TQxCustomComPort::SetDeviceLayer(TDeviceLayer v) {
  if (v == deviceLayer_ || state_ != psClosed) return;
  if (static_cast<unsigned>(v) >= 8 || !((allowedLayers_ >> v) & 1u)) return;
  deviceLayer_ = v;
  DeviceLayerChanged();
}

int32_t TQxCustomComPort::BaseClock() const { return PortBaseClock(comNumber_); }

void TQxCustomComPort::SetComNumber(uint16_t v) {
  if (v == comNumber_) return;
  const bool wasOpen = state_ == psOpen;
  TTraceLogState tracing = tracing_, logging = logging_;
  if (wasOpen) {
    SaveTriggersFrom(*dispatcher_);
    SetOpen(false);
  }
  comNumber_ = v;
  if (wasOpen) {
    SetTracing(tracing);
    SetLogging(logging);
    SetOpen(true);
    if (state_ == psOpen) dispatcher_->RestoreTriggers(saved_);
  }
}

// Baud, Parity, DataBits and StopBits: the value is stored first, then an open port gets all
// four, so a change the device refuses raises while the property holds the new value.
template <class T>
void TQxCustomComPort::SetLineSetting(T& setting, T v) {
  if (v == setting) return;
  setting = v;
  if (auto* d = OpenDispatcherRef())
    Check(d->ChangeLine(static_cast<uint32_t>(baud_), parity_, static_cast<uint8_t>(dataBits_),
                        static_cast<uint8_t>(stopBits_)));
}

void TQxCustomComPort::SetBaud(int32_t v) { SetLineSetting(baud_, v); }
void TQxCustomComPort::SetParity(TParity v) { SetLineSetting(parity_, v); }
void TQxCustomComPort::SetDataBits(uint16_t v) { SetLineSetting(dataBits_, v); }
void TQxCustomComPort::SetStopBits(uint16_t v) { SetLineSetting(stopBits_, v); }

void TQxCustomComPort::ResizeDriverQueues() {
  // The driver decides what it can do; its answer does not matter to the port.
  if (auto* d = OpenDispatcherRef()) d->ResizeDriverQueues(inSize_, outSize_);
}

void TQxCustomComPort::SetQueueSize(uint16_t& size, uint16_t v) {
  if (v == size) return;
  size = v;
  ResizeDriverQueues();
}

void TQxCustomComPort::SetInSize(uint16_t v) { SetQueueSize(inSize_, v); }
void TQxCustomComPort::SetOutSize(uint16_t v) { SetQueueSize(outSize_, v); }

// DTR and RTS: on an open port the property takes the level only when the dispatcher's result
// is 0, so a line the dispatcher leaves alone (hardware flow control) keeps its old level.
void TQxCustomComPort::SetLineLevel(bool& level, bool v, int32_t (TQxBaseDispatcher::*drive)(bool)) {
  if (UnchangedUnlessApplyAll(level, v)) return;
  if (auto* d = OpenDispatcherRef()) {
    if (Check((d->*drive)(v)) == kOk) level = v;
  } else {
    level = v;
  }
}

void TQxCustomComPort::SetDTR(bool v) { SetLineLevel(dtr_, v, &TQxBaseDispatcher::DriveDtr); }
void TQxCustomComPort::SetRTS(bool v) { SetLineLevel(rts_, v, &TQxBaseDispatcher::DriveRts); }

// ---- flow control

// Fills in a threshold that is unset or out of range with the flow kind's default.
void TQxCustomComPort::FillFlowThresholds(uint16_t full, uint16_t resume) {
  if (bufferFull_ == 0 || bufferFull_ > inSize_) bufferFull_ = full;
  if (bufferResume_ == 0 || bufferResume_ > bufferFull_) bufferResume_ = resume;
}

void TQxCustomComPort::SetHWFlowOptions(THWFlowOptionSet v) {
  if (UnchangedUnlessApplyAll(hwFlow_, v)) return;
  if (!v.Empty())
    FillFlowThresholds(static_cast<uint16_t>(uint32_t{inSize_} * 9 / 10),
                       static_cast<uint16_t>(inSize_ / 10));
  if (auto* d = OpenDispatcherRef()) Check(d->ConfigureHardwareFlow(bufferFull_, bufferResume_, v.Bits()));
  hwFlow_ = v;
  if (v.Has(hwfUseRTS) || v.Has(hwfRequireCTS)) SetRS485Mode(false);
}

void TQxCustomComPort::SetSWFlowOptions(TSWFlowOptions v) {
  if (UnchangedUnlessApplyAll(swFlow_, v)) return;
  // The dispatcher's bits: 1 obeys XON/XOFF from the peer, 2 sends them to the peer.
  uint32_t mode = 0;
  switch (v) {
    case swfNone: mode = 0; break;
    case swfReceive: mode = 2; break;
    case swfTransmit: mode = 1; break;
    case swfBoth: mode = 3; break;
    default: Check(kErrBadArgument); return;
  }
  if (mode != 0)
    FillFlowThresholds(static_cast<uint16_t>(uint32_t{inSize_} * 3 / 4), static_cast<uint16_t>(inSize_ / 4));
  if (auto* d = OpenDispatcherRef())
    Check(mode != 0 ? d->ConfigureSoftwareFlow(bufferFull_, bufferResume_, mode) : d->DisableSoftwareFlow());
  swFlow_ = v;
}

void TQxCustomComPort::SetFlowChar(uint8_t& flowChar, uint8_t v) {
  if (UnchangedUnlessApplyAll(flowChar, v)) return;
  flowChar = v;
  if (auto* d = OpenDispatcherRef()) Check(d->ChangeFlowChars(xonChar_, xoffChar_));
}

void TQxCustomComPort::SetXOnChar(uint8_t v) { SetFlowChar(xonChar_, v); }
void TQxCustomComPort::SetXOffChar(uint8_t v) { SetFlowChar(xoffChar_, v); }

// A new threshold goes to the device through both flow setters.
void TQxCustomComPort::ReapplyFlowOptions() {
  WithApplyAll([this] {
    SetHWFlowOptions(hwFlow_);
    SetSWFlowOptions(swFlow_);
  });
}

void TQxCustomComPort::SetBufferFull(uint16_t v) {
  if (UnchangedUnlessApplyAll(bufferFull_, v)) return;
  bufferFull_ = v > inSize_ ? static_cast<uint16_t>(uint32_t{v} * 9 / 10) : v;
  ReapplyFlowOptions();
}

void TQxCustomComPort::SetBufferResume(uint16_t v) {
  if (UnchangedUnlessApplyAll(bufferResume_, v)) return;
  bufferResume_ = v > bufferFull_ ? static_cast<uint16_t>(bufferFull_ / 10) : v;
  ReapplyFlowOptions();
}

void TQxCustomComPort::SetRS485Mode(bool v) {
  if (UnchangedUnlessApplyAll(rs485Mode_, v)) return;
  rs485Mode_ = v;
  if (auto* d = OpenDispatcherRef()) d->ChangeRS485(v);
  if (v) {
    SetHWFlowOptions(hwFlow_.Without(hwfUseRTS).Without(hwfRequireCTS));
    SetRTS(false);
  }
}

// ---- kept for stored descriptions, and the unpublished settings

// UseMSRShadow, UseEventWord and CommNotificationLevel have no effect on the engine; stored
// descriptions still name them.
void TQxCustomComPort::SetUseMSRShadow(bool) {}

void TQxCustomComPort::SetUseEventWord(bool v) {
  if (UnchangedUnlessApplyAll(useEventWord_, v)) return;
  useEventWord_ = v;
}

void TQxCustomComPort::SetCommNotificationLevel(uint16_t v) {
  if (UnchangedUnlessApplyAll(commNotificationLevel_, v)) return;
  commNotificationLevel_ = v;
}

void TQxCustomComPort::SetAvailThreshold(uint16_t v) {
  if (UnchangedUnlessApplyAll(availThreshold_, v)) return;
  availThreshold_ = v;
  if (auto* d = OpenDispatcherRef()) d->SetAvailThreshold(v);
}

void TQxCustomComPort::SetPriorityBoost(int8_t v) {
  if (UnchangedUnlessApplyAll(priorityBoost_, v)) return;
  priorityBoost_ = v;
  if (auto* d = OpenDispatcherRef()) d->ChangePriorityBoost(v);
}

}  // namespace qx
