// Linux: threads with the engine's seven priority levels (platform/thread.h).
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/thread.h"

namespace qx {

namespace {

// Runs routines on detached pthreads and maps the engine's levels to nice values. Start passes a
// heap block to Trampoline, which frees it, stores the kernel thread id through tid, runs the
// routine and then lowers countOut. SetPriority uses that stored id to reach the thread.
struct StartBlock {
  Thread::Routine routine;
  void* argument;
  std::atomic<intptr_t>* tid;
  std::atomic<int32_t>* countOut;
};

void* Trampoline(void* p) {
  StartBlock block = *static_cast<StartBlock*>(p);
  delete static_cast<StartBlock*>(p);
  block.tid->store(static_cast<intptr_t>(syscall(SYS_gettid)));
  block.routine(block.argument);
  if (block.countOut) block.countOut->fetch_sub(1);
  return nullptr;
}

// Nice values for the seven levels.
constexpr int kNice[7] = {19, 10, 5, 0, -5, -10, -15};

}  // namespace

Thread::~Thread() = default;

bool Thread::Start(Routine routine, void* argument, std::atomic<int32_t>* countOut) {
  native_.store(0);
  auto* block = new StartBlock{routine, argument, &native_, countOut};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &attr, Trampoline, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Trampoline never ran, so the block is still owned here.
    delete block;
    return false;
  }
  priority_ = kPriorityNormal;
  return true;
}

void Thread::SetPriority(int level) {
  if (level < 0) level = 0;
  if (level > 6) level = 6;
  priority_ = level;
  intptr_t id = native_.load();
  // Linux keeps nice values per thread, so a thread id changes that thread alone: level 5 asks for
  // -10. A refusal is ignored and priority_ keeps the level.
  if (id > 0) setpriority(PRIO_PROCESS, static_cast<id_t>(id), kNice[level]);
}

void Thread::SystemSleep(uint32_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns, keeping the nanoseconds below one second. An interrupted
  // nanosleep writes the remainder back into ts, so the loop sleeps only what is left.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void Thread::YieldSlice() { sched_yield(); }

uint64_t Thread::CurrentId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

}  // namespace qx
