// The library's entry on Linux: attach and detach run as the shared object's constructor and destructor.
#include "host/library_entry.h"

namespace {
// The engine's process-wide objects are never destroyed, so the destructor may still use them
// at exit, after the C library has run the other static destructors.
__attribute__((constructor)) void OnLoad() { qx::LibraryAttached(); }
__attribute__((destructor)) void OnUnload() { qx::LibraryDetached(false); }
}  // namespace
