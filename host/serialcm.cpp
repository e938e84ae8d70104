// The holder, the 58 exported functions and the two of the error channel.
//
// Every export runs on the host's calling thread and reaches the one port component through
// the holder. Errors: the exports that turn engine errors into a status (InitPort,
// InitPortDontSetDTRRTS, change_baud_rate, DonePort, DumpTrace) catch exactly what they list;
// every other error leaves the export through Edge(), which records it for the calling thread
// and, in raise mode, hands it to the host the platform's way (platform/host_error.h). Every
// export forgets the calling thread's record on entry.
#define QXSC_BUILDING_LIBRARY
#include "quarlix_serialcm2.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <type_traits>

// The exception classes keep default visibility in the library although the host interface is
// built with hidden symbols: native C++ hosts catch them by their type information, which the
// library exports.
#pragma GCC visibility push(default)
#include "errors/exceptions.h"
#include "errors/result_codes.h"
#pragma GCC visibility pop
#include "host/export_logic.h"
#include "host/hires_clock.h"
#include "host/serialcm.h"
#include "host/short_string.h"
#include "platform/exe_path.h"
#include "platform/host_error.h"
#include "platform/state_folder.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "port/engine_threads.h"

namespace qx {

namespace {

constexpr uint8_t kTraceKindHost = 'X';
// How long an unload waits for the closed port's worker threads to leave the library's code.
constexpr int kThreadsOutLimitMs = 3000;

// ---- global state of the host interface (plain data, host thread only)
int32_t g_status = 0;
uint16_t g_charDelay = 1;
uint16_t g_crDelay = 1;
uint16_t g_multiplier = 1;
bool g_breakDetected = false;  // nothing raises it
bool g_traceLog = false;       // nothing raises it
int64_t g_traceStamp = 1;
bool g_portOpenFlag = false;
TSerialcom2* g_holder = nullptr;
host::ClockFn g_clock = MicrosecondClock;
host::ParkFn g_park = nullptr;
host::ErrorDelivery g_delivery = nullptr;

[[noreturn]] void Raise(int32_t code) { RaiseErrorCode(code); }

// The port component; raises the port-not-open error when the library has no holder (a call
// after detach), where there is nothing to reach.
TQxComPort& Port() {
  if (g_holder == nullptr) Raise(kErrCommNotOpen);
  return g_holder->QxComPort1();
}
bool HolderOpen() { return g_holder != nullptr && g_holder->QxComPort1().Open(); }
void Yield() { Port().YieldToEngine(); }

// ---- a device that went away
//
// The engine keeps the port open after its device went away (unplugged, hung up) until the
// host closes it: what arrived before the loss can still be received, nothing more is sent.
// The exports that send, receive or wait on the port tell the host through the status word
// (101) and the calling thread's error record (EDeviceLost, the path and the system's error),
// raising nothing in either error mode.

bool DeviceLost() { return g_holder != nullptr && g_holder->QxComPort1().DeviceLost(); }

// When the open port's device is gone: records the loss for the calling thread and, with
// status, stores 101 in the status word. False (nothing done) while the device is there.
bool NoteLoss(bool status = true) {
  if (!DeviceLost()) return false;
  if (status) g_status = QXSC_STATUS_DEVICE_LOST;
  RecordHostError(kErrDeviceLost, "EDeviceLost", g_holder->QxComPort1().DeviceLostMessage().c_str());
  return true;
}

// Writes the error into the calling thread's record (platform/host_error.h).
const HostErrorRecord& Describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EQxException& e) {
    return RecordHostError(e.ErrorCode, e.ClassName(), e.Message().c_str());
  } catch (const EInOutError& e) {
    return RecordHostError(e.ErrorCode, e.ClassName(), e.Message().c_str());
  } catch (const Exception& e) {
    return RecordHostError(0, e.ClassName(), e.Message().c_str());
  } catch (const std::bad_alloc&) {
    return RecordHostError(0, "EOutOfMemory", "Out of memory");
  } catch (const std::exception& e) {
    return RecordHostError(0, "Exception", e.what());
  } catch (...) {
    return RecordHostError(0, "Exception", "Unknown error");
  }
}

// Every export call starts here: the calling thread's record of an earlier call is forgotten.
void Enter() { ClearHostError(); }

// Runs an export's body; an error that leaves it is recorded for the calling thread and, in
// raise mode, handed to the host. When the export returns after an error (record mode, or a
// handler that continued the structured exception) it returns its neutral result: a value
// initialised result (0, False), or nothing for a procedure.
template <class Body>
auto Edge(Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  Enter();
  std::exception_ptr error;
  try {
    return body();
  } catch (...) {
    error = std::current_exception();
  }
  const HostErrorRecord& record = Describe(error);
  if (HostErrorMode() == kHostErrorsRaise) {
    if (g_delivery != nullptr) g_delivery(error, record);
    DeliverHostError(std::move(error), record);
  }
  if constexpr (!std::is_void_v<Result>) return Result{};
}

