"""Python binding of the quarlix_serialcm2 serial-port library (ctypes, no compiled part).

* ``Serial``: the port with pyserial's constructor, attributes and reading rules
  (``with qx.Serial("COM3", 115200, timeout=1) as s: s.write(b"AT\\r"); s.read_until(b"\\r\\n")``);
  ``open_port(port, **settings)`` is its shorthand. See ``Serial`` for time-outs and speeds.
* ``Port``: the library's own shape (status word, tick time-outs, terminator sets, paced
  writes), for programs written against it.
* ``exports``: the library's 58 functions with their C prototypes, and the two of its error
  channel; ``EXPORTS`` is the table.

Errors. The library is set to record its errors (``qx_set_error_mode``); after each call this
module reads the calling thread's record (``qx_last_error``) and raises from it, so no error of
the library ends the process. Every exception is a ``SerialException`` (an ``OSError``), the
library's with its ``code``, ``class_name``, ``message`` and the call in ``export``:
``PortNotOpenError`` (-2007, ECommNotOpen), ``BadArgumentError`` (also a ``ValueError``),
``DeviceLostError`` (-3011, EDeviceLost; ``path``, ``errno``, ``strerror``),
``TraceFileError`` (EInOutError), ``OpenFailedError`` (status 100, the library's reason in
``reason``), ``EngineError`` for the rest; ``SerialTimeoutException`` for a write that ran
out of write_timeout.

The library: ``$QXSC_LIBRARY`` when set, else ``ctypes.util.find_library``, else the library
folders of the prefix this module is installed in, of /usr/local and of /usr
(``library_candidates()``); ``load(path)`` picks one.
"""
from ._errors import (ALREADY_OPEN_CODE, DEVICE_LOST_CODE, ENGINE_EXCEPTION_CODE, ERRORS_RAISE,
                      ERRORS_RECORD, NOT_OPEN_CODE, NOT_OPEN_MESSAGE, OUTPUT_TOO_SMALL_CODE,
                      STATUS_DEVICE_LOST, STATUS_FRAMING, STATUS_OK, STATUS_OPEN_FAILED,
                      STATUS_OVERRUN, STATUS_PARITY, STATUS_RX_OVERFLOW, STATUS_TIMEOUT,
                      BadArgumentError, DeviceLostError, EngineError, LineError, OpenFailedError,
                      PortNotOpenError, QxError, ReceiveTimeout, SerialException,
                      SerialTimeoutException, StatusError, TraceFileError, trace_log_path)
from ._library import (_PBYTE, _PI32, _PSET, _PSTR, _PU16, EXPORTS, LIBRARY_ENV, TICK_MS, CharSet,
                       ShortString, charset, exports, library_candidates, load, short_string)
from ._port import Port
from ._serial import (BYTESIZES, CR, EIGHTBITS, FIVEBITS, LF, PARITIES, PARITY_EVEN, PARITY_MARK,
                      PARITY_NONE, PARITY_ODD, PARITY_SPACE, PATH_COM, SEVENBITS, SIXBITS,
                      STOPBITS_ONE, STOPBITS_TWO, Serial, open_port)

__all__ = [
    "Serial", "open_port", "Port", "EXPORTS", "exports", "load", "library_candidates", "charset",
    "short_string", "ShortString", "CharSet",
    "SerialException", "SerialTimeoutException", "QxError", "EngineError", "PortNotOpenError",
    "BadArgumentError", "DeviceLostError", "StatusError", "OpenFailedError", "ReceiveTimeout",
    "LineError", "TraceFileError", "trace_log_path",
    "STATUS_OK", "STATUS_RX_OVERFLOW", "STATUS_OVERRUN", "STATUS_PARITY", "STATUS_FRAMING",
    "STATUS_OPEN_FAILED", "STATUS_DEVICE_LOST", "STATUS_TIMEOUT",
    "PARITY_NONE", "PARITY_EVEN", "PARITY_ODD", "PARITY_MARK", "PARITY_SPACE",
    "STOPBITS_ONE", "STOPBITS_TWO", "FIVEBITS", "SIXBITS", "SEVENBITS", "EIGHTBITS",
]
