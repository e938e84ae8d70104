// Linux: reporting of errors that have no caller to go to (platform/diagnostics.h).
#include <cstdio>

#include "platform/diagnostics.h"

namespace qx {
void ReportThreadException(const char* text) {
  std::fprintf(stderr, "quarlix_serialcm2: thread ended by exception: %s\n", text);
}
}  // namespace qx
