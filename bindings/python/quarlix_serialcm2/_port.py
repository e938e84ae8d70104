"""Port: the library's own shape in Python (status word, tick time-outs, terminator sets).

Serial (in _serial) is the pyserial-shaped class; Port stays for programs written against it.
"""
import ctypes

from ._errors import (ALREADY_OPEN_CODE, DEVICE_LOST_CODE, STATUS_DEVICE_LOST, STATUS_OK,
                      STATUS_TIMEOUT, DeviceLostError, EngineError, LineError, OpenFailedError,
                      PortNotOpenError, ReceiveTimeout)
from ._trace import LibraryTrace
from ._library import TICK_MS, charset, exports, short_string

def _ticks(timeout):
    """Seconds to the library's 55 ms ticks (at least one)."""
    return max(1, int(round(timeout * 1000.0 / TICK_MS)))


class Port(LibraryTrace):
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
        if not self._opened and exports.IsComPortOpen():
            raise PortNotOpenError(what)  # the library's port is another object's
        # Closed: the call goes to the library, which refuses it (its record raises
        # PortNotOpenError with the call's name).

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
