"""The Python binding over the native library and a pty, pyserial playing the far end.

The library comes from QXSC_LIBRARY, or as the module finds it; the module as conftest.py
says. Each test gets a fresh pty (pyserial opens the master) mapped to COM 86 through SERIALCM_COM86.
"""
import ctypes
import fcntl
import os
import struct
import termios
import time

import pytest
import serial

import quarlix_serialcm2 as qx

COM = 86
TIOCGPTN, TIOCSPTLCK = 0x80045430, 0x40045431
TCGETS2 = 0x802C542A


class FarEnd:
    def __init__(self):
        self.ser = serial.Serial(port=None, baudrate=9600, timeout=0.05)
        self.ser.port = "/dev/ptmx"
        self.ser.open()
        fd = self.ser.fileno()
        fcntl.ioctl(fd, TIOCSPTLCK, struct.pack("i", 0))
        self.slave = "/dev/pts/%d" % struct.unpack("I", fcntl.ioctl(fd, TIOCGPTN, b"\0" * 4))[0]
        # Held open here so the master never reads EIO while the library has the port closed.
        self.hold = os.open(self.slave, os.O_RDWR | os.O_NOCTTY)

    def read(self, n, limit=5.0):
        end = time.monotonic() + limit
        got = bytearray()
        while len(got) < n and time.monotonic() < end:
            got += self.ser.read(n - len(got))
        return bytes(got)

    def hang_up(self):
        """The far end goes away: the master is closed, the slave's node stays (held here)."""
        self.ser.close()

    def close(self):
        if self.hold >= 0:
            os.close(self.hold)
            self.hold = -1
        self.ser.close()


@pytest.fixture
def far(monkeypatch):
    end = FarEnd()
    monkeypatch.setenv("SERIALCM_COM%d" % COM, end.slave)
    yield end
    qx.exports.DonePort()
    end.close()


@pytest.fixture
def port(far):
    with qx.Port(COM, baud=9600).open() as p:
        yield p


# What the library documents as raising on a closed port, each with arguments that make it
# raise, and the exempt arguments that make the same export work.
CLOSED_RAISES = [
    ("DoProcessCommunications", ()),
    ("delay_in_microseconds_with_async", (10,)),
    ("Waitdelay", (1,)),
    ("Putchar", (65,)),
    ("Putstring", (ctypes.byref(qx.short_string(b"x")),)),
    ("putBlock", (b"ab", 2)),
    ("Getchar", (ctypes.byref(ctypes.c_ubyte()),)),
    ("GetCharTimeout", (ctypes.byref(ctypes.c_ubyte()), 1)),
    ("GetBlockTimeout", ((ctypes.c_ubyte * 4)(), 4, ctypes.byref(ctypes.c_uint16()),
                         ctypes.byref(qx.charset()), 1)),
    ("GetStringTimeout", (ctypes.byref(qx.ShortString()), 4, ctypes.byref(qx.charset()), 1)),
    ("CheckTE", ()),
    ("Sendbreak", (0,)),
]
CLOSED_WORKS = [
    ("delay_in_microseconds_with_async", (0,), None),
    ("Putstring", (ctypes.byref(qx.short_string(b"")),), None),
    ("GetBlockTimeout", (None, 0, ctypes.byref(ctypes.c_uint16()), None, 1), None),
    ("charready", (), 0),
    ("receiver_empty", (), 1),
    ("transmitter_empty", (), 1),
    ("getlineerror", (), 0),
    ("checkcts", (), 0),
    ("IsComPortOpen", (), 0),
    ("is_com_component_created", (), 1),
    ("get_comport_outbuffused", (), 0),
]


def test_the_library_records_its_errors_instead_of_raising_them():
    lib = qx.exports.library
    assert lib.qx_set_error_mode(qx.ERRORS_RECORD) == qx.ERRORS_RECORD  # set when it was loaded
    with pytest.raises(qx.PortNotOpenError):
        qx.exports.Putchar(65)
    # The record stays until the next export call, which forgets it.
    assert qx.exports.last_error().class_name == "ECommNotOpen"
    qx.exports.AsyncStatus()
    assert qx.exports.last_error() is None


