/* quarlix_serialcm2: a flat, procedural interface to one serial (COM) port.
 *
 * The library serves one port at a time. A host opens it with InitPort (or
 * InitPortDontSetDTRRTS), moves bytes, drives the modem lines, records a trace, and closes it
 * with DonePort. Outcomes come back through one status word, read with AsyncStatus, rather
 * than through return values; engine errors that an export does not turn into a status come
 * back as raised errors (see "Errors" below).
 *
 * Products
 *   Windows: quarlix_serialcm2.dll, 32-bit, every export __stdcall with an undecorated name,
 *            also reachable by ordinal (the number before each group of prototypes below).
 *   Linux:   libquarlix_serialcm2.so, the same 58 functions with C linkage and the default
 *            calling convention.
 *   Both also export the two functions of the error channel (see "Errors").
 *
 * Thread safety
 *   Call every export from one host thread. The library's own worker threads run beside it
 *   and are reached only through the engine, which does its own locking; the host interface
 *   itself (status word, delays, multiplier, flags) takes no lock.
 *
 * Waits
 *   Every wait parks the calling thread instead of spinning: a wait for a time sleeps until
 *   shortly before its end and looks on a microsecond clock over the last stretch, so it ends
 *   on time without costing a processor meanwhile; a wait for the engine (a byte, output
 *   leaving, a line change, the loss of the device) sleeps on a signal the engine raises, with
 *   the time left as its limit. No wait handles the calling thread's messages (posted, sent or
 *   thread messages stay queued for the host's own loop). Receive time limits are in ticks of
 *   55 ms and are multiplied by the board response multiplier. Time limits are signed 32-bit
 *   numbers of microseconds: milliseconds x multiplier must stay at or below 2,147,483 and
 *   ticks x multiplier at or below 39045; larger values wrap around as 32-bit products do.
 *
 * Errors
 *   Two modes, chosen for the whole process with qx_set_error_mode (declared at the end of the
 *   prototypes).
 *   Raise (QX_ERRORS_RAISE, the mode at load): an error that an export does not turn into a
 *   status is raised the platform's way.
 *   Windows: the export raises a structured exception with the code
 *            QXSC_ENGINE_EXCEPTION_CODE (0xE0515800), flag EXCEPTION_NONCONTINUABLE and three
 *            parameters (ExceptionInformation):
 *              [0] the error code field (a negative engine code such as -2007; for a system
 *                  input/output error the positive system error number; 0 when none),
 *              [1] the address of the NUL-terminated message text,
 *              [2] the address of the NUL-terminated class name (for example "ECommNotOpen").
 *            Both texts stay valid until the calling thread's next error. A host compiled for
 *            the MSVC ABI catches it with __try/__except; mingw gcc (and clang for a mingw
 *            target) has no __try, and such a host uses record mode, as the Pascal binding does
 *            (it raises its own exception from the record, for try ... except). The exception
 *            is raised once: if a handler continues it all the same (a vectored handler
 *            returning EXCEPTION_CONTINUE_EXECUTION), the export returns its neutral result as
 *            in record mode, with the error recorded.
 *   Linux:   the engine's C++ exception object itself propagates out of the export: catch
 *            qx::EQxException (engine errors) or qx::Exception (everything the library raises),
 *            declared at the end of this header. The host must be built with the same C++
 *            standard library ABI as the library. A C host, or any other that cannot catch a
 *            C++ exception, uses record mode.
 *   Record (QX_ERRORS_RECORD): nothing is raised. The export records the error for the
 *   calling thread and returns its neutral result: 0 or False from a function (every function
 *   below returns 0 or False then), nothing further stored by a procedure (what it stored
 *   before the error stays), and the status word as it was when the error came (below).
 *   The neutral result of each export that may report an error:
 *     putBlock                                0, nothing queued (a block goes whole or not)
 *     Getchar, GetCharTimeout                 destination not stored
 *     GetBlockTimeout                         the count of the bytes received before the
 *                                             error, which are stored (0 when none came)
 *     GetStringTimeout                        the length byte counts the bytes received
 *                                             before the error (left alone when none came)
 *     charready, receiver_empty, transmitter_empty, CheckTE, checkdsr, checkcts, checkdtr,
 *     checkrts, checklinebreak, get_comport_tracing                     False
 *     getlineerror, get_comport_baud, get_comport_outbuffused, get_comport_stopbits,
 *     get_comport_comnumber                                             0
 *     DonePort                                the port closed all the same (what could not
 *                                             be written is lost)
 *     every other procedure                   returns; what it did before the error stays
 *   The record: in both modes every error an export reports is recorded for the calling
 *   thread, and every call of one of the 58 exports forgets the calling thread's record on
 *   entry; qx_last_error reads it (code, class name, message). InitPort and
 *   InitPortDontSetDTRRTS never raise, in either mode, but record why the open failed (the
 *   error, the path the port's number led to, the system's error text, and for a device that
 *   another process holds, that process where the system tells: Linux, best effort, from the
 *   descriptors under /proc this process may read); a successful open leaves no record.
 *   When an export raises or records an error, the status word keeps the value it had when the
 *   error came: the receive exports store the pending line error (0 on a closed port) before
 *   they touch the port, so on a closed port they leave 0 there and then raise.
 *   The commonest error is "port not open": code -2007, class ECommNotOpen, message
 *   "ie_NOpen - device not open".
 *   Bad pointers: a null short string or character set given as input counts as an empty
 *   text or an empty set. A null pointer where the export must read or store bytes raises
 *   the bad-argument error (code -1002, class EBadArgument) before anything else happens:
 *   the destination of Getchar, GetCharTimeout and GetStringTimeout, the received count of
 *   GetBlockTimeout and its buffer when the maximum is above 0, the data of putBlock when the
 *   count (mod 65536) is above 0.
 *
 * A device that goes away
 *   An adapter unplugged, the far end of a pseudo-terminal closed, a connection dropped: the
 *   engine notices within about 100 ms of the driver's first error, stops calling the device
 *   and lets go of its descriptor or handle at once (so the system can give a device plugged
 *   back its old name), and keeps every byte that arrived before the loss. The port stays
 *   open in the library until DonePort. Nothing raises that would not raise on the same call
 *   with the device there, in either error mode; the exports that meet the loss record it for
 *   the calling thread (code -3011, class EDeviceLost, a message naming the device's path and
 *   the system's error, e.g. "ie_DeviceLost - device lost: /dev/ttyUSB0: Input/output error
 *   (5)") and those marked 101 below store QXSC_STATUS_DEVICE_LOST in the status word:
 *     IsComPortOpen         0 (recorded; the status word is left alone).
 *     Putchar, Putstring    101; nothing queued (Putstring stops at the first byte).
 *     putBlock              returns 0, nothing queued; 101.
 *     GetBlockTimeout, GetStringTimeout   the bytes that came before the loss, in order, then
 *                           101 instead of the time-out's 1234, without waiting out the limit
 *                           (a terminator or the maximum reached first gives the usual status).
 *     GetCharTimeout        a byte that came before the loss; else 101 at once.
 *     Getchar               a byte that came before the loss; else its endless wait ends with
 *                           101, the destination not stored.
 *     Waitdelay             returns at once when no byte is waiting; 101.
 *     DrainoutBuffer        returns at once; 101. What the device did not take before the
 *                           loss is never sent: it counts as pending (get_comport_outbuffused,
 *                           transmitter_empty and CheckTE say so) until a flush or DonePort.
 *     charready, receiver_empty, checkdsr, checkcts   what is left: the bytes still waiting,
 *                           the line levels last read.
 *     Setrts, Setdtr, checkdtr, checkrts  the level is stored and read back; no line moves.
 *     Sendbreak, Setbreak   no break; Sendbreak still takes up to three waiting bytes.
 *     change_baud_rate, set_comport_stopbits  the setting is stored, nothing fails.
 *     flushinbuffer, flushoutbuffer, bufferflush   empty the library's buffers.
 *     DonePort              returns promptly and frees everything (threads, descriptors or
 *                           handles); the trace and the dispatch log are written as usual, with
 *                           the loss in them (an entry of kind X in the trace, an "Error" entry
 *                           in the log).
 *     InitPort, InitPortDontSetDTRRTS   open the port afresh: on the same COM number once the
 *                           device is back (or a new one is mapped to it); status 100 while it
 *                           is not.
 *
 * A port across the network
 *   COM n reaches a serial device server when its number is mapped to an address:
 *   SERIALCM_COM<n>=rfc2217://host:port (both systems; the Windows library reads the variable
 *   for addresses only, a plain COM n stays the system's), or a "COM<n> = rfc2217://host:port"
 *   line in the Linux port map. rfc2217:// speaks telnet with the COM port control option
 *   (RFC 2217); tcp://host:port is a raw socket with no line control. Nothing else in the host
 *   program changes. Over rfc2217:// the exports behave as on a local port, with these
 *   differences:
 *     InitPort, InitPortDontSetDTRRTS   connect within 3 s and wait up to 3 s for the server
 *                           to take the COM port control option; on failure status 100 and the
 *                           reason recorded (connection refused, network unreachable, name not
 *                           found, the server refused the option or did not take it in time).
 *     change_baud_rate, set_comport_stopbits, and the framing of InitPort   sent to the server,
 *                           which applies them to its port; each waits up to 2 s for the
 *                           server's answer and keeps the value answered (a server may round a
 *                           speed). No answer in time fails the setting.
 *     Setdtr, Setrts, Sendbreak, Setbreak   sent as control requests; a server that does not
 *                           answer them does not fail the call. Each waits up to 2 s for the
 *                           answer; once a kind went unanswered (DTR and RTS count as one), the
 *                           connection sends it on without waiting again.
 *     checkcts, checkdsr    the levels the server last notified.
 *     getlineerror, checklinebreak   errors and breaks the server notifies; a server that
 *                           notifies none (ser2net serving a pseudo-terminal) reports none.
 *     flushinbuffer, flushoutbuffer, bufferflush   empty the library's buffers and ask the
 *                           server to discard its own.
 *     get_comport_outbuffused, transmitter_empty, CheckTE, DrainoutBuffer   count only what
 *                           the library still holds: bytes handed to the connection, and any
 *                           the server holds, are out of sight (the protocol carries no count).
 *     DonePort              a host that drained its output loses none of it: the close waits
 *                           until the server has read every byte sent (the answer to one
 *                           request shows it; at most the time the line needs for those bytes
 *                           and 2 s more, never over 10 s), asks no discard of what the server
 *                           holds, and ends the connection in order. What the server does with
 *                           its line once its client has gone is the server's (ser2net reads
 *                           its device's output count, then empties the device's queues).
 *     What the protocol cannot carry fails when it is asked for, with system error 50 (not
 *                           supported) as the reason, and the port goes on working (a later
 *                           setting carries the rest, without reporting it again): XON/XOFF
 *                           characters other than 0x11 and 0x13 under XON/XOFF flow, flow
 *                           thresholds other than the defaults (the server's flow control uses
 *                           its own), the RS485 mode (RTS raised while sending), acting as if
 *                           XON or XOFF came, and resetting the device. Input and output counts
 *                           held at the server are never counted (above).
 *     The port selection's presence probe   a COM n mapped to an address is present; nothing
 *                           connects (whether the server answers shows at InitPort).
 *   A connection that ends is a device that goes away (above). Over tcp:// the line settings
 *   are stored and nothing is sent, the modem lines read low, and no break is sent.
 *
 * Types
 *   Booleans are one byte: 0 is False, any other value True; the library returns 0 or 1.
 *   A short string is a length byte followed by up to 255 bytes of text, passed by the address
 *   of the length byte. Inputs are copied before use and never changed.
 *   A character set is a 32-byte bit map of the 256 byte values: v is a member when bit
 *   (v mod 8) of byte (v div 8) is 1.
 */
