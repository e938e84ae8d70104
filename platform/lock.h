// A re-entrant lock with a scoped guard. Windows: a critical section; Linux: a recursive mutex.
#pragma once

#include <cstddef>

namespace qx {

class RecursiveLock {
 public:
  RecursiveLock();
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void Enter();
  // Takes the lock only when that needs no wait; true when taken (Leave it then).
  bool TryEnter();
  void Leave();

  static constexpr size_t kStorage = 64;

 private:
  alignas(16) unsigned char storage_[kStorage];
};

class LockGuard {
 public:
  explicit LockGuard(RecursiveLock& lock) : lock_(lock) { lock_.Enter(); }
  ~LockGuard() { lock_.Leave(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  RecursiveLock& lock_;
};

}  // namespace qx
