// The system calls of the Win32 device's write and read paths and of the com thread's event
// waits and read-ahead, behind one table. The engine never changes it: the system's own calls
// are the table in use unless a test installs one of its own, to play a driver that does what
// no pseudo-terminal under Wine does (fail a write at once with an abort, cancel a write
// part-way, hold a read that never completes, refuse an event mask, complete a read at once
// with nothing, go away). Windows only.
#pragma once

#include <windows.h>

namespace qx {

struct TQxWin32IoCalls {
  BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* readFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* getOverlappedResult)(HANDLE, LPOVERLAPPED, LPDWORD, BOOL);
  BOOL(WINAPI* cancelIoEx)(HANDLE, LPOVERLAPPED);
  BOOL(WINAPI* clearCommError)(HANDLE, LPDWORD, LPCOMSTAT);
  // Left out of a test's table (nullptr): the system's.
  BOOL(WINAPI* setCommMask)(HANDLE, DWORD);
  BOOL(WINAPI* setCommTimeouts)(HANDLE, LPCOMMTIMEOUTS);
  BOOL(WINAPI* waitCommEvent)(HANDLE, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* getCommModemStatus)(HANDLE, LPDWORD);
};

// The system's own calls.
const TQxWin32IoCalls& SystemWin32IoCalls();
// The table in use.
const TQxWin32IoCalls& Win32IoCalls();
// Installs calls (nullptr: the system's again); a call the table leaves out is the system's.
// Only while no device of this process is open.
void SetWin32IoCalls(const TQxWin32IoCalls* calls);

}  // namespace qx
