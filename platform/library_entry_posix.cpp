/*
 * Hooks the library's load and unload through the loader's constructor and destructor functions.
 */
#include "platform/library_entry.h"

namespace {
__attribute__((constructor)) void OnLoad() { qx::LibraryAttached(); }
__attribute__((destructor)) void OnUnload() { qx::LibraryDetached(); }
}  // namespace
