// Linux: the modal port selection dialog (platform/select_dialog.h).
#include "platform/select_dialog.h"

namespace qx {

SelectDialogResult RunSelectDialog(const std::vector<std::string>& entries) {
  SelectDialogResult r;
  r.Result = kDialogCancel;
  r.Selected = entries.empty() ? -1 : 0;
  return r;
}

bool SelectDialogShows() { return false; }

}  // namespace qx