// ---- waits
//
// Every wait parks the thread while its end is further away than a park may overrun
// (ThreadParker::Lateness), and makes the passes it always made, spinning, only over the last
// stretch: so a wait ends as close to its time as a spin would, and costs no processor while it
// is far from it. A wait that ends on the engine's doing (input, output leaving the ring, a line
// change) parks on the engine's signal too, marked before each look at what it waits for, so a
// raise between the look and the park ends the park at once. A wait handles no messages of the
// host's thread (posted, sent or thread messages): they stay queued for the host's own loop, so
// no host code runs inside a library call. The dispatch thread's notifications to the port's
// window on this thread are sent with a time limit, so a wait holds them up no longer than that.

class HostWait {
 public:
  // engine: the engine's signal ends a park as well as time.
  explicit HostWait(bool engine) : signal_(engine ? &EngineSignal() : nullptr) {}
  // Before each look at what the wait waits for.
  void Mark() {
    if (signal_ != nullptr) mark_ = signal_->Mark();
  }
  // Parks for what is left of the wait (microseconds) less the park's lateness; nothing when
  // that leaves nothing, so the caller's passes spin the last stretch. True when the engine's
  // signal ended it; false when it ran its time out (or there was none).
  bool Park(int64_t left) {
    const int64_t span = ParkSpan(left, ThreadParker::Lateness());
    if (span <= 0) return false;
    if (g_park != nullptr) {
      g_park(span);
      return false;
    }
    return parker_.Park(signal_, mark_, span) == ParkOutcome::kRaised;
  }
  // Watches the signal for at most `micros` without parking (ThreadParker::Watch); true when
  // it was raised after the mark. Nothing with a park of the tests' own.
  bool Spin(int64_t micros) {
    if (g_park != nullptr) return false;
    return ThreadParker::Watch(signal_, mark_, micros);
  }

 private:
  const WakeSignal* signal_;
  uint32_t mark_ = 0;
  ThreadParker parker_;
};

// A wait for one byte watches the engine's signal this long before its first park: an answer
// to a byte just sent comes within about that time on a fast line, and a park costs it a
// thread wake-up on top.
constexpr int64_t kAnswerSpinMicros = 200;
// Getchar's wait for the next byte has no end; it parks this long at most between looks.
constexpr int64_t kUnboundedParkMicros = 50000;
// Setrts and Setdtr wait this long at most for news of the line they set.
constexpr int64_t kLineSettleParkMicros = 3000;

void KDelay(int32_t ms) {
  if (ms == 0) return;
  const int32_t limit = Product32(ms, 1000);
  ElapsedMicros timer(g_clock);
  HostWait wait(false);
  for (;;) {
    if (HolderOpen()) Yield();
    const int64_t elapsed = timer.Elapsed();
    if (elapsed > limit) break;
    wait.Park(limit - elapsed);
  }
  if (HolderOpen()) Yield();
}

void DoProcessCommunicationsImpl() { Yield(); }

void DelayMicrosImpl(int32_t us) {
  if (us == 0) return;
  ElapsedMicros timer(g_clock);
  HostWait wait(false);
  for (;;) {
    DoProcessCommunicationsImpl();
    const int64_t elapsed = timer.Elapsed();
    if (elapsed > us) break;
    wait.Park(us - elapsed);
  }
}

// ---- receive helpers

uint16_t GetLineErrorImpl() {
  g_status = Port().LineErrorCode();
  if (g_status == 9) g_status = 0;  // a received break is not a line error here
  return static_cast<uint16_t>(g_status);
}

bool CharReadyImpl() {
  TQxComPort& port = Port();
  if (port.InputCount() != 0) return true;
  if (port.Open()) port.YieldToEngine();
  return port.InputCount() != 0;
}

void WaitDelayImpl(int32_t ms) {
  if (ms == 0) ms = 1;
  const int32_t limit = Product32(ms, 1000);
  ElapsedMicros timer(g_clock);
  HostWait wait(true);
  bool spun = false;
  for (;;) {
    wait.Mark();
    // Looked at before the input: the last bytes of a device that went away enter the ring
    // before the loss shows.
    const bool lost = DeviceLost();
    if (CharReadyImpl()) return;
    if (lost) return;  // nothing more can come
    Yield();
    const int64_t elapsed = timer.Elapsed();
    if (elapsed > limit) {
      Yield();
      return;
    }
    if (!spun) {
      spun = true;
      if (wait.Spin(std::min<int64_t>(kAnswerSpinMicros, limit - elapsed))) continue;
    }
    wait.Park(limit - elapsed);
  }
}

