"""Python binding of the quarlix_serialcm2 serial-port library (ctypes, no compiled part).

Two layers:

* ``exports``: the library's 58 functions with their C prototypes, called as they are
  (``exports.InitPort(20, 9600, b"N", 8, 1, 4096, 4096)``). Calls that would raise "port not
  open" inside the library are refused here first, with ``PortNotOpenError``.
* ``Port``: a small Pythonic layer. ``with open_port(20, baud=9600) as port:`` opens COM 20,
  takes and gives ``bytes``, raises ``StatusError`` subclasses for the status word's failures
  (open failed, time-out, line errors) and closes the port on leaving the block.

Errors. The library reports outcomes through its status word, and raises engine errors the
platform's way: natively as C++ exceptions, on Windows as a structured exception (code
0xE0515800). Neither can be caught through ctypes natively (a C++ exception that reaches
Python's frames ends the process), so this module checks before each call what the library
documents as raising on a closed port, and raises ``PortNotOpenError`` (code -2007,
"ie_NOpen - device not open", class ECommNotOpen) itself; null pointers never reach the
library from here. On Windows ctypes turns a structured exception into ``OSError``; this module
turns that into ``EngineError`` (the parameters with the code and text are not reachable
through ctypes, so code and text are then unknown). An engine error on an open port that no
check can foresee (a device that vanished, a trace that cannot be written at close) ends a
native process; on Windows it arrives as that ``EngineError``.

The library serves one port per process; ``Port`` objects share it, and only one may be open.

The library is found through the environment variable QXSC_LIBRARY (a path), else by its
name: libquarlix_serialcm2.so.4 natively, quarlix_serialcm2.dll on Windows (32-bit Python).
"""
import ctypes
import os
import struct
import sys

__all__ = [
    "EXPORTS", "exports", "load", "open_port", "Port", "charset", "short_string",
    "QxError", "EngineError", "PortNotOpenError", "StatusError", "OpenFailedError",
    "ReceiveTimeout", "LineError", "TraceFileError", "trace_log_path",
    "STATUS_OK", "STATUS_RX_OVERFLOW", "STATUS_OVERRUN", "STATUS_PARITY", "STATUS_FRAMING",
    "STATUS_OPEN_FAILED", "STATUS_TIMEOUT",
]

# ---- status word values
STATUS_OK = 0
STATUS_RX_OVERFLOW = 1
STATUS_OVERRUN = 2
STATUS_PARITY = 3
STATUS_FRAMING = 4
STATUS_OPEN_FAILED = 100
STATUS_TIMEOUT = 1234

ENGINE_EXCEPTION_CODE = 0xE0515800
NOT_OPEN_CODE = -2007
NOT_OPEN_MESSAGE = "ie_NOpen - device not open"
ALREADY_OPEN_CODE = -2008
TICK_MS = 55


# ---- types of the interface
class ShortString(ctypes.Structure):
    """A length byte followed by up to 255 bytes of text."""
    _fields_ = [("length", ctypes.c_ubyte), ("text", ctypes.c_char * 255)]

    @property
    def value(self):
        return bytes(self.text[:self.length])


class CharSet(ctypes.Structure):
    """A 32-byte bit map of the byte values: v is a member when bit v%8 of byte v//8 is set."""
    _fields_ = [("bits", ctypes.c_ubyte * 32)]


def short_string(data):
    """A ShortString of data (bytes, or str encoded as Latin-1); more than 255 bytes is an error."""
    if isinstance(data, str):
        data = data.encode("latin-1")
    data = bytes(data)
    if len(data) > 255:
        raise ValueError("a short string holds at most 255 bytes, got %d" % len(data))
    s = ShortString()
    s.length = len(data)
    s.text = data
    return s


def charset(members=b""):
    """A CharSet of the given byte values (bytes, str of Latin-1 characters, or ints 0-255)."""
    if isinstance(members, str):
        members = members.encode("latin-1")
    s = CharSet()
    for v in members:
        if not 0 <= v <= 255:
            raise ValueError("a character set holds byte values 0-255, got %r" % v)
        s.bits[v >> 3] |= 1 << (v & 7)
    return s


