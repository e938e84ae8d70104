"""Python binding of the quarlix_serialcm2 serial-port library (ctypes, no compiled part).

Two layers:

* ``exports``: the library's 58 functions with their C prototypes, called as they are
  (``exports.InitPort(20, 9600, b"N", 8, 1, 4096, 4096)``), and the two of its error channel.
  An error the library reports comes back from the call as a Python exception.
* ``Port``: a small Pythonic layer. ``with open_port(20, baud=9600) as port:`` opens COM 20,
  takes and gives ``bytes``, raises ``StatusError`` subclasses for the status word's failures
  (open failed, time-out, line errors) and closes the port on leaving the block.

Errors. The library reports outcomes through its status word; the errors it would raise (C++
exceptions natively, a structured exception on Windows, neither of which a ctypes caller
survives natively) this module has it record instead: it switches the library to record mode
when it loads it (``qx_set_error_mode``), and after each call reads the calling thread's error
record (``qx_last_error``) and raises from it: ``PortNotOpenError`` for "port not open" (code
-2007, "ie_NOpen - device not open", class ECommNotOpen), ``BadArgumentError`` (also a
``ValueError``) for a null pointer where the library reads or stores bytes, ``TraceFileError``
for a close whose trace or dispatch log cannot be written (the port is closed all the same),
``DeviceLostError`` (also an ``OSError``) for a device that went away while the port was open
(status 101, code -3011, class EDeviceLost; ``exports.IsComPortOpen`` gives 0 for a lost
device and raises nothing, its record of the loss is in ``last_error()``), ``EngineError``
for everything else, each with the library's code, message and class name and the export's
name in ``export``. InitPort raises
nothing (status 100); ``Port.open`` raises ``OpenFailedError`` with the library's reason of the
failed open in ``reason``.

A lost device (a USB adapter pulled out, the far end of a pty hung up): ``Port`` reads return
the bytes that arrived before the loss first, then raise ``DeviceLostError``, as do writes and
the other calls that need the device; from then on ``is_open`` is False, ``close()`` closes the
port without an error and ``open()`` opens it again (when the device is back).

The library serves one port per process; ``Port`` objects share it, and only one may be open.

The library is found through the environment variable QXSC_LIBRARY (a path), else by its
name: libquarlix_serialcm2.so.4 natively, quarlix_serialcm2.dll on Windows (32-bit Python).
"""
import ctypes
import os
import re
import struct
import sys

__all__ = [
    "EXPORTS", "exports", "load", "open_port", "Port", "charset", "short_string",
    "QxError", "EngineError", "PortNotOpenError", "BadArgumentError", "DeviceLostError", "StatusError",
    "OpenFailedError", "ReceiveTimeout", "LineError", "TraceFileError", "trace_log_path",
    "STATUS_OK", "STATUS_RX_OVERFLOW", "STATUS_OVERRUN", "STATUS_PARITY", "STATUS_FRAMING",
    "STATUS_OPEN_FAILED", "STATUS_DEVICE_LOST", "STATUS_TIMEOUT",
]

# ---- status word values
STATUS_OK = 0
STATUS_RX_OVERFLOW = 1
STATUS_OVERRUN = 2
STATUS_PARITY = 3
STATUS_FRAMING = 4
STATUS_OPEN_FAILED = 100
STATUS_DEVICE_LOST = 101
STATUS_TIMEOUT = 1234

ENGINE_EXCEPTION_CODE = 0xE0515800
ERRORS_RAISE = 0
ERRORS_RECORD = 1
NOT_OPEN_CODE = -2007
NOT_OPEN_MESSAGE = "ie_NOpen - device not open"
ALREADY_OPEN_CODE = -2008
DEVICE_LOST_CODE = -3011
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
_PI32 = ctypes.POINTER(ctypes.c_int32)
_PCHAR = ctypes.c_char_p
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
    # The error channel, after the 58.
    (59, "qx_set_error_mode", _I32, [_I32]),
    (60, "qx_last_error", _I32, [_PI32, _PCHAR, _I32, _PCHAR, _I32]),
]
_CHANNEL = ("qx_set_error_mode", "qx_last_error")
# Calls that report a failure through the status word only; what the library recorded about it
# is read by the caller (Port.open: the reason of a failed open).
_STATUS_ONLY = ("InitPort", "InitPortDontSetDTRRTS")
# Calls whose result already tells a lost device (IsComPortOpen gives 0): the loss they record
# raises nothing here; last_error() has it.
_RESULT_TELLS_LOSS = ("IsComPortOpen",)


