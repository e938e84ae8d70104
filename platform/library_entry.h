// The library's process attach and detach notifications. The OS-specific entry point
// (DllMain on Windows, constructor/destructor on Linux) calls these two, which the host
// interface defines. Only the shipped library links the entry points; tests do not.
#pragma once

namespace qx {
void LibraryAttached();
// processTerminating: the whole process is ending and the system has already stopped every
// other thread (Windows process exit); false for an unload while the process goes on, and on
// Linux, where the destructor runs with the other threads still alive.
void LibraryDetached(bool processTerminating);
}  // namespace qx
