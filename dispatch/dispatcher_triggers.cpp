// The data-available threshold, the trigger lists and their checks on the dispatch thread (the
// events they fire go out through DeliverEvent, dispatcher_notify.cpp).
//
// Locking: the threshold and the trigger records are under mainLock_; the scan positions and the
// look-ahead fields under inLock_. Where both are needed inLock_ comes first. No lock is held
// while an event is delivered.
#include <algorithm>
#include <cctype>
#include <climits>

#include "dispatch/dispatcher.h"
#include "errors/result_codes.h"

namespace qx {

namespace {

uint8_t Upper(uint8_t b) { return static_cast<uint8_t>(std::toupper(b)); }

// Offers one input byte to a data trigger. Every counter in flight follows one possible start
// of the pattern: it grows when the byte is the next pattern byte and is dropped otherwise, and
// a byte equal to the first pattern byte opens a new start. A pattern of n bytes has fewer than
// n starts in flight before the byte (each began within the last n - 1 bytes), so a free
// counter is always there. Reaching the pattern length sets the matched flag and clears every
// counter: a found pattern fires once, and starts that overlap it are not carried past it.
bool OfferByte(TQxDataTrigger& t, uint8_t b) {
  if (t.IgnoreCase) b = Upper(b);
  const uint32_t n = t.Length;
  bool matched = false;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t& c = t.Counters[k];
    if (c == 0) continue;
    if (t.Pattern[c] == b) {
      if (++c == n) matched = true;
    } else {
      c = 0;
    }
  }
  if (!matched && t.Pattern[0] == b) {
    if (n == 1) {
      matched = true;
    } else {
      for (uint32_t k = 0; k < n; ++k) {
        if (t.Counters[k] == 0) {
          t.Counters[k] = 1;
          break;
        }
      }
    }
  }
  if (matched) {
    t.Matched = 1;
    std::fill(std::begin(t.Counters), std::end(t.Counters), 0u);
  }
  return matched;
}

template <class T>
int32_t EraseByHandle(std::vector<T>& list, uint32_t handle) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& t) { return t.Handle == handle; });
  if (it == list.end()) return kErrBadTriggerHandle;
  list.erase(it);
  return 0;
}

template <class T>
uint32_t HighestHandle(const std::vector<T>& list) {
  uint32_t h = 0;
  for (const auto& t : list) h = std::max(h, t.Handle);
  return h;
}

}  // namespace

// ---- threshold and trigger lists

bool TQxBaseDispatcher::HasDataPatterns() {
  LockGuard g(mainLock_);
  return std::any_of(dataTriggers_.begin(), dataTriggers_.end(),
                     [](const TQxDataTrigger& t) { return t.Length > 0; });
}

void TQxBaseDispatcher::SetAvailThreshold(uint16_t threshold) {
  LockGuard g(mainLock_);
  availThreshold_ = threshold;
  log_.AddLogEntry(kLogTrDatChg, kLogAvailLevel, threshold, nullptr, 0);
}

uint16_t TQxBaseDispatcher::AvailThreshold() {
  LockGuard g(mainLock_);
  return availThreshold_;
}

void TQxBaseDispatcher::ClearTriggers() {
  LockGuard in(inLock_);
  LockGuard g(mainLock_);
  availThreshold_ = 0;
  timerTriggers_.clear();
  dataTriggers_.clear();
  statusTriggers_.clear();
  nextTriggerHandle_ = 1;
  // Run at open, with the ring about to be emptied: nothing of the stream is left to scan.
  scanPos_ = lastAvailPos_ = inStream_;
  discardSpanCount_ = 0;
}

void TQxBaseDispatcher::RearmStatusTriggers() {
  LockGuard g(mainLock_);
  for (auto& t : statusTriggers_) t.Fired = false;
  statusTriggerFired_ = false;
}

void TQxBaseDispatcher::ResetDataMatches() {
  LockGuard g(mainLock_);
  for (auto& t : dataTriggers_) std::fill(std::begin(t.Counters), std::end(t.Counters), 0u);
}

void TQxBaseDispatcher::SaveTriggers(TQxSavedTriggers& saved) {
  LockGuard g(mainLock_);
  FreeSavedTriggers(saved);
  saved.Threshold = availThreshold_;
  saved.Timers = timerTriggers_;
  saved.Data = dataTriggers_;
  saved.Status = statusTriggers_;
}

void TQxBaseDispatcher::RestoreTriggers(const TQxSavedTriggers& saved) {
  LockGuard g(mainLock_);
  availThreshold_ = saved.Threshold;
  timerTriggers_ = saved.Timers;
  dataTriggers_ = saved.Data;
  statusTriggers_ = saved.Status;
  // New triggers must not reuse a restored handle.
  uint32_t highest =
      std::max({HighestHandle(timerTriggers_), HighestHandle(dataTriggers_), HighestHandle(statusTriggers_)});
  if (highest != UINT32_MAX) nextTriggerHandle_ = std::max(nextTriggerHandle_, highest + 1);
}

