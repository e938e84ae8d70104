// Windows: the re-entrant lock (platform/lock.h).
#include <windows.h>

#include "platform/lock.h"

namespace qx {

// The critical section is built in place in storage_, so it has to fit there.
static_assert(sizeof(CRITICAL_SECTION) <= RecursiveLock::kStorage, "storage too small");

namespace {
CRITICAL_SECTION* C(unsigned char* s) { return reinterpret_cast<CRITICAL_SECTION*>(s); }
}  // namespace

RecursiveLock::RecursiveLock() { InitializeCriticalSection(C(storage_)); }
RecursiveLock::~RecursiveLock() { DeleteCriticalSection(C(storage_)); }
void RecursiveLock::Enter() { EnterCriticalSection(C(storage_)); }
// Fails only while another thread owns the section; for the owner it adds a level that needs its
// own Leave.
bool RecursiveLock::TryEnter() { return TryEnterCriticalSection(C(storage_)) != 0; }
void RecursiveLock::Leave() { LeaveCriticalSection(C(storage_)); }

}  // namespace qx