// Waits without a time limit for a byte on an open port. On a port that is not open no byte
// can ever come, so instead of waiting for ever it raises the port-not-open error. On a port
// whose device went away the bytes that came before the loss are still taken; after them the
// wait ends with status 101 and the destination not stored.
void GetCharImpl(unsigned char* destination) {
  if (destination == nullptr) Raise(kErrBadArgument);
  GetLineErrorImpl();
  HostWait wait(true);
  for (;;) {
    wait.Mark();
    const bool lost = DeviceLost();  // before the input: see WaitDelayImpl
    if (CharReadyImpl()) break;
    if (Port().PortState() != psOpen) Raise(kErrCommNotOpen);
    if (lost) {
      NoteLoss();
      return;
    }
    wait.Park(kUnboundedParkMicros);
  }
  *destination = Port().ReceiveByte();
  GetLineErrorImpl();
}

// Getchar for each waiting byte, a run of waiting bytes at a time: the line error is read into
// the status word before and after the run as Getchar reads it before and after its byte, and
// the ring's lock is taken once per run. Ends after a byte in stopMap; 0 while closing.
uint16_t ReceiveRun(TQxComPort& port, uint8_t* buffer, uint16_t max, const uint8_t* stopMap) {
  GetLineErrorImpl();
  const uint16_t n = port.ReceiveBlock(buffer, max, stopMap);
  GetLineErrorImpl();
  return n;
}

// The count received so far is handed to store(count) after each run, so the host's count
// matches its buffer also when an error ends the receive.
template <class Store>
uint16_t GetBlockImpl(unsigned char* buffer, uint16_t maximum, const CharSet& terminators,
                      int32_t ticks, Store store) {
  GetLineErrorImpl();
  g_status = 0;
  uint16_t received = 0;
  bool done = false;
  bool timedOut = false;
  bool stop = false;
  const int32_t limit = Product32(ticks, 55000, g_multiplier);
  ElapsedMicros timer(g_clock);
  HostWait wait(true);
  TQxComPort& port = Port();
  while (received < maximum && !done && !stop) {
    wait.Mark();
    const bool lost = DeviceLost();  // before the input: see WaitDelayImpl
    while (!done && CharReadyImpl()) {
      const uint16_t n = ReceiveRun(port, buffer + received, static_cast<uint16_t>(maximum - received),
                                    terminators.Bits().data());
      if (n == 0) break;  // the port is closing
      received = static_cast<uint16_t>(received + n);
      store(received);
      done = terminators.Contains(buffer[received - 1]) || received == maximum;
    }
    // One more pass after the limit takes what arrived meanwhile. A device that went away
    // ends the wait once what came before the loss is taken.
    stop = timedOut || lost;
    const int64_t elapsed = timer.Elapsed();
    timedOut = elapsed > limit;
    Yield();
    if (!done && !stop && received < maximum && !timedOut) wait.Park(limit - elapsed);
  }
  if (received < maximum && (received == 0 || !terminators.Contains(buffer[received - 1]))) {
    if (!NoteLoss()) g_status = QXSC_STATUS_TIMEOUT;
  }
  if (g_status == 0) GetLineErrorImpl();
  return received;
}

void FlushInImpl() {
  if (!HolderOpen()) return;
  // Every waiting byte passes through the port's receive (the trace sees it).
  TQxComPort& port = Port();
  uint8_t scratch[256];
  while (CharReadyImpl() && ReceiveRun(port, scratch, sizeof scratch, nullptr) != 0) {
  }
  port.ClearInput();
}

void FlushOutImpl() {
  if (HolderOpen()) Port().ClearOutput();
}

// ---- sending

// False when the device went away (status 101, the byte not queued).
bool PutCharImpl(unsigned char c) {
  Port().SendByte(c);
  if (NoteLoss()) return false;
  KDelay(static_cast<int32_t>(g_charDelay) - 1);
  if (c == 13) KDelay(static_cast<int32_t>(g_crDelay) - 1);
  return true;
}

// ---- modem lines

bool CheckLineBreakImpl() {
  bool result = false;
  if (Port().BreakReceived()) {
    // The byte that comes with a break may still be on its way.
    if (!CharReadyImpl()) KDelay(12);
    result = true;
  }
  if (CharReadyImpl()) {
    unsigned char b = 0xFF;
    GetCharImpl(&b);
    if (b == 0) result = true;
  }
  return result;
}

