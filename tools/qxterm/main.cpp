// qxterm: a terminal and file transfer tool for one COM port (see qxterm.h and README.md).
#include <cstdio>
#include <string>

#include "quarlix_serialcm2.h"
#include "qxterm.h"

// Parses the command line, answers help, version and list without opening a port, and otherwise
// opens the port, runs one mode and closes it again. The options filled in first steer each later
// step, and rc carries the exit code through to the return.
int main(int argc, char** argv) {
  using namespace qxterm;
  Options o;
  std::string error;
  if (!ParseOptions(argc, argv, o, error)) {
    Error(error);
    return kExitUsage;
  }
  switch (o.mode) {
    case Mode::kHelp: std::fputs(kUsage, stdout); return kExitOk;
    case Mode::kVersion:
      std::printf("qxterm %s\nquarlix_serialcm2 library %s\n", QXTERM_VERSION, QXTERM_LIBRARY_VERSION);
      return kExitOk;
    case Mode::kList: return RunList();
    default: break;
  }
  if (!o.device.empty()) o.com = ComForDevice(o.device);
  CatchStopSignals();
  Route route;
  int rc = OpenPort(o, route);
  if (rc != kExitOk) return rc;
  if (!o.trace.empty()) InitTracing(65535);
  try {
    switch (o.mode) {
      case Mode::kSend: rc = RunSend(o, route); break;
      case Mode::kReceive: rc = RunReceive(o, route); break;
      default: rc = RunTerminal(o, route); break;
    }
  } catch (const qx::Exception& e) {
    Error("COM" + std::to_string(o.com) + ": " + e.ClassName() + ": " + e.what());
    rc = kExitFailure;
  }
  // The close runs even after the mode has thrown, in a try of its own. Its result counts only
  // while rc is kExitOk, so the first failure decides the exit code.
  try {
    const int closed = ClosePort(o);
    if (rc == kExitOk) rc = closed;
  } catch (const qx::Exception& e) {
    Error("COM" + std::to_string(o.com) + " at close: " + e.ClassName() + ": " + e.what());
    if (rc == kExitOk) rc = kExitFailure;
  }
  return rc;
}