#ifndef QUARLIX_SERIALCM2_H
#define QUARLIX_SERIALCM2_H

#include <stdint.h>

#if defined(_WIN32)
#define QXSC_CALL __stdcall
#define QXSC_API
#elif defined(QXSC_BUILDING_LIBRARY)
#define QXSC_CALL
#define QXSC_API __attribute__((visibility("default")))
#else
#define QXSC_CALL
#define QXSC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char QxBool;

typedef struct QxShortString {
  unsigned char length;
  char text[255];
} QxShortString;

typedef struct QxCharSet {
  unsigned char bits[32];
} QxCharSet;

/* Status word values. Any other value is one the host stored with set_asyncstatus. */
enum {
  QXSC_STATUS_OK = 0,            /* success, or no line error pending */
  QXSC_STATUS_RX_OVERFLOW = 1,   /* line error: receive buffer overflow */
  QXSC_STATUS_OVERRUN = 2,       /* line error: overrun */
  QXSC_STATUS_PARITY = 3,        /* line error: parity error */
  QXSC_STATUS_FRAMING = 4,       /* line error: framing error (a received break reads 0) */
  QXSC_STATUS_OPEN_FAILED = 100, /* InitPort / InitPortDontSetDTRRTS could not open */
  QXSC_STATUS_DEVICE_LOST = 101, /* the device went away (see "A device that goes away") */
  QXSC_STATUS_TIMEOUT = 1234     /* the expected data did not arrive in time */
};

