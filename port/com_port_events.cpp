// Event setters, the trigger call-outs and the notification window of the port component:
// the window turns the dispatcher's notifications into the component's events on the owning
// thread, and finishes a deferred close.
#include "port/com_port.h"

#include <exception>
#include <utility>

#include "platform/notify_window.h"
#include "platform/thread.h"

namespace qx {

namespace {

// The dispatcher handle that every notification carries in the high 16 bits of lParam.
int32_t DispatcherHandleOf(intptr_t lParam) {
  return static_cast<int32_t>((static_cast<uint32_t>(lParam) >> 16) & 0xFFFF);
}

}  // namespace

// ---- event setters

bool TQxCustomComPort::AnyTriggerHandler() const {
  return onTrigger_ || onTriggerAvail_ || onTriggerData_ || onTriggerStatus_ || onTriggerTimer_ ||
         onTriggerLineError_ || onTriggerModemStatus_ || onTriggerOutbuffFree_ || onTriggerOutbuffUsed_ ||
         onTriggerOutSent_;
}

void TQxCustomComPort::UpdateHandlerFlag() {
  if (auto* d = OpenDispatcherRef())
    d->NotificationSwitch(AnyTriggerHandler() ? kNotifyForcedOn : kNotifyForcedOff);
}

// Each of the ten trigger events: store the handler, then switch the dispatcher's
// notifications to match (OnPortOpen and OnPortClose do not count).
template <class Handler>
void TQxCustomComPort::SetTriggerHandler(Handler& slot, Handler h) {
  slot = std::move(h);
  UpdateHandlerFlag();
}

void TQxCustomComPort::SetOnTrigger(TTriggerEvent h) { SetTriggerHandler(onTrigger_, std::move(h)); }
void TQxCustomComPort::SetOnTriggerAvail(TTriggerAvailEvent h) {
  SetTriggerHandler(onTriggerAvail_, std::move(h));
}
void TQxCustomComPort::SetOnTriggerData(TTriggerDataEvent h) {
  SetTriggerHandler(onTriggerData_, std::move(h));
}
void TQxCustomComPort::SetOnTriggerStatus(TTriggerStatusEvent h) {
  SetTriggerHandler(onTriggerStatus_, std::move(h));
}
void TQxCustomComPort::SetOnTriggerTimer(TTriggerTimerEvent h) {
  SetTriggerHandler(onTriggerTimer_, std::move(h));
}
void TQxCustomComPort::SetOnTriggerLineError(TTriggerLineErrorEvent h) {
  SetTriggerHandler(onTriggerLineError_, std::move(h));
}
void TQxCustomComPort::SetOnTriggerModemStatus(TNotifyEvent h) {
  SetTriggerHandler(onTriggerModemStatus_, std::move(h));
}
void TQxCustomComPort::SetOnTriggerOutbuffFree(TNotifyEvent h) {
  SetTriggerHandler(onTriggerOutbuffFree_, std::move(h));
}
void TQxCustomComPort::SetOnTriggerOutbuffUsed(TNotifyEvent h) {
  SetTriggerHandler(onTriggerOutbuffUsed_, std::move(h));
}
void TQxCustomComPort::SetOnTriggerOutSent(TNotifyEvent h) {
  SetTriggerHandler(onTriggerOutSent_, std::move(h));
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
void TQxCustomComPort::DoPortCallback(uint32_t) {}

// ---- the notification window

void TQxCustomComPort::SetNotificationWindow(bool on) {
  if (on) {
    if (window_ != 0) return;
    window_ = CreateNotifyWindow(&TQxCustomComPort::NotificationWindowProc, this);
    if (window_ != 0 && dispatcher_) dispatcher_->AddNotificationTarget(window_);
  } else {
    if (window_ == 0) return;
    if (dispatcher_) dispatcher_->RemoveNotificationTarget(window_);
    DestroyNotifyWindow(window_);
    window_ = 0;
  }
}

intptr_t TQxCustomComPort::NotificationWindowProc(void* user, WindowHandle window, uint32_t message,
                                                  uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case kMsgDataAvailable:
    case kMsgDataTrigger:
    case kMsgTimerTrigger:
    case kMsgStatusTrigger:
    case kMsgPortClosed: break;
    default: return DefaultWindowProcedure(window, message, wParam, lParam);
  }
  // The window lives no longer than its component. A message for any dispatcher but the one
  // the component holds now is stale (sent or posted before that dispatcher's close) or not
  // this component's, and is ignored.
  auto* port = static_cast<TQxCustomComPort*>(user);
  if (port == nullptr || !port->dispatcher_ || port->dispatcher_->Handle() != DispatcherHandleOf(lParam))
    return 0;
  try {
    port->HandleNotification(window, message, wParam, lParam);
  } catch (const std::exception& e) {
    if (Thread::CurrentId() == ApplicationMainThread()) HandleApplicationException(e);
  } catch (...) {
    // Nothing may leave a window procedure; an unknown exception has nothing to show.
  }
  return 0;
}

void TQxCustomComPort::HandleNotification(WindowHandle window, uint32_t message, uintptr_t wParam,
                                          intptr_t lParam) {
  const auto handle = static_cast<uint16_t>(wParam);
  const auto data =
      message == kMsgDataAvailable ? handle : static_cast<uint16_t>(static_cast<uint32_t>(lParam) & 0xFFFF);
  if (message == kMsgPortClosed) {
    // The close is finished (or the message posted again) whatever OnTrigger does; what it
    // raised is passed on afterwards.
    std::exception_ptr raised;
    try {
      DoTrigger(static_cast<uint16_t>(message), handle, data);
    } catch (...) {
      raised = std::current_exception();
    }
    FinishDeferredClose(window, message, wParam, lParam, DispatcherHandleOf(lParam));
    if (raised) std::rethrow_exception(raised);
    return;
  }
  DoTrigger(static_cast<uint16_t>(message), handle, data);
  switch (message) {
    case kMsgDataAvailable: DoTriggerAvail(handle); break;
    case kMsgDataTrigger: DoTriggerData(handle); break;
    case kMsgTimerTrigger: DoTriggerTimer(handle); break;
    case kMsgStatusTrigger:
      DoTriggerStatus(handle);
      // The low three bits of a status trigger's handle give its kind.
      switch (handle % 8) {
        case kStatusModem: DoTriggerModemStatus(); break;
        case kStatusLine: {
          // The break is taken before the error code is read.
          const bool lineBreak = BreakReceived();
          const uint16_t error = LineErrorCode();
          DoTriggerLineError(error, lineBreak);
          break;
        }
        case kStatusOutFree: DoTriggerOutbuffFree(); break;
        case kStatusOutUsed: DoTriggerOutbuffUsed(); break;
        case kStatusOutSent: DoTriggerOutSent(); break;
        default: break;
      }
      break;
    default: break;
  }
}

}  // namespace qx
