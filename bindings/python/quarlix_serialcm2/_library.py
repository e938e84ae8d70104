"""The library itself: its interface types, the prototype table of its exports, and loading.

``exports`` calls the 58 functions and the two of the error channel with their C prototypes
(``exports.InitPort(20, 9600, b"N", 8, 1, 4096, 4096)``). The library is switched to record
mode when it is loaded (``qx_set_error_mode``), and switched back to it should another part
of the process have set raise mode: an error raised the platform's way (a C++ exception
natively, a structured exception on Windows) is one no ctypes caller survives. After each call
the calling thread's error record (``qx_last_error``) is read and raised from, as the
exception of its class (see ``_errors``).
"""
import ctypes
import ctypes.util
import os
import struct
import sys
import sysconfig

from ._errors import (ENGINE_EXCEPTION_CODE, ERRORS_RECORD, DeviceLostError, EngineError,
                      recorded_error)

TICK_MS = 55  # the library's receive time limits count ticks of 55 ms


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


# ---- loading
_WINDOWS = sys.platform == "win32"
LIBRARY_ENV = "QXSC_LIBRARY"
_SONAME = "quarlix_serialcm2.dll" if _WINDOWS else "libquarlix_serialcm2.so.4"


def _install_prefixes():
    """The prefix this module was installed into (<prefix>/lib/python3/dist-packages/<package>,
    or lib/python3.X/site-packages), then /usr/local and /usr."""
    here = os.path.dirname(os.path.abspath(__file__))
    out = []
    parts = here.split(os.sep)
    for i in range(len(parts) - 1, 0, -1):
        if parts[i] in ("dist-packages", "site-packages") and i >= 2 and parts[i - 2] in ("lib", "lib64"):
            out.append(os.sep.join(parts[:i - 2]) or os.sep)
            break
    return out + ["/usr/local", "/usr"]


def library_candidates():
    """Where the library is looked for, in order: the path in $QXSC_LIBRARY; the name
    ctypes.util.find_library gives (the system's library search: ldconfig's cache, and the
    compiler's and linker's paths); then the library folders of the prefix this module is
    installed in, of /usr/local and of /usr (lib/<multiarch>, lib, lib64). Windows: the DLL's
    name (beside the program or on PATH)."""
    out = []
    env = os.environ.get(LIBRARY_ENV)
    if env:
        return [env]  # a path named explicitly is the only one tried
    if _WINDOWS:
        return [ctypes.util.find_library("quarlix_serialcm2") or _SONAME]
    found = ctypes.util.find_library("quarlix_serialcm2")
    if found:
        out.append(found)
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    for prefix in _install_prefixes():
        for libdir in filter(None, (multiarch and os.path.join("lib", multiarch), "lib", "lib64")):
            path = os.path.join(prefix, libdir, _SONAME)
            if os.path.exists(path) and path not in out:
                out.append(path)
    return out or [_SONAME]


class _Exports:
    """The exports as attributes; each raises what the library recorded about the call."""

    def __init__(self):
        self._lib = None
        self._calls = {}
        self._last_export = None
        self.path = None  # the library this module loaded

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
        return recorded_error(self._last_export, code.value, cls.value.decode("latin-1"),
                              msg.value.decode("latin-1"))

    def _load(self, path=None):
        errors = []
        for candidate in [path] if path else library_candidates():
            try:
                lib = self._open(candidate)
                break
            except OSError as e:
                errors.append("%s: %s" % (candidate, e))
        else:
            raise OSError("the quarlix_serialcm2 library was not found (set %s to its path): %s"
                          % (LIBRARY_ENV, "; ".join(errors)))
        calls = {}
        for _ordinal, name, result, args in EXPORTS:
            fn = getattr(lib, name)
            fn.restype = result
            fn.argtypes = args
            calls[name] = fn if name in _CHANNEL else self._guard(name, fn, lib)
        # Errors are recorded, never raised through ctypes' frames.
        lib.qx_set_error_mode(ERRORS_RECORD)
        self._lib, self._calls, self.path = lib, calls, getattr(lib, "_name", path)
        return lib

    @staticmethod
    def _open(path):
        if _WINDOWS:
            if struct.calcsize("P") != 4:
                raise OSError("quarlix_serialcm2.dll is a 32-bit DLL: use a 32-bit Python")
            return ctypes.WinDLL(path)  # __stdcall
        return ctypes.CDLL(path)

    def _guard(self, name, fn, lib):
        set_mode = lib.qx_set_error_mode

        def call(*args):
            self._last_export = name
            # The mode is the process's: should anything else have set raise mode, set record
            # mode again before the call (one call into the library, no wait).
            set_mode(ERRORS_RECORD)
            try:
                result = fn(*args)
            except OSError as e:
                # Windows, a structured exception that got through all the same; ctypes
                # reports it as OSError.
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
    """Loads the library from path (default: see library_candidates); returns the CDLL."""
    return exports._load(path)