def test_closed_port_calls_are_refused_with_the_engine_code_and_text():
    assert not qx.exports.IsComPortOpen()
    for name, args in CLOSED_RAISES:
        with pytest.raises(qx.PortNotOpenError) as e:
            getattr(qx.exports, name)(*args)
        assert (e.value.code, e.value.class_name, e.value.message, e.value.export) == \
            (-2007, "ECommNotOpen", "ie_NOpen - device not open", name)
    for name, args, result in CLOSED_WORKS:
        assert getattr(qx.exports, name)(*args) == result, name
    with pytest.raises(qx.PortNotOpenError):
        qx.Port(COM).write(b"x")


def test_bad_arguments_are_refused_before_the_library_sees_them():
    cases = [
        (lambda: qx.short_string(b"x" * 256), ValueError),
        (lambda: qx.charset([256]), ValueError),
        (lambda: qx.Port(0), ValueError),
        (lambda: qx.Port(COM, parity="NO"), ValueError),
        (lambda: qx.exports.Getchar(None), qx.BadArgumentError),
        (lambda: qx.exports.putBlock(None, 0x10001), qx.BadArgumentError),
        (lambda: qx.exports.GetBlockTimeout(None, 4, None, None, 1), ValueError),
        (lambda: qx.exports.NoSuchExport, AttributeError),
    ]
    for make, error in cases:
        with pytest.raises(error):
            make()


def test_open_failure_reports_status_100_and_leaves_the_port_closed(monkeypatch, tmp_path):
    monkeypatch.setenv("SERIALCM_COM%d" % COM, str(tmp_path / "no-such-device"))
    with pytest.raises(qx.OpenFailedError) as e:
        qx.Port(COM).open()
    assert e.value.code == qx.STATUS_OPEN_FAILED == qx.exports.AsyncStatus()
    assert not qx.exports.IsComPortOpen()
    # The library's reason: the path COM 86 led to and the system's text.
    reason = e.value.reason
    assert (reason.class_name, reason.code, reason.export) == ("EBadId", -2001, "InitPort")
    assert "COM86 is %s: No such file or directory" % (tmp_path / "no-such-device") in reason.message
    assert reason.message in str(e.value)


def test_a_block_larger_than_the_ring_is_refused_whole(far):
    with qx.Port(COM, out_size=64).open() as p:
        with pytest.raises(qx.EngineError) as e:
            p.write(b"z" * 100)
        assert (e.value.class_name, e.value.code, e.value.export) == ("EOutputBufferTooSmall", -3006, "putBlock")
        assert qx.exports.get_comport_outbuffused() == 0
        p.write(b"ok")
        assert far.read(2) == b"ok"


def test_bytes_both_ways_and_terminated_receive(port, far):
    every = bytes(range(256))
    assert port.write(b"hello\r" + every) == 262
    assert far.read(262) == b"hello\r" + every

    far.ser.write(b"abc\rdef" + every)
    assert port.read_until(b"\r\n") == b"abc\r"
    assert port.read(3) == b"def"
    assert port.read(256, timeout=5) == every
    assert port.status == qx.STATUS_OK

    far.ser.write(b"x")
    assert port.read_byte() == ord("x")


def test_receive_time_out_keeps_what_came(port, far):
    far.ser.write(b"xy")
    with pytest.raises(qx.ReceiveTimeout) as e:
        port.read_until(b"\n", timeout=0.3)
    assert (e.value.code, e.value.data) == (1234, b"xy")
    assert port.status == qx.STATUS_TIMEOUT
    assert port.read(4, timeout=0.1) == b""  # a plain read's time-out is its normal end


def test_settings_reach_the_line(far):
    # A pty keeps 8 data bits and no parity whatever is asked; speed and stop bits it keeps.
    with qx.Port(COM, baud=19200, stop_bits=2).open() as p:
        # termios2 as the kernel holds it: the speed as a number, also when set as BOTHER.
        raw = fcntl.ioctl(far.hold, TCGETS2, b"\0" * 44)
        cflag, ospeed = struct.unpack_from("<I", raw, 8)[0], struct.unpack_from("<I", raw, 40)[0]
        assert (ospeed, bool(cflag & termios.CSTOPB)) == (19200, True)
        assert (qx.exports.get_comport_baud(), qx.exports.get_comport_stopbits()) == (19200, 2)
        with pytest.raises(qx.EngineError) as e:
            qx.Port(COM).open()
        assert e.value.class_name == "EAlreadyOpen"
        assert p.is_open


