#include "platform/notify_window.h"

namespace qx {

WindowHandle CreateNotifyWindow(WindowProcedure procedure) { return CreateMessageWindow(procedure, nullptr); }

bool DestroyNotifyWindow(WindowHandle window) { return DestroyMessageWindow(window); }

}  // namespace qx
