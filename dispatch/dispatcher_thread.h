// The dispatcher's three worker threads: each holds the dispatcher it serves and runs one of its
// routines (ComThreadRun, DispThreadRun, OutThreadRun; dispatcher_threads.cpp).
#pragma once

#include <atomic>

#include "platform/thread.h"

namespace qx {

class TQxBaseDispatcher;

// Thread priorities (platform/thread.h levels) before the priority boost: the com and dispatch
// threads, and the output thread outside RS485 mode, run at normal; in RS485 mode the output
// thread runs one level higher, so RTS follows the end of a frame closely.
constexpr int kDispatcherThreadPriority = kPriorityNormal;
constexpr int kRS485OutputThreadPriority = kPriorityNormal + 1;
// The threads as ThreadPriority names them.
constexpr int kComThreadIndex = 0;
constexpr int kDispatchThreadIndex = 1;
constexpr int kOutputThreadIndex = 2;

// A dispatcher thread: holds the dispatcher it serves and runs one routine of it.
class TQxDispatcherThread {
 public:
  explicit TQxDispatcherThread(TQxBaseDispatcher& dispatcher) : dispatcher_(dispatcher) {}
  virtual ~TQxDispatcherThread() = default;
  TQxDispatcherThread(const TQxDispatcherThread&) = delete;
  TQxDispatcherThread& operator=(const TQxDispatcherThread&) = delete;

  // Starts the run routine on a new thread (created running, not suspended); raises when the
  // system cannot make one.
  void Start();
  // The thread's body: Execute, then the object frees itself.
  void Run();
  void SetPriority(int level) { thread_.SetPriority(level); }
  int Priority() const { return thread_.Priority(); }
  Thread& Native() { return thread_; }

 protected:
  virtual void Execute() = 0;
  TQxBaseDispatcher& dispatcher_;

 private:
  Thread thread_;
  std::atomic<bool> launched_{false};
};

class TComThread final : public TQxDispatcherThread {
 public:
  using TQxDispatcherThread::TQxDispatcherThread;

 protected:
  void Execute() override;
};

class TDispThread final : public TQxDispatcherThread {
 public:
  using TQxDispatcherThread::TQxDispatcherThread;

 protected:
  void Execute() override;
};

class TOutThread final : public TQxDispatcherThread {
 public:
  using TQxDispatcherThread::TQxDispatcherThread;

 protected:
  void Execute() override;
};

}  // namespace qx
