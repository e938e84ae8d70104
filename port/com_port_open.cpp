// Validation, the open and close sequences, the deferred close and the dispatcher getters of
// the port component.
#include "port/com_port.h"

#include <string>

#include "device/device_factory.h"
#include "clock/engine_clock.h"
#include "errors/exceptions.h"
#include "errors/result_codes.h"
#include "platform/message_queue.h"
#include "port/port_select.h"

namespace qx {

std::string ComDeviceName(uint32_t n) { return "\\\\.\\COM" + std::to_string(n); }

// ---- the steps of the open sequence

std::unique_ptr<TQxBaseDispatcher> TQxCustomComPort::CreateDispatcher() {
  if (deviceLayer_ != dlWin32) throw ENullApi(kErrNullApi);
  // The telephony mode has no dispatcher of its own here: the device layer's dispatcher, which
  // holds no device handle, makes the open refuse it.
  return CreateDeviceDispatcher(this, comNumber_);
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
  return dispatcher_->OpenDispatcher(name, static_cast<uint32_t>(baud_), parity_,
                                     static_cast<uint8_t>(dataBits_), static_cast<uint8_t>(stopBits_),
                                     inSize_, outSize_, flags);
}

// ---- open and close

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
    if (result != kOk) {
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
  // A loss the dispatch thread has not written yet goes into the trace and the log now.
  dispatcher_->RecordDeviceGone();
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
    PostToWindow(window_, kMsgPortClosed, 0,
                 static_cast<intptr_t>(static_cast<uint32_t>(dispatcher_->Handle()) << 16));
    PumpMessageStep();
  } else {
    FinishClose();
  }
  PortClosed();
}

void TQxCustomComPort::FinishClose() {
  SetNotificationWindow(false);
  dispatcher_.reset();
  state_ = psClosed;
  open_ = false;
}

void TQxCustomComPort::FinishDeferredClose(WindowHandle window, uint32_t message, uintptr_t wParam,
                                           intptr_t lParam, int32_t dispatcherHandle) {
  // Only the close this message was posted for: a handler may have changed the state or the
  // dispatcher, and a stray message must not close an open port.
  if (state_ != psClosing || !dispatcher_ || dispatcher_->Handle() != dispatcherHandle) return;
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

// ---- the saved triggers, carried from one opening to the next

void TQxCustomComPort::FreeSavedTriggers() { TQxBaseDispatcher::FreeSavedTriggers(saved_); }

void TQxCustomComPort::SaveTriggersFrom(TQxBaseDispatcher& d) {
  FreeSavedTriggers();
  d.SaveTriggers(saved_);
}

// ---- the dispatcher getters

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

}  // namespace qx
