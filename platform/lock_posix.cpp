// Linux: the re-entrant lock (platform/lock.h).
#include <pthread.h>

#include "platform/lock.h"

namespace qx {

// The mutex lives inside storage_, so a larger pthread_mutex_t must stop the build rather than
// overrun the buffer.
static_assert(sizeof(pthread_mutex_t) <= RecursiveLock::kStorage, "storage too small");

namespace {
pthread_mutex_t* M(unsigned char* s) { return reinterpret_cast<pthread_mutex_t*>(s); }
}  // namespace

RecursiveLock::RecursiveLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // A default mutex need not let its owner lock it again; a recursive one counts nested Enter
  // calls, each needing its own Leave.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(M(storage_), &attr);
  pthread_mutexattr_destroy(&attr);
}

RecursiveLock::~RecursiveLock() { pthread_mutex_destroy(M(storage_)); }
void RecursiveLock::Enter() { pthread_mutex_lock(M(storage_)); }
// The owning thread also succeeds here, and then owes one more Leave.
bool RecursiveLock::TryEnter() { return pthread_mutex_trylock(M(storage_)) == 0; }
void RecursiveLock::Leave() { pthread_mutex_unlock(M(storage_)); }

}  // namespace qx
