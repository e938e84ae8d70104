// Linux: the port component's hidden notification window (platform/notify_window.h).
#include "platform/notify_window.h"

namespace qx {

WindowHandle CreateNotifyWindow(WindowProcedure procedure, void* user) {
  return CreateMessageWindow(procedure, user);
}

bool DestroyNotifyWindow(WindowHandle window) { return DestroyMessageWindow(window); }

void ReleaseNotifyWindows() {}

}  // namespace qx