def test_leaving_the_block_closes_the_port_also_on_an_exception(far):
    with pytest.raises(RuntimeError):
        with qx.Port(COM).open() as p:
            assert qx.exports.IsComPortOpen()
            raise RuntimeError("host error")
    assert not qx.exports.IsComPortOpen() and not p.is_open
    with pytest.raises(qx.PortNotOpenError):
        p.write(b"x")
    p.close()  # a second close does nothing


def test_trace_dump(port, far, tmp_path):
    port.start_trace(1000)
    port.write(b"AT\r")
    assert far.read(3) == b"AT\r"
    port.trace("note from python")
    path = tmp_path / "session.trc"
    port.dump_trace(path)
    text = path.read_text("latin-1")
    assert "Transmit" in text and "AT[0D]" in text and "note[20]from[20]python" in text


def test_trace_files_that_cannot_be_written_are_reported_and_the_port_still_closes(port, far, tmp_path):
    port.start_trace(100)
    port.write(b"x")
    with pytest.raises(qx.TraceFileError) as e:
        port.dump_trace(tmp_path / "no-such-folder" / "t.trc")
    assert (e.value.class_name, e.value.code) == ("EInOutError", 2)
    trace = tmp_path / "t.trc"
    port.dump_trace(trace)  # the trace's name from here on

    # The close writes the trace again; with its name taken by a folder the close reports the
    # write error, and the port is closed all the same.
    port.start_trace(100)
    port.write(b"y")
    assert far.read(2) == b"xy"
    trace.unlink()
    trace.mkdir()
    with pytest.raises(qx.TraceFileError) as e:
        port.close()
    assert (e.value.class_name, e.value.export) == ("EInOutError", "DonePort") and e.value.code > 0
    assert not qx.exports.IsComPortOpen() and not port.is_open
    port.close()  # a second close does nothing
    trace.rmdir()


# ---- a device that goes away: the far end of the pty hangs up with the port open

LOSS_LIMIT = 20.0  # seconds: only to catch a hang


def collect_until_lost(port, read):
    """What read() returns until it raises DeviceLostError (bounded, to catch a hang)."""
    got = b""
    end = time.monotonic() + LOSS_LIMIT
    while time.monotonic() < end:
        try:
            got += read()
        except qx.DeviceLostError as e:
            return got, e
    pytest.fail("no DeviceLostError within %d s; read %r" % (LOSS_LIMIT, got))


def check_loss_report(e, far, export):
    # The library's record: its code and class, the device's path and the system's error.
    assert (e.code, e.class_name, e.export) == (-3011, "EDeviceLost", export)
    assert isinstance(e, qx.EngineError) and isinstance(e, OSError)
    assert (e.path, e.filename, e.errno) == (far.slave, far.slave, 5), e.message
    assert far.slave in str(e) and e.strerror in str(e)


def test_a_hung_up_device_raises_device_lost_after_the_bytes_that_came(far):
    every = bytes(range(256)) * 8
    with qx.Port(COM, baud=9600).open() as port:
        far.ser.write(b"before:" + every)
        end = time.monotonic() + LOSS_LIMIT
        while not port.in_waiting and time.monotonic() < end:
            time.sleep(0.01)
        time.sleep(0.3)  # the rest of the burst into the library (a hang-up drops what the pty holds)
        far.hang_up()
        got, e = collect_until_lost(port, lambda: port.read(300, timeout=0.5))
        assert got == b"before:" + every
        check_loss_report(e, far, "read")
        assert port.status == qx.STATUS_DEVICE_LOST
        assert not port.is_open and not qx.exports.IsComPortOpen()
        assert port.lost is not None
        # Every call that needs the device tells the loss again, at once.
        for name, call in [("read", lambda: port.read(10, timeout=5)),
                           ("read_byte", lambda: port.read_byte(timeout=5)),
                           ("read_until", lambda: port.read_until(b"\n", timeout=5)),
                           ("write", lambda: port.write(b"x")),
                           ("write_paced", lambda: port.write_paced(b"x")),
                           ("in_waiting", lambda: port.in_waiting),
                           ("send_break", lambda: port.send_break())]:
            t0 = time.monotonic()
            with pytest.raises(qx.DeviceLostError) as again:
                call()
            assert again.value.path == far.slave, name
            assert time.monotonic() - t0 < 2.0, "%s waited on a lost device" % name
    # Leaving the block closed the port without an error.
    assert not qx.exports.IsComPortOpen() and not port.is_open


