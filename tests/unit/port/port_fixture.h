// A port component on the simulated device, and what its tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clock/engine_clock.h"
#include "errors/exceptions.h"
#include "errors/result_codes.h"
#include "platform/thread.h"
#include "port/com_port.h"
#include "support/backends/sim_device.h"

namespace qxtest {

// The one port number the simulated device answers to; any other is missing.
constexpr uint16_t kSimPort = 7;
constexpr uint16_t kMissingPort = 99;

// A port component whose dispatcher is a simulated device on a line the test holds.
class SimPort : public qx::TQxComPort {
 public:
  explicit SimPort(std::shared_ptr<SimLine> line, SimOptions options = {}) : line_(std::move(line)), options_(options) {}
  ~SimPort() override = default;

  SimDevice* Sim() { return static_cast<SimDevice*>(Dispatcher()); }
  int created = 0;
  // Every port number opens the simulated line (so a renumbered port can open again).
  bool anyNumber = false;
  std::vector<uint16_t> openedNumbers;

  int32_t OpenDevice() override {
    openedNumbers.push_back(ComNumber());
    if (!anyNumber) return qx::TQxComPort::OpenDevice();
    uint8_t flags = (DTR() ? qx::kLineRaiseDtr : 0) | (RTS() ? qx::kLineRaiseRts : 0) |
                    (HWFlowOptions().Has(qx::hwfUseDTR) ? qx::kLineDtrFlow : 0) |
                    (HWFlowOptions().Has(qx::hwfUseRTS) ? qx::kLineRtsFlow : 0);
    return Dispatcher()->OpenDispatcher(kSimDeviceName, static_cast<uint32_t>(Baud()), Parity(),
                                        static_cast<uint8_t>(DataBits()), static_cast<uint8_t>(StopBits()), InSize(),
                                        OutSize(), flags);
  }

 protected:
  std::unique_ptr<qx::TQxBaseDispatcher> CreateDispatcher() override {
    if (DeviceLayer() != qx::dlWin32) throw qx::ENullApi(qx::kErrNullApi);
    ++created;
    return std::make_unique<SimDevice>(line_, options_, this);
  }

 private:
  std::shared_ptr<SimLine> line_;
  SimOptions options_;
};

// Pumps the calling thread's messages until cond holds or the (generous) limit passes.
inline bool PumpUntil(const std::function<bool()>& cond, uint32_t limitMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (qx::PumpMessageStep() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Pumps whatever is waiting now.
inline void PumpAll() {
  for (int i = 0; i < 1000 && qx::PumpMessageStep() != 0; ++i) {
  }
}

inline std::string ReadFile(const std::string& name) {
  std::string out;
  if (FILE* f = std::fopen(name.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// A file name of the current directory, removed before and after the test.
class ScratchFile {
 public:
  // The calling thread's id goes into the name, so that suites run side by side in one
  // directory do not share files.
  explicit ScratchFile(const std::string& name) : name_(std::to_string(qx::Thread::CurrentId()) + "_" + name) {
    std::remove(name_.c_str());
  }
  ~ScratchFile() { std::remove(name_.c_str()); }
  const std::string& Name() const { return name_; }
  bool Exists() const {
    FILE* f = std::fopen(name_.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
  }

 private:
  std::string name_;
};

class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::SetApplicationMainThread(qx::Thread::CurrentId());
    qx::SetApplicationExceptionHandler([this](const std::exception& e) { shown.push_back(e.what()); });
  }
  void TearDown() override {
    port.reset();
    qx::SetApplicationExceptionHandler(nullptr);
  }
  // A closed component on the simulated port, AutoOpen off so nothing opens by accident.
  SimPort& MakePort(SimOptions options = {}) {
    port = std::make_unique<SimPort>(line, options);
    port->SetComNumber(kSimPort);
    port->SetAutoOpen(false);
    return *port;
  }
  SimPort& OpenPort(SimOptions options = {}) {
    SimPort& p = MakePort(options);
    p.SetOpen(true);
    return p;
  }

  std::shared_ptr<SimLine> line = std::make_shared<SimLine>();
  std::unique_ptr<SimPort> port;
  std::vector<std::string> shown;  // what reached the application's exception handler
};

}  // namespace qxtest
