// A scope guard: runs a clean-up when the scope ends, unless it was dismissed first. Written
// once where a resource is taken, dismissed where the whole operation has succeeded, so that
// every early return and every exception on the way undoes what was done so far.
//
//   int fd = open(...);
//   if (fd < 0) return Fail(errno);
//   ScopeGuard closeFd([&] { close(fd); });
//   ...                      // each early return closes fd
//   closeFd.Dismiss();       // success: fd stays open
//
// Guards declared one after another run in the reverse order, the last taken undone first.
// The clean-up must not raise: it runs from a destructor, possibly while an exception unwinds.
#pragma once

#include <utility>

namespace qx {

template <class CleanUp>
class ScopeGuard {
 public:
  explicit ScopeGuard(CleanUp cleanUp) : cleanUp_(std::move(cleanUp)) {}
  ~ScopeGuard() {
    if (armed_) cleanUp_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard(ScopeGuard&&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;

  // The operation succeeded: the clean-up does not run.
  void Dismiss() { armed_ = false; }

 private:
  CleanUp cleanUp_;
  bool armed_ = true;
};

}  // namespace qx
