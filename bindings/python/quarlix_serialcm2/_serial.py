"""Serial: the library's port with pyserial's constructor, attributes and reading rules.

A pyserial program moves over by changing its import. Where a name is pyserial's, it means
what it means there; what the library cannot do is refused with a clear error, never ignored.
"""
import ctypes
import io
import math
import os
import re
import time

from ._errors import (ALREADY_OPEN_CODE, OUTPUT_TOO_SMALL_CODE, STATUS_DEVICE_LOST, STATUS_OK,
                      DeviceLostError, EngineError, OpenFailedError, PortNotOpenError,
                      SerialException, SerialTimeoutException)
from ._trace import LibraryTrace
from ._library import TICK_MS, charset, exports, short_string

PARITY_NONE, PARITY_EVEN, PARITY_ODD, PARITY_MARK, PARITY_SPACE = "N", "E", "O", "M", "S"
PARITIES = (PARITY_NONE, PARITY_EVEN, PARITY_ODD, PARITY_MARK, PARITY_SPACE)
STOPBITS_ONE, STOPBITS_TWO = 1, 2
FIVEBITS, SIXBITS, SEVENBITS, EIGHTBITS = 5, 6, 7, 8
BYTESIZES = (FIVEBITS, SIXBITS, SEVENBITS, EIGHTBITS)
LF, CR = b"\n", b"\r"

# A port given as a device path or a URL reaches the library as this COM number, through
# SERIALCM_COM<n>, which the library reads when it opens the port (set only for the open).
PATH_COM = 65535
_COM_NAME = re.compile(r"^(?:\\\\\.\\)?COM([1-9][0-9]{0,4})$", re.I)
_MAX_BLOCK = 65535
_WAIT_SLICE = 1.0  # seconds: a wait without a limit is made of waits this long (Ctrl-C works)

# The Serial that has the library's one port open.
_owner = None


def _com_of(port):
    """(COM number, what SERIALCM_COM<n> must name or None) for a port setting."""
    if isinstance(port, int) and not isinstance(port, bool):
        if not 1 <= port <= 65535:
            raise ValueError("COM number 1-65535, got %r" % port)
        return port, None
    if not isinstance(port, str):
        raise ValueError("port is 'COM<n>', a device path or a URL, got %r" % (port,))
    m = _COM_NAME.match(port)
    if m and int(m.group(1)) <= 65535:
        return int(m.group(1)), None
    if not port or "\0" in port:
        raise ValueError("port is 'COM<n>', a device path or a URL, got %r" % (port,))
    return PATH_COM, port


