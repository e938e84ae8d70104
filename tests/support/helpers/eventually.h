// Waiting in a test for something another thread or the far end does: polls a condition until
// it holds or a limit passes. The limit only catches a hang, so it is generous: a slow machine,
// a sanitizer or Wine must never reach it while the code works.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace qxtest {

// The one limit for waits in tests, in milliseconds.
constexpr uint32_t kGenerousMs = 10000;

// True as soon as cond() holds; false when limitMs passed without it.
inline bool Eventually(const std::function<bool()>& cond, uint32_t limitMs = kGenerousMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qxtest