void TQxBaseDispatcher::FreeSavedTriggers(TQxSavedTriggers& saved) {
  saved.Threshold = 0;
  std::vector<TQxTimerTrigger>().swap(saved.Timers);
  std::vector<TQxDataTrigger>().swap(saved.Data);
  std::vector<TQxStatusTrigger>().swap(saved.Status);
}

int32_t TQxBaseDispatcher::AddTimerTrigger(int32_t ticks) {
  if (ticks < 0) return kErrBadArgument;
  LockGuard g(mainLock_);
  if (nextTriggerHandle_ > INT32_MAX) return kErrNoMoreTriggers;
  TQxTimerTrigger t;
  t.Handle = nextTriggerHandle_++;
  SetTimer(t.Timer, ticks);
  t.Active = true;
  timerTriggers_.push_back(t);
  return static_cast<int32_t>(t.Handle);
}

int32_t TQxBaseDispatcher::AddDataTrigger(const uint8_t* pattern, uint32_t length, bool ignoreCase) {
  if (length > kMaxTriggerPattern) return kErrTriggerTooLong;
  if (length > 0 && pattern == nullptr) return kErrBadArgument;
  LockGuard g(mainLock_);
  if (nextTriggerHandle_ > INT32_MAX) return kErrNoMoreTriggers;
  TQxDataTrigger t;
  t.Handle = nextTriggerHandle_++;
  t.Length = length;
  t.IgnoreCase = ignoreCase ? 1 : 0;
  for (uint32_t i = 0; i < length; ++i) t.Pattern[i] = ignoreCase ? Upper(pattern[i]) : pattern[i];
  dataTriggers_.push_back(t);
  return static_cast<int32_t>(t.Handle);
}

int32_t TQxBaseDispatcher::AddStatusTrigger(uint8_t kind, uint32_t value) {
  if (kind < kStatusModem || kind > kStatusOutSent) return kErrBadArgument;
  LockGuard g(mainLock_);
  // The notification window tells the kinds apart by a status trigger handle's low three bits:
  // the handle is the next one that carries the kind there.
  const uint32_t handle = nextTriggerHandle_ + ((kind + 8u - (nextTriggerHandle_ & 7u)) & 7u);
  if (nextTriggerHandle_ > INT32_MAX || handle > INT32_MAX) return kErrNoMoreTriggers;
  TQxStatusTrigger t;
  t.Handle = handle;
  nextTriggerHandle_ = handle + 1;
  t.Kind = kind;
  t.Value = value;
  t.Armed = true;
  statusTriggers_.push_back(t);
  return static_cast<int32_t>(t.Handle);
}

int32_t TQxBaseDispatcher::RemoveTimerTrigger(uint32_t handle) {
  LockGuard g(mainLock_);
  return EraseByHandle(timerTriggers_, handle);
}

int32_t TQxBaseDispatcher::RemoveDataTrigger(uint32_t handle) {
  LockGuard g(mainLock_);
  return EraseByHandle(dataTriggers_, handle);
}

int32_t TQxBaseDispatcher::RemoveStatusTrigger(uint32_t handle) {
  LockGuard g(mainLock_);
  return EraseByHandle(statusTriggers_, handle);
}

int32_t TQxBaseDispatcher::ResetTimerTrigger(uint32_t handle, int32_t ticks) {
  if (ticks < 0) return kErrBadArgument;
  LockGuard g(mainLock_);
  for (auto& t : timerTriggers_) {
    if (t.Handle != handle) continue;
    SetTimer(t.Timer, ticks);
    t.Active = true;
    return 0;
  }
  return kErrBadTriggerHandle;
}

int32_t TQxBaseDispatcher::ResetStatusTrigger(uint32_t handle, uint32_t value) {
  LockGuard g(mainLock_);
  for (auto& t : statusTriggers_) {
    if (t.Handle != handle) continue;
    t.Value = value;
    t.Armed = true;
    t.Fired = false;
    return 0;
  }
  return kErrBadTriggerHandle;
}

// ---- the trigger checks

bool TQxBaseDispatcher::CheckStatusTriggers() {
  bool needRoom = false, needWaiting = false, any = false;
  {
    LockGuard g(mainLock_);
    for (const auto& t : statusTriggers_) {
      if (!t.Armed || t.Fired) continue;
      any = true;
      needRoom |= t.Kind == kStatusOutFree;
      needWaiting |= t.Kind == kStatusOutUsed;
    }
  }
  if (!any) return false;
  // The output counts take the output lock, which must not come after the main lock.
  const uint32_t room = needRoom ? OutputRoom() : 0;
  const uint32_t waiting = needWaiting ? OutputWaiting() : 0;

  uint32_t handle = 0, data = 0;
  bool fired = false;
  {
    LockGuard g(mainLock_);
    for (auto& t : statusTriggers_) {
      if (!t.Armed || t.Fired) continue;
      switch (t.Kind) {
        case kStatusModem:
          fired = (((t.Value & 0xFFu) ^ modemShadow_) & ((t.Value >> 8) & 0xFFu)) != 0;
          break;
        case kStatusLine:
          if ((t.Value & lineErrors_) != 0) {
            t.Value = lineErrors_;
            fired = true;
          }
          break;
        case kStatusOutFree:
          fired = room >= t.Value;
          data = room;
          break;
        case kStatusOutUsed:
          fired = waiting <= t.Value;
          data = waiting;
          break;
        case kStatusOutSent: fired = outputSent_.exchange(false); break;
        default: break;
      }
      if (!fired) {
        data = 0;
        continue;
      }
      t.Armed = false;
      t.Fired = true;
      statusTriggerFired_ = true;
      handle = t.Handle;
      log_.AddLogEntry(kLogTrigger, kLogStatusTrigger, handle, nullptr, 0);
      break;
    }
  }
  if (!fired) return false;
  return DeliverEvent(kMsgStatusTrigger, handle, data);
}