# ---- errors
class QxError(Exception):
    """An error of the library: code, message text and the library's class name."""

    def __init__(self, code, message, class_name):
        super().__init__("%s (%s, code %s)" % (message, class_name, code))
        self.code = code
        self.message = message
        self.class_name = class_name


class EngineError(QxError):
    """An error the library reported (an engine error with its negative code, or a system
    error); export names the call that reported it."""

    def __init__(self, code, message, class_name, export=None):
        super().__init__(code, message, class_name)
        self.export = export


class PortNotOpenError(EngineError):
    def __init__(self, what=None):
        super().__init__(NOT_OPEN_CODE, NOT_OPEN_MESSAGE, "ECommNotOpen", what)


class BadArgumentError(EngineError, ValueError):
    """A null pointer where the library reads or stores bytes (class EBadArgument)."""


class DeviceLostError(EngineError, OSError):
    """The device went away while the port was open: an adapter pulled out, the far end of a pty
    hung up, the device node removed. path is the device, errno and strerror the system's error
    (None where the library's message does not name them); data holds the bytes the failing
    call received before it reported the loss (the reads of Port return those first, so there
    it is b"" but for read_until's incomplete reply)."""

    # "ie_DeviceLost - device lost: /dev/ttyUSB0: Input/output error (5)"
    _TEXT = re.compile(r"device lost: (?P<path>.+): (?P<text>[^:]+?) \((?P<errno>-?\d+)\)\s*$")

    def __init__(self, code, message, class_name="EDeviceLost", export=None, data=b""):
        super().__init__(code, message, class_name, export)
        m = self._TEXT.search(message or "")
        self.filename = self.path = m.group("path") if m else None
        self.errno = int(m.group("errno")) if m else None
        self.strerror = m.group("text") if m else None
        self.data = data

    def __str__(self):
        return self.args[0] if self.args else ""

    def again(self, export):
        """The same loss told again by a later call."""
        return DeviceLostError(self.code, self.message, self.class_name, export)


class StatusError(QxError):
    """A failure the status word reports; code is the status value."""


class OpenFailedError(StatusError):
    """Status 100; reason is the library's record of why (an EngineError), or None."""

    def __init__(self, com, reason=None):
        text = "COM%d could not be opened" % com
        if reason is not None:
            text += ": %s" % reason.message
        super().__init__(STATUS_OPEN_FAILED, text, "status")
        self.reason = reason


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
    """A trace or dispatch log file that cannot be written; code is the system's error number.
    path is the file where it is known (a dump refused before the call), else None."""

    def __init__(self, path, error=None, code=None, message=None):
        if error is not None:
            code, message = error.errno, "%s cannot be written: %s" % (path, error.strerror)
        super().__init__(code, message, "EInOutError")
        self.path = path


def trace_log_path():
    """Where DumpTrace puts the dispatch log: trace.log beside the host executable (for a
    script, the Python interpreter), or, where that folder cannot be written, in the user's
    state folder ($XDG_STATE_HOME/quarlix_serialcm2/, else ~/.local/state/quarlix_serialcm2/)."""
    exe = "/proc/self/exe"
    exe = os.path.realpath(exe) if os.path.exists(exe) else os.path.abspath(sys.executable)
    beside = os.path.join(os.path.dirname(exe), "trace.log")
    if os.access(os.path.dirname(exe), os.W_OK) and (not os.path.exists(beside) or
                                                     os.access(beside, os.W_OK)):
        return beside
    state = os.environ.get("XDG_STATE_HOME", "")
    if not os.path.isabs(state):
        state = os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(state, "quarlix_serialcm2", "trace.log")


