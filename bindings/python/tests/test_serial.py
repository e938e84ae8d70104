"""Serial against pyserial: the same program, run once with each module on a fresh pty, gives
the same results. pyserial (Debian's python3-serial) is the reference here, used as it is;
the far end is the pty's master, written and read directly.

Then what only this module has: ports by path and number, the library's speed rounding, the
settings it refuses, its error channel, and a device that goes away.
"""
import io
import os
import subprocess
import sys
import threading
import time

import pytest
import serial

import quarlix_serialcm2 as qx
from conftest import INSTALLED

HANG = 20.0  # seconds: only to catch a hang


class Pty:
    """A pty pair; the slave's path is the port, the master the far end. The slave stays open
    here, so the master reads no EIO while the port is closed."""

    def __init__(self):
        self.master, self.hold = os.openpty()
        self.path = os.ttyname(self.hold)
        os.set_blocking(self.master, False)

    def send(self, data):
        os.write(self.master, data)

    def received(self, n, limit=5.0):
        got, end = b"", time.monotonic() + limit
        while len(got) < n and time.monotonic() < end:
            try:
                got += os.read(self.master, n - len(got))
            except BlockingIOError:
                time.sleep(0.01)
        return got

    def hang_up(self):
        if self.master >= 0:
            os.close(self.master)
            self.master = -1

    def close(self):
        self.hang_up()
        os.close(self.hold)


@pytest.fixture
def pty():
    p = Pty()
    yield p
    qx.exports.DonePort()
    p.close()


def settle():
    time.sleep(0.3)  # what the far end sent is in the port's input by then


def outcome(call):
    """What a call gave, or the kind of error it raised, in the terms both modules share."""
    try:
        return call()
    except Exception as e:  # noqa: BLE001 (the kind is the result)
        mod = qx if isinstance(e, qx.SerialException) else serial
        for name in ("PortNotOpenError", "SerialTimeoutException", "SerialException"):
            if isinstance(e, getattr(mod, name)):
                return "raises " + name + (" (an OSError)" if isinstance(e, OSError) else "")
        return "raises " + type(e).__name__


def elapsed_within(call, low, high=HANG):
    t0 = time.monotonic()
    result = call()
    took = time.monotonic() - t0
    return result, low <= took < high


def _late(pty, delay, data):
    threading.Timer(delay, pty.send, (data,)).start()


def in_waiting_program(s, p):
    before = s.in_waiting
    p.send(b"12345")
    settle()
    return before, s.in_waiting, s.read(2), s.in_waiting, s.read(3), s.in_waiting


def reopen_program(s, p):
    s.close()
    s.close()
    closed = s.is_open
    s.open()
    p.send(b"!")
    return closed, s.is_open, s.read(1), s.read(1)


