// The POSIX device layer as backends of the dispatcher suite: TQxPosixDispatcher on each line
// this machine has.
//
// Under the rig in control mode (QX_RIG_PORT set) the rig makes the line and plays its far end
// (rig_backend.h): a fresh pty per test, where the modem shim preloaded makes the modem lines,
// breaks and line errors work too, and in the guest of scripts/uart-rig its real UART. Without
// the rig the backend makes its own pty and reads its master on a thread of its own; then only
// data, busy device and stall are available.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "device/posix_device.h"
#include "pty_pair.h"
#include "support/backends/dispatch_backend.h"
#include "support/backends/rig_backend.h"
#include "support/helpers/process_counts.h"

namespace qxtest {

namespace {

constexpr const char* kMissingDevice = "/nonexistent-qx-dir/missing-tty";

// A line the rig plays the far end of, and what the device layer can show on it.
struct RigLine {
  const char* name;  // in test names
  bool (*present)();
  BackendCapabilities (*capabilities)();
};

const RigLine kRigLines[] = {
    {"PosixRigPty", &RigClient::Available,
     [] {
       BackendCapabilities c;
       c.modemLines = c.lineErrors = RigClient::ShimActive();
       c.busyDevice = true;
       c.stall = true;
       return c;
     }},
    {"PosixUart", &RigClient::RealUart,
     [] {
       BackendCapabilities c;
       c.modemLines = RigClient::ModemLines();
       c.busyDevice = true;
       if (RigClient::UsbAdapter()) {
         // The emulated adapter sends at once, whatever the baud rate, its far end must never
         // stall (the emulator would stop with it), its driver's line status never shows the
         // transmitter empty, and a break goes neither way (the emulator's usb-serial passes no
         // break to its far end, and a break from there does not reach the guest's driver).
         c.breaksReachFarEnd = false;
         return c;
       }
       c.stall = true;
       c.driverOutputCounted = true;
       c.breakReadsAsNul = true;
       return c;
     }},
};
const RigLine& kUartLine = kRigLines[1];

class PosixLineBackend final : public RigBackend {
 public:
  explicit PosixLineBackend(const RigLine& line) : RigBackend(0), line_(line) {}

  BackendCapabilities Capabilities() override { return line_.capabilities(); }
  std::unique_ptr<qx::TQxBaseDispatcher> Make() override {
    return std::make_unique<qx::TQxPosixDispatcher>(nullptr);
  }
  std::string DeviceName() override { return path_; }
  std::string MissingDeviceName() override { return kMissingDevice; }
  int OpenDescriptorCount() override { return CountDescriptorsOf(path_); }

 private:
  const RigLine& line_;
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
  std::string MissingDeviceName() override { return kMissingDevice; }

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
  if (!RigClient::Available())
    return {{"PosixPty", [] { return std::unique_ptr<DispatchBackend>(new LocalPtyBackend()); }}};
  std::vector<BackendFactory> all;
  for (const RigLine& line : kRigLines) {
    if (line.present())
      all.push_back({line.name, [&line] { return std::make_unique<PosixLineBackend>(line); }});
  }
  return all;
}

std::unique_ptr<RigBackend> MakeUartBackend() { return std::make_unique<PosixLineBackend>(kUartLine); }

}  // namespace qxtest
