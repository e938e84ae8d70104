// A listening socket on 127.0.0.1 and the one connection it accepted: the far end of the
// socket tests, written with the system's own socket calls so that it shares no code with the
// socket under test. Blocking calls, each bounded by select.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

class LoopbackListener {
 public:
  // Listens on an ephemeral port with room for `backlog` connections not yet accepted.
  explicit LoopbackListener(int backlog = 4);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool Listening() const { return listener_ != kNone; }
  uint16_t Port() const { return port_; }
  // Accepts one waiting connection within ms.
  bool Accept(uint32_t ms);
  bool Send(const std::string& bytes);
  // Up to n bytes, as many as come within ms (less when the connection ends first).
  std::string Read(size_t n, uint32_t ms);
  void ClosePeer();
  void CloseListener();

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t listener_ = kNone;
  intptr_t peer_ = kNone;
  uint16_t port_ = 0;
};

}  // namespace qx
