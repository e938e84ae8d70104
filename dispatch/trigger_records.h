// The dispatcher's notifications and triggers as data: the notification messages and switch
// modes, the trigger kinds and records, the saved copy carried between openings, and the
// handler types that event delivery calls (dispatcher_triggers.cpp, dispatcher_notify.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "clock/engine_clock.h"
#include "platform/message_queue.h"

namespace qx {

// Notification messages. lParam: the event's value in the low 16 bits, the dispatcher handle in
// the high 16 bits.
constexpr uint32_t kMsgDataAvailable = 0x7E01;
constexpr uint32_t kMsgDataTrigger = 0x7E02;
constexpr uint32_t kMsgTimerTrigger = 0x7E03;
constexpr uint32_t kMsgStatusTrigger = 0x7E04;

// Modes of the notification switch.
constexpr int kNotifyRecompute = 0;
constexpr int kNotifyForcedOn = 1;
constexpr int kNotifyForcedOff = 2;

// Longest data-trigger pattern.
constexpr uint32_t kMaxTriggerPattern = 22;

// Kinds of status triggers.
constexpr uint8_t kStatusModem = 1;    // value: low byte the levels, bits 8-15 the mask
constexpr uint8_t kStatusLine = 2;     // value: line-error bits
constexpr uint8_t kStatusOutFree = 3;  // value: output room at least
constexpr uint8_t kStatusOutUsed = 4;  // value: output waiting at most
constexpr uint8_t kStatusOutSent = 5;  // output was handed to the device

// Trigger records, as the trigger lists and the saved triggers hold them.
struct TQxTimerTrigger {
  uint32_t Handle = 0;
  EventTimer Timer{};
  bool Active = false;
};

struct TQxDataTrigger {
  uint32_t Handle = 0;
  uint32_t Length = 0;  // 0: no pattern, the trigger is skipped
  // Partial matches in progress: each nonzero counter is the number of pattern bytes matched
  // from one start; a pattern of n bytes has at most n starts in flight at once.
  uint32_t Counters[kMaxTriggerPattern] = {};
  uint32_t Matched = 0;
  uint32_t IgnoreCase = 0;  // the pattern is stored upper-cased, and so is each input byte
  uint8_t Pattern[kMaxTriggerPattern] = {};
};

struct TQxStatusTrigger {
  uint32_t Handle = 0;
  uint8_t Kind = 0;
  uint32_t Value = 0;
  bool Armed = false;
  bool Fired = false;
};

// The data-available threshold and copies of the three trigger lists, carried from one opening
// to the next. A default-constructed record holds nothing.
struct TQxSavedTriggers {
  uint16_t Threshold = 0;
  std::vector<TQxTimerTrigger> Timers;
  std::vector<TQxDataTrigger> Data;
  std::vector<TQxStatusTrigger> Status;
};

// Handlers called by event delivery on the dispatch thread, besides the notification targets.
using TQxProcedureHandler = void (*)(uint32_t message, uintptr_t wParam, intptr_t lParam);
using TQxMethodHandler = void (*)(void* user, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Records of the notification targets and handler lists. Removed: taken out during a delivery,
// erased when it ends.
struct TQxTargetRecord {
  WindowHandle Window;
  bool Removed;
};
struct TQxProcedureRecord {
  TQxProcedureHandler Routine;
  bool Removed;
};
struct TQxMethodRecord {
  TQxMethodHandler Routine;
  void* User;
  bool Removed;
  bool Synchronise;
};

}  // namespace qx