template <class Get, class Set>
void SetLineImpl(bool on, Get get, Set set) {
  TQxComPort& port = Port();
  (port.*set)(on);
  if (!port.Open()) return;
  port.YieldToEngine();
  // The setter stores the level when the device took it; a line that hardware flow control
  // drives keeps its old level, and waiting longer would not change that: the passes wait for
  // the engine's news of a line and stop at the first short park that brings none.
  HostWait wait(true);
  for (int pass = 0; pass < host::kLineSettlePasses; ++pass) {
    wait.Mark();
    if ((port.*get)() == on) return;
    port.YieldToEngine();
    if (!wait.Park(kLineSettleParkMicros)) return;
  }
}

// ---- set-up

// Closes the port. A trace or log that cannot be written at close stops that close with the
// port still open, and a log whose file cannot be opened keeps its entries, so a second close
// would fail the same way: after a failed close what could not be written is let go (trace
// and log off) and the close is made again, so the port ends closed. Engine errors are
// discarded; an
// I/O error is kept in *ioError when one is given, else discarded; any other error is
// discarded when anyError is set, else it leaves as it came. The port-open flag follows what
// the port says.
void CloseThroughDumps(bool anyError, std::exception_ptr* ioError = nullptr) {
  if (g_holder == nullptr) {
    g_portOpenFlag = false;
    return;
  }
  TQxComPort& port = g_holder->QxComPort1();
  for (int attempt = 0; attempt < 2 && port.PortState() == psOpen; ++attempt) {
    if (attempt > 0) {
      port.SetTracing(tlOff);
      port.SetLogging(tlOff);
    }
    try {
      port.SetOpen(false);
    } catch (const EQxException&) {
    } catch (const EInOutError&) {
      if (ioError != nullptr && !*ioError) *ioError = std::current_exception();
    } catch (...) {
      if (!anyError) throw;
    }
  }
  g_portOpenFlag = port.Open();
}

// change_baud_rate's body: a speed the engine refuses closes the port. The refusal is kept in
// *refused when one is given (InitPort reports it as the reason of its failed open).
void ChangeBaudImpl(int32_t baud, std::exception_ptr* refused = nullptr) {
  TQxComPort& port = Port();
  const int32_t rate = RoundedBaud(baud, port.BaseClock());
  auto closeQuietly = [refused] {
    if (refused != nullptr) *refused = std::current_exception();
    CloseThroughDumps(false);
  };
  try {
    // A request without a whole divisor (0, or far below 0) names no speed at all. It is
    // refused as the port refuses a speed it cannot set, with the unsupported-baud-rate error,
    // and answered the same way. (Handing 0 to the port would not do: to the engine 0 means
    // "keep the current speed".)
    if (rate == 0) Raise(kErrBaudRate);
    port.SetBaud(rate);
  } catch (const EQxException&) {
    closeQuietly();
  } catch (const EInOutError&) {
    closeQuietly();
  }
}

void OpenRoutine(uint16_t number, int32_t baud, unsigned char parity, uint16_t dataBits,
                 uint16_t stopBits, uint16_t inSize, uint16_t outSize, bool raiseLines,
                 std::exception_ptr* refused) {
  KDelay(20);
  TQxComPort& port = Port();
  if (port.Open()) {
    port.SetOpen(false);
    g_portOpenFlag = false;
  }
  port.SetComNumber(number);
  port.SetBaud(9600);
  port.SetParity(static_cast<TParity>(ParityFromLetter(parity)));
  port.SetDataBits(dataBits);
  port.SetStopBits(stopBits);
  port.SetInSize(inSize);
  port.SetOutSize(outSize);
  if (raiseLines) {
    // The port is closed here: the levels are stored and applied when it opens.
    port.SetRTS(true);
    port.SetDTR(true);
  }
  port.SetOpen(true);
  g_portOpenFlag = true;
  ChangeBaudImpl(baud, refused);
  g_status = port.Open() ? QXSC_STATUS_OK : QXSC_STATUS_OPEN_FAILED;
}

// The reason of a failed open, in the calling thread's error record: the error's code, class
// and message, and what the device layer said of the open (the path the port's name led to,
// the system's text, a busy device's holder).
void RecordOpenFailure(const std::exception_ptr& error) {
  Describe(error);
  const char* detail = OpenFailureText();
  if (detail[0] == '\0') return;
  AppendHostErrorMessage(" (");
  AppendHostErrorMessage(detail);
  AppendHostErrorMessage(")");
}

