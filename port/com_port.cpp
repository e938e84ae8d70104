#include "port/com_port.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "device/device_factory.h"
#include "errors/engine_clock.h"
#include "errors/exceptions.h"
#include "errors/result_codes.h"
#include "platform/message_box.h"
#include "platform/notify_window.h"
#include "platform/thread.h"
#include "port/port_select.h"

namespace qx {

namespace {

constexpr int kSwitchOn = 1;
constexpr int kSwitchOff = 2;

std::mutex& AppMutex() {
  static auto* m = new std::mutex();
  return *m;
}
ApplicationExceptionHandler& AppHandler() {
  static auto* h = new ApplicationExceptionHandler();
  return *h;
}
std::atomic<uint64_t> g_mainThread{0};

bool IsOn(TTraceLogState s) { return s == tlOn || s == tlPause; }

}  // namespace

// ---- application-wide hooks

void SetApplicationExceptionHandler(ApplicationExceptionHandler handler) {
  std::lock_guard<std::mutex> g(AppMutex());
  AppHandler() = std::move(handler);
}

void HandleApplicationException(const std::exception& e) {
  ApplicationExceptionHandler handler;
  {
    std::lock_guard<std::mutex> g(AppMutex());
    handler = AppHandler();
  }
  if (handler) {
    handler(e);
  } else {
    ShowErrorBox(e.what());
  }
}

void SetApplicationMainThread(uint64_t threadId) { g_mainThread = threadId; }
uint64_t ApplicationMainThread() { return g_mainThread.load(); }

std::string ComDeviceName(uint32_t n) { return "\\\\.\\COM" + std::to_string(n); }

// ---- construction and destruction

TQxCustomComPort::TQxCustomComPort(TQxBaseComponent* owner) : TQxBaseComponent(owner) {
  uint64_t none = 0;
  g_mainThread.compare_exchange_strong(none, Thread::CurrentId());
}

TQxCustomComPort::~TQxCustomComPort() {
  // A dump that fails at close keeps the port open once; the dispatcher has ended the trace or
  // log anyway, so a second close goes through.
  for (int attempt = 0; attempt < 2 && state_ == psOpen; ++attempt) {
    try {
      ClosePort();
    } catch (...) {
    }
  }
  // A close still deferred (or one that kept failing): the window goes first so that no
  // message reaches this component again, then the dispatcher waits for its own threads.
  reopen_ = false;
  if (dispatcher_) {
    try {
      SetNotificationWindow(false);
    } catch (...) {
    }
    dispatcher_.reset();
    state_ = psClosed;
  }
  FreeSavedTriggers();
}

int32_t TQxCustomComPort::Check(int32_t code) const { return CheckError(code, IsLoading()); }

// ---- loading

void TQxCustomComPort::Loaded() {
  TQxBaseComponent::Loaded();
  if (IsDesigning()) return;
  if (openAfterLoad_) open_ = true;
  if (!open_) return;
  openAfterLoad_ = false;
  try {
    OpenPort();
  } catch (const std::exception& e) {
    open_ = false;
    HandleApplicationException(e);
  }
}

// ---- open and close

std::unique_ptr<TQxBaseDispatcher> TQxCustomComPort::CreateDispatcher() {
  if (deviceLayer_ != dlWin32) throw ENullApi(kErrNullApi);
  // The telephony mode has no dispatcher of its own here: the device layer's dispatcher, which
  // holds no device handle, makes the open refuse it.
  return CreateDeviceDispatcher(this);
}

void TQxCustomComPort::ValidatePort() {
  if (comNumber_ != 0) return;
  if (!promptForPort_) throw ENoPortSelected(kErrNoPortSelected);
  TComSelectForm form;
  form.FormCreate();
  if (form.ShowModal() != kDialogOk || !form.HasSelection()) throw ENoPortSelected(kErrNoPortSelected);
  const uint16_t chosen = form.SelectedPort();
  if (chosen == 0) throw ENoPortSelected(kErrNoPortSelected);
  SetComNumber(chosen);
}

int32_t TQxCustomComPort::OpenDevice() {
  uint8_t flags = 0;
  if (dtr_) flags |= kLineRaiseDtr;
  if (rts_) flags |= kLineRaiseRts;
  if (hwFlow_.Has(hwfUseDTR)) flags |= kLineDtrFlow;
  if (hwFlow_.Has(hwfUseRTS)) flags |= kLineRtsFlow;
  const std::string name = tapiMode_ == tmOn ? std::string() : ComDeviceName(comNumber_);
  return dispatcher_->OpenDispatcher(name, static_cast<uint32_t>(baud_), parity_, static_cast<uint8_t>(dataBits_),
                                     static_cast<uint8_t>(stopBits_), inSize_, outSize_, flags);
}

void TQxCustomComPort::OpenPort() {
  if (tapiMode_ != tmOn) ValidatePort();
  dispatcher_ = CreateDispatcher();
  if (!dispatcher_) throw ENullApi(kErrNullApi);
  dispatcher_->SetPortName("COM" + std::to_string(comNumber_));
  try {
    if (tapiMode_ == tmOn && !dispatcher_->IsOpen()) Check(kErrNotOpenedByTapi);
    int32_t result = OpenDevice();
    if (result == kErrAccessDenied) result = kErrAlreadyOpen;
    if (result == kErrFileNotFound || result == kErrPathNotFound) result = kErrBadId;
    if (result != 0) {
      Check(result);
      // Only a loading component gets here; it simply stays closed.
      throw EQxException(result);
    }
    state_ = psOpen;
    UpdateHandlerFlag();
    WithApplyAll([this] {
      SetTracing(tracing_);
      SetLogging(logging_);
      SetHWFlowOptions(hwFlow_);
      SetSWFlowOptions(swFlow_);
      SetXOnChar(xonChar_);
      SetXOffChar(xoffChar_);
      SetAvailThreshold(availThreshold_);
      SetDTR(dtr_);
      SetRTS(rts_);
      SetUseEventWord(useEventWord_);
      SetRS485Mode(rs485Mode_);
      SetPriorityBoost(priorityBoost_);
    });
    open_ = true;
    SetNotificationWindow(true);
    if (restore_) {
      restore_ = false;
      dispatcher_->RestoreTriggers(saved_);
    }
    PortOpened();
  } catch (...) {
    applyAll_ = false;
    open_ = false;
    state_ = psClosed;
    if (window_ != 0) {
      try {
        SetNotificationWindow(false);
      } catch (...) {
      }
    }
    dispatcher_.reset();
    throw;
  }
}

void TQxCustomComPort::ClosePort() {
  if (state_ != psOpen) return;
  SetTracing(tlDump);
  SetLogging(tlDump);
  state_ = psClosing;
  PortClosing();
  SaveTriggersFrom(*dispatcher_);
  restore_ = true;
  dispatcher_->CloseDispatcher();
  if (dispatcher_->Dispatching()) {
    // A handler on the dispatch thread's behalf is running; the dispatcher finishes by itself
    // and the port-closed message completes the close once its threads have ended.
    PostToWindow(window_, kMsgPortClosed, 0, static_cast<intptr_t>(static_cast<uint32_t>(dispatcher_->Handle()) << 16));
    PumpMessageStep();
  } else {
    FinishClose();
  }
  PortClosed();
}

void TQxCustomComPort::WriteRecordsAtExit() noexcept {
  if (state_ != psOpen || !dispatcher_) return;
  // The trace queue and the log ring are both under this lock.
  RecursiveLock& lock = dispatcher_->LogLock();
  if (!lock.TryEnter()) return;
  try {
    SetTracing(tlDump);
  } catch (...) {
  }
  try {
    SetLogging(tlDump);
  } catch (...) {
  }
  lock.Leave();
}

void TQxCustomComPort::FinishClose() {
  SetNotificationWindow(false);
  dispatcher_.reset();
  state_ = psClosed;
  open_ = false;
}

void TQxCustomComPort::SetOpen(bool v) {
  if (v == open_) return;
  if (IsDesigning() || IsLoading()) {
    open_ = v;
    if (v) openAfterLoad_ = true;
    return;
  }
  if (!v) {
    ClosePort();
  } else if (state_ != psClosed) {
    reopen_ = true;
  } else {
    OpenPort();
  }
}

void TQxCustomComPort::PortOpened() {
  if (onPortOpen_) onPortOpen_(*this);
}

void TQxCustomComPort::PortClosed() {
  if (onPortClose_) onPortClose_(*this);
}

TQxBaseDispatcher* TQxCustomComPort::Dispatcher() {
  if (!dispatcher_ && !IsDesigning() && !IsLoading() && state_ != psOpen && autoOpen_) SetOpen(true);
  return dispatcher_.get();
}

TQxBaseDispatcher& TQxCustomComPort::RequiredDispatcher() {
  TQxBaseDispatcher* d = Dispatcher();
  if (d == nullptr) {
    Check(kErrCommNotOpen);
    // A loading component has no port to act on either.
    throw ECommNotOpen(kErrCommNotOpen);
  }
  return *d;
}

void TQxCustomComPort::FreeSavedTriggers() { TQxBaseDispatcher::FreeSavedTriggers(saved_); }

void TQxCustomComPort::SaveTriggersFrom(TQxBaseDispatcher& d) {
  FreeSavedTriggers();
  d.SaveTriggers(saved_);
}

template <class Fn>
void TQxCustomComPort::WithApplyAll(Fn fn) {
  const bool former = applyAll_;
  applyAll_ = true;
  try {
    fn();
  } catch (...) {
    applyAll_ = former;
    throw;
  }
  applyAll_ = former;
}

// ---- setters: port and line

void TQxCustomComPort::SetDeviceLayer(TDeviceLayer v) {
  if (v == deviceLayer_ || state_ != psClosed) return;
  if (static_cast<unsigned>(v) >= 8 || !((allowedLayers_ >> v) & 1u)) return;
  deviceLayer_ = v;
  DeviceLayerChanged();
}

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

void TQxCustomComPort::SetBaud(int32_t v) {
  if (v == baud_) return;
  baud_ = v;
  if (auto* d = OpenDispatcherRef())
    Check(d->ChangeLine(static_cast<uint32_t>(baud_), parity_, static_cast<uint8_t>(dataBits_),
                        static_cast<uint8_t>(stopBits_)));
}

void TQxCustomComPort::SetParity(TParity v) {
  if (v == parity_) return;
  parity_ = v;
  if (auto* d = OpenDispatcherRef())
    Check(d->ChangeLine(static_cast<uint32_t>(baud_), parity_, static_cast<uint8_t>(dataBits_),
                        static_cast<uint8_t>(stopBits_)));
}

void TQxCustomComPort::SetDataBits(uint16_t v) {
  if (v == dataBits_) return;
  dataBits_ = v;
  if (auto* d = OpenDispatcherRef())
    Check(d->ChangeLine(static_cast<uint32_t>(baud_), parity_, static_cast<uint8_t>(dataBits_),
                        static_cast<uint8_t>(stopBits_)));
}

void TQxCustomComPort::SetStopBits(uint16_t v) {
  if (v == stopBits_) return;
  stopBits_ = v;
  if (auto* d = OpenDispatcherRef())
    Check(d->ChangeLine(static_cast<uint32_t>(baud_), parity_, static_cast<uint8_t>(dataBits_),
                        static_cast<uint8_t>(stopBits_)));
}

void TQxCustomComPort::ResizeDriverQueues() {
  // The driver decides what it can do; its answer does not matter to the port.
  if (auto* d = OpenDispatcherRef()) d->ResizeDriverQueues(inSize_, outSize_);
}

void TQxCustomComPort::SetInSize(uint16_t v) {
  if (v == inSize_) return;
  inSize_ = v;
  ResizeDriverQueues();
}

void TQxCustomComPort::SetOutSize(uint16_t v) {
  if (v == outSize_) return;
  outSize_ = v;
  ResizeDriverQueues();
}

void TQxCustomComPort::SetDTR(bool v) {
  if (v == dtr_ && !applyAll_) return;
  if (auto* d = OpenDispatcherRef()) {
    if (Check(d->DriveDtr(v)) == 0) dtr_ = v;
  } else {
    dtr_ = v;
  }
}

void TQxCustomComPort::SetRTS(bool v) {
  if (v == rts_ && !applyAll_) return;
  if (auto* d = OpenDispatcherRef()) {
    if (Check(d->DriveRts(v)) == 0) rts_ = v;
  } else {
    rts_ = v;
  }
}

// ---- setters: flow control

void TQxCustomComPort::SetHWFlowOptions(THWFlowOptionSet v) {
  if (v == hwFlow_ && !applyAll_) return;
  if (!v.Empty()) {
    if (bufferFull_ == 0 || bufferFull_ > inSize_) bufferFull_ = static_cast<uint16_t>(uint32_t{inSize_} * 9 / 10);
    if (bufferResume_ == 0 || bufferResume_ > bufferFull_) bufferResume_ = static_cast<uint16_t>(inSize_ / 10);
  }
  if (auto* d = OpenDispatcherRef()) Check(d->ConfigureHardwareFlow(bufferFull_, bufferResume_, v.Bits()));
  hwFlow_ = v;
  if (v.Has(hwfUseRTS) || v.Has(hwfRequireCTS)) SetRS485Mode(false);
}

void TQxCustomComPort::SetSWFlowOptions(TSWFlowOptions v) {
  if (v == swFlow_ && !applyAll_) return;
  uint32_t mode = 0;
  switch (v) {
    case swfNone: mode = 0; break;
    case swfReceive: mode = 2; break;
    case swfTransmit: mode = 1; break;
    case swfBoth: mode = 3; break;
    default: Check(kErrBadArgument); return;
  }
  if (mode != 0) {
    if (bufferFull_ == 0 || bufferFull_ > inSize_) bufferFull_ = static_cast<uint16_t>(uint32_t{inSize_} * 3 / 4);
    if (bufferResume_ == 0 || bufferResume_ > bufferFull_) bufferResume_ = static_cast<uint16_t>(inSize_ / 4);
  }
  if (auto* d = OpenDispatcherRef())
    Check(mode != 0 ? d->ConfigureSoftwareFlow(bufferFull_, bufferResume_, mode) : d->DisableSoftwareFlow());
  swFlow_ = v;
}

void TQxCustomComPort::SetXOnChar(uint8_t v) {
  if (v == xonChar_ && !applyAll_) return;
  xonChar_ = v;
  if (auto* d = OpenDispatcherRef()) Check(d->ChangeFlowChars(xonChar_, xoffChar_));
}

void TQxCustomComPort::SetXOffChar(uint8_t v) {
  if (v == xoffChar_ && !applyAll_) return;
  xoffChar_ = v;
  if (auto* d = OpenDispatcherRef()) Check(d->ChangeFlowChars(xonChar_, xoffChar_));
}

void TQxCustomComPort::SetBufferFull(uint16_t v) {
  if (v == bufferFull_ && !applyAll_) return;
  bufferFull_ = v > inSize_ ? static_cast<uint16_t>(uint32_t{v} * 9 / 10) : v;
  WithApplyAll([this] {
    SetHWFlowOptions(hwFlow_);
    SetSWFlowOptions(swFlow_);
  });
}

void TQxCustomComPort::SetBufferResume(uint16_t v) {
  if (v == bufferResume_ && !applyAll_) return;
  bufferResume_ = v > bufferFull_ ? static_cast<uint16_t>(bufferFull_ / 10) : v;
  WithApplyAll([this] {
    SetHWFlowOptions(hwFlow_);
    SetSWFlowOptions(swFlow_);
  });
}

void TQxCustomComPort::SetRS485Mode(bool v) {
  if (v == rs485Mode_ && !applyAll_) return;
  rs485Mode_ = v;
  if (auto* d = OpenDispatcherRef()) d->ChangeRS485(v);
  if (v) {
    SetHWFlowOptions(hwFlow_.Without(hwfUseRTS).Without(hwfRequireCTS));
    SetRTS(false);
  }
}

// ---- setters: trace and log

void TQxCustomComPort::SetTracing(TTraceLogState v) {
  if (v == tracing_ && !applyAll_) return;
  TQxBaseDispatcher* d = OpenDispatcherRef();
  if (d == nullptr) {
    tracing_ = (v == tlOff || v == tlOn) ? v : tlOff;
    return;
  }
  const TTraceLogState current = tracing_;
  switch (v) {
    case tlOff:
      if (IsOn(current)) {
        d->StopTrace();
        tracing_ = tlOff;
      }
      break;
    case tlOn:
      if (current == tlPause) {
        d->ResumeTrace();
      } else {
        Check(d->StartTrace(traceSize_));
      }
      tracing_ = tlOn;
      break;
    case tlDump:
    case tlAppend:
      if (IsOn(current)) {
        d->ResumeTrace();
        Check(d->WriteTraceFile(traceName_, v == tlAppend, traceHex_, traceAllHex_));
        tracing_ = tlOff;
      }
      break;
    case tlClear:
      if (IsOn(current)) Check(d->ClearTrace());
      break;
    case tlPause:
      if (current == tlOn) {
        d->PauseTrace();
        tracing_ = tlPause;
      }
      break;
    default:
      break;
  }
}

void TQxCustomComPort::SetLogging(TTraceLogState v) {
  if (v == logging_ && !applyAll_) return;
  TQxBaseDispatcher* d = OpenDispatcherRef();
  if (d == nullptr) {
    logging_ = (v == tlOff || v == tlOn) ? v : tlOff;
    return;
  }
  const TTraceLogState current = logging_;
  switch (v) {
    case tlOff:
      if (IsOn(current)) {
        d->StopLog();
        logging_ = tlOff;
      }
      break;
    case tlOn:
      if (current == tlPause) {
        d->ResumeLog();
      } else {
        d->StartLog(logSize_);
      }
      logging_ = tlOn;
      break;
    case tlDump:
    case tlAppend:
      if (IsOn(current)) {
        d->ResumeLog();
        Check(d->WriteLogFile(logName_, v == tlAppend, logHex_, logAllHex_));
        logging_ = tlOff;
      }
      break;
    case tlClear:
      if (IsOn(current)) d->ClearLog();
      break;
    case tlPause:
      if (current == tlOn) {
        d->PauseLog();
        logging_ = tlPause;
      }
      break;
    default:
      break;
  }
}

void TQxCustomComPort::SetTraceSize(uint32_t v) {
  if (v == traceSize_) return;
  traceSize_ = std::min(v, kMaxTraceSize);
  if (auto* d = OpenDispatcherRef()) {
    if (IsOn(tracing_)) {
      const TTraceLogState former = tracing_;
      d->StopTrace();
      tracing_ = tlOff;
      SetTracing(former);
    }
  }
}

void TQxCustomComPort::SetLogSize(uint32_t v) {
  if (v == logSize_) return;
  logSize_ = std::min(v, kMaxLogSize);
  if (auto* d = OpenDispatcherRef()) {
    if (IsOn(logging_)) {
      const TTraceLogState former = logging_;
      d->StopLog();
      logging_ = tlOff;
      SetLogging(former);
    }
  }
}

// ---- setters: kept for stored descriptions, and the unpublished settings

void TQxCustomComPort::SetUseMSRShadow(bool) {}

void TQxCustomComPort::SetUseEventWord(bool v) {
  if (v == useEventWord_ && !applyAll_) return;
  useEventWord_ = v;
}

void TQxCustomComPort::SetCommNotificationLevel(uint16_t v) {
  if (v == commNotificationLevel_ && !applyAll_) return;
  commNotificationLevel_ = v;
}

void TQxCustomComPort::SetAvailThreshold(uint16_t v) {
  if (v == availThreshold_ && !applyAll_) return;
  availThreshold_ = v;
  if (auto* d = OpenDispatcherRef()) d->SetAvailThreshold(v);
}

void TQxCustomComPort::SetPriorityBoost(int8_t v) {
  if (v == priorityBoost_ && !applyAll_) return;
  priorityBoost_ = v;
  if (auto* d = OpenDispatcherRef()) d->ChangePriorityBoost(v);
}

// ---- event setters

bool TQxCustomComPort::AnyTriggerHandler() const {
  return onTrigger_ || onTriggerAvail_ || onTriggerData_ || onTriggerStatus_ || onTriggerTimer_ ||
         onTriggerLineError_ || onTriggerModemStatus_ || onTriggerOutbuffFree_ || onTriggerOutbuffUsed_ ||
         onTriggerOutSent_;
}

void TQxCustomComPort::UpdateHandlerFlag() {
  if (auto* d = OpenDispatcherRef()) d->NotificationSwitch(AnyTriggerHandler() ? kSwitchOn : kSwitchOff);
}

void TQxCustomComPort::SetOnTrigger(TTriggerEvent h) {
  onTrigger_ = std::move(h);
  UpdateHandlerFlag();
}
void TQxCustomComPort::SetOnTriggerAvail(TTriggerAvailEvent h) {
  onTriggerAvail_ = std::move(h);
  UpdateHandlerFlag();
}
void TQxCustomComPort::SetOnTriggerData(TTriggerDataEvent h) {
  onTriggerData_ = std::move(h);
  UpdateHandlerFlag();
}
void TQxCustomComPort::SetOnTriggerStatus(TTriggerStatusEvent h) {
  onTriggerStatus_ = std::move(h);
  UpdateHandlerFlag();
}
void TQxCustomComPort::SetOnTriggerTimer(TTriggerTimerEvent h) {
  onTriggerTimer_ = std::move(h);
  UpdateHandlerFlag();
}
void TQxCustomComPort::SetOnTriggerLineError(TTriggerLineErrorEvent h) {
  onTriggerLineError_ = std::move(h);
  UpdateHandlerFlag();
}
void TQxCustomComPort::SetOnTriggerModemStatus(TNotifyEvent h) {
  onTriggerModemStatus_ = std::move(h);
  UpdateHandlerFlag();
}
void TQxCustomComPort::SetOnTriggerOutbuffFree(TNotifyEvent h) {
  onTriggerOutbuffFree_ = std::move(h);
  UpdateHandlerFlag();
}
void TQxCustomComPort::SetOnTriggerOutbuffUsed(TNotifyEvent h) {
  onTriggerOutbuffUsed_ = std::move(h);
  UpdateHandlerFlag();
}
void TQxCustomComPort::SetOnTriggerOutSent(TNotifyEvent h) {
  onTriggerOutSent_ = std::move(h);
  UpdateHandlerFlag();
}

// ---- Assign

void TQxCustomComPort::Assign(const TQxBaseComponent& source) {
  auto* src = dynamic_cast<const TQxCustomComPort*>(&source);
  if (src == nullptr || src == this) return;
  if (src->state_ == psOpen && src->dispatcher_) {
    SaveTriggersFrom(*src->dispatcher_);
    restore_ = true;
  }
  applyAll_ = src->applyAll_;
  deviceLayer_ = src->deviceLayer_;
  comNumber_ = src->comNumber_;
  baud_ = src->baud_;
  parity_ = src->parity_;
  dataBits_ = src->dataBits_;
  stopBits_ = src->stopBits_;
  inSize_ = src->inSize_;
  outSize_ = src->outSize_;
  autoOpen_ = src->autoOpen_;
  promptForPort_ = src->promptForPort_;
  rs485Mode_ = src->rs485Mode_;
  priorityBoost_ = src->priorityBoost_;
  dtr_ = src->dtr_;
  rts_ = src->rts_;
  bufferFull_ = src->bufferFull_;
  bufferResume_ = src->bufferResume_;
  hwFlow_ = src->hwFlow_;
  swFlow_ = src->swFlow_;
  xonChar_ = src->xonChar_;
  xoffChar_ = src->xoffChar_;
  tracing_ = src->tracing_;
  traceSize_ = src->traceSize_;
  traceName_ = src->traceName_;
  traceHex_ = src->traceHex_;
  traceAllHex_ = src->traceAllHex_;
  logging_ = src->logging_;
  logSize_ = src->logSize_;
  logName_ = src->logName_;
  logHex_ = src->logHex_;
  logAllHex_ = src->logAllHex_;
  availThreshold_ = src->availThreshold_;
  SetOnTrigger(src->onTrigger_);
  SetOnTriggerAvail(src->onTriggerAvail_);
  SetOnTriggerData(src->onTriggerData_);
  SetOnTriggerStatus(src->onTriggerStatus_);
  SetOnTriggerTimer(src->onTriggerTimer_);
  onPortOpen_ = src->onPortOpen_;
  onPortClose_ = src->onPortClose_;
  tapiMode_ = src->tapiMode_;
  open_ = false;
}

// ---- operations: status queries

uint16_t TQxCustomComPort::InputCount() {
  auto* d = OpenDispatcherRef();
  return d ? static_cast<uint16_t>(d->InputWaiting()) : 0;
}

uint16_t TQxCustomComPort::OutputCount() {
  auto* d = OpenDispatcherRef();
  return d ? static_cast<uint16_t>(d->OutputWaiting()) : 0;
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

// ---- operations: actions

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
  Check(RequiredDispatcher().QueueOutputByte(byte));
}

int32_t TQxCustomComPort::SendBlock(const void* data, uint16_t count) {
  if (state_ == psClosing) return 0;
  if (data == nullptr && count != 0) {
    Check(kErrBadArgument);
    return 0;
  }
  Check(RequiredDispatcher().QueueOutputBlock(data, count));
  return 0;
}

uint8_t TQxCustomComPort::ReceiveByte() {
  if (state_ == psClosing) return 0;
  uint8_t b = 0;
  const int32_t code = RequiredDispatcher().TakeInputByte(b);
  if (code == 0) return b;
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

// ---- event call-outs

void TQxCustomComPort::DoTrigger(uint16_t msg, uint16_t triggerHandle, uint16_t data) {
  if (onTrigger_) onTrigger_(*this, msg, triggerHandle, data);
}
void TQxCustomComPort::DoTriggerAvail(uint16_t count) {
  if (onTriggerAvail_) onTriggerAvail_(*this, count);
}
void TQxCustomComPort::DoTriggerData(uint16_t triggerHandle) {
  if (onTriggerData_) onTriggerData_(*this, triggerHandle);
}
void TQxCustomComPort::DoTriggerStatus(uint16_t triggerHandle) {
  if (onTriggerStatus_) onTriggerStatus_(*this, triggerHandle);
}
void TQxCustomComPort::DoTriggerTimer(uint16_t triggerHandle) {
  if (onTriggerTimer_) onTriggerTimer_(*this, triggerHandle);
}
void TQxCustomComPort::DoTriggerLineError(uint16_t error, bool lineBreak) {
  if (onTriggerLineError_) onTriggerLineError_(*this, error, lineBreak);
}
void TQxCustomComPort::DoTriggerModemStatus() {
  if (onTriggerModemStatus_) onTriggerModemStatus_(*this);
}
void TQxCustomComPort::DoTriggerOutbuffFree() {
  if (onTriggerOutbuffFree_) onTriggerOutbuffFree_(*this);
}
void TQxCustomComPort::DoTriggerOutbuffUsed() {
  if (onTriggerOutbuffUsed_) onTriggerOutbuffUsed_(*this);
}
void TQxCustomComPort::DoTriggerOutSent() {
  if (onTriggerOutSent_) onTriggerOutSent_(*this);
}
void TQxCustomComPort::DoPortCallback(uint32_t value) {
  if (onPortCallback_) onPortCallback_(*this, value);
}

// ---- the notification window

void TQxCustomComPort::SetNotificationWindow(bool on) {
  if (on) {
    if (window_ != 0) return;
    window_ = CreateNotifyWindow(&TQxCustomComPort::NotificationWindowProc);
    if (window_ != 0 && dispatcher_) dispatcher_->AddNotificationTarget(window_);
  } else {
    if (window_ == 0) return;
    if (dispatcher_) dispatcher_->RemoveNotificationTarget(window_);
    DestroyNotifyWindow(window_);
    window_ = 0;
  }
}

intptr_t TQxCustomComPort::NotificationWindowProc(void*, WindowHandle window, uint32_t message, uintptr_t wParam,
                                                  intptr_t lParam) {
  switch (message) {
    case kMsgDataAvailable:
    case kMsgDataTrigger:
    case kMsgTimerTrigger:
    case kMsgStatusTrigger:
    case kMsgPortClosed:
      break;
    default:
      return DefaultWindowProcedure(window, message, wParam, lParam);
  }
  // Held for the whole message, so the dispatcher cannot leave the list while its component is
  // found and called.
  LockGuard g(TQxBaseDispatcher::GlobalDispatcherLock());
  const int32_t handle = static_cast<int32_t>((static_cast<uint32_t>(lParam) >> 16) & 0xFFFF);
  TQxBaseDispatcher* d = TQxBaseDispatcher::FromHandle(handle);
  if (d == nullptr || d->Owner() == nullptr) return 0;
  try {
    d->Owner()->HandleNotification(*d, window, message, wParam, lParam);
  } catch (const std::exception& e) {
    if (Thread::CurrentId() == ApplicationMainThread()) HandleApplicationException(e);
  } catch (...) {
    // Nothing may leave a window procedure; an unknown exception has nothing to show.
  }
  return 0;
}

void TQxCustomComPort::HandleNotification(TQxBaseDispatcher& d, WindowHandle window, uint32_t message,
                                          uintptr_t wParam, intptr_t lParam) {
  const auto handle = static_cast<uint16_t>(wParam);
  const auto data =
      message == kMsgDataAvailable ? handle : static_cast<uint16_t>(static_cast<uint32_t>(lParam) & 0xFFFF);
  const int32_t dispatcherHandle = d.Handle();
  if (message == kMsgPortClosed) {
    // The close is finished (or the message posted again) whatever OnTrigger does; what it
    // raised is passed on afterwards.
    std::exception_ptr raised;
    try {
      DoTrigger(static_cast<uint16_t>(message), handle, data);
    } catch (...) {
      raised = std::current_exception();
    }
    FinishDeferredClose(window, message, wParam, lParam, dispatcherHandle);
    if (raised) std::rethrow_exception(raised);
    return;
  }
  DoTrigger(static_cast<uint16_t>(message), handle, data);
  switch (message) {
    case kMsgDataAvailable:
      DoTriggerAvail(handle);
      break;
    case kMsgDataTrigger:
      DoTriggerData(handle);
      break;
    case kMsgTimerTrigger:
      DoTriggerTimer(handle);
      break;
    case kMsgStatusTrigger:
      DoTriggerStatus(handle);
      switch (handle % 8) {
        case 1:
          DoTriggerModemStatus();
          break;
        case 2: {
          // The break is taken before the error code is read.
          const bool lineBreak = BreakReceived();
          const uint16_t error = LineErrorCode();
          DoTriggerLineError(error, lineBreak);
          break;
        }
        case 3:
          DoTriggerOutbuffFree();
          break;
        case 4:
          DoTriggerOutbuffUsed();
          break;
        case 5:
          DoTriggerOutSent();
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
}

void TQxCustomComPort::FinishDeferredClose(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                                           int32_t dispatcherHandle) {
  // Only the close this message was posted for: a handler may have changed the state, and a
  // stray message must not close an open port.
  if (state_ != psClosing || !dispatcher_ || dispatcher_.get() != TQxBaseDispatcher::FromHandle(dispatcherHandle))
    return;
  if (dispatcher_->ThreadsStarted()) {
    PostToWindow(window, message, wParam, lParam);
    return;
  }
  FinishClose();
  if (reopen_) {
    reopen_ = false;
    OpenPort();
  }
}

}  // namespace qx