/* The error modes of qx_set_error_mode (see "Errors"). */
#define QX_ERRORS_RAISE 0  /* default: errors are raised as today */
#define QX_ERRORS_RECORD 1 /* errors are recorded and the export returns */

/* Windows: the structured exception that carries an engine error (see "Errors"). */
#define QXSC_ENGINE_EXCEPTION_CODE 0xE0515800u
#define QXSC_EXCEPTION_PARAM_CODE 0
#define QXSC_EXCEPTION_PARAM_MESSAGE 1
#define QXSC_EXCEPTION_PARAM_CLASS 2
#define QXSC_EXCEPTION_PARAM_COUNT 3

/* ---- Settings and status. None raises on a closed port except DoProcessCommunications. ---- */

/* 5 */ QXSC_API void QXSC_CALL set_asyncstatus(int32_t value);
/* 6 */ QXSC_API void QXSC_CALL clear_asyncstatus(void);
/* 7 */ QXSC_API int32_t QXSC_CALL AsyncStatus(void);
/* 12: Putchar waits (value - 1) ms after each byte; 1 (the value at load) means no wait. */
QXSC_API void QXSC_CALL set_comdelay(uint16_t value);
/* 11: Putchar waits a further (value - 1) ms after a carriage return. */
QXSC_API void QXSC_CALL set_comdelayenter(uint16_t value);
/* 10, 4: factor on every receive and drain time limit; any value, 0 included. */
QXSC_API void QXSC_CALL set_board_response_multiply(uint16_t value);
QXSC_API uint16_t QXSC_CALL board_response_multiply(void);
/* 8, 9: always False (nothing in the library raises these flags). */
QXSC_API QxBool QXSC_CALL comtrace(void);
QXSC_API QxBool QXSC_CALL breakdetected(void);
/* 25: lets the engine run once. Raises ECommNotOpen on a closed port. On Linux a call that
 * follows the thread's previous one within a millisecond (a loop waiting for room, input or a
 * line) also waits up to 0.1 ms for the engine's next news (input, output leaving the buffer,
 * a line change), so such a loop does not keep a processor busy. */