// InitPort and InitPortDontSetDTRRTS: at most two attempts, 100 ms apart; no error gets out.
// The reason of a failed open stays in the calling thread's error record in either error mode.
void InitPortImpl(uint16_t number, int32_t baud, unsigned char parity, uint16_t dataBits,
                  uint16_t stopBits, uint16_t inSize, uint16_t outSize, bool raiseLines) {
  auto forceClosed = [] { CloseThroughDumps(true); };
  for (int attempts = 0; attempts < 2; ++attempts) {
    ClearHostError();
    ForgetOpenFailure();
    try {
      std::exception_ptr refused;
      OpenRoutine(number, baud, parity, dataBits, stopBits, inSize, outSize, raiseLines, &refused);
      if (refused && !HolderOpen()) RecordOpenFailure(refused);
      return;
    } catch (const EOpenComm&) {
      RecordOpenFailure(std::current_exception());
      forceClosed();
      KDelay(100);
      g_status = QXSC_STATUS_OPEN_FAILED;
    } catch (...) {
      RecordOpenFailure(std::current_exception());
      forceClosed();
      g_status = QXSC_STATUS_OPEN_FAILED;
      KDelay(100);
    }
  }
}

// Engine errors of the close are discarded. A trace or log that cannot be written reaches the
// host as the I/O error it is, after the port has been closed all the same.
void DonePortImpl() {
  if (g_holder == nullptr || !g_portOpenFlag) return;
  g_portOpenFlag = false;
  std::exception_ptr ioError;
  CloseThroughDumps(false, &ioError);
  if (ioError) std::rethrow_exception(ioError);
}

// ---- trace

void AddTraceEntryImpl(unsigned char c) {
  if (g_holder == nullptr) return;
  TQxComPort& port = g_holder->QxComPort1();
  const TTraceLogState state = port.Tracing();
  if ((state == tlOn || state == tlAppend) && port.Open()) port.AddTraceEntry(kTraceKindHost, c);
}

void AddTraceTextImpl(const std::string& text) {
  for (unsigned char c : text) AddTraceEntryImpl(c);
}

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

}  // namespace

// ---- the holder

TSerialcom2::TSerialcom2() : port_(new TQxComPort(nullptr)) {
  // The stored description: applied while loading, so nothing opens or raises.
  port_->BeginLoading();
  port_->SetComNumber(1);
  port_->SetBaud(9600);
  port_->SetAutoOpen(false);
  port_->SetTraceName("SERIALCM.TRC");
  port_->SetLogName("SERIALCM.LOG");
  port_->Loaded();
}

TSerialcom2::~TSerialcom2() {
  try {
    FormDestroy();
  } catch (...) {
    // A trace that cannot be written at unload: the component's own teardown still closes.
  }
}

void TSerialcom2::FormDestroy() {
  if (port_->Open()) port_->SetOpen(false);
  g_portOpenFlag = false;
}

namespace host {

void ResetGlobals() {
  g_status = 0;
  g_charDelay = 1;
  g_crDelay = 1;
  g_multiplier = 1;
  g_breakDetected = false;
  g_traceLog = false;
  g_traceStamp = 1;
  g_portOpenFlag = false;
  g_clock = MicrosecondClock;
  g_park = nullptr;
}

void CreateHolder() {
  if (g_holder == nullptr) g_holder = new TSerialcom2();
}

void DestroyHolder() {
  delete g_holder;  // FormDestroy closes an open port and clears the port-open flag
  g_holder = nullptr;
  DonePortImpl();  // the final step of unloading: finds the flag clear and does nothing
  // Worker threads of the closed dispatcher may still be on their way out of the library's
  // code; give them a bounded moment before the code goes away, on the monotonic clock (a
  // Sleep(1) lasts a whole timer tick on Windows). A thread counts itself out as its last step
  // before it ends; the short pause after covers the instruction or two it still runs here
  // (its exit itself cannot be waited for: it needs the loader lock, held now).
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kThreadsOutLimitMs);
  while (LiveEngineThreads() > 0 && std::chrono::steady_clock::now() < end) Thread::Sleep(1);
  Thread::Sleep(5);
}

void AbandonHolder() {
  // The process is ending and its other threads are gone: what a close would write still gets
  // written, and nothing else is touched.
  if (g_holder != nullptr) g_holder->QxComPort1().WriteRecordsAtExit();
  g_holder = nullptr;
  g_portOpenFlag = false;
}

TSerialcom2* Holder() { return g_holder; }
bool PortOpenFlag() { return g_portOpenFlag; }
void SetErrorDelivery(ErrorDelivery delivery) { g_delivery = delivery; }
void SetWaitClock(ClockFn clock) { g_clock = clock ? clock : MicrosecondClock; }
void SetWaitPark(ParkFn park) { g_park = park; }

}  // namespace host
}  // namespace qx

using namespace qx;

