// A modal message box with the error symbol and one OK button. Windows: the system's message
// box. Linux: no GUI is assumed; the text goes to the standard error stream.
#pragma once

namespace qx {
void ShowErrorBox(const char* text);
}  // namespace qx
