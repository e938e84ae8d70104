// The port selection dialog: the ports that exist, and the one the user picks.
#include "port/port_select.h"

#include <algorithm>
#include <atomic>

#include "device/device_factory.h"
#include "platform/serial_ports.h"

namespace qx {

namespace {

std::atomic<TComSelectForm::PortLister> g_lister{nullptr};
std::atomic<TComSelectForm::PortProbe> g_probe{nullptr};
std::atomic<TComSelectForm::DialogRunner> g_runner{nullptr};

// The system's record of its serial ports, ascending, each once and without 0; false where
// the system keeps none.
bool RecordedPorts(std::vector<uint16_t>& ports) {
  TComSelectForm::PortLister lister = g_lister.load();
  const bool kept = lister ? lister(ports) : ListSystemSerialPorts(ports);
  if (!kept) {
    ports.clear();
    return false;
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  if (!ports.empty() && ports.front() == 0) ports.erase(ports.begin());
  return true;
}

bool Probed(uint16_t n) {
  if (TComSelectForm::PortProbe probe = g_probe.load()) return probe(n);
  return ProbePort(n) == 1;
}

}  // namespace

void TComSelectForm::SetPortLister(PortLister lister) { g_lister = lister; }
void TComSelectForm::SetPortProbe(PortProbe probe) { g_probe = probe; }
void TComSelectForm::SetDialogRunner(DialogRunner runner) { g_runner = runner; }

bool TComSelectForm::PortPresent(uint16_t n) {
  if (n == 0) return false;
  std::vector<uint16_t> recorded;
  if (RecordedPorts(recorded)) return std::binary_search(recorded.begin(), recorded.end(), n);
  return Probed(n);
}

void TComSelectForm::FormCreate() {
  entries_.clear();
  itemIndex_ = -1;
  // Where no dialog can be shown nobody could choose from the list: no device is looked at.
  if (!CanShow()) return;
  std::vector<uint16_t> recorded;
  if (RecordedPorts(recorded)) {
    // The record is the list: nothing is opened, and a number above 50 it holds is listed too.
    for (uint16_t n : recorded) entries_.push_back("COM" + std::to_string(n));
  } else {
    for (uint16_t n = 1; n <= kHighestListedPort; ++n) {
      if (Probed(n)) entries_.push_back("COM" + std::to_string(n));
    }
  }
  itemIndex_ = entries_.empty() ? -1 : 0;
}

bool TComSelectForm::CanShow() { return g_runner.load() != nullptr || SelectDialogShows(); }

int TComSelectForm::ShowModal() {
  DialogRunner runner = g_runner.load();
  const SelectDialogResult r = runner ? runner(entries_) : RunSelectDialog(entries_);
  SetItemIndex(r.Selected);
  return r.Result;
}

uint16_t TComSelectForm::SelectedPort() const {
  if (!HasSelection()) return 0;
  const std::string& text = entries_[static_cast<size_t>(itemIndex_)];
  if (text.size() <= 3) return 0;
  uint32_t value = 0;
  for (size_t i = 3; i < text.size() && i < 3 + 255; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFF) return 0;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace qx