extern "C" {

// ---- settings and status

QXSC_API void QXSC_CALL set_asyncstatus(int32_t value) {
  Enter();
  g_status = value;
}
QXSC_API void QXSC_CALL clear_asyncstatus(void) {
  Enter();
  g_status = 0;
}
QXSC_API int32_t QXSC_CALL AsyncStatus(void) {
  Enter();
  return g_status;
}
QXSC_API void QXSC_CALL set_comdelay(uint16_t value) {
  Enter();
  g_charDelay = value;
}
QXSC_API void QXSC_CALL set_comdelayenter(uint16_t value) {
  Enter();
  g_crDelay = value;
}
QXSC_API void QXSC_CALL set_board_response_multiply(uint16_t value) {
  Enter();
  g_multiplier = value;
}
QXSC_API uint16_t QXSC_CALL board_response_multiply(void) {
  Enter();
  return g_multiplier;
}
QXSC_API QxBool QXSC_CALL comtrace(void) {
  Enter();
  return g_traceLog ? 1 : 0;
}
QXSC_API QxBool QXSC_CALL breakdetected(void) {
  Enter();
  return g_breakDetected ? 1 : 0;
}
QXSC_API void QXSC_CALL DoProcessCommunications(void) { Edge(DoProcessCommunicationsImpl); }
QXSC_API QxBool QXSC_CALL is_com_component_created(void) {
  Enter();
  return g_holder != nullptr ? 1 : 0;
}
QXSC_API QxBool QXSC_CALL IsComPortOpen(void) {
  Enter();
  // A port whose device went away needs DonePort (and InitPort once it is back).
  if (HolderOpen() && NoteLoss(false)) return 0;
  return HolderOpen() ? 1 : 0;
}
QXSC_API void QXSC_CALL wait_for_output_done(void) { Enter(); }

// ---- delays

QXSC_API void QXSC_CALL delay_in_microseconds_with_async(int32_t microseconds) {
  Edge([=] { DelayMicrosImpl(microseconds); });
}
QXSC_API void QXSC_CALL delay(int32_t milliseconds) {
  Edge([=] { KDelay(milliseconds); });
}
QXSC_API void QXSC_CALL kdelay(int32_t milliseconds) {
  Edge([=] { KDelay(milliseconds); });
}

// ---- set-up and tear-down

QXSC_API void QXSC_CALL InitPort(uint16_t port, int32_t baud, unsigned char parity, uint16_t dataBits,
                                 uint16_t stopBits, uint16_t inSize, uint16_t outSize) {
  Enter();
  InitPortImpl(port, baud, parity, dataBits, stopBits, inSize, outSize, true);
}
QXSC_API void QXSC_CALL InitPortDontSetDTRRTS(uint16_t port, int32_t baud, unsigned char parity,
                                              uint16_t dataBits, uint16_t stopBits, uint16_t inSize,
                                              uint16_t outSize) {
  Enter();
  InitPortImpl(port, baud, parity, dataBits, stopBits, inSize, outSize, false);
}
QXSC_API void QXSC_CALL DonePort(void) { Edge(DonePortImpl); }
QXSC_API void QXSC_CALL change_baud_rate(int32_t baud) {
  Edge([=] { ChangeBaudImpl(baud); });
}
QXSC_API QxBool QXSC_CALL get_comport_tracing(void) {
  return Edge([] { return static_cast<QxBool>(Port().Tracing() == tlOn ? 1 : 0); });
}
QXSC_API int32_t QXSC_CALL get_comport_baud(void) {
  return Edge([] { return Port().Baud(); });
}
QXSC_API int32_t QXSC_CALL get_comport_outbuffused(void) {
  return Edge([] { return static_cast<int32_t>(Port().OutputCount()); });
}
QXSC_API int32_t QXSC_CALL get_comport_stopbits(void) {
  return Edge([] { return static_cast<int32_t>(Port().StopBits()); });
}
QXSC_API int32_t QXSC_CALL get_comport_comnumber(void) {
  return Edge([] { return static_cast<int32_t>(Port().ComNumber()); });
}
QXSC_API void QXSC_CALL set_comport_stopbits(int32_t value) {
  Edge([=] { Port().SetStopBits(static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu)); });
}

// ---- data transfer

