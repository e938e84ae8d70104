"""Serial on a port across the network: ser2net on a loopback port (telnet(rfc2217),tcp) serving a
pty whose master is the far end here, with the modem shim preloaded into ser2net so DTR and RTS
are real at the pty (tests/net/ser2net_rig.py). The port is an rfc2217:// URL, or COM n mapped
to one through SERIALCM_COM<n>; the program is otherwise what it is for a local port.

Needs ser2net and the modem shim's build directory (QX_SHIM_DIR, set by the build's tests);
without them the cases skip, saying why.
"""
import os
import sys
import time

import pytest

import quarlix_serialcm2 as qx

HANG = 20.0  # seconds: only to catch a hang
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "support", "far_end"))
from ser2net_rig import SER2NET, Ser2net  # noqa: E402
from rig_far_end import SLOT_OUTPUTS, TIOCM_DTR, TIOCM_RTS  # noqa: E402

SHIM_DIR = os.environ.get("QX_SHIM_DIR", "")
MAPPED_COM = 87


@pytest.fixture
def server():
    if not os.path.exists(SER2NET):
        pytest.skip("needs ser2net (%s; scripts/setup installs it)" % SER2NET)
    if not SHIM_DIR:
        pytest.skip("needs the modem shim's build directory in QX_SHIM_DIR (the build's tests set it)")
    with Ser2net(SHIM_DIR) as rig:
        rig.url = "rfc2217://127.0.0.1:%d" % rig.port
        yield rig
    qx.exports.DonePort()


def pty_speed_and_stop(rig):
    words = rig.pty.line().split()
    return int(words[0]), int(words[3])


def modem_outputs(rig):
    bits = rig.shim.get(rig.pty.slot, SLOT_OUTPUTS)
    return bool(bits & TIOCM_DTR), bool(bits & TIOCM_RTS)


def read_exactly(port, n):
    got, end = b"", time.monotonic() + HANG
    while len(got) < n and time.monotonic() < end:
        got += port.read(n - len(got))
    return got


def test_a_url_port_carries_data_settings_and_lines_to_the_served_pty(server):
    with qx.Serial(server.url, 19200, stopbits=qx.STOPBITS_TWO, timeout=2.0) as s:
        assert s.is_open and s.com == qx.PATH_COM
        # The URL reaches the library for the open only.
        assert "SERIALCM_COM%d" % qx.PATH_COM not in os.environ
        assert pty_speed_and_stop(server) == (19200, 2)
        assert modem_outputs(server) == (True, True)
        s.write(b"AT\r")
        s.flush()
        assert server.pty.read(3, 5000) == b"AT\r"
        server.pty.write(b"OK\r\n")
        assert s.read_until(b"\n") == b"OK\r\n"
        # Settings of the open port go to the server, which applies them to the pty.
        s.baudrate = 57600
        assert s.baudrate == 57600
        s.stopbits = qx.STOPBITS_ONE
        assert pty_speed_and_stop(server) == (57600, 1)
        for dtr, rts in ((False, True), (True, False), (False, False), (True, True)):
            s.dtr, s.rts = dtr, rts
            assert modem_outputs(server) == (dtr, rts)
        # The pty's inputs come back as the server notifies them (ser2net polls its device).
        for cts, dsr in ((True, False), (False, True), (False, False)):
            server.shim.set_inputs(server.pty.slot, cts, dsr, False, False)
            end = time.monotonic() + HANG
            while (s.cts, s.dsr) != (cts, dsr) and time.monotonic() < end:
                time.sleep(0.02)
            assert (s.cts, s.dsr) == (cts, dsr)


def test_com_n_mapped_to_the_server_carries_every_byte_value_both_ways(server, monkeypatch):
    monkeypatch.setenv("SERIALCM_COM%d" % MAPPED_COM, server.url)
    data = bytes(range(256)) + b"\xff" * 5 + b"\xff\xfe\xff\xfd\xff\xfb"
    with qx.Serial("COM%d" % MAPPED_COM, 115200, timeout=1.0) as s:
        assert s.com == MAPPED_COM
        s.write(data)
        s.flush()
        assert server.pty.read(len(data), 5000) == data
        server.pty.write(data)
        assert read_exactly(s, len(data)) == data


def test_a_refused_connection_raises_with_its_reason():
    t0 = time.monotonic()
    with pytest.raises(qx.SerialException) as raised:
        qx.Serial("rfc2217://127.0.0.1:1")
    assert time.monotonic() - t0 < HANG
    assert "refused" in str(raised.value).lower(), str(raised.value)
    qx.exports.DonePort()


def test_a_connection_taken_over_is_a_lost_device_and_the_port_opens_again(server):
    import socket

    s = qx.Serial(server.url, 9600, timeout=0.5)
    try:
        server.pty.write(b"before")
        time.sleep(0.3)
        # ser2net gives the port to a newer client and drops the older one.
        other = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        try:
            end = time.monotonic() + HANG
            while not s.lost and time.monotonic() < end:
                try:
                    s.write(b"x")
                except qx.DeviceLostError:
                    break
                time.sleep(0.01)
            assert read_exactly(s, 6) == b"before"
            with pytest.raises(qx.DeviceLostError):
                s.read(1)
            assert s.lost is not None
            s.close()
        finally:
            other.close()
        # Once the other client has gone, the same Serial opens again.
        end = time.monotonic() + HANG
        while True:
            try:
                s.open()
                break
            except qx.SerialException:
                if time.monotonic() > end:
                    raise
                time.sleep(0.2)
        server.pty.flush()
        s.write(b"back")
        s.flush()
        assert server.pty.read(4, 5000) == b"back"
    finally:
        s.close()
