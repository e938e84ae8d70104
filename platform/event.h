// Events for the engine's threads: auto-reset (one wait consumes the signal) or manual-reset
// (signalled until reset). Windows: kernel events, since an overlapped record needs one.
// Linux: an eventfd, so a device layer can poll it beside a device descriptor.
#pragma once

#include <cstdint>

namespace qx {

constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;

class Event {
 public:
  Event() = default;
  ~Event() { Close(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Creates the event unsignalled; false when the system refused.
  bool Create(bool manualReset);
  void Close();
  bool Valid() const { return handle_ != kInvalid; }

  void Set();
  void Reset();
  // True when the event was signalled within ms (kWaitInfinite: no limit).
  bool Wait(uint32_t ms);
  // Waits for the first of two events: 0 or 1, or -1 when ms passed. When both are signalled
  // the first one wins.
  static int WaitAny(Event& first, Event& second, uint32_t ms);

  // The system object: a HANDLE on Windows, the eventfd on Linux.
  intptr_t Native() const { return handle_; }
  bool ManualReset() const { return manual_; }

  static constexpr intptr_t kInvalid = -1;

 private:
  intptr_t handle_ = kInvalid;
  bool manual_ = false;
};

}  // namespace qx
