// The far end of the port under soak: a fresh pseudo-terminal per Open, mapped as COM n, whose
// other side this class plays on two background threads (one sends a stream, one takes what
// the library sends and checks it). Natively the test process holds the pty master itself;
// under Wine the pty rig in control mode holds it and the threads talk to the rig.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/helpers/pattern.h"

namespace soak {

class FarEnd {
 public:
  static constexpr uint64_t kEndless = ~uint64_t{0};

  FarEnd();
  ~FarEnd();
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  // Makes a fresh pty that the library opens as COM com.
  bool Open(uint16_t com, std::string* error);
  // The far end goes away mid-transfer: its threads stop and its side of the pty is closed.
  void Vanish();

  // Background traffic: sends sendBytes of stream sendSeed (0 bytes: none; kEndless: until
  // Stop) and, when read is true, takes what the library sends, checked against stream recvSeed.
  void Start(uint32_t sendSeed, uint64_t sendBytes, bool read, uint32_t recvSeed);
  void Stop();
  uint64_t Sent() const { return sent_.load(); }
  uint64_t ReceivedCount() const { return receivedCount_.load(); }
  // Valid after Stop.
  const qxtest::StreamCheck& Received() const { return received_; }
  bool LinkFailed() const { return linkFailed_.load(); }

 private:
  struct Os;
  // Per OS. Both wait at most ~50 ms; they return the bytes moved, 0 for none yet, -1 when the
  // link is gone. Worker 0 writes, worker 1 reads.
  bool OpenLink(uint16_t com, std::string* error);
  void CloseLink();
  // Makes a send or read in progress on the threads return at once (before they are joined).
  void CutLink();
  long WriteSome(const uint8_t* data, size_t n);
  long ReadSome(uint8_t* data, size_t n);

  void SendLoop(uint32_t seed, uint64_t bytes);
  void ReadLoop();

  std::unique_ptr<Os> os_;
  std::thread writer_, reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> linkFailed_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> receivedCount_{0};
  qxtest::StreamCheck received_{0};
};

// User plus system CPU time of the whole process, in seconds.
double ProcessCpuSeconds();

}  // namespace soak