_B = ctypes.c_ubyte      # one-byte boolean or character
_U16 = ctypes.c_uint16
_I32 = ctypes.c_int32
_PSTR = ctypes.POINTER(ShortString)
_PSET = ctypes.POINTER(CharSet)
_PBYTE = ctypes.POINTER(ctypes.c_ubyte)
_PU16 = ctypes.POINTER(ctypes.c_uint16)
_PVOID = ctypes.c_void_p

# (ordinal, name, result, argument types): the library's export catalogue.
EXPORTS = [
    (1, "delay_in_microseconds_with_async", None, [_I32]),
    (2, "InitPortDontSetDTRRTS", None, [_U16, _I32, _B, _U16, _U16, _U16, _U16]),
    (3, "Setbreak", None, [_B]),
    (4, "board_response_multiply", _U16, []),
    (5, "set_asyncstatus", None, [_I32]),
    (6, "clear_asyncstatus", None, []),
    (7, "AsyncStatus", _I32, []),
    (8, "comtrace", _B, []),
    (9, "breakdetected", _B, []),
    (10, "set_board_response_multiply", None, [_U16]),
    (11, "set_comdelayenter", None, [_U16]),
    (12, "set_comdelay", None, [_U16]),
    (13, "is_com_component_created", _B, []),
    (14, "set_comport_stopbits", None, [_I32]),
    (15, "get_comport_comnumber", _I32, []),
    (16, "get_comport_stopbits", _I32, []),
    (17, "get_comport_outbuffused", _I32, []),
    (18, "get_comport_tracing", _B, []),
    (19, "get_comport_baud", _I32, []),
    (20, "putBlock", _I32, [_PVOID, _I32]),
    (21, "checkcts", _B, []),
    (22, "receiver_empty", _B, []),
    (23, "CheckTE", _B, []),
    (24, "wait_for_output_done", None, []),
    (25, "DoProcessCommunications", None, []),
    (26, "IsComPortOpen", _B, []),
    (27, "GetBlockTimeout", None, [_PVOID, _U16, _PU16, _PSET, _I32]),
    (28, "getlineerror", _U16, []),
    (29, "checklinebreak", _B, []),
    (30, "checkrts", _B, []),
    (31, "checkdtr", _B, []),
    (32, "checkdsr", _B, []),
    (33, "Setdtr", None, [_B]),
    (34, "Setrts", None, [_B]),
    (35, "Sendbreak", None, [_U16]),
    (36, "DrainoutBuffer", None, [_I32]),
    (37, "bufferflush", None, [_B, _B]),
    (38, "flushoutbuffer", None, []),
    (39, "flushinbuffer", None, []),
    (40, "charready", _B, []),
    (41, "transmitter_empty", _B, []),
    (42, "change_baud_rate", None, [_I32]),
    (43, "Waitdelay", None, [_I32]),
    (44, "delay", None, [_I32]),
    (45, "kdelay", None, [_I32]),
    (46, "Putchar", None, [_B]),
    (47, "AddTracestringtime", None, [_PSTR]),
    (48, "AddTracestring", None, [_PSTR]),
    (49, "addtraceentry", None, [_B, _B]),
    (50, "dump_encode_file", None, [_PSTR]),
    (51, "Putstring", None, [_PSTR]),
    (52, "GetStringTimeout", None, [_PSTR, _B, _PSET, _U16]),
    (53, "GetCharTimeout", None, [_PBYTE, _U16]),
    (54, "Getchar", None, [_PBYTE]),
    (55, "DumpTrace", None, [_PSTR]),
    (56, "InitTracing", None, [_U16]),
    (57, "DonePort", None, []),
    (58, "InitPort", None, [_U16, _I32, _B, _U16, _U16, _U16, _U16]),
]


def _nonzero(i):
    return lambda *a: int(a[i]) != 0


def _short_nonempty(i):
    def test(*a):
        s = a[i]
        if s is None:
            return False
        s = getattr(s, "_obj", s)  # byref(ShortString)
        if isinstance(s, ctypes._Pointer):
            s = s.contents
        return s.length != 0
    return test


def _low16_nonzero(i):
    return lambda *a: (int(a[i]) & 0xFFFF) != 0