QXSC_API void QXSC_CALL DoProcessCommunications(void);
/* 13: True while the library is loaded. */
QXSC_API QxBool QXSC_CALL is_com_component_created(void);
/* 26: whether the port is open; 0 once the engine has seen its device go away (see "A device
 * that goes away"). */
QXSC_API QxBool QXSC_CALL IsComPortOpen(void);
/* 24: returns at once. */
QXSC_API void QXSC_CALL wait_for_output_done(void);

/* ---- Delays. kdelay and delay work on a closed port; ms 0 returns at once, a negative ms
 * makes one pass. delay_in_microseconds_with_async raises ECommNotOpen on a closed port
 * unless its argument is 0. ---- */

/* 1 */ QXSC_API void QXSC_CALL delay_in_microseconds_with_async(int32_t microseconds);
/* 44 */ QXSC_API void QXSC_CALL delay(int32_t milliseconds);
/* 45 */ QXSC_API void QXSC_CALL kdelay(int32_t milliseconds);

/* ---- Set-up and tear-down. What each one lets reach the host:
 *   InitPort, InitPortDontSetDTRRTS  nothing.
 *   DonePort          only EInOutError, when the trace or the dispatch log cannot be written at
 *                     close; the port is closed all the same (what could not be written is lost).
 *   change_baud_rate  nothing from the engine (EQxException) or from files (EInOutError); any
 *                     other error (out of memory) passes.
 *   the getters       nothing.
 *   set_comport_stopbits  on an open port, the engine's error when the device refuses the
 *                     setting (the value is stored all the same).
 * Every close these make ends with the port closed and IsComPortOpen telling so, also when a
 * trace or log could not be written. InitPort makes at most two attempts 100 ms apart and
 * leaves status 0 (open) or 100 (failed). Parity letters E, M, O, S (either case) pick even,
 * mark, odd, space; any other byte means none. The speed, capped at 115200, is rounded to
 * 115200 divided by the nearest whole number (halves to even); a port configured with another
 * base clock (SERIALCM_COM<n>_BASE, or on Linux base=<clock> in its ports.conf line) uses that
 * clock in place of 115200. A speed the port refuses closes the port (inside InitPort: status
 * 100). A speed without a whole divisor (0, or a negative one below -2 x the base) is refused
 * the same way, as an unsupported speed. ---- */

