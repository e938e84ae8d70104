// One client connection for the network tests: a socket and the telnet client, what arrives
// parsed and what the client queues sent, each step bounded in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/telnet_com.h"
#include "platform/socket.h"

namespace qx {
namespace net {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kAnswerMs = 5000;

// One connection: what comes is parsed, what the client queues is sent.
class Session {
 public:
  bool Open(uint16_t port, std::string& why, bool comPort = true) {
    client_ = TelnetComClient(comPort);
    const SocketStatus s = sock_.Connect("127.0.0.1", port, 5000, nullptr);
    if (s != SocketStatus::kOk) {
      why = std::string(SocketStatusName(s)) + ": " + sock_.LastErrorText();
      return false;
    }
    client_.Start();
    return Flush();
  }

  bool Flush() {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (client_.OutputSize() > 0 && Clock::now() < end) {
      size_t sent = 0;
      const SocketStatus s = sock_.Send(client_.OutputData(), client_.OutputSize(), sent);
      if (s == SocketStatus::kWouldBlock) {
        bool r, w;
        sock_.Wait(true, nullptr, 100, r, w);
        continue;
      }
      if (s != SocketStatus::kOk) return false;
      client_.ConsumeOutput(sent);
    }
    return client_.OutputSize() == 0;
  }

  // Takes what the server sent within ms (returns early once `until` holds).
  template <class Until>
  bool PumpUntil(uint32_t ms, Until until) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!until()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      bool r = false, w = false;
      if (sock_.Wait(false, nullptr, static_cast<uint32_t>(left), r, w) != SocketWait::kReady || !r) continue;
      uint8_t buf[1024];
      size_t got = 0;
      const SocketStatus s = sock_.Receive(buf, sizeof buf, got);
      if (s != SocketStatus::kOk && s != SocketStatus::kWouldBlock) {
        ended_ = s;
        return false;
      }
      size_t at = 0;
      while (at < got) {
        uint8_t out[1024];
        const FeedResult f = client_.Feed(buf + at, got - at, out, sizeof out);
        data_.insert(data_.end(), out, out + f.produced);
        at += f.consumed;
        if (!Flush()) return false;
      }
      if (!Flush()) return false;
    }
    return true;
  }

  // Sends one request and waits for its answer; gives the answered value.
  bool Ask(ComCommand command, uint32_t value, ComSetting setting, uint32_t& answer) {
    if (!client_.Request(command, value) || !Flush()) return false;
    const bool ok = PumpUntil(kAnswerMs, [&] { return client_.AnswerOf(setting, answer); });
    if (!ok) client_.Abandon(setting);
    return ok;
  }

  bool SendData(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> wire(data.size() * 2);
    const EncodeResult e = client_.EncodeData(data.data(), data.size(), wire.data(), wire.size());
    if (e.consumed != data.size()) return false;
    size_t at = 0;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (at < e.produced && Clock::now() < end) {
      size_t sent = 0;
      const SocketStatus s = sock_.Send(wire.data() + at, e.produced - at, sent);
      if (s != SocketStatus::kOk && s != SocketStatus::kWouldBlock) return false;
      at += sent;
    }
    return at == e.produced;
  }

  TelnetComClient client_;
  TcpSocket sock_;
  std::vector<uint8_t> data_;
  SocketStatus ended_ = SocketStatus::kOk;  // how the connection ended, once it did
};

}  // namespace net
}  // namespace qx