# Calls the library answers with "port not open" on a closed port, and when (by argument).
_RAISES_WHEN_CLOSED = {
    "DoProcessCommunications": None,
    "delay_in_microseconds_with_async": _nonzero(0),
    "Waitdelay": None,
    "Putchar": None,
    "Putstring": _short_nonempty(0),
    "putBlock": None,
    "Getchar": None,
    "GetCharTimeout": None,
    "GetBlockTimeout": _nonzero(1),
    "GetStringTimeout": _nonzero(1),
    "CheckTE": None,
    "Sendbreak": None,
}
# Arguments that the library reads or writes through and that must not be null (the library
# would raise its bad-argument error), by export: (index, condition on the arguments or None).
_NEEDS_POINTER = {
    "Getchar": [(0, None)],
    "GetCharTimeout": [(0, None)],
    "GetStringTimeout": [(0, None)],
    "GetBlockTimeout": [(2, None), (0, _nonzero(1))],
    "putBlock": [(0, _low16_nonzero(1))],
}


# ---- errors
class QxError(Exception):
    """An error of the library: code, message text and the library's class name."""

    def __init__(self, code, message, class_name):
        super().__init__("%s (%s, code %s)" % (message, class_name, code))
        self.code = code
        self.message = message
        self.class_name = class_name


class EngineError(QxError):
    """An engine error (negative code), raised before the call or reported by the library."""


class PortNotOpenError(EngineError):
    def __init__(self, what=None):
        super().__init__(NOT_OPEN_CODE, NOT_OPEN_MESSAGE, "ECommNotOpen")
        self.export = what


class StatusError(QxError):
    """A failure the status word reports; code is the status value."""


class OpenFailedError(StatusError):
    def __init__(self, com):
        super().__init__(STATUS_OPEN_FAILED, "COM%d could not be opened" % com, "status")


class ReceiveTimeout(StatusError):
    """The expected data did not arrive in time; data holds what did arrive."""

    def __init__(self, data):
        super().__init__(STATUS_TIMEOUT, "receive time-out after %d bytes" % len(data), "status")
        self.data = data


class LineError(StatusError):
    """A line error came with the received data; data holds the bytes all the same."""
    TEXTS = {1: "receive buffer overflow", 2: "overrun", 3: "parity error", 4: "framing error"}

    def __init__(self, status, data):
        super().__init__(status, "line error: %s" % self.TEXTS.get(status, status), "status")
        self.data = data


class TraceFileError(QxError):
    """A trace or dispatch log file that cannot be written; code is the system's error number."""

    def __init__(self, path, error):
        super().__init__(error.errno, "%s cannot be written: %s" % (path, error.strerror), "EInOutError")
        self.path = path


def trace_log_path():
    """Where DumpTrace puts the dispatch log: trace.log beside the host executable."""
    exe = "/proc/self/exe"
    exe = os.path.realpath(exe) if os.path.exists(exe) else os.path.abspath(sys.executable)
    return os.path.join(os.path.dirname(exe), "trace.log")


def _check_writable(path):
    try:
        with open(path, "ab"):
            pass
    except OSError as e:
        raise TraceFileError(path, e) from None


# After a DumpTrace the library also writes the dispatch log at every close, and a log that
# cannot be written makes the close raise the write error, which no ctypes caller survives
# natively. So a dump whose log cannot be written is refused, and so is a close after a dump
# while the log cannot be written (the port stays open; the close can be made again once the
# place is free).
_dumped = False


def _dump_trace_check(*_args):
    _check_writable(trace_log_path())


def _close_check(*_args):
    if _dumped:
        _check_writable(trace_log_path())


def _note_dump(*_args):
    global _dumped
    _dumped = True


# Checks made before an export runs, and what is noted after it ran, by export.
_PRECHECKS = {"DumpTrace": _dump_trace_check, "DonePort": _close_check}
_AFTER = {"DumpTrace": _note_dump}


# ---- loading
_WINDOWS = sys.platform == "win32"


def _default_name():
    return "quarlix_serialcm2.dll" if _WINDOWS else "libquarlix_serialcm2.so.4"


