// The port selection dialog: lists the serial ports COM1..COM50 that exist on this machine and
// gives the number of the one the user chose. Shown by the port component when it is opened
// with ComNumber 0 and PromptForPort on.
//
// The dialog itself is platform/select_dialog.h (a real modal dialog on Windows; on Linux it
// answers Cancel, so there the list is not even made: no device is probed). The probe and the
// dialog can be replaced, so the selection logic can be exercised without touching the
// machine's ports or a screen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/select_dialog.h"

namespace qx {

constexpr uint16_t kHighestListedPort = 50;

class TComSelectForm {
 public:
  using PortProbe = bool (*)(uint16_t n);
  using DialogRunner = SelectDialogResult (*)(const std::vector<std::string>& entries);

  // Fills the list with "COM<n>" for each n of 1..50 that PortPresent finds, and selects the
  // first entry (none when the list is empty). Where the dialog cannot be shown (CanShow) the
  // list stays empty and no port is probed.
  void FormCreate();
  // Shows the dialog modally; kDialogOk, kDialogCancel or kDialogClosed. The selection follows
  // the user's choice.
  int ShowModal();

  const std::vector<std::string>& Entries() const { return entries_; }
  int ItemIndex() const { return itemIndex_; }
  void SetItemIndex(int index) { itemIndex_ = (index >= 0 && static_cast<size_t>(index) < entries_.size()) ? index : -1; }
  bool HasSelection() const { return itemIndex_ >= 0; }
  // The number of the selected entry: its text after "COM", read as a decimal number; 0 when
  // nothing is selected or the text holds no number of 1..65535.
  uint16_t SelectedPort() const;

  // Whether serial port n exists; a port that another program holds counts. False for 0.
  static bool PortPresent(uint16_t n);

  // A dialog can be shown: a replacement is set, or the system's dialog shows one.
  static bool CanShow();

  // Replace the probe and the dialog (nullptr: the real ones again).
  static void SetPortProbe(PortProbe probe);
  static void SetDialogRunner(DialogRunner runner);

 private:
  std::vector<std::string> entries_;
  int itemIndex_ = -1;
};

}  // namespace qx
