// Windows: the modal error message box (platform/message_box.h).
#include <windows.h>

#include "platform/message_box.h"

namespace qx {
void ShowErrorBox(const char* text) { MessageBoxA(nullptr, text, "Error", MB_OK | MB_ICONERROR); }
}  // namespace qx