QXSC_API void QXSC_CALL Putchar(unsigned char c) {
  Edge([=] { PutCharImpl(c); });
}
QXSC_API void QXSC_CALL Putstring(const QxShortString* text) {
  Edge([=] {
    const std::string s = ReadShortString(text);
    for (unsigned char c : s) {
      if (!PutCharImpl(c)) return;  // status 101
    }
    g_status = QXSC_STATUS_OK;
  });
}
QXSC_API int32_t QXSC_CALL putBlock(const void* data, int32_t count) {
  return Edge([=] {
    const auto n = static_cast<uint16_t>(static_cast<uint32_t>(count) & 0xFFFFu);
    if (n != 0 && data == nullptr) Raise(kErrBadArgument);
    static const unsigned char kNothing = 0;
    Port().SendBlock(n != 0 ? data : &kNothing, n);
    NoteLoss();
    return int32_t{0};
  });
}
QXSC_API void QXSC_CALL Getchar(unsigned char* destination) {
  Edge([=] { GetCharImpl(destination); });
}
QXSC_API void QXSC_CALL GetCharTimeout(unsigned char* destination, uint16_t ticks) {
  Edge([=] {
    if (destination == nullptr) Raise(kErrBadArgument);
    GetLineErrorImpl();
    WaitDelayImpl(Product32(ticks, 55, g_multiplier));
    if (!CharReadyImpl()) Yield();
    if (CharReadyImpl()) {
      g_status = QXSC_STATUS_OK;
      *destination = Port().ReceiveByte();
    } else if (!NoteLoss()) {
      g_status = QXSC_STATUS_TIMEOUT;
    }
    if (g_status == 0) GetLineErrorImpl();
  });
}
QXSC_API void QXSC_CALL GetBlockTimeout(void* buffer, uint16_t maximum, uint16_t* received,
                                        const QxCharSet* terminators, int32_t ticks) {
  Edge([=] {
    if (received == nullptr || (maximum != 0 && buffer == nullptr)) Raise(kErrBadArgument);
    const CharSet set = CharSet::FromMap(terminators);
    // The count is written as it grows, as bytes of a 16-bit value: the host's count may sit
    // at any address.
    const uint16_t zero = 0;
    std::memcpy(received, &zero, sizeof zero);
    auto store = [received](uint16_t n) { std::memcpy(received, &n, sizeof n); };
    store(GetBlockImpl(static_cast<unsigned char*>(buffer), maximum, set, ticks, store));
  });
}
QXSC_API void QXSC_CALL GetStringTimeout(QxShortString* destination, unsigned char maximum,
                                         const QxCharSet* terminators, uint16_t ticks) {
  Edge([=] {
    if (destination == nullptr) Raise(kErrBadArgument);
    const CharSet set = CharSet::FromMap(terminators);
    auto* bytes = reinterpret_cast<unsigned char*>(destination);
    auto store = [bytes](uint16_t n) { bytes[0] = static_cast<unsigned char>(n); };
    store(GetBlockImpl(bytes + 1, maximum, set, ticks, store));
  });
}
QXSC_API void QXSC_CALL Waitdelay(int32_t milliseconds) {
  Edge([=] {
    WaitDelayImpl(milliseconds);
    if (!CharReadyImpl()) NoteLoss();
  });
}
QXSC_API QxBool QXSC_CALL charready(void) {
  return Edge([] { return static_cast<QxBool>(CharReadyImpl() ? 1 : 0); });
}
QXSC_API QxBool QXSC_CALL receiver_empty(void) {
  return Edge([] {
    TQxComPort& port = Port();
    if (port.InputCount() == 0) return static_cast<QxBool>(1);
    port.YieldToEngine();
    return static_cast<QxBool>(port.InputCount() == 0 ? 1 : 0);
  });
}
QXSC_API QxBool QXSC_CALL transmitter_empty(void) {
  return Edge([] {
    // Empty: nothing waits in the ring or the driver, and the transmitter has sent it all.
    TQxComPort& port = Port();
    if (port.TransmitterEmpty()) return static_cast<QxBool>(1);
    port.YieldToEngine();
    return static_cast<QxBool>(port.TransmitterEmpty() ? 1 : 0);
  });
}
QXSC_API QxBool QXSC_CALL CheckTE(void) {
  return Edge([] {
    TQxComPort& port = Port();
    port.YieldToEngine();
    const bool empty = port.TransmitterEmpty();
    port.YieldToEngine();
    return static_cast<QxBool>(empty ? 1 : 0);
  });
}
QXSC_API void QXSC_CALL flushinbuffer(void) { Edge(FlushInImpl); }
QXSC_API void QXSC_CALL flushoutbuffer(void) { Edge(FlushOutImpl); }
QXSC_API void QXSC_CALL bufferflush(QxBool input, QxBool output) {
  Edge([=] {
    if (input) FlushInImpl();
    if (output) FlushOutImpl();
  });
}
QXSC_API void QXSC_CALL DrainoutBuffer(int32_t milliseconds) {
  Edge([=] {
    // Drained: the transmitter has sent everything (the ring, the driver's queue, its FIFO).
    // The engine's signal marks output leaving the ring; the driver raises none as it empties,
    // so a park lasts about kDrainLookMicros at most.
    constexpr int64_t kDrainLookMicros = 2000;
    TQxComPort& port = Port();
    if (port.TransmitterEmpty()) return;
    // What a device that went away did not take is never sent.
    if (NoteLoss()) return;
    const int32_t limit = Product32(milliseconds, 1000, g_multiplier);
    ElapsedMicros timer(g_clock);
    HostWait wait(true);
    for (;;) {
      wait.Mark();
      const int64_t elapsed = timer.Elapsed();
      if (elapsed >= limit) return;
      if (port.TransmitterEmpty()) return;
      if (NoteLoss()) return;
      port.YieldToEngine();
      wait.Park(std::min<int64_t>(limit - elapsed, kDrainLookMicros + ThreadParker::Lateness()));
    }
  });
}
QXSC_API uint16_t QXSC_CALL getlineerror(void) { return Edge(GetLineErrorImpl); }

