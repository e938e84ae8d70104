// The library's process attach and detach. The OS entry point beside this header
// (library_entry_win32.cpp: DllMain; library_entry_posix.cpp: constructor/destructor) calls
// these two; library_entry.cpp defines them. Only the shipped library links the entry points;
// tests call the two themselves to start from a freshly loaded library.
#pragma once

namespace qx {
void LibraryAttached();
// processTerminating: the whole process is ending and the system has already stopped every
// other thread (Windows process exit); false for an unload while the process goes on, and on
// Linux, where the destructor runs with the other threads still alive.
void LibraryDetached(bool processTerminating);
}  // namespace qx