# Each case: (name, settings, program(mod, ser, pty) -> result). Both modules run the program.
CASES = [
    ("read_until ends on the sequence", {"timeout": 1},
     lambda m, s, p: (p.send(b"AT\rOK\r\nrest"), settle(), s.read_until(b"\r\n"), s.read(4))[2:]),
    ("read_until default is LF", {"timeout": 1},
     lambda m, s, p: (p.send(b"a\rb\nc"), s.read_until(), s.read(1))[1:]),
    ("read_until stops at size", {"timeout": 1},
     lambda m, s, p: (p.send(b"AT\rOK\r\n"), settle(), s.read_until(b"\r\n", 3), s.read_until(b"\r\n", 10))[2:]),
    ("read_until, sequence split by time", {"timeout": 2},
     lambda m, s, p: (p.send(b"xx\r"), _late(p, 0.3, b"\nyy"), s.read_until(b"\r\n"))[2]),
    ("read_until times out with what came", {"timeout": 0.3},
     lambda m, s, p: (p.send(b"no end"), elapsed_within(lambda: s.read_until(b"\r\n"), 0.3))[1]),
    ("read_until empty sequence reads to size", {"timeout": 0.3},
     lambda m, s, p: (p.send(b"abcdef"), settle(), s.read_until(b"", 4))[2]),
    ("readline and size", {"timeout": 0.5},
     lambda m, s, p: (p.send(b"one\ntwo\nthree"), settle(), s.readline(), s.readline(2), s.readline(),
                      s.readline())[2:]),
    ("iteration over lines", {"timeout": 0.3},
     lambda m, s, p: (p.send(b"a\nb\r\nc"), settle(), list(s))[2]),
    ("readlines", {"timeout": 0.3},
     lambda m, s, p: (p.send(b"a\nb\n"), settle(), s.readlines())[2]),
    ("timeout 0 returns at once", {"timeout": 0},
     lambda m, s, p: (elapsed_within(lambda: s.read(10), 0, 2.0), p.send(b"abc"), settle(), s.read(10),
                      s.read(10))),
    ("timeout float waits that long", {"timeout": 0.25},
     lambda m, s, p: (p.send(b"ab"), elapsed_within(lambda: s.read(5), 0.25))[1]),
    ("timeout None waits for the bytes", {"timeout": None},
     lambda m, s, p: (_late(p, 0.3, b"late!"), elapsed_within(lambda: s.read(5), 0.25))[1]),
    ("read 0 bytes", {"timeout": 1}, lambda m, s, p: s.read(0)),
    ("in_waiting counts", {"timeout": 1}, lambda m, s, p: in_waiting_program(s, p)),
    ("write returns the count", {"timeout": 1},
     lambda m, s, p: (s.write(b"hello"), s.write(bytearray(b"ab")), s.write(memoryview(b"xyz")),
                      s.write(b""), s.flush(), p.received(10))),
    ("write refuses str", {}, lambda m, s, p: outcome(lambda: s.write("text"))),
    ("write with write_timeout when the far end reads nothing", {"write_timeout": 0.3},
     lambda m, s, p: outcome(lambda: s.write(b"z" * 1000000))),
    ("reset_input_buffer", {"timeout": 0},
     lambda m, s, p: (p.send(b"old"), settle(), s.in_waiting, s.reset_input_buffer(), s.in_waiting,
                      s.read(5), p.send(b"new"), settle(), s.read(5))[2:]),
    ("reset_output_buffer", {"timeout": 0},
     lambda m, s, p: (s.reset_output_buffer(), s.write(b"after"), s.flush(), p.received(5))),
    ("settings read back", {"baudrate": 19200, "timeout": 0.5},
     lambda m, s, p: (s.baudrate, s.bytesize, s.parity, s.stopbits, s.timeout, s.write_timeout,
                      s.is_open, s.port == p.path, s.name == p.path)),
    ("baudrate set while open", {},
     lambda m, s, p: (setattr(s, "baudrate", 38400), s.baudrate)[1]),
    ("dtr and rts set before open", {"do_not_open": True},
     lambda m, s, p: (setattr(s, "dtr", False), setattr(s, "rts", False), s.dtr, s.rts, s.is_open)[2:]),
    ("closed port", {"do_not_open": True},
     lambda m, s, p: (outcome(lambda: s.read(1)), outcome(lambda: s.write(b"x")),
                      outcome(lambda: s.reset_input_buffer()), outcome(lambda: s.readline()),
                      outcome(s.open), s.is_open)),
    ("open twice", {}, lambda m, s, p: outcome(s.open)),
    ("close twice, then reopen", {"timeout": 1}, lambda m, s, p: reopen_program(s, p)),
    ("a port that does not exist", {"do_not_open": True},
     lambda m, s, p: (setattr(s, "port", "/dev/no-such-tty-here"), outcome(s.open), s.is_open)[1:]),
    ("context manager", {"do_not_open": True},
     lambda m, s, p: (s.__enter__().is_open, s.__exit__(None, None, None), s.is_open)),
    ("bad settings", {"do_not_open": True},
     lambda m, s, p: tuple(outcome(lambda a=a, v=v: setattr(s, a, v)) for a, v in
                           (("baudrate", -1), ("bytesize", 9), ("parity", "X"), ("stopbits", 3),
                            ("timeout", -1), ("write_timeout", "x"), ("timeout", None),
                            ("baudrate", "fast"), ("baudrate", 4800.0)))),
    ("fileno, readable", {},
     lambda m, s, p: (s.readable(), s.writable(), s.seekable())),
]


def run_case(mod, settings, program):
    settings = dict(settings)
    opened = not settings.pop("do_not_open", False)
    pty = Pty()
    try:
        ser = mod.Serial(pty.path if opened else None, **settings)
        if not opened:
            ser.port = pty.path
        try:
            return program(mod, ser, pty)
        finally:
            ser.close()
    finally:
        pty.close()