class Serial(LibraryTrace, io.RawIOBase):
    """The library's one port, with pyserial's interface.

    Serial(port) opens at once; Serial() leaves it closed until port is set and open() called.
    port: 'COM<n>' (the library's COM n, mapped as the library maps it), a device path, or a
    URL the library opens (rfc2217://host:port, tcp://host:port); an int n is COM n.

    Time-outs (timeout for reads, write_timeout for writes) are seconds: None waits as long as
    it takes, 0 returns at once with what is there, a float waits that long. The library counts
    receive limits in ticks of 55 ms times its board response multiplier: a wait is rounded up
    to whole ticks, so a read ends no sooner than its time-out and at most one tick later.
    A read that runs out of time returns what came (fewer bytes, maybe b""); it raises nothing.

    Speeds: the library rounds a speed to 115200 divided by a whole number and caps it at
    115200; baudrate reads back the speed the library reports for the open port.

    The library has no flow control setting: xonxoff, rtscts and dsrdtr must be False, and
    inter_byte_timeout None. It always holds the device exclusively (exclusive None or True).
    in_size and out_size are the library's receive and send rings (1-65535 bytes).

    Errors are SerialException (an OSError); those the library reports keep its code, class
    name and message (see QxError). A device that goes away: the reads return what came before
    the loss, then raise DeviceLostError, as do writes and the line calls; lost holds it, and
    close() then open() opens the port again when the device is back.
    """

    def __init__(self, port=None, baudrate=9600, bytesize=EIGHTBITS, parity=PARITY_NONE,
                 stopbits=STOPBITS_ONE, timeout=None, xonxoff=False, rtscts=False,
                 write_timeout=None, dsrdtr=False, inter_byte_timeout=None, exclusive=None,
                 in_size=8192, out_size=8192):
        self._is_open = False
        self._port = None
        self._rx = bytearray()    # received bytes taken from the library, not yet read
        self._lost = None
        self._dtr = self._rts = True
        self._break = False
        self.line_error = 0       # the last line error a read met (0 none, 1-4 as the status word)
        self.baudrate = baudrate
        self.bytesize = bytesize
        self.parity = parity
        self.stopbits = stopbits
        self.timeout = timeout
        self.write_timeout = write_timeout
        self.xonxoff, self.rtscts, self.dsrdtr = xonxoff, rtscts, dsrdtr
        self.inter_byte_timeout = inter_byte_timeout
        self.exclusive = exclusive
        for name, size in (("in_size", in_size), ("out_size", out_size)):
            if not isinstance(size, int) or not 1 <= size <= 65535:
                raise ValueError("%s is 1-65535 bytes, got %r" % (name, size))
        self.in_size, self.out_size = in_size, out_size
        self.port = port
        if port is not None:
            self.open()

    # ---- settings
    @property
    def port(self):
        return self._port

    @port.setter
    def port(self, value):
        if value is not None:
            _com_of(value)
        was_open = self._is_open
        if was_open:
            self.close()
        self._port = value
        if was_open:
            self.open()

    name = property(lambda self: None if self._port is None else str(self._port))
    portstr = name

    @property
    def com(self):
        """The library's COM number of the port setting (PATH_COM for a path or URL)."""
        return None if self._port is None else _com_of(self._port)[0]

    @property
    def baudrate(self):
        """The speed: the library's report for the open port, else the setting."""
        if self._is_open:
            return exports.get_comport_baud()
        return self._baudrate

    @baudrate.setter
    def baudrate(self, value):
        try:
            speed = int(value)
        except (TypeError, ValueError):
            raise ValueError("Not a valid baudrate: %r" % (value,)) from None
        if speed <= 0:
            raise ValueError("Not a valid baudrate: %r" % (value,))
        value = self._baudrate = speed
        if self._is_open:
            self._call("change_baud_rate", value)
            if not exports.IsComPortOpen():
                loss = exports.last_error()
                if isinstance(loss, DeviceLostError):
                    self._lost = self._lost or loss
                else:
                    # A speed the port refuses closes it in the library.
                    self._drop()
                    exports.DonePort()
                    raise SerialException("the port refused the speed %d and was closed" % value)

    @property
    def bytesize(self):
        return self._bytesize

    @bytesize.setter
    def bytesize(self, value):
        if value not in BYTESIZES:
            raise ValueError("Not a valid byte size: %r" % (value,))
        self._refuse_while_open("bytesize", value, "_bytesize")
        self._bytesize = value

    @property
    def parity(self):
        return self._parity

    @parity.setter
    def parity(self, value):
        if value not in PARITIES:
            raise ValueError("Not a valid parity: %r" % (value,))
        self._refuse_while_open("parity", value, "_parity")
        self._parity = value

    @property
    def stopbits(self):
        return self._stopbits

    @stopbits.setter
    def stopbits(self, value):
        if value not in (STOPBITS_ONE, STOPBITS_TWO):
            raise ValueError("Not a valid stop bit size: %r (the library sets 1 or 2)" % (value,))
        self._stopbits = value
        if self._is_open:
            self._call("set_comport_stopbits", int(value))

    def _refuse_while_open(self, what, value, attr):
        if self._is_open and getattr(self, attr) != value:
            raise SerialException("the library cannot change %s of an open port: close it, set %s, "
                                  "open it" % (what, what))

    def _seconds(self, what, value):
        if value is None:
            return None
        if not isinstance(value, (int, float)):
            raise TypeError("Not a valid %s: %r (seconds, or None)" % (what, value))
        if not value >= 0:
            raise ValueError("Not a valid %s: %r" % (what, value))
        return value

    timeout = property(lambda self: self._timeout,
                       lambda self, v: setattr(self, "_timeout", self._seconds("timeout", v)))
    write_timeout = property(lambda self: self._write_timeout,
                             lambda self, v: setattr(self, "_write_timeout", self._seconds("write_timeout", v)))

    @property
    def inter_byte_timeout(self):
        return None

    @inter_byte_timeout.setter
    def inter_byte_timeout(self, value):
        if value is not None:
            raise ValueError("the library has no inter-byte time-out: inter_byte_timeout must be None")

    def __setattr__(self, name, value):
        if name in ("xonxoff", "rtscts", "dsrdtr") and value:
            raise ValueError("the library has no flow control setting: %s must be False" % name)
        if name == "exclusive" and value is False:
            raise ValueError("the library always holds the device exclusively: exclusive must be None or True")
        super().__setattr__(name, value)

    def get_settings(self):
        return {k: getattr(self, k) for k in ("baudrate", "bytesize", "parity", "stopbits", "xonxoff",
                                              "dsrdtr", "rtscts", "timeout", "write_timeout",
                                              "inter_byte_timeout")}

    def apply_settings(self, d):
        for k, v in d.items():
            if k in ("baudrate", "bytesize", "parity", "stopbits", "xonxoff", "dsrdtr", "rtscts",
                     "timeout", "write_timeout", "inter_byte_timeout"):
                setattr(self, k, v)

    # ---- open and close
    @property
    def is_open(self):
        """True from open() until close(), also after the device went away (see lost)."""
        return self._is_open

    @property
    def closed(self):
        return not self._is_open

    @property
    def lost(self):
        """The DeviceLostError the library reported for the open port, else None."""
        return self._lost

    def open(self):
        global _owner
        if self._is_open:
            raise SerialException("Port is already open.")
        if self._port is None:
            raise SerialException("Port must be configured before it can be used.")
        if _owner is not None or exports.IsComPortOpen():
            raise EngineError(ALREADY_OPEN_CODE, "the library's one port is already open", "EAlreadyOpen", "open")
        com, mapped = _com_of(self._port)
        both = self._dtr and self._rts
        init = exports.InitPort if both else exports.InitPortDontSetDTRRTS
        var = "SERIALCM_COM%d" % com
        before = os.environ.get(var)
        try:
            if mapped is not None:
                os.environ[var] = mapped
            init(com, self._baudrate, ord(self._parity), self._bytesize, self._stopbits,
                 self.in_size, self.out_size)
            reason = exports.last_error()
        finally:
            if mapped is not None:
                if before is None:
                    os.environ.pop(var, None)
                else:
                    os.environ[var] = before
        if exports.AsyncStatus() != STATUS_OK or not exports.IsComPortOpen():
            exports.DonePort()
            raise OpenFailedError(com, reason, str(self._port))
        self._is_open, self._lost, self._break, self.line_error = True, None, False, 0
        self._rx.clear()
        _owner = self
        if not both:
            self._call("Setdtr", int(self._dtr))
            self._call("Setrts", int(self._rts))

    def _drop(self):
        global _owner
        self._is_open = False
        self._rx.clear()
        if _owner is self:
            _owner = None

    def close(self):
        """Closes the port (what is not sent yet is dropped: flush() first to keep it); a
        second close does nothing. TraceFileError when the trace or the dispatch log cannot
        be written at the close (the port is closed all the same)."""
        if self._is_open:
            self._drop()
            self._lost = None
            try:
                exports.DonePort()
            except DeviceLostError:
                pass

    def __enter__(self):
        if self._port is not None and not self._is_open:
            self.open()
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self):
        return "%s<id=0x%x, open=%s>(port=%r, baudrate=%r, bytesize=%r, parity=%r, stopbits=%r, timeout=%r)" % (
            type(self).__name__, id(self), self._is_open, self._port, self._baudrate, self._bytesize,
            self._parity, self._stopbits, self._timeout)

    # ---- calls into the library
    def _need_open(self, what, library_refuses=False):
        """The object's own state: a closed Serial refuses, as pyserial's does. Where the library
        itself refuses the call on a closed port, and no other object has it open, the library
        is asked and its record raised (the same ECommNotOpen)."""
        if self._is_open:
            return
        if library_refuses and _owner is None and not exports.IsComPortOpen():
            return
        raise PortNotOpenError(what)

    def _call(self, name, *args):
        try:
            return getattr(exports, name)(*args)
        except DeviceLostError as e:
            self._lost = self._lost or e
            raise

    @staticmethod
    def _tick_seconds():
        return TICK_MS / 1000.0 * max(1, exports.board_response_multiply())

    def _ticks_for(self, deadline):
        """Ticks for the next receive: up to the deadline (rounded up), a slice when there is
        none, 0 once the device is lost or the deadline has passed."""
        if self._lost is not None:
            return 0
        left = _WAIT_SLICE if deadline is None else min(_WAIT_SLICE, deadline - time.monotonic())
        if left <= 0:
            return 0
        if exports.board_response_multiply() == 0:
            # The library's limits are all zero then: wait here for a byte instead.
            exports.Waitdelay(max(1, int(math.ceil(left * 1000))))
            return 0
        return max(1, int(math.ceil(left / self._tick_seconds() - 1e-9)))

    def _take(self, maximum, terminator, ticks):
        """One receive of the library: up to maximum bytes, ending at the terminator byte (an
        int, or None). A loss it reports is kept; the bytes that came before it are returned,
        and the loss raised when none did."""
        buf = (ctypes.c_ubyte * maximum)()
        count = ctypes.c_uint16(0)
        stop = charset(b"" if terminator is None else bytes([terminator]))
        loss = None
        try:
            exports.GetBlockTimeout(buf, maximum, ctypes.byref(count), ctypes.byref(stop), ticks)
        except DeviceLostError as e:
            loss = e
        status = exports.AsyncStatus()
        if 1 <= status <= 4:
            self.line_error = status
        data = bytes(buf[:count.value])
        if loss is None and status == STATUS_DEVICE_LOST:
            loss = exports.last_error() or DeviceLostError(-3011, "device lost", "EDeviceLost", "read")
        if loss is not None:
            self._lost = self._lost or loss
            if not data:
                raise self._lost.again("read")
        return data

    def _deadline(self, timeout):
        return None if timeout is None else time.monotonic() + timeout

    def _passed(self, deadline, timeout):
        return timeout == 0 or (deadline is not None and time.monotonic() >= deadline)

    # ---- reading
    def read(self, size=1):
        """Up to size bytes: fewer when the time-out ends first (b"" when nothing came)."""
        if size is None or size < 0:
            raise ValueError("read needs a size of 0 or more, got %r" % (size,))
        self._need_open("read", library_refuses=size > 0)
        out = bytearray(self._rx[:size])
        del self._rx[:size]
        deadline = self._deadline(self._timeout)
        while len(out) < size:
            try:
                out += self._take(min(_MAX_BLOCK, size - len(out)), None, self._ticks_for(deadline))
            except DeviceLostError:
                if out:
                    break
                raise
            if self._passed(deadline, self._timeout) or self._lost is not None:
                break
        return bytes(out)

    def readinto(self, b):
        data = self.read(len(memoryview(b)))
        memoryview(b).cast("B")[:len(data)] = data
        return len(data)

    def read_until(self, expected=LF, size=None):
        """Bytes up to and including the first occurrence of the byte sequence expected, or
        size bytes, or what came before the time-out (then without expected at its end)."""
        expected = bytes(expected)
        if size is not None and size < 0:
            size = None
        self._need_open("read_until", library_refuses=size != 0)
        limit = len(self._rx) if size is None else min(size, len(self._rx))
        at = self._rx.find(expected, 0, limit) if expected else -1
        take = at + len(expected) if at >= 0 else limit
        line = bytearray(self._rx[:take])
        del self._rx[:take]
        if at >= 0 or (size is not None and len(line) >= size):
            return bytes(line)
        last = expected[-1] if expected else None
        deadline = self._deadline(self._timeout)
        while size is None or len(line) < size:
            room = _MAX_BLOCK if size is None else min(_MAX_BLOCK, size - len(line))
            try:
                line += self._take(room, last, self._ticks_for(deadline))
            except DeviceLostError:
                if line:
                    break
                raise
            if expected and line.endswith(expected):
                break
            if self._passed(deadline, self._timeout) or self._lost is not None:
                break
        return bytes(line)

    def readline(self, size=-1):
        return self.read_until(LF, None if size is None or size < 0 else size)

    def __iter__(self):
        return self

    def __next__(self):
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    def readlines(self, hint=-1):
        lines, total = [], 0
        for line in self:
            lines.append(line)
            total += len(line)
            if 0 < hint <= total:
                break
        return lines

    @property
    def in_waiting(self):
        """The count of received bytes waiting to be read. DeviceLostError once the device is
        gone and every byte that came before the loss is read."""
        self._need_open("in_waiting")
        if exports.charready() or self._lost is not None:
            try:
                self._rx += self._take(_MAX_BLOCK, None, 0)
            except DeviceLostError:
                if not self._rx:
                    raise
        return len(self._rx)

    @property
    def out_waiting(self):
        """The count of bytes not yet on the line (the library's ring and the driver's queue)."""
        self._need_open("out_waiting")
        return self._call("get_comport_outbuffused")

    def reset_input_buffer(self):
        self._need_open("reset_input_buffer")
        self._rx.clear()
        self._call("flushinbuffer")

    def reset_output_buffer(self):
        self._need_open("reset_output_buffer")
        self._call("flushoutbuffer")

    # ---- writing
    def write(self, data):
        """Queues the bytes for sending; returns their count. With write_timeout, raises
        SerialTimeoutException (written: the count queued) when not all fit in time."""
        if isinstance(data, str):
            raise TypeError("unicode strings are not supported, please encode to bytes: %r" % (data,))
        data = memoryview(data).cast("B").tobytes()
        self._need_open("write", library_refuses=bool(data))
        if not data:
            return 0
        timeout = self._write_timeout
        deadline = self._deadline(timeout)
        written = 0
        while written < len(data):
            room = self.out_size - exports.get_comport_outbuffused() if self._is_open else len(data)
            n = min(len(data) - written, max(0, room), _MAX_BLOCK)
            if n > 0:
                try:
                    self._call("putBlock", data[written:written + n], n)
                    written += n
                    continue
                except EngineError as e:
                    if e.code != OUTPUT_TOO_SMALL_CODE or e.class_name != "EOutputBufferTooSmall":
                        raise
            if self._passed(deadline, timeout):
                raise SerialTimeoutException("Write timeout", written)
            # No room: wait for the line to take some (a short wait, on the library's clock).
            if exports.board_response_multiply() == 0:
                exports.delay(10)
            self._call("DrainoutBuffer", 10)
        return written

    def flush(self):
        """Waits until every queued byte is on the line."""
        self._need_open("flush")
        while not self._call("transmitter_empty"):
            if exports.board_response_multiply() == 0:
                exports.delay(10)
            self._call("DrainoutBuffer", 1000)
            if exports.AsyncStatus() == STATUS_DEVICE_LOST:
                raise self._lost or DeviceLostError(-3011, "device lost", "EDeviceLost", "flush")

    # ---- lines and breaks
    @property
    def dtr(self):
        return bool(self._call("checkdtr")) if self._is_open else self._dtr

    @dtr.setter
    def dtr(self, on):
        self._dtr = bool(on)
        if self._is_open:
            self._call("Setdtr", int(self._dtr))

    @property
    def rts(self):
        return bool(self._call("checkrts")) if self._is_open else self._rts

    @rts.setter
    def rts(self, on):
        self._rts = bool(on)
        if self._is_open:
            self._call("Setrts", int(self._rts))

    def setDTR(self, value=True):
        self.dtr = value

    def setRTS(self, value=True):
        self.rts = value

    @property
    def cts(self):
        self._need_open("cts")
        return bool(self._call("checkcts"))

    @property
    def dsr(self):
        self._need_open("dsr")
        return bool(self._call("checkdsr"))

    @property
    def ri(self):
        raise io.UnsupportedOperation("the library does not report the ring indicator")

    @property
    def cd(self):
        raise io.UnsupportedOperation("the library does not report carrier detect")

    def send_break(self, duration=0.25):
        """A break of duration seconds, rounded to whole ticks of 55 ms (at least one, at most
        65536). The library then takes up to three waiting received bytes (the break's echo
        among them)."""
        self._need_open("send_break", library_refuses=True)
        ticks = max(1, min(65536, int(round(duration / (TICK_MS / 1000.0)))))
        self._call("Sendbreak", ticks - 1)

    @property
    def break_condition(self):
        return self._break

    @break_condition.setter
    def break_condition(self, on):
        self._need_open("break_condition")
        self._call("Setbreak", 1 if on else 0)
        self._break = bool(on)

    # ---- what a file has
    def fileno(self):
        raise io.UnsupportedOperation("the library keeps its descriptor of the port to itself (its "
                                      "engine threads read it): there is no fileno to give out")

    def readable(self):
        return True

    def writable(self):
        return True

    def seekable(self):
        return False

    def isatty(self):
        return False


def open_port(port, **settings):
    """Serial(port, **settings), open: port is 'COM<n>', a number n, a device path or a URL."""
    return Serial(port, **settings)
