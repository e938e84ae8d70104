/*
 * Moves the test traffic on up to two worker threads, which poll one stop flag and publish
 * progress through atomics. Open and Start join earlier workers before touching the link or the
 * counters. A link error ends only the loop that met it.
 */
#include "far_end.h"

#include <algorithm>
#include <vector>

namespace soak {

bool FarEnd::Open(uint16_t com, std::string* error) {
  Stop();
  CloseLink();
  return OpenLink(com, error);
}

void FarEnd::Vanish() {
  // Set before the cut, so a worker it releases leaves its loop.
  stop_ = true;
  CutLink();
  Stop();
  CloseLink();
}

void FarEnd::Start(uint32_t sendSeed, uint64_t sendBytes, bool read, uint32_t recvSeed) {
  // Assigning over a joinable std::thread would terminate the process.
  Stop();
  stop_ = false;
  linkFailed_ = false;
  sent_ = 0;
  receivedCount_ = 0;
  received_ = qxtest::StreamCheck(recvSeed);
  if (sendBytes != 0) writer_ = std::thread([=] { SendLoop(sendSeed, sendBytes); });
  if (read) reader_ = std::thread([this] { ReadLoop(); });
}

void FarEnd::Stop() {
  stop_ = true;
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
}

void FarEnd::SendLoop(uint32_t seed, uint64_t bytes) {
  std::vector<uint8_t> chunk(16384);
  uint64_t pos = 0;
  size_t have = 0, off = 0;
  while (!stop_ && pos < bytes) {
    if (off == have) {
      have = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - pos));
      qxtest::Fill(seed, pos, chunk.data(), have);
      off = 0;
    }
    // May move part of the chunk: after 4096 of 16384, the next pass offers the remaining 12288.
    const long n = WriteSome(chunk.data() + off, have - off);
    if (n < 0) {
      linkFailed_ = true;
      return;
    }
    off += static_cast<size_t>(n);
    pos += static_cast<uint64_t>(n);
    sent_ = pos;
  }
}

void FarEnd::ReadLoop() {
  std::vector<uint8_t> buf(65536);
  while (!stop_) {
    const long n = ReadSome(buf.data(), buf.size());
    if (n < 0) {
      linkFailed_ = true;
      return;
    }
    received_.Take(buf.data(), static_cast<size_t>(n));
    // Atomic copy for callers, since received_ is unlocked while this thread runs.
    receivedCount_ = received_.Count();
  }
}

}  // namespace soak