bool TQxBaseDispatcher::CheckTimerTriggers() {
  uint32_t handle = 0;
  {
    LockGuard g(mainLock_);
    auto it = std::find_if(timerTriggers_.begin(), timerTriggers_.end(),
                           [](const TQxTimerTrigger& t) { return t.Active && TimerExpired(t.Timer); });
    if (it == timerTriggers_.end()) return false;
    it->Active = false;
    handle = it->Handle;
    log_.AddLogEntry(kLogTrigger, kLogTimerTrigger, handle, nullptr, 0);
  }
  return DeliverEvent(kMsgTimerTrigger, handle, 0);
}

bool TQxBaseDispatcher::CheckDataTriggers() {
  bool matched = false;
  bool avail = false;
  uint32_t availCount = 0;
  {
    LockGuard in(inLock_);
    LockGuard g(mainLock_);
    if (!inRing_.Allocated()) return false;
    const uint32_t used = inRing_.Used();
    const uint64_t tailPos = inStream_ - used;
    // Without a pattern, bytes gone from the ring have nothing to be offered to.
    if (scanPos_ < tailPos && !HasDataPatterns()) scanPos_ = tailPos;
    const uint32_t lookAheadTaken = lookAhead_ ? static_cast<uint32_t>(std::max(lookAheadCount_, 0)) : 0;

    while (scanPos_ < inStream_) {
      if (discardSpanCount_ > 0 && scanPos_ >= discardSpans_[0].From) {
        // Discarded before the scan came to them: skipped, and the matches begun are over.
        scanPos_ = std::max(scanPos_, discardSpans_[0].To);
        for (auto& t : dataTriggers_) std::fill(std::begin(t.Counters), std::end(t.Counters), 0u);
        std::copy(discardSpans_ + 1, discardSpans_ + discardSpanCount_, discardSpans_);
        --discardSpanCount_;
        continue;
      }
      // The ring slot of a stream position, counted back from the head.
      const uint8_t b = inRing_.BehindHead(static_cast<uint32_t>(inStream_ - scanPos_));
      uint32_t longest = 0;
      for (auto& t : dataTriggers_) {
        if (t.Length == 0 || t.Matched) continue;
        if (OfferByte(t, b)) {
          matched = true;
          longest = std::max(longest, t.Length);
        }
      }
      if (matched) {
        if (availThreshold_ != 0 && scanPos_ != lastAvailPos_) {
          // Below 1 when the host took the matched bytes already.
          const int64_t before =
              static_cast<int64_t>(scanPos_) - static_cast<int64_t>(tailPos) + 1 - lookAheadTaken;
          if (before - static_cast<int64_t>(longest) >= availThreshold_) {
            availCount = static_cast<uint32_t>(before - longest);
            avail = true;
            lastAvailPos_ = scanPos_;
            log_.AddLogEntry(kLogTrigger, kLogAvail, availCount, nullptr, 0);
          }
        }
        ++scanPos_;
        break;
      }
      ++scanPos_;
    }
    if (!matched) {
      if (availThreshold_ == 0 || scanPos_ == lastAvailPos_) return false;
      availCount = used - std::min(used, lookAheadTaken);
      if (availCount < availThreshold_) return false;
      log_.AddLogEntry(kLogTrigger, kLogAvail, availCount, nullptr, 0);
      lastAvailPos_ = scanPos_;
      avail = true;
    }
  }

  bool result = false;
  if (avail) {
    result = DeliverEvent(kMsgDataAvailable, availCount, 0);
    if (!matched) return result;
  }
  // Every trigger that matched at this byte, last to first.
  for (;;) {
    if (closePending_) {
      LockGuard g(mainLock_);
      for (auto& t : dataTriggers_) t.Matched = 0;
      return false;
    }
    uint32_t handle = 0, length = 0;
    {
      LockGuard g(mainLock_);
      auto it = std::find_if(dataTriggers_.rbegin(), dataTriggers_.rend(),
                             [](const TQxDataTrigger& t) { return t.Matched != 0; });
      if (it == dataTriggers_.rend()) break;
      it->Matched = 0;
      handle = it->Handle;
      length = it->Length;
      log_.AddLogEntry(kLogTrigger, kLogDataTrigger, handle, nullptr, 0);
    }
    result = DeliverEvent(kMsgDataTrigger, handle, length);
  }
  return result;
}

}  // namespace qx
