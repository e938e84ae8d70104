// Notification targets and handlers, and event delivery to them on the dispatch thread.
//
// Locking: the lists are under mainLock_, the look-ahead fields under inLock_; where both are
// needed inLock_ comes first. No lock is held while a handler runs or a message is sent, so
// handlers may call any dispatcher operation; the dispatching flag (set and cleared under
// mainLock_) makes removals during a delivery only mark their records, and the delivery's end
// erases them.
#include <algorithm>

#include "dispatch/dispatcher.h"

namespace qx {

namespace {

constexpr uint32_t kSendLimitMs = 3000;

// A removal from one of the lists: while a delivery runs, the record is only marked (the
// delivery reads the list by index, and erases the marked records at its end); else erased.
template <class List>
void MarkOrErase(List& list, typename List::iterator it, bool dispatching, bool& listChanged) {
  if (dispatching) {
    it->Removed = true;
    listChanged = true;
  } else {
    list.erase(it);
  }
}

template <class List>
void EraseMarked(List& list) {
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto& r) { return r.Removed; }), list.end());
}

}  // namespace

// ---- notification targets and handlers

bool TQxBaseDispatcher::NotificationsWanted() const {
  size_t live = 0;
  for (const auto& t : targets_) live += t.Removed ? 0 : 1;
  auto liveProcedure = std::any_of(procedures_.begin(), procedures_.end(),
                                   [](const ProcedureRecord& r) { return !r.Removed; });
  auto liveMethod =
      std::any_of(methods_.begin(), methods_.end(), [](const MethodRecord& r) { return !r.Removed; });
  // The port component's own window alone wants nothing: it turns messages into events only
  // when an event handler is assigned, which the forced flag says.
  return live > 1 || liveProcedure || liveMethod;
}

void TQxBaseDispatcher::NotificationSwitch(int mode) {
  LockGuard g(mainLock_);
  switch (mode) {
    case kNotifyRecompute: notificationsOn_ = NotificationsWanted() || forcedNotification_; break;
    case kNotifyForcedOn:
      forcedNotification_ = true;
      notificationsOn_ = true;
      break;
    case kNotifyForcedOff:
      forcedNotification_ = false;
      notificationsOn_ = NotificationsWanted();
      break;
    default: return;  // an unknown mode changes nothing
  }
  notificationMode_ = mode;
}

void TQxBaseDispatcher::AddNotificationTarget(WindowHandle window) {
  LockGuard g(mainLock_);
  targets_.push_back(TargetRecord{window, false});
  notificationsOn_ = true;
  log_.AddLogEntry(kLogTrgHdAlc, kLogWindow, static_cast<uint32_t>(window), nullptr, 0);
}

void TQxBaseDispatcher::RemoveNotificationTarget(WindowHandle window) {
  LockGuard g(mainLock_);
  auto it = std::find_if(targets_.begin(), targets_.end(),
                         [&](const TargetRecord& t) { return t.Window == window && !t.Removed; });
  if (it == targets_.end()) {
    NotificationSwitch(kNotifyRecompute);
    return;
  }
  log_.AddLogEntry(kLogTrgHdDsp, kLogWindow, static_cast<uint32_t>(window), nullptr, 0);
  MarkOrErase(targets_, it, dispatching_, listChanged_);
}

void TQxBaseDispatcher::AddProcedureHandler(TQxProcedureHandler routine) {
  if (routine == nullptr) return;
  LockGuard g(mainLock_);
  procedures_.push_back(ProcedureRecord{routine, false});
  NotificationSwitch(kNotifyRecompute);
}

void TQxBaseDispatcher::RemoveProcedureHandler(TQxProcedureHandler routine) {
  LockGuard g(mainLock_);
  auto it = std::find_if(procedures_.begin(), procedures_.end(),
                         [&](const ProcedureRecord& r) { return r.Routine == routine && !r.Removed; });
  if (it != procedures_.end()) MarkOrErase(procedures_, it, dispatching_, listChanged_);
  NotificationSwitch(kNotifyRecompute);
}

void TQxBaseDispatcher::AddMethodHandler(TQxMethodHandler routine, void* user) {
  if (routine == nullptr) return;
  LockGuard g(mainLock_);
  methods_.push_back(MethodRecord{routine, user, false, false});
  NotificationSwitch(kNotifyRecompute);
}

