"""The exceptions of the module, and what an error the library recorded becomes.

Every exception here is a SerialException, which is an OSError (as pyserial's is): code,
message and class_name are the library's own (the engine's code, its text and its class, for
example -2007, "ie_NOpen - device not open", ECommNotOpen); export names the call.
"""
import os
import re
import sys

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
OUTPUT_TOO_SMALL_CODE = -3006
DEVICE_LOST_CODE = -3011


class SerialException(OSError):
    """The base of every error of this module (pyserial's name for it)."""


class SerialTimeoutException(SerialException):
    """A write that did not queue all its bytes within write_timeout; written is the count
    that was queued (and will be sent)."""

    def __init__(self, message="Write timeout", written=0):
        super().__init__(message)
        self.written = written


class QxError(SerialException):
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


class DeviceLostError(EngineError):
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

    def __init__(self, com, reason=None, name=None):
        text = "%s could not be opened" % (name or "COM%d" % com)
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
def recorded_error(export, code, class_name, message):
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
