// Ends the process with a message when a step it watches does not finish in time, so that a
// call that never returns fails the program instead of leaving it (or the rig's guest)
// running. Its thread never enters the library, and ending the process needs no loader lock
// on either system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qxtest {

class Watchdog {
 public:
  // program: the name its message starts with; limit: how long one step may take.
  Watchdog(const char* program, std::chrono::seconds limit)
      : program_(program), limit_(limit), thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Begin(const std::string& step) {
    std::lock_guard<std::mutex> g(mutex_);
    step_ = step;
    deadline_ = std::chrono::steady_clock::now() + limit_;
    armed_ = true;
    cv_.notify_all();
  }
  void End() {
    std::lock_guard<std::mutex> g(mutex_);
    armed_ = false;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> g(mutex_);
    while (!quit_) {
      if (!armed_) {
        cv_.wait(g);
        continue;
      }
      if (cv_.wait_until(g, deadline_) == std::cv_status::timeout && armed_ &&
          std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "%s: %s did not return within %d s\n", program_, step_.c_str(),
                     static_cast<int>(limit_.count()));
        std::fflush(stderr);
#ifdef _WIN32
        TerminateProcess(GetCurrentProcess(), 3);
#else
        _exit(3);
#endif
      }
    }
  }

  const char* program_;
  std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string step_;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_ = false;
  bool quit_ = false;
  std::thread thread_;  // last: it starts on the members above
};

}  // namespace qxtest