void TQxBaseDispatcher::RemoveMethodHandler(TQxMethodHandler routine, void* user) {
  LockGuard g(mainLock_);
  auto it = std::find_if(methods_.begin(), methods_.end(), [&](const MethodRecord& r) {
    return r.Routine == routine && r.User == user && !r.Removed;
  });
  if (it != methods_.end()) MarkOrErase(methods_, it, dispatching_, listChanged_);
  NotificationSwitch(kNotifyRecompute);
}

size_t TQxBaseDispatcher::NotificationTargetCount() {
  LockGuard g(mainLock_);
  return targets_.size();
}

size_t TQxBaseDispatcher::HandlerCount() {
  LockGuard g(mainLock_);
  return procedures_.size() + methods_.size();
}

// ---- delivery

void TQxBaseDispatcher::EndDelivery() {
  LockGuard in(inLock_);
  LockGuard g(mainLock_);
  dispatching_ = false;
  lookAheadCount_ = 0;
  if (listChanged_) {
    EraseMarked(targets_);
    EraseMarked(procedures_);
    EraseMarked(methods_);
    listChanged_ = false;
    NotificationSwitch(kNotifyRecompute);
  }
}

bool TQxBaseDispatcher::DeliverEvent(uint32_t message, uint32_t wParam, uint32_t value) {
  if (!notificationsOn_) return true;
  const bool lookAhead = message == kMsgDataAvailable || message == kMsgDataTrigger;
  {
    LockGuard in(inLock_);
    LockGuard g(mainLock_);
    dispatching_ = true;
    lookAheadConsumed_ = 0;
    lookAheadCount_ = 0;
    lookAhead_ = lookAhead;
  }
  const uint32_t packed = (value & 0xFFFFu) + (static_cast<uint32_t>(handle_) << 16);
  const intptr_t lParam = static_cast<intptr_t>(static_cast<int32_t>(packed));

  // After each handler, called or skipped: stop when a close became pending, else keep what it
  // read.
  auto afterHandler = [&]() {
    if (closePending_) return false;
    LockGuard in(inLock_);
    lookAheadConsumed_ = std::max(lookAheadConsumed_, static_cast<uint32_t>(std::max(lookAheadCount_, 0)));
    return true;
  };
  auto closeExit = [&]() {
    {
      // The rings are released by the dispatch thread after this; the bytes read by the
      // handlers stay unconsumed.
      LockGuard in(inLock_);
      lookAhead_ = false;
    }
    EndDelivery();
    return false;
  };

  for (size_t i = 0;; ++i) {
    MethodRecord r;
    {
      LockGuard g(mainLock_);
      if (i >= methods_.size()) break;
      r = methods_[i];
    }
    // Calls marked to be synchronised run here too: the library has no main-thread call-out.
    if (!r.Removed) r.Routine(r.User, message, wParam, lParam);
    if (!afterHandler()) return closeExit();
  }
  for (size_t i = 0;; ++i) {
    ProcedureRecord r;
    {
      LockGuard g(mainLock_);
      if (i >= procedures_.size()) break;
      r = procedures_[i];
    }
    if (!r.Removed && r.Routine != nullptr) r.Routine(message, wParam, lParam);
    if (!afterHandler()) return closeExit();
  }
  bool send;
  {
    LockGuard g(mainLock_);
    size_t live = 0;
    for (const auto& t : targets_) live += t.Removed ? 0 : 1;
    send = live > 1 || forcedNotification_;
  }
  if (send) {
    for (size_t i = 0;; ++i) {
      TargetRecord r;
      {
        LockGuard g(mainLock_);
        if (i >= targets_.size()) break;
        r = targets_[i];
      }
      if (!r.Removed) {
        intptr_t answer = 0;
        // A window that does not answer in time is given up on; the next one still gets it.
        SendToWindowWithTimeout(r.Window, message, wParam, lParam, kSendLimitMs, &answer);
      }
      if (!afterHandler()) return closeExit();
    }
  }

  bool result = true;
  if (lookAhead) {
    LockGuard in(inLock_);
    uint32_t consumed = std::max(lookAheadConsumed_, static_cast<uint32_t>(std::max(lookAheadCount_, 0)));
    lookAhead_ = false;
    if (inRing_.Allocated()) {
      consumed = std::min(consumed, inRing_.Used());
      inRing_.AdvanceTail(consumed);
      WakeIfRoom();
    }
    lookAheadConsumed_ = consumed;
    if (message == kMsgDataAvailable && consumed != wParam) result = false;
  }
  EndDelivery();
  return result;
}

}  // namespace qx