// ---- modem lines and breaks

QXSC_API void QXSC_CALL Setrts(QxBool on) {
  Edge([=] { SetLineImpl(on != 0, &TQxComPort::RTS, &TQxComPort::SetRTS); });
}
QXSC_API void QXSC_CALL Setdtr(QxBool on) {
  Edge([=] { SetLineImpl(on != 0, &TQxComPort::DTR, &TQxComPort::SetDTR); });
}
QXSC_API QxBool QXSC_CALL checkdsr(void) {
  return Edge([] {
    TQxComPort& port = Port();
    if (port.Open()) port.YieldToEngine();
    return static_cast<QxBool>(port.DsrState() ? 1 : 0);
  });
}
QXSC_API QxBool QXSC_CALL checkcts(void) {
  return Edge([] {
    TQxComPort& port = Port();
    if (port.Open()) port.YieldToEngine();
    return static_cast<QxBool>(port.CtsState() ? 1 : 0);
  });
}
QXSC_API QxBool QXSC_CALL checkdtr(void) {
  return Edge([] { return static_cast<QxBool>(Port().DTR() ? 1 : 0); });
}
QXSC_API QxBool QXSC_CALL checkrts(void) {
  return Edge([] { return static_cast<QxBool>(Port().RTS() ? 1 : 0); });
}
QXSC_API void QXSC_CALL Sendbreak(uint16_t ticks) {
  Edge([=] {
    Port().SendBreakFor(static_cast<uint16_t>(ticks + 1u), false);
    KDelay(10);
    Yield();
    for (int i = 0; i < 3; ++i) CheckLineBreakImpl();
  });
}
QXSC_API void QXSC_CALL Setbreak(QxBool on) {
  Edge([=] {
    if (!HolderOpen()) return;
    Port().HoldBreak(on != 0);
    if (!on) {
      for (int i = 0; i < 3; ++i) CheckLineBreakImpl();
    }
  });
}
QXSC_API QxBool QXSC_CALL checklinebreak(void) {
  return Edge([] { return static_cast<QxBool>(CheckLineBreakImpl() ? 1 : 0); });
}

// ---- trace

QXSC_API void QXSC_CALL InitTracing(uint16_t size) {
  Edge([=] {
    TQxComPort& port = Port();
    port.SetTraceSize(size);
    port.SetTracing(tlOn);
    port.SetLogSize(65000);
    port.SetLogging(tlOn);
  });
}
QXSC_API void QXSC_CALL DumpTrace(const QxShortString* name) {
  Edge([=] { DumpTraceImpl(ReadShortString(name)); });
}
QXSC_API void QXSC_CALL addtraceentry(unsigned char /*kind: not used*/, unsigned char c) {
  Edge([=] { AddTraceEntryImpl(c); });
}
QXSC_API void QXSC_CALL AddTracestring(const QxShortString* text) {
  Edge([=] { AddTraceTextImpl(ReadShortString(text)); });
}
QXSC_API void QXSC_CALL AddTracestringtime(const QxShortString* text) {
  Edge([=] {
    const std::string s = ReadShortString(text);
    const std::string prefix = ElapsedStampText(g_clock(), g_traceStamp);
    g_traceStamp = g_clock();
    AddTraceTextImpl(prefix);
    AddTraceTextImpl(s);
  });
}
QXSC_API void QXSC_CALL dump_encode_file(const QxShortString* name) {
  Enter();
  // The trace-log flag that would make this write anything is never raised.
  const std::string copy = ReadShortString(name);
  (void)copy;
}

// ---- the error channel (see "Errors" in the public header); neither touches the record's
// state, so a host reads the record of the export it called last.

QXSC_API int32_t QXSC_CALL qx_set_error_mode(int32_t mode) { return SetHostErrorMode(mode); }
QXSC_API int32_t QXSC_CALL qx_last_error(int32_t* code, char* class_name, int32_t class_size, char* message,
                                         int32_t message_size) {
  return CopyHostError(code, class_name, class_size, message, message_size);
}

}  // extern "C"
