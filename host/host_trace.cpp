// The trace exports' bodies: host entries in the trace, and the dumps of trace and log.
#include <string>

#pragma GCC visibility push(default)
#include "errors/exceptions.h"
#pragma GCC visibility pop
#include "host/export_logic.h"
#include "host/hires_clock.h"
#include "host/host_internal.h"
#include "platform/exe_path.h"
#include "platform/state_folder.h"

namespace qx::host_impl {

namespace {
constexpr uint8_t kTraceKindHost = 'X';
}  // namespace

void InitTracingImpl(uint16_t size) {
  TQxComPort& port = Port();
  port.SetTraceSize(size);
  port.SetTracing(tlOn);
  port.SetLogSize(65000);
  port.SetLogging(tlOn);
}

void AddTraceEntryImpl(unsigned char c) {
  if (g_holder == nullptr) return;
  TQxComPort& port = g_holder->QxComPort1();
  const TTraceLogState state = port.Tracing();
  if ((state == tlOn || state == tlAppend) && port.Open()) port.AddTraceEntry(kTraceKindHost, c);
}

void AddTraceTextImpl(const std::string& text) {
  for (unsigned char c : text) AddTraceEntryImpl(c);
}

// AddTracestringtime: the time since the previous stamp, then the text.
void AddTraceTextTimedImpl(const std::string& text) {
  const std::string prefix = ElapsedStampText(g_clock(), g_traceStamp);
  g_traceStamp = g_clock();
  AddTraceTextImpl(prefix);
  AddTraceTextImpl(text);
}

namespace {

// A dump through the port component's setter (SetTracing or SetLogging). One that fails ends
// its record the way a failed close does (state off), so no later close fails over the same
// file again; the error goes on.
void DumpOrEnd(TQxComPort& port, void (TQxComPort::*set)(TTraceLogState)) {
  try {
    (port.*set)(tlDump);
  } catch (...) {
    (port.*set)(tlOff);
    throw;
  }
}

// Where the executable's folder cannot be written (an installed program's), the dispatch log
// goes to the user's state folder instead. Whether it can be written is found by writing: a
// log whose file fails to open keeps its entries for another dump.
void DumpLog(TQxComPort& port) {
  port.SetLogName(TraceLogBeside(HostExecutablePath(), BackslashPaths()));
  try {
    port.SetLogging(tlDump);
    return;
  } catch (const EInOutError&) {
    const std::string folder = UserStateFolder();
    const std::string elsewhere = folder + "trace.log";
    if (folder.empty() || elsewhere.size() > kMaxPassString) {
      port.SetLogging(tlOff);
      throw;
    }
    MakeUserFolder(folder);  // a folder that cannot be made shows as the write's error
    port.SetLogName(elsewhere);
  } catch (...) {
    port.SetLogging(tlOff);
    throw;
  }
  DumpOrEnd(port, &TQxComPort::SetLogging);
}

}  // namespace

void DumpTraceImpl(const std::string& name) {
  try {
    AddTraceTextImpl(TimerResolutionText(CounterFrequency()));
    TQxComPort& port = Port();
    port.SetTraceName(name);
    DumpOrEnd(port, &TQxComPort::SetTracing);
    DumpLog(port);
  } catch (const EInOutError&) {
  } catch (const EQxException&) {
  }
}

}  // namespace qx::host_impl
