// The process counts of Windows: the process's handle count and a snapshot of its threads.
#include <windows.h>
#include <tlhelp32.h>

#include "support/helpers/process_counts.h"

namespace qxtest {

ProcessCounts CountProcess() {
  ProcessCounts c;
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles != 0) {
    c.handles = static_cast<long>(handles);
  }
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    long n = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
      if (e.th32OwnerProcessID == self) ++n;
    }
    CloseHandle(snap);
    c.threads = n;
  }
  return c;
}

}  // namespace qxtest
