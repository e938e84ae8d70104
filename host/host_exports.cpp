// The 58 exported functions and the two of the error channel, each a line or two over the
// error boundary.
//
// Every export runs on the host's calling thread and reaches the one port component through
// the holder (host_internal.h maps the files behind them). Every export forgets the calling
// thread's error record on entry; an error that leaves one goes through Edge().
#define QXSC_BUILDING_LIBRARY
#include "quarlix_serialcm2.h"

#include <string>

#include "host/host_internal.h"
#include "host/short_string.h"
#include "platform/host_error.h"

namespace {

using qx::TQxComPort;

QxBool Flag(bool b) { return b ? 1 : 0; }

// True when look(port) holds now or after the engine has run once: a look that says no may
// only be behind the engine.
template <class Look>
QxBool NowOrAfterYield(Look look) {
  TQxComPort& port = qx::host_impl::Port();
  if (look(port)) return 1;
  port.YieldToEngine();
  return Flag(look(port));
}

// A modem input's level, read after the engine has run once on an open port.
QxBool ModemInput(bool (TQxComPort::*level)()) {
  TQxComPort& port = qx::host_impl::Port();
  if (port.Open()) port.YieldToEngine();
  return Flag((port.*level)());
}

}  // namespace

using namespace qx;
using namespace qx::host_impl;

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
  return Flag(g_traceLog);
}
QXSC_API QxBool QXSC_CALL breakdetected(void) {
  Enter();
  return Flag(g_breakDetected);
}
QXSC_API void QXSC_CALL DoProcessCommunications(void) { Edge(PollEngineImpl); }
QXSC_API QxBool QXSC_CALL is_com_component_created(void) {
  Enter();
  return Flag(g_holder != nullptr);
}
QXSC_API QxBool QXSC_CALL IsComPortOpen(void) {
  Enter();
  // A port whose device went away needs DonePort (and InitPort once it is back).
  if (HolderOpen() && NoteLoss(false)) return 0;
  return Flag(HolderOpen());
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
  return Edge([] { return Flag(Port().Tracing() == tlOn); });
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
  Edge([=] { PutStringImpl(ReadShortString(text)); });
}
QXSC_API int32_t QXSC_CALL putBlock(const void* data, int32_t count) {
  return Edge([=] {
    PutBlockImpl(data, count);
    return int32_t{0};
  });
}
QXSC_API void QXSC_CALL Getchar(unsigned char* destination) {
  Edge([=] { GetCharImpl(destination); });
}
QXSC_API void QXSC_CALL GetCharTimeout(unsigned char* destination, uint16_t ticks) {
  Edge([=] { GetCharTimeoutImpl(destination, ticks); });
}
QXSC_API void QXSC_CALL GetBlockTimeout(void* buffer, uint16_t maximum, uint16_t* received,
                                        const QxCharSet* terminators, int32_t ticks) {
  Edge([=] { GetBlockTimeoutImpl(buffer, maximum, received, terminators, ticks); });
}
QXSC_API void QXSC_CALL GetStringTimeout(QxShortString* destination, unsigned char maximum,
                                         const QxCharSet* terminators, uint16_t ticks) {
  Edge([=] { GetStringTimeoutImpl(destination, maximum, terminators, ticks); });
}
QXSC_API void QXSC_CALL Waitdelay(int32_t milliseconds) {
  Edge([=] { WaitdelayImpl(milliseconds); });
}
QXSC_API QxBool QXSC_CALL charready(void) {
  return Edge([] { return Flag(CharReadyImpl()); });
}
QXSC_API QxBool QXSC_CALL receiver_empty(void) {
  return Edge([] { return NowOrAfterYield([](TQxComPort& port) { return port.InputCount() == 0; }); });
}
QXSC_API QxBool QXSC_CALL transmitter_empty(void) {
  // Empty: nothing waits in the ring or the driver, and the transmitter has sent it all.
  return Edge([] { return NowOrAfterYield([](TQxComPort& port) { return port.TransmitterEmpty(); }); });
}
QXSC_API QxBool QXSC_CALL CheckTE(void) {
  return Edge([] {
    TQxComPort& port = Port();
    port.YieldToEngine();
    const bool empty = port.TransmitterEmpty();
    port.YieldToEngine();
    return Flag(empty);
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
  Edge([=] { DrainImpl(milliseconds); });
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
  return Edge([] { return ModemInput(&TQxComPort::DsrState); });
}
QXSC_API QxBool QXSC_CALL checkcts(void) {
  return Edge([] { return ModemInput(&TQxComPort::CtsState); });
}
QXSC_API QxBool QXSC_CALL checkdtr(void) {
  return Edge([] { return Flag(Port().DTR()); });
}
QXSC_API QxBool QXSC_CALL checkrts(void) {
  return Edge([] { return Flag(Port().RTS()); });
}
QXSC_API void QXSC_CALL Sendbreak(uint16_t ticks) {
  Edge([=] { SendBreakImpl(ticks); });
}
QXSC_API void QXSC_CALL Setbreak(QxBool on) {
  Edge([=] { SetBreakImpl(on != 0); });
}
QXSC_API QxBool QXSC_CALL checklinebreak(void) {
  return Edge([] { return Flag(CheckLineBreakImpl()); });
}

// ---- trace

QXSC_API void QXSC_CALL InitTracing(uint16_t size) {
  Edge([=] { InitTracingImpl(size); });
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
  Edge([=] { AddTraceTextTimedImpl(ReadShortString(text)); });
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
