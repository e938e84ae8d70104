// The library's process attach and detach notifications. The OS-specific entry point
// (DllMain on Windows, constructor/destructor on Linux) calls these two, which the host
// interface defines. Only the shipped library links the entry points; tests do not.
#pragma once

namespace qx {
void LibraryAttached();
void LibraryDetached();
}  // namespace qx