def _check_writable(path):
    try:
        with open(path, "ab"):
            pass
    except OSError as e:
        raise TraceFileError(path, e) from None


# What an error recorded by the library becomes here, by its class (the rest: EngineError).
def _recorded_error(export, code, class_name, message):
    if class_name == "ECommNotOpen":
        e = PortNotOpenError(export)
        e.code, e.message = code, message
        return e
    if class_name == "EBadArgument":
        return BadArgumentError(code, message, class_name, export)
    if class_name == "EDeviceLost":
        return DeviceLostError(code, message, class_name, export)
    if class_name == "EInOutError" and export in ("DonePort", "DumpTrace"):
        e = TraceFileError(None, code=code, message=message)
        e.export = export
        return e
    return EngineError(code, message, class_name, export)


# ---- loading
_WINDOWS = sys.platform == "win32"


def _default_name():
    return "quarlix_serialcm2.dll" if _WINDOWS else "libquarlix_serialcm2.so.4"


class _Exports:
    """The exports as attributes; each raises what the library recorded about the call."""

    def __init__(self):
        self._lib = None
        self._calls = {}
        self._last_export = None

    def last_error(self):
        """The library's record of the calling thread's last export call: EngineError (or its
        subclass for the class) when that call recorded an error, else None."""
        if self._lib is None:
            self._load()
        code = ctypes.c_int32(0)
        cls = ctypes.create_string_buffer(64)
        msg = ctypes.create_string_buffer(2048)
        if not self._lib.qx_last_error(ctypes.byref(code), cls, len(cls), msg, len(msg)):
            return None
        return _recorded_error(self._last_export, code.value, cls.value.decode("latin-1"),
                               msg.value.decode("latin-1"))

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
            calls[name] = fn if name in _CHANNEL else self._guard(name, fn)
        # Errors are recorded, never raised through ctypes' frames.
        lib.qx_set_error_mode(ERRORS_RECORD)
        self._lib, self._calls = lib, calls
        return lib

    def _guard(self, name, fn):
        def call(*args):
            self._last_export = name
            try:
                result = fn(*args)
            except OSError as e:
                # Windows in raise mode (another part of the process switched the mode back):
                # the library's structured exception, which ctypes reports as OSError.
                if _WINDOWS and (((getattr(e, "winerror", None) or 0) & 0xFFFFFFFF) == ENGINE_EXCEPTION_CODE
                                 or ("%x" % ENGINE_EXCEPTION_CODE) in str(e).lower()):
                    raise EngineError(None, "engine error in %s" % name, "unknown", name) from e
                raise
            if name not in _STATUS_ONLY:
                error = self.last_error()
                if error is not None and not (name in _RESULT_TELLS_LOSS and isinstance(error, DeviceLostError)):
                    raise error
            return result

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
    """The library's one port. Open it with open() or open_port(); use it as a context manager.

    A lost device: reads return the bytes that arrived before the loss, then raise
    DeviceLostError; writes and the line calls raise it too; is_open is False from then on,
    close() closes without an error and open() opens the port again."""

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
        self._lost = None  # the DeviceLostError once the library reported the loss

    # -- open and close
    def open(self):
        x = exports
        if self._opened and not self.is_open:
            self.close()  # a lost device's port is the library's until it is closed
        if x.IsComPortOpen():
            raise EngineError(ALREADY_OPEN_CODE, "the library's one port is already open", "EAlreadyOpen")
        init = x.InitPort if self.set_lines else x.InitPortDontSetDTRRTS
        init(self.com, self.baud, self.parity, self.data_bits, self.stop_bits, self.in_size, self.out_size)
        reason = x.last_error()
        if x.AsyncStatus() != STATUS_OK or not x.IsComPortOpen():
            raise OpenFailedError(self.com, reason)
        self._opened, self._lost = True, None
        return self

    def close(self):
        """Closes the port (flushing nothing); a second close does nothing. TraceFileError when
        the trace or the dispatch log cannot be written at the close (the port is closed all
        the same; what could not be written is lost). On a lost device the close raises no
        DeviceLostError: the loss was told already, or is of no interest any more."""
        if self._opened:
            self._opened, self._lost = False, None
            try:
                exports.DonePort()
            except DeviceLostError:
                pass

    @property
    def is_open(self):
        return self._opened and self._lost is None and bool(exports.IsComPortOpen())

    @property
    def lost(self):
        """The DeviceLostError the library reported for this port, else None."""
        return self._lost

    def __enter__(self):
        if not self._opened:
            self.open()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _need_open(self, what, reading=False):
        # A read on the open port always asks the library, which gives what arrived before the
        # loss first and then reports the loss. Other calls tell a known loss again; before it
        # is known, the call itself finds out (the library reports the loss from the calls
        # that need the device).
        if reading and self._opened:
            return
        if self._lost is not None:
            raise self._lost.again(what)
        if not self._opened:
            raise PortNotOpenError(what)

    def _lose(self, what, error=None):
        """Keeps the loss (the library's report, or the status word's 101 alone) and gives the
        exception to raise."""
        if self._lost is None:
            self._lost = error or DeviceLostError(DEVICE_LOST_CODE, "device lost", "EDeviceLost", what)
        return self._lost.again(what)

    def _ticks(self, timeout):
        # Once the loss is known nothing more can arrive: a receive takes what is left at once.
        return 1 if self._lost is not None else _ticks(timeout)

    def _call(self, name, *args):
        """An export that needs the device; the loss it reports is kept for later calls."""
        try:
            return getattr(exports, name)(*args)
        except DeviceLostError as e:
            self._lose(name, e)
            raise

    @property
    def status(self):
        """The status word."""
        return exports.AsyncStatus()

    # -- sending
    def write(self, data):
        """Queues the bytes, unpaced, in blocks of at most 65535; returns the count.
        DeviceLostError when the device is gone (what was queued before may be lost with it)."""
        self._need_open("write")
        data = bytes(data)
        for start in range(0, len(data), self.MAX_BLOCK):
            chunk = data[start:start + self.MAX_BLOCK]
            try:
                self._call("putBlock", chunk, len(chunk))  # queues nothing on a lost device
            except DeviceLostError as e:
                raise self._lose("write", e) from None
        return len(data)

    def write_paced(self, data):
        """Sends the bytes one by one with the character delays (Putchar)."""
        self._need_open("write_paced")
        for b in bytes(data):
            try:
                self._call("Putchar", b)  # stores 101 and records the loss on a lost device
            except DeviceLostError as e:
                raise self._lose("write_paced", e) from None

    def drain(self, timeout=5.0):
        """Waits until the output is sent or timeout seconds have passed; True when sent."""
        self._call("DrainoutBuffer", int(timeout * 1000))
        return bool(self._call("transmitter_empty"))

    # -- receiving
    def _receive(self, size, terminators, timeout):
        """(bytes, status, loss): what came, the status word, and the DeviceLostError when the
        call reported the loss (the bytes came before it)."""
        self._need_open("read", reading=True)
        if not 0 <= size <= self.MAX_BLOCK:
            raise ValueError("size 0-65535, got %r" % size)
        buf = (ctypes.c_ubyte * max(1, size))()
        count = ctypes.c_uint16(0)
        loss = None
        try:
            exports.GetBlockTimeout(buf, size, ctypes.byref(count), ctypes.byref(charset(terminators)),
                                    self._ticks(timeout))
            status = exports.AsyncStatus()
        except DeviceLostError as e:
            loss, status = e, STATUS_DEVICE_LOST
        if status == STATUS_DEVICE_LOST:
            loss = self._lose("read", loss)
        return bytes(buf[:count.value]), status, loss

    def _check(self, data, status, timeout_is_error):
        if status == STATUS_TIMEOUT:
            if timeout_is_error:
                raise ReceiveTimeout(data)
        elif status in LineError.TEXTS:
            raise LineError(status, data)
        return data

    def read(self, size, timeout=1.0):
        """Up to size bytes, as many as arrive within timeout seconds (rounded to 55 ms ticks).
        On a lost device the bytes that came before the loss, then DeviceLostError."""
        data, status, loss = self._receive(size, b"", timeout)
        if loss is not None:
            if data:
                return data
            raise loss
        return self._check(data, status, False)

    def read_until(self, terminators=b"\r", size=255, timeout=1.0):
        """Bytes up to and including the first one in terminators (a set of byte values),
        or size bytes; ReceiveTimeout (with .data) when neither came within timeout, and
        DeviceLostError (with .data) when the device went away before."""
        if isinstance(terminators, str):
            terminators = terminators.encode("latin-1")
        data, status, loss = self._receive(size, terminators, timeout)
        if loss is not None:
            if data and (len(data) == size or data[-1] in bytes(terminators)):
                return data
            loss.data = data
            raise loss
        return self._check(data, status, True)

    def read_byte(self, timeout=1.0):
        """One byte as an int; ReceiveTimeout when none came within timeout."""
        self._need_open("read_byte", reading=True)
        b = ctypes.c_ubyte(0)
        try:
            exports.GetCharTimeout(ctypes.byref(b), self._ticks(timeout))
            status = exports.AsyncStatus()
        except DeviceLostError as e:
            raise self._lose("read_byte", e) from None
        if status == STATUS_DEVICE_LOST:
            raise self._lose("read_byte")
        return self._check(bytes([b.value]), status, True)[0]

    @property
    def in_waiting(self):
        """True when a received byte is waiting. DeviceLostError once the device is gone and
        every byte that came before is read."""
        if not self._opened:
            return bool(exports.charready())
        # The loss first: once the library has seen it, every byte that came before it is in
        # the input ring, and no more come.
        if self._lost is None and not exports.IsComPortOpen():
            error = exports.last_error()
            if isinstance(error, DeviceLostError):
                self._lose("in_waiting", error)
        if self._call("charready"):
            return True
        if self._lost is not None:
            raise self._lost.again("in_waiting")
        return False

    def reset_input(self):
        self._call("flushinbuffer")

    def reset_output(self):
        self._call("flushoutbuffer")

    # -- lines and breaks
    dtr = property(lambda self: bool(self._call("checkdtr")), lambda self, on: self._call("Setdtr", 1 if on else 0))
    rts = property(lambda self: bool(self._call("checkrts")), lambda self, on: self._call("Setrts", 1 if on else 0))
    cts = property(lambda self: bool(self._call("checkcts")))
    dsr = property(lambda self: bool(self._call("checkdsr")))

    def send_break(self, ticks=1):
        """A break of ticks x 55 ms (at least one tick)."""
        self._need_open("send_break")
        self._call("Sendbreak", max(1, min(65536, ticks)) - 1)

    def line_error(self):
        """The pending line error (0 none, 1-4), also stored in the status word."""
        return self._call("getlineerror")

    # -- trace
    def start_trace(self, entries=10000):
        exports.InitTracing(entries)

    def trace(self, text, timed=False):
        """Adds text (at most 255 bytes) to the trace; timed puts the microseconds since the
        previous timed entry before it."""
        (exports.AddTracestringtime if timed else exports.AddTracestring)(ctypes.byref(short_string(text)))

    def dump_trace(self, path):
        """Writes the trace to path (and the dispatch log where trace_log_path() says);
        TraceFileError when the trace's file cannot be written. (The library lets no error of
        the dump reach its caller, so the file is tried here first.)"""
        path = os.fspath(path)
        _check_writable(path)
        exports.DumpTrace(ctypes.byref(short_string(path.encode(sys.getfilesystemencoding()))))


def open_port(com, **settings):
    """Opens COM com with the given settings (see Port) and returns the open Port."""
    return Port(com, **settings).open()