@pytest.mark.parametrize("settings, program", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_serial_does_what_pyserial_does(settings, program):
    reference = run_case(serial, settings, program)
    assert run_case(qx, settings, program) == reference


def test_fileno_is_unsupported_and_says_so(pty):
    # The library's engine threads own the descriptor; handing it out would let a reader race
    # them. io.UnsupportedOperation is what io's classes raise for a file without one.
    with qx.Serial(pty.path) as s:
        with pytest.raises(io.UnsupportedOperation):
            s.fileno()
        for line in ("ri", "cd"):
            with pytest.raises(io.UnsupportedOperation):
                getattr(s, line)
        assert (s.cts, s.dsr) == (False, False)  # a pty has no input lines: both read low


# ---- what only this module has

def test_ports_by_name_number_and_path(pty, monkeypatch):
    monkeypatch.setenv("SERIALCM_COM87", pty.path)
    for port in ("COM87", "com87", "\\\\.\\COM87", 87, pty.path):
        with qx.Serial(port, timeout=1) as s:
            assert s.write(b"x") == 1 and pty.received(1) == b"x"
            pty.send(b"y")
            assert s.read(1) == b"y"
            assert s.com == (qx.PATH_COM if port == pty.path else 87)
            assert qx.exports.get_comport_comnumber() == s.com
    # The path reached the library for the open only: the environment is as it was.
    assert "SERIALCM_COM%d" % qx.PATH_COM not in os.environ


def test_dtr_and_rts_set_before_open_are_the_levels_at_open(pty):
    for dtr, rts in ((False, False), (True, False), (False, True), (True, True)):
        s = qx.Serial()
        s.dtr, s.rts, s.port = dtr, rts, pty.path
        s.open()
        assert (bool(qx.exports.checkdtr()), bool(qx.exports.checkrts())) == (dtr, rts)
        s.dtr = not dtr
        assert s.dtr == (not dtr) and s.rts == rts
        s.close()


def test_setting_the_port_of_an_open_serial_moves_it(pty):
    other = Pty()
    try:
        s = qx.Serial(pty.path, timeout=1)
        s.port = other.path
        assert s.is_open
        s.write(b"moved")
        assert other.received(5) == b"moved"
        s.close()
    finally:
        other.close()


# The library's speed rule: 115200 divided by a whole number (halves to even), at most 115200.
SPEEDS = [(9600, 9600), (19200, 19200), (100000, 115200), (50000, 57600), (230400, 115200),
          (921600, 115200), (300, 300), (110, 110)]


@pytest.mark.parametrize("asked, reported", SPEEDS)
def test_baudrate_reads_back_what_the_library_set(pty, asked, reported):
    with qx.Serial(pty.path, baudrate=asked) as s:
        assert s.baudrate == reported
        s.baudrate = 9600
        assert s.baudrate == 9600
        s.baudrate = asked
        assert s.baudrate == reported


REFUSED = [
    ({"xonxoff": True}, ValueError), ({"rtscts": True}, ValueError), ({"dsrdtr": True}, ValueError),
    ({"inter_byte_timeout": 0.1}, ValueError), ({"exclusive": False}, ValueError),
    ({"stopbits": 1.5}, ValueError), ({"in_size": 0}, ValueError), ({"out_size": 70000}, ValueError),
    ({"port": "COM"}, qx.SerialException), ({"port": ""}, ValueError),
]


@pytest.mark.parametrize("settings, error", REFUSED)
def test_what_the_library_cannot_do_is_refused(settings, error):
    with pytest.raises(error):
        qx.Serial(**settings)
    assert not qx.exports.IsComPortOpen()


def test_line_settings_the_library_fixes_at_open_are_refused_while_open(pty):
    with qx.Serial(pty.path, parity="E", stopbits=2) as s:
        for name, value in (("bytesize", 7), ("parity", "O")):
            with pytest.raises(qx.SerialException, match="close it"):
                setattr(s, name, value)
        s.parity = "E"            # the same value is no change
        s.stopbits = 1            # the library sets stop bits on an open port
        assert qx.exports.get_comport_stopbits() == 1


def test_tick_rounding_of_time_outs(pty):
    # 0.06 s is two ticks of 55 ms: the read ends after 0.11 s, not before its time-out.
    with qx.Serial(pty.path, timeout=0.06) as s:
        t0 = time.monotonic()
        assert s.read(1) == b""
        assert 0.06 <= time.monotonic() - t0 < HANG


@pytest.mark.parametrize("multiplier", [2, 0])
def test_time_outs_count_the_board_response_multiplier(pty, multiplier):
    # The library multiplies its tick limits; the module divides by the factor (0: the
    # library's limits are all zero, and the module waits for the bytes itself).
    qx.exports.set_board_response_multiply(multiplier)
    try:
        with qx.Serial(pty.path, timeout=0.2) as s:
            assert elapsed_within(lambda: s.read(1), 0.2) == (b"", True)
            _late(pty, 0.1, b"ab")
            assert elapsed_within(lambda: s.read(2), 0.05) == (b"ab", True)
            s.timeout = 0
            assert elapsed_within(lambda: s.read(1), 0, 2.0) == (b"", True)
    finally:
        qx.exports.set_board_response_multiply(1)


def test_the_library_refuses_a_call_through_its_record_with_its_code(pty):
    s = qx.Serial()
    with pytest.raises(qx.PortNotOpenError) as e:
        s.write(b"x")
    assert (e.value.code, e.value.class_name, e.value.export) == (-2007, "ECommNotOpen", "putBlock")
    assert isinstance(e.value, serial.SerialException.__mro__[1])  # an OSError, as pyserial's


def test_errors_stay_exceptions_when_something_else_set_raise_mode():
    # Raise mode would throw a C++ exception through ctypes and end the process; the module
    # sets record mode again before each call. In a child, so a failure cannot end the suite.
    program = ("import quarlix_serialcm2 as qx\n"
               "qx.exports.library.qx_set_error_mode(qx.ERRORS_RAISE)\n"
               "for call in (lambda: qx.exports.Putchar(65), lambda: qx.Serial().write(b'x')):\n"
               "    qx.exports.library.qx_set_error_mode(qx.ERRORS_RAISE)\n"
               "    try:\n        call()\n    except qx.PortNotOpenError as e:\n"
               "        print('raised', e.code, e.class_name)\n")
    env = dict(os.environ)
    if not INSTALLED:
        env["PYTHONPATH"] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    child = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True,
                           timeout=60)
    assert (child.returncode, child.stdout.split("\n")) == (0, ["raised -2007 ECommNotOpen"] * 2 + [""]), child.stderr