class _Exports:
    """The 58 exports as attributes; each refuses the calls that the closed port would raise."""

    def __init__(self):
        self._lib = None
        self._calls = {}

    def _load(self, path=None):
        path = path or os.environ.get("QXSC_LIBRARY") or _default_name()
        if _WINDOWS:
            if struct.calcsize("P") != 4:
                raise OSError("quarlix_serialcm2.dll is a 32-bit DLL: use a 32-bit Python")
            lib = ctypes.WinDLL(path)  # __stdcall
        else:
            lib = ctypes.CDLL(path)
        calls = {}
        for _ordinal, name, result, args in EXPORTS:
            fn = getattr(lib, name)
            fn.restype = result
            fn.argtypes = args
            calls[name] = self._guard(name, fn)
        self._lib, self._calls = lib, calls
        return lib

    def _guard(self, name, fn):
        closed_rule = _RAISES_WHEN_CLOSED.get(name, False)
        precheck = _PRECHECKS.get(name)
        after = _AFTER.get(name)
        pointers = _NEEDS_POINTER.get(name, [])
        is_open = None

        def call(*args):
            nonlocal is_open
            if is_open is None:
                is_open = self._calls["IsComPortOpen"]
            for index, when in pointers:
                if index < len(args) and args[index] is None and (when is None or when(*args)):
                    raise ValueError("%s: argument %d must not be None" % (name, index + 1))
            if closed_rule is not False and (closed_rule is None or closed_rule(*args)) and not is_open():
                raise PortNotOpenError(name)
            if precheck:
                precheck(*args)
            try:
                result = fn(*args)
                if after:
                    after(*args)
                return result
            except OSError as e:
                # Windows: the library's structured exception, which ctypes reports as OSError.
                if _WINDOWS and (((getattr(e, "winerror", None) or 0) & 0xFFFFFFFF) == ENGINE_EXCEPTION_CODE
                                 or ("%x" % ENGINE_EXCEPTION_CODE) in str(e).lower()):
                    raise EngineError(None, "engine error in %s" % name, "unknown") from e
                raise

        call.__name__ = name
        return call

    @property
    def library(self):
        if self._lib is None:
            self._load()
        return self._lib

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        if self._lib is None:
            self._load()
        try:
            return self._calls[name]
        except KeyError:
            raise AttributeError("the library has no export %r" % name) from None


exports = _Exports()


def load(path=None):
    """Loads the library from path (default: QXSC_LIBRARY, else its name); returns the CDLL."""
    return exports._load(path)


# ---- the Pythonic layer
def _ticks(timeout):
    """Seconds to the library's 55 ms ticks (at least one)."""
    return max(1, int(round(timeout * 1000.0 / TICK_MS)))