/* 58 */ QXSC_API void QXSC_CALL InitPort(uint16_t port, int32_t baud, unsigned char parity,
                                          uint16_t dataBits, uint16_t stopBits, uint16_t inSize,
                                          uint16_t outSize);
/* 2: as InitPort without raising RTS and DTR. */
QXSC_API void QXSC_CALL InitPortDontSetDTRRTS(uint16_t port, int32_t baud, unsigned char parity,
                                              uint16_t dataBits, uint16_t stopBits, uint16_t inSize,
                                              uint16_t outSize);
/* 57: closes the port if InitPort opened it; a second call does nothing. */
QXSC_API void QXSC_CALL DonePort(void);
/* 42 */ QXSC_API void QXSC_CALL change_baud_rate(int32_t baud);

/* Settings of the port, also while closed (get_comport_outbuffused then returns 0). */
/* 18: True only while the trace is recording. */
QXSC_API QxBool QXSC_CALL get_comport_tracing(void);
/* 19 */ QXSC_API int32_t QXSC_CALL get_comport_baud(void);
/* 17 */ QXSC_API int32_t QXSC_CALL get_comport_outbuffused(void);
/* 16 */ QXSC_API int32_t QXSC_CALL get_comport_stopbits(void);
/* 15 */ QXSC_API int32_t QXSC_CALL get_comport_comnumber(void);
/* 14: the low 16 bits of value become the stop bits. */
QXSC_API void QXSC_CALL set_comport_stopbits(int32_t value);

/* ---- Data transfer. On a closed port these raise ECommNotOpen: Waitdelay, Putchar,
 * Putstring (text not empty), putBlock, Getchar, GetCharTimeout, GetBlockTimeout and
 * GetStringTimeout (maximum not 0), CheckTE. These work on a closed port: charready (False),
 * receiver_empty and transmitter_empty (True), flushinbuffer, flushoutbuffer, bufferflush
 * (nothing), DrainoutBuffer (returns), getlineerror (0). A receive time-out stores status 1234;
 * a successful receive stores the pending line error (1-4) or 0. ---- */

/* 46: queues c, then waits the character delay (and after 13 the carriage-return delay). */
QXSC_API void QXSC_CALL Putchar(unsigned char c);
/* 51: Putchar for each byte, then status 0. */
QXSC_API void QXSC_CALL Putstring(const QxShortString* text);
/* 20: queues (count mod 65536) bytes in one go, unpaced; returns 0. */
QXSC_API int32_t QXSC_CALL putBlock(const void* data, int32_t count);
/* 54: waits without a limit for one byte on an open port. */
QXSC_API void QXSC_CALL Getchar(unsigned char* destination);
/* 53: one byte within ticks x 55 ms x multiplier; on time-out status 1234, destination kept. */
QXSC_API void QXSC_CALL GetCharTimeout(unsigned char* destination, uint16_t ticks);
/* 27: bytes until one in terminators (stored and counted), maximum, or the time limit (then
 * one more pass takes what arrived meanwhile). */
