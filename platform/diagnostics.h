// Reporting of errors that have no caller to go to, such as an exception that escaped a worker
// thread's routine: written to the standard error stream (and the debugger on Windows).
#pragma once

namespace qx {
void ReportThreadException(const char* text);
}  // namespace qx