def test_one_port_per_process(pty):
    with qx.Serial(pty.path):
        with pytest.raises(qx.EngineError) as e:
            qx.Serial(pty.path)
        assert e.value.class_name == "EAlreadyOpen"
        idle = qx.Serial()
        with pytest.raises(qx.PortNotOpenError):
            idle.in_waiting  # not the open object's input


def test_a_write_larger_than_the_ring_goes_out_whole(pty):
    data = bytes(range(256)) * 200
    with qx.Serial(pty.path, out_size=256, timeout=1) as s:
        got = []
        reader = threading.Thread(target=lambda: got.append(pty.received(len(data), HANG)))
        reader.start()
        assert s.write(data) == len(data)
        s.flush()
        reader.join()
        assert got == [data]


def test_a_device_that_goes_away(pty):
    with qx.Serial(pty.path, timeout=0.5) as s:
        pty.send(b"last\nwords")
        settle()
        pty.hang_up()
        lines, end = [], time.monotonic() + HANG
        with pytest.raises(qx.DeviceLostError) as e:
            while time.monotonic() < end:
                lines.append(s.readline())
        assert b"".join(lines) == b"last\nwords" and lines[0] == b"last\n"
        assert isinstance(e.value, qx.SerialException) and e.value.path == pty.path
        assert s.lost is not None and s.is_open  # open until closed, as pyserial's
        with pytest.raises(qx.DeviceLostError):
            s.write(b"x")
    assert not qx.exports.IsComPortOpen()


@pytest.mark.skipif(not INSTALLED, reason="runs against the installed files only")
def test_the_installed_module_and_library_are_the_ones_used():
    assert os.path.abspath(qx.__file__).startswith(os.path.join(INSTALLED, "lib", "python3", "dist-packages"))
    assert "QXSC_LIBRARY" not in os.environ
    qx.exports.AsyncStatus()
    assert os.path.realpath(qx.exports.path).startswith(os.path.realpath(INSTALLED)), qx.exports.path