QXSC_API void QXSC_CALL GetBlockTimeout(void* buffer, uint16_t maximum, uint16_t* received,
                                        const QxCharSet* terminators, int32_t ticks);
/* 52: GetBlockTimeout into destination's text; its length byte becomes the count received.
 * destination must have room for 1 + maximum bytes. */
QXSC_API void QXSC_CALL GetStringTimeout(QxShortString* destination, unsigned char maximum,
                                         const QxCharSet* terminators, uint16_t ticks);
/* 43: waits until a byte is waiting or ms (0 counts as 1) has passed. */
QXSC_API void QXSC_CALL Waitdelay(int32_t milliseconds);
/* Output is pending until it is on the line: the library's buffer and what the driver still
 * holds (on Linux the tty's queue) count, in get_comport_outbuffused too. transmitter_empty,
 * CheckTE and DrainoutBuffer mean that the transmitter has sent its last bit. flushoutbuffer,
 * bufferflush and DonePort throw away what is not sent yet; a port its host drained loses
 * nothing. */
/* 40, 22, 41, 23 */
QXSC_API QxBool QXSC_CALL charready(void);
QXSC_API QxBool QXSC_CALL receiver_empty(void);
QXSC_API QxBool QXSC_CALL transmitter_empty(void);
QXSC_API QxBool QXSC_CALL CheckTE(void);
/* 39, 38, 37 */
QXSC_API void QXSC_CALL flushinbuffer(void);
QXSC_API void QXSC_CALL flushoutbuffer(void);
QXSC_API void QXSC_CALL bufferflush(QxBool input, QxBool output);
/* 36: waits until the output is sent or ms x multiplier has passed. */
QXSC_API void QXSC_CALL DrainoutBuffer(int32_t milliseconds);
/* 28: the pending line error (a received break reads 0), also stored in the status word. */
QXSC_API uint16_t QXSC_CALL getlineerror(void);

/* ---- Modem lines and breaks. Only Sendbreak raises ECommNotOpen on a closed port; Setrts
 * and Setdtr then only store the level, checkdsr/checkcts/checklinebreak return False,
 * Setbreak does nothing. ---- */

/* 34, 33: set the line; on an open port wait (boundedly) until it reads back the level. A line
 * that hardware flow control drives keeps its level and the call returns without it. */
QXSC_API void QXSC_CALL Setrts(QxBool on);
QXSC_API void QXSC_CALL Setdtr(QxBool on);
/* 32, 21: the input line levels. 31, 30: the requested output levels. */
QXSC_API QxBool QXSC_CALL checkdsr(void);
QXSC_API QxBool QXSC_CALL checkcts(void);
QXSC_API QxBool QXSC_CALL checkdtr(void);
QXSC_API QxBool QXSC_CALL checkrts(void);
/* 35: a break of ticks + 1 (mod 65536) ticks of 55 ms, then up to three waiting bytes are
 * consumed (the break's echo among them). */
QXSC_API void QXSC_CALL Sendbreak(uint16_t ticks);
/* 3: holds the break on the line, or ends it. */
QXSC_API void QXSC_CALL Setbreak(QxBool on);
/* 29: True when a break arrived or the next waiting byte is 0 (which it consumes). */
QXSC_API QxBool QXSC_CALL checklinebreak(void);

/* ---- Trace. None raises on a closed port (they add nothing then); DumpTrace never lets a
 * file or engine error reach the host. ---- */

/* 56: starts the trace with room for size entries, and the dispatch log. */
QXSC_API void QXSC_CALL InitTracing(uint16_t size);
/* 55: adds "TimerResolution=" and the counter frequency, writes the trace to name and the
 * dispatch log to trace.log beside the host executable; where that folder cannot be written
 * (an installed program's), into the user's state folder: $XDG_STATE_HOME/quarlix_serialcm2/,
 * else ~/.local/state/quarlix_serialcm2/ (made with mode 0700); on Windows
 * %LOCALAPPDATA%\quarlix_serialcm2\ (made as needed). A trace or log that cannot be written
 * is ended, so no later close fails over it. */