class Port:
    """The library's one port. Open it with open() or open_port(); use it as a context manager."""

    MAX_BLOCK = 65535

    def __init__(self, com, baud=9600, parity="N", data_bits=8, stop_bits=1, in_size=8192,
                 out_size=8192, set_lines=True):
        if not 1 <= com <= 65535:
            raise ValueError("COM number 1-65535, got %r" % com)
        parity = parity.encode("latin-1") if isinstance(parity, str) else bytes(parity)
        if len(parity) != 1:
            raise ValueError("parity is one letter (N, E, O, M, S), got %r" % parity)
        self.com, self.baud, self.parity = com, baud, parity[0]
        self.data_bits, self.stop_bits = data_bits, stop_bits
        self.in_size, self.out_size, self.set_lines = in_size, out_size, set_lines
        self._opened = False

    # -- open and close
    def open(self):
        x = exports
        if x.IsComPortOpen():
            raise EngineError(ALREADY_OPEN_CODE, "the library's one port is already open", "EAlreadyOpen")
        init = x.InitPort if self.set_lines else x.InitPortDontSetDTRRTS
        init(self.com, self.baud, self.parity, self.data_bits, self.stop_bits, self.in_size, self.out_size)
        if x.AsyncStatus() != STATUS_OK or not x.IsComPortOpen():
            raise OpenFailedError(self.com)
        self._opened = True
        return self

    def close(self):
        """Closes the port (flushing nothing); a second close does nothing. After a trace dump,
        TraceFileError while the dispatch log cannot be written (the port stays open)."""
        if self._opened:
            exports.DonePort()
            self._opened = False

    @property
    def is_open(self):
        return self._opened and bool(exports.IsComPortOpen())

    def __enter__(self):
        if not self._opened:
            self.open()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _need_open(self, what):
        if not self.is_open:
            raise PortNotOpenError(what)

    @property
    def status(self):
        """The status word."""
        return exports.AsyncStatus()

    # -- sending
    def write(self, data):
        """Queues the bytes, unpaced, in blocks of at most 65535; returns the count."""
        self._need_open("write")
        data = bytes(data)
        for start in range(0, len(data), self.MAX_BLOCK):
            chunk = data[start:start + self.MAX_BLOCK]
            exports.putBlock(chunk, len(chunk))
        return len(data)

    def write_paced(self, data):
        """Sends the bytes one by one with the character delays (Putchar)."""
        self._need_open("write_paced")
        for b in bytes(data):
            exports.Putchar(b)

    def drain(self, timeout=5.0):
        """Waits until the output is sent or timeout seconds have passed; True when sent."""
        exports.DrainoutBuffer(int(timeout * 1000))
        return bool(exports.transmitter_empty())

    # -- receiving
    def _receive(self, size, terminators, timeout):
        self._need_open("read")
        if not 0 <= size <= self.MAX_BLOCK:
            raise ValueError("size 0-65535, got %r" % size)
        buf = (ctypes.c_ubyte * max(1, size))()
        count = ctypes.c_uint16(0)
        exports.GetBlockTimeout(buf, size, ctypes.byref(count), ctypes.byref(charset(terminators)),
                                _ticks(timeout))
        return bytes(buf[:count.value]), exports.AsyncStatus()

    def _check(self, data, status, timeout_is_error):
        if status == STATUS_TIMEOUT:
            if timeout_is_error:
                raise ReceiveTimeout(data)
        elif status in LineError.TEXTS:
            raise LineError(status, data)
        return data

    def read(self, size, timeout=1.0):
        """Up to size bytes, as many as arrive within timeout seconds (rounded to 55 ms ticks)."""
        data, status = self._receive(size, b"", timeout)
        return self._check(data, status, False)

    def read_until(self, terminators=b"\r", size=255, timeout=1.0):
        """Bytes up to and including the first one in terminators (a set of byte values),
        or size bytes; ReceiveTimeout (with .data) when neither came within timeout."""
        data, status = self._receive(size, terminators, timeout)
        return self._check(data, status, True)

    def read_byte(self, timeout=1.0):
        """One byte as an int; ReceiveTimeout when none came within timeout."""
        self._need_open("read_byte")
        b = ctypes.c_ubyte(0)
        exports.GetCharTimeout(ctypes.byref(b), _ticks(timeout))
        return self._check(bytes([b.value]), exports.AsyncStatus(), True)[0]

    @property
    def in_waiting(self):
        """True when a received byte is waiting."""
        return bool(exports.charready())

    def reset_input(self):
        exports.flushinbuffer()

    def reset_output(self):
        exports.flushoutbuffer()

    # -- lines and breaks
    dtr = property(lambda self: bool(exports.checkdtr()), lambda self, on: exports.Setdtr(1 if on else 0))
    rts = property(lambda self: bool(exports.checkrts()), lambda self, on: exports.Setrts(1 if on else 0))
    cts = property(lambda self: bool(exports.checkcts()))
    dsr = property(lambda self: bool(exports.checkdsr()))

    def send_break(self, ticks=1):
        """A break of ticks x 55 ms (at least one tick)."""
        self._need_open("send_break")
        exports.Sendbreak(max(1, min(65536, ticks)) - 1)

    def line_error(self):
        """The pending line error (0 none, 1-4), also stored in the status word."""
        return exports.getlineerror()

    # -- trace
    def start_trace(self, entries=10000):
        exports.InitTracing(entries)

    def trace(self, text, timed=False):
        """Adds text (at most 255 bytes) to the trace; timed puts the microseconds since the
        previous timed entry before it."""
        (exports.AddTracestringtime if timed else exports.AddTracestring)(ctypes.byref(short_string(text)))

    def dump_trace(self, path):
        """Writes the trace to path (and the dispatch log to trace.log beside the executable);
        TraceFileError when either cannot be written."""
        path = os.fspath(path)
        _check_writable(path)
        exports.DumpTrace(ctypes.byref(short_string(path.encode(sys.getfilesystemencoding()))))


def open_port(com, **settings):
    """Opens COM com with the given settings (see Port) and returns the open Port."""
    return Port(com, **settings).open()
