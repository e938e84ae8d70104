// Linux: the modal error message box (platform/message_box.h).
#include <cstdio>

#include "platform/message_box.h"

namespace qx {
void ShowErrorBox(const char* text) { std::fprintf(stderr, "quarlix_serialcm2: %s\n", text); }
}  // namespace qx
