// The POSIX device layer as a backend of the dispatcher suite: TQxPosixDispatcher on a fresh
// pseudo-terminal per test.
//
// Under the rig in control mode (QX_RIG_PORT set) the rig makes the pty and plays its far end;
// with the modem shim preloaded the modem lines, breaks and line errors work too. Without the
// rig the backend makes its own pty and reads its master on a thread of its own; then only
// data, busy device and stall are available.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "device/posix_device.h"
#include "dispatch_backend.h"
#include "pty_pair.h"
#include "support/rig_backend.h"

namespace qxtest {

// Descriptors of this process that refer to the given path (read from /proc/self/fd).
int CountDescriptorsOf(const std::string& path) {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int self = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == self) continue;
    char target[PATH_MAX];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (path == target) ++count;
  }
  closedir(dir);
  return count;
}

namespace {

class RigPtyBackend final : public RigBackend {
 public:
  RigPtyBackend() : RigBackend(0) {}

  BackendCapabilities Capabilities() override {
    BackendCapabilities c;
    c.modemLines = c.lineErrors = RigClient::ShimActive();
    c.busyDevice = true;
    c.stall = true;
    return c;
  }
  std::unique_ptr<qx::TQxBaseDispatcher> Make() override {
    return std::make_unique<qx::TQxPosixDispatcher>(nullptr);
  }
  std::string DeviceName() override { return path_; }
  std::string MissingDeviceName() override { return "/nonexistent-qx-dir/missing-tty"; }
  int OpenDescriptorCount() override { return CountDescriptorsOf(path_); }
};

// A pty of this process: the master is read into a buffer on a thread unless stalled.
class LocalPtyBackend final : public DispatchBackend {
 public:
  LocalPtyBackend() {
    qxpty::PtyOptions options;
    options.nonBlocking = options.closeOnExec = options.holdSlave = true;
    if (!pty_.Open(options)) {
      skip_ = "no pseudo-terminal";
      return;
    }
    master_ = pty_.Master();
    path_ = pty_.SlavePath();
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~LocalPtyBackend() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  std::string SkipReason() override { return skip_; }
  BackendCapabilities Capabilities() override {
    BackendCapabilities c;
    c.busyDevice = true;
    c.stall = true;
    return c;
  }
  std::unique_ptr<qx::TQxBaseDispatcher> Make() override {
    return std::make_unique<qx::TQxPosixDispatcher>(nullptr);
  }
  std::string DeviceName() override { return path_; }
  std::string MissingDeviceName() override { return "/nonexistent-qx-dir/missing-tty"; }

  void FarWrite(const std::vector<uint8_t>& bytes) override {
    size_t done = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done < bytes.size() && std::chrono::steady_clock::now() < end) {
      ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 20);
      }
    }
  }
  std::vector<uint8_t> FarRead(size_t n, uint32_t timeoutMs) override {
    std::unique_lock<std::mutex> g(lock_);
    cond_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return buf_.size() >= n; });
    size_t take = std::min(n, buf_.size());
    std::vector<uint8_t> out(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(take));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(take));
    return out;
  }
  void StallFarEnd(bool on) override { stalled_ = on; }
  // The slave held here for the whole test is not the dispatcher's.
  int OpenDescriptorCount() override {
    int n = CountDescriptorsOf(path_);
    return n < 0 ? -1 : n - 1;
  }

 private:
  void ReadLoop() {
    uint8_t chunk[4096];
    while (!stop_) {
      if (stalled_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = read(master_, chunk, sizeof chunk);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::lock_guard<std::mutex> g(lock_);
      buf_.insert(buf_.end(), chunk, chunk + n);
      cond_.notify_all();
    }
  }

  qxpty::PtyPair pty_;
  int master_ = -1;
  std::string path_;
  std::string skip_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<uint8_t> buf_;
};

}  // namespace

std::vector<BackendFactory> DeviceBackends() {
  if (RigClient::Available())
    return {{"PosixRigPty", [] { return std::unique_ptr<DispatchBackend>(new RigPtyBackend()); }}};
  return {{"PosixPty", [] { return std::unique_ptr<DispatchBackend>(new LocalPtyBackend()); }}};
}

}  // namespace qxtest
