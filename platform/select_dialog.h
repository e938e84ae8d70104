// The modal port selection dialog: a caption, two explanatory labels in a bevel frame, a
// drop-down list of entries and OK / Cancel buttons. Windows: a real modal dialog built from an
// in-memory template and laid out in pixels. Linux: no GUI is assumed; it answers Cancel.
#pragma once

#include <string>
#include <vector>

namespace qx {

constexpr int kDialogOk = 1;
constexpr int kDialogCancel = 3;
constexpr int kDialogClosed = 2;  // closed by the window's close box or Escape

struct SelectDialogResult {
  int Result = kDialogCancel;  // kDialogOk, kDialogCancel or kDialogClosed
  int Selected = -1;           // index of the selected entry, -1 when none
};

// Shows the dialog on the calling thread and returns when it closes. The first entry starts
// selected when there is one.
SelectDialogResult RunSelectDialog(const std::vector<std::string>& entries);

// Whether RunSelectDialog can show anything to a user (false where it only answers Cancel).
bool SelectDialogShows();

}  // namespace qx
