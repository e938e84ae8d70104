#include "errors/engine_clock.h"
#include "platform/library_entry.h"

namespace qx {

void LibraryAttached() { InitEngineClock(); }

void LibraryDetached() {}

}  // namespace qx
