// The far end under Wine: the pty rig (control mode) holds the pty and maps it as COM n; the
// sending and the reading thread each talk to the rig over a connection of their own.
#include <windows.h>

#include <atomic>
#include <vector>

#include "far_end.h"
#include "support/far_end/rig_client.h"

namespace soak {

struct FarEnd::Os {
  qxtest::RigClient control, writer, reader;
  std::atomic<int> id{-1};  // cut by the main thread while the others use it
};

FarEnd::FarEnd() : os_(new Os) {}
FarEnd::~FarEnd() {
  Stop();
  CloseLink();
}

bool FarEnd::OpenLink(uint16_t com, std::string* error) {
  if (!os_->control.Connect() || !os_->writer.Connect() || !os_->reader.Connect()) {
    *error = "rig: " + os_->control.LastError();
    return false;
  }
  os_->id = os_->control.NewPty(com);
  if (os_->id < 0) *error = "rig: " + os_->control.LastError();
  return os_->id >= 0;
}

void FarEnd::CloseLink() {
  if (os_->id >= 0) os_->control.Close(os_->id);
  os_->id = -1;
}

// A rig write into a full pty waits up to 10 s: closing the pty ends it at once.
void FarEnd::CutLink() { CloseLink(); }

long FarEnd::WriteSome(const uint8_t* data, size_t n) {
  const size_t take = n < 4096 ? n : 4096;
  return os_->writer.Write(os_->id, std::vector<uint8_t>(data, data + take)) ? static_cast<long>(take) : -1;
}

long FarEnd::ReadSome(uint8_t* data, size_t n) {
  const std::vector<uint8_t> got = os_->reader.Read(os_->id, n < 65536 ? n : 65536, 50);
  if (got.empty() && !os_->reader.LastError().empty() && !os_->reader.Connected()) return -1;
  std::copy(got.begin(), got.end(), data);
  return static_cast<long>(got.size());
}

double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto secs = [](const FILETIME& f) {
    return ((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7;
  };
  return secs(kernel) + secs(user);
}

}  // namespace soak