QXSC_API void QXSC_CALL DumpTrace(const QxShortString* name);
/* 49: adds c as an entry of kind 'X'; kind is not used. */
QXSC_API void QXSC_CALL addtraceentry(unsigned char kind, unsigned char c);
/* 48 */ QXSC_API void QXSC_CALL AddTracestring(const QxShortString* text);
/* 47: adds "{microseconds since the previous call}" and then text. */
QXSC_API void QXSC_CALL AddTracestringtime(const QxShortString* text);
/* 50: accepts a name and does nothing. */
QXSC_API void QXSC_CALL dump_encode_file(const QxShortString* name);

/* ---- The error channel. Windows: exports after the 58 (59 and 60), by name. Any thread may
 * call them; neither is one of the 58, so neither forgets the record. ---- */

/* 59: sets the error mode of the process, QX_ERRORS_RAISE or QX_ERRORS_RECORD; returns the
 * mode before, or -1 for any other value (the mode is then kept). */
QXSC_API int32_t QXSC_CALL qx_set_error_mode(int32_t mode);
/* 60: 1 when the calling thread's last call of one of the 58 exports recorded an error, else 0.
 * Fills what it is given: *code (the error code field), class_name (at most class_size bytes)
 * and message (at most message_size bytes), each text NUL-terminated and cut to its size; a
 * null pointer or a size of 0 or less skips that field. With no error recorded the given
 * fields get 0 and empty texts. */
QXSC_API int32_t QXSC_CALL qx_last_error(int32_t* code, char* class_name, int32_t class_size, char* message,
                                         int32_t message_size);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Linux C++ hosts: the exceptions the library raises. Every one is a qx::Exception (what()
 * gives the message, ClassName() the class name); engine errors are qx::EQxException with the
 * negative code in ErrorCode; system input/output errors are qx::EInOutError with the positive
 * system error number in ErrorCode. The host catches them; it never creates them. */
/* The library itself is built against the engine's own definitions of these classes. */
#if defined(__cplusplus) && !defined(_WIN32) && !defined(QXSC_BUILDING_LIBRARY)
#include <exception>
#include <string>

namespace qx {

class Exception : public std::exception {
 public:
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

class EInOutError : public Exception {
 public:
  const char* ClassName() const noexcept override { return "EInOutError"; }
  int32_t ErrorCode;
};

class EOutOfMemory : public Exception {
 public:
  const char* ClassName() const noexcept override { return "EOutOfMemory"; }
};

class EQxException : public Exception {
 public:
  const char* ClassName() const noexcept override { return "EQxException"; }
  int32_t ErrorCode;
};

#define QXSC_ERROR_CLASS(Name, Base)                                  \
  class Name : public Base {                                          \
   public:                                                            \
    const char* ClassName() const noexcept override { return #Name; } \
  }
/* The families, and the classes the host interface commonly raises. */
QXSC_ERROR_CLASS(EGeneral, EQxException);
QXSC_ERROR_CLASS(EBadArgument, EGeneral);
QXSC_ERROR_CLASS(EOpenComm, EQxException);
QXSC_ERROR_CLASS(EBadId, EOpenComm);
QXSC_ERROR_CLASS(EBaudRate, EOpenComm);
QXSC_ERROR_CLASS(ECommNotOpen, EOpenComm);
QXSC_ERROR_CLASS(EAlreadyOpen, EOpenComm);
QXSC_ERROR_CLASS(ESerialIO, EQxException);
QXSC_ERROR_CLASS(EPutBlockFail, ESerialIO);
QXSC_ERROR_CLASS(EOutputBufferTooSmall, ESerialIO);
QXSC_ERROR_CLASS(EBufferIsEmpty, ESerialIO);
QXSC_ERROR_CLASS(EModem, EQxException);
QXSC_ERROR_CLASS(ETrigger, EQxException);
QXSC_ERROR_CLASS(EProtocol, EQxException);
QXSC_ERROR_CLASS(EINI, EQxException);
QXSC_ERROR_CLASS(EFax, EQxException);
QXSC_ERROR_CLASS(ETapi, EQxException);
QXSC_ERROR_CLASS(ERas, EQxException);
#undef QXSC_ERROR_CLASS

}  // namespace qx
#endif

#endif /* QUARLIX_SERIALCM2_H */
