// A device that went away: the device layer's report of the loss, and its text for the host's
// error record, the dispatch log and the trace.
#include "dispatch/dispatcher.h"

#include <string>

#include "errors/result_codes.h"
#include "errors/string_map.h"
#include "platform/os_message.h"

namespace qx {

// Keeps the first report of a lost device and turns it into text for the host. Reporting stores
// the error under goneLock_, sets gone_ and raises the host signal; RecordDeviceGone builds the
// message and writes it once to the log and, while tracing, to the trace.
void TQxBaseDispatcher::ReportDeviceGone(int32_t osError, const std::string& what) {
  {
    LockGuard g(goneLock_);
    if (gone_.load()) return;
    goneError_ = osError;
    goneWhat_ = what;
    // Set last, so a reader that sees gone_ without the lock finds the error already stored.
    gone_ = true;
  }
  HostSignal().Raise();
}

int32_t TQxBaseDispatcher::DeviceGoneError() {
  LockGuard g(goneLock_);
  return goneError_;
}

std::string TQxBaseDispatcher::DeviceGoneWhat() {
  LockGuard g(goneLock_);
  return goneWhat_;
}

std::string TQxBaseDispatcher::DeviceGoneMessage() {
  if (!gone_.load()) return {};
  const int32_t error = DeviceGoneError();
  std::string system;
  if (!SystemMessageText(static_cast<uint32_t>(error), system)) system = "system error";
  system = internal::FoldSystemMessage(std::move(system));
  while (!system.empty() && (system.back() == ' ' || system.back() == '.')) system.pop_back();
  std::string path = DevicePathText();
  // \\.\COM12 becomes COM12.
  if (path.compare(0, 4, "\\\\.\\") == 0) path = path.substr(4);
  return MessageText(kErrDeviceLost) + ": " + path + ": " + system + " (" + std::to_string(error) + ")";
}

void TQxBaseDispatcher::RecordDeviceGone() {
  // Testing gone_ first keeps a call before the loss from using up the single record.
  if (!gone_.load() || goneRecorded_.exchange(true)) return;
  std::string text = DeviceGoneMessage();
  const std::string what = DeviceGoneWhat();
  if (!what.empty()) text += " [" + what + "]";
  LockGuard g(mainLock_);
  // DeviceGoneError takes goneLock_ under mainLock_, so never take mainLock_ while holding
  // goneLock_.
  AddLogEntry(kLogError, 0, static_cast<uint32_t>(DeviceGoneError()),
              reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  if (trace_.Tracing()) {
    for (unsigned char c : text) trace_.RecordTraceEntry('X', c);
  }
}

}  // namespace qx