def test_after_a_lost_device_the_port_opens_again(far, monkeypatch):
    port = qx.Port(COM).open()
    far.hang_up()
    collect_until_lost(port, lambda: port.read(10, timeout=0.3))
    port.close()
    port.close()  # a second close does nothing
    again = FarEnd()
    try:
        monkeypatch.setenv("SERIALCM_COM%d" % COM, again.slave)
        port.open()
        assert port.is_open and port.lost is None
        port.write(b"back")
        assert again.read(4) == b"back"
        again.ser.write(b"ok\r")
        assert port.read_until(b"\r") == b"ok\r"
        # open() on the lost port itself closes it first.
        again.hang_up()
        collect_until_lost(port, lambda: port.read(10, timeout=0.3))
        third = FarEnd()
        try:
            monkeypatch.setenv("SERIALCM_COM%d" % COM, third.slave)
            port.open()
            port.write(b"3")
            assert third.read(1) == b"3"
            port.close()
        finally:
            third.close()
    finally:
        port.close()
        again.close()


# Each receive after the far end sent some bytes and hung up: what it returns first, and what
# the DeviceLostError that follows holds in .data (read_until's reply without its terminator).
LOSS_READS = [
    ("read", b"abc", lambda p: p.read(100, timeout=0.5), [b"abc"], b""),
    ("read_until, complete line", b"ab\rc", lambda p: p.read_until(b"\r", timeout=0.5), [b"ab\r"], b"c"),
    ("read_until, no terminator", b"abc", lambda p: p.read_until(b"\r", timeout=0.5), [], b"abc"),
    ("read_byte", b"ab", lambda p: p.read_byte(timeout=0.5), [ord("a"), ord("b")], b""),
]


@pytest.mark.parametrize("sent, receive, returns, data", [c[1:] for c in LOSS_READS],
                         ids=[c[0] for c in LOSS_READS])
def test_each_receive_gives_what_came_then_the_loss(far, sent, receive, returns, data):
    with qx.Port(COM).open() as port:
        far.ser.write(sent)
        end = time.monotonic() + LOSS_LIMIT
        while not port.in_waiting and time.monotonic() < end:
            time.sleep(0.01)
        time.sleep(0.3)  # the rest of the burst into the library (a hang-up drops what the pty holds)
        far.hang_up()
        got = []
        end = time.monotonic() + LOSS_LIMIT
        with pytest.raises(qx.DeviceLostError) as e:
            while time.monotonic() < end:
                got.append(receive(port))
        assert got == returns
        assert e.value.data == data
        assert not port.is_open


def test_a_write_that_finds_the_device_gone_raises_and_the_bytes_that_came_are_kept(far):
    with qx.Port(COM).open() as port:
        far.ser.write(b"kept")
        end = time.monotonic() + LOSS_LIMIT
        while not port.in_waiting and time.monotonic() < end:
            time.sleep(0.01)
        time.sleep(0.3)  # the rest of the burst into the library (a hang-up drops what the pty holds)
        far.hang_up()
        end = time.monotonic() + LOSS_LIMIT
        with pytest.raises(qx.DeviceLostError) as e:
            while time.monotonic() < end:
                port.write(b"x" * 100)
                time.sleep(0.01)
        assert e.value.path == far.slave and not port.is_open
        # The loss is known; the bytes received before it still come first.
        got, _ = collect_until_lost(port, lambda: port.read(10, timeout=0.3))
        assert got == b"kept"
