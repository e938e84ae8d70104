// Windows: threads with the engine's seven priority levels (platform/thread.h).
#include <windows.h>

#include "platform/thread.h"

namespace qx {

namespace {

struct StartBlock {
  Thread::Routine routine;
  void* argument;
  std::atomic<int32_t>* countOut;
};

DWORD WINAPI Trampoline(LPVOID p) {
  StartBlock block = *static_cast<StartBlock*>(p);
  delete static_cast<StartBlock*>(p);
  block.routine(block.argument);
  if (block.countOut) {
    // Counted out, the thread ends at once in the system's code: an unload that waited for
    // the count may take this library's code away right after.
    block.countOut->fetch_sub(1);
    ExitThread(0);
  }
  return 0;
}

constexpr int kLevels[7] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                            THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                            THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                            THREAD_PRIORITY_TIME_CRITICAL};

}  // namespace

Thread::~Thread() {
  if (native_) CloseHandle(reinterpret_cast<HANDLE>(native_.load()));
}

bool Thread::Start(Routine routine, void* argument, std::atomic<int32_t>* countOut) {
  auto* block = new StartBlock{routine, argument, countOut};
  // The handle is kept only to set priorities; the thread runs on without it.
  HANDLE h = CreateThread(nullptr, 0, Trampoline, block, 0, nullptr);
  if (!h) {
    delete block;
    return false;
  }
  if (native_) CloseHandle(reinterpret_cast<HANDLE>(native_.load()));
  native_ = reinterpret_cast<intptr_t>(h);
  priority_ = kPriorityNormal;
  return true;
}

void Thread::SetPriority(int level) {
  if (level < 0) level = 0;
  if (level > 6) level = 6;
  priority_ = level;
  if (native_) SetThreadPriority(reinterpret_cast<HANDLE>(native_.load()), kLevels[level]);
}

void Thread::SystemSleep(uint32_t ms) { ::Sleep(ms); }
void Thread::YieldSlice() { ::Sleep(0); }
uint64_t Thread::CurrentId() { return GetCurrentThreadId(); }

}  // namespace qx
