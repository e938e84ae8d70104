#include "port/port_select.h"

#include <atomic>

#include "device/device_factory.h"

namespace qx {

namespace {

std::atomic<TComSelectForm::PortProbe> g_probe{nullptr};
std::atomic<TComSelectForm::DialogRunner> g_runner{nullptr};

}  // namespace

void TComSelectForm::SetPortProbe(PortProbe probe) { g_probe = probe; }
void TComSelectForm::SetDialogRunner(DialogRunner runner) { g_runner = runner; }

bool TComSelectForm::PortPresent(uint16_t n) {
  if (n == 0) return false;
  if (PortProbe probe = g_probe.load()) return probe(n);
  return ProbePort(n) == 1;
}

void TComSelectForm::FormCreate() {
  entries_.clear();
  itemIndex_ = -1;
  // Where no dialog can be shown nobody could choose from the list: no device is looked at.
  if (!CanShow()) return;
  for (uint16_t n = 1; n <= kHighestListedPort; ++n) {
    if (PortPresent(n)) entries_.push_back("COM" + std::to_string(n));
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
