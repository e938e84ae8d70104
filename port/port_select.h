// The port selection dialog: lists the serial ports that exist on this machine and gives the
// number of the one the user chose. Shown by the port component when it is opened with
// ComNumber 0 and PromptForPort on.
//
// Where the system records its serial ports (Windows: platform/serial_ports.h), the list is
// that record, read without opening any device: every number of 1..50 it holds, and any higher
// one too, so the range is 1..max(50, the highest number recorded). Elsewhere each number of
// 1..50 is looked at through the device layer's probe, which opens nothing either.
//
// The dialog itself is platform/select_dialog.h (a real modal dialog on Windows; on Linux it
// answers Cancel, so there the list is not even made: no device is probed). The system's
// record, the probe and the dialog can be replaced, so the selection logic can be exercised
// without touching the machine's ports or a screen.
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
  // Fills the list with the ports the system records and returns true; false where the system
  // keeps no such record (the signature of ListSystemSerialPorts).
  using PortLister = bool (*)(std::vector<uint16_t>& ports);
  using DialogRunner = SelectDialogResult (*)(const std::vector<std::string>& entries);

  // Fills the list with "COM<n>", ascending, for each present port of 1..50 and each higher
  // number the system's record holds, and selects the first entry (none when the list is
  // empty). Where the dialog cannot be shown (CanShow) the list stays empty and no port is
  // looked at.
  void FormCreate();
  // Shows the dialog modally; kDialogOk, kDialogCancel or kDialogClosed. The selection follows
  // the user's choice.
  int ShowModal();

  const std::vector<std::string>& Entries() const { return entries_; }
  int ItemIndex() const { return itemIndex_; }
  void SetItemIndex(int index) {
    itemIndex_ = (index >= 0 && static_cast<size_t>(index) < entries_.size()) ? index : -1;
  }
  bool HasSelection() const { return itemIndex_ >= 0; }
  // The number of the selected entry: its text after "COM", read as a decimal number; 0 when
  // nothing is selected or the text holds no number of 1..65535.
  uint16_t SelectedPort() const;

  // Whether serial port n exists; a port that another program holds counts. False for 0. The
  // system's record when it keeps one (no probe then), else the probe. Opens no device.
  static bool PortPresent(uint16_t n);

  // A dialog can be shown: a replacement is set, or the system's dialog shows one.
  static bool CanShow();

  // Replace the system's record, the probe and the dialog (nullptr: the real ones again).
  static void SetPortLister(PortLister lister);
  static void SetPortProbe(PortProbe probe);
  static void SetDialogRunner(DialogRunner runner);

 private:
  std::vector<std::string> entries_;
  int itemIndex_ = -1;
};

}  // namespace qx
