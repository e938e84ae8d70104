// Windows: the clocks time is measured with (platform/perf_counter.h).
#include "platform/perf_counter.h"

#include <windows.h>
#include <mmsystem.h>

namespace qx {

uint64_t PerfCounterFrequency() {
  LARGE_INTEGER f;
  // Failure and a count that is not positive both become 0, the header's mark for no counter.
  if (!QueryPerformanceFrequency(&f) || f.QuadPart <= 0) return 0;
  return static_cast<uint64_t>(f.QuadPart);
}

uint64_t PerfCounterRead() {
  LARGE_INTEGER c;
  if (!QueryPerformanceCounter(&c)) return 0;
  return static_cast<uint64_t>(c.QuadPart);
}

// Wraps after about 49.7 days; an unsigned difference survives it: 5 - 0xFFFFFFFB = 10.
uint32_t MultimediaTimeMs() { return static_cast<uint32_t>(timeGetTime()); }

}  // namespace qx
