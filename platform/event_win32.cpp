// Windows: events for the engine's threads (platform/event.h).
#include <windows.h>

#include "platform/event.h"

namespace qx {

namespace {
HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

bool Event::Create(bool manualReset) {
  Close();
  // CreateEventA reports failure as null, not as kInvalid, hence the test before storing; after a
  // failure handle_ keeps the kInvalid that Close left.
  HANDLE h = CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
  if (!h) return false;
  handle_ = reinterpret_cast<intptr_t>(h);
  manual_ = manualReset;
  return true;
}

void Event::Close() {
  if (handle_ != kInvalid) CloseHandle(H(handle_));
  handle_ = kInvalid;
}

void Event::Set() { SetEvent(H(handle_)); }
void Event::Reset() { ResetEvent(H(handle_)); }

bool Event::Wait(uint32_t ms) {
  // A successful wait itself consumes an auto-reset signal, so no separate taking step is needed.
  // Timeout and failure both give false.
  return WaitForSingleObject(H(handle_), ms == kWaitInfinite ? INFINITE : ms) == WAIT_OBJECT_0;
}

int Event::WaitAny(Event& first, Event& second, uint32_t ms) {
  HANDLE hs[2] = {H(first.handle_), H(second.handle_)};
  // FALSE waits for either handle. With both signalled the lowest index is returned, and only that
  // event's signal is consumed.
  DWORD r = WaitForMultipleObjects(2, hs, FALSE, ms == kWaitInfinite ? INFINITE : ms);
  if (r == WAIT_OBJECT_0) return 0;
  if (r == WAIT_OBJECT_0 + 1) return 1;
  return -1;
}

}  // namespace qx
