#!/usr/bin/python3
"""Records what ser2net sends a COM port control client, as seeds for the telnet parser's fuzz
target (fuzz/corpus/telnet_com): each seed is the raw byte stream of one session, as the
client's socket received it.

  tests/net/capture_ser2net.py <modem shim build dir> <output dir>

The client here is a few lines of telnet written for the capture: it offers BINARY, SGA and
the COM port option, agrees to what it asked for and refuses the rest, and sends its requests
as the option defines them. The pty's far end sends every byte value (0xFF included) and
changes the modem inputs through the shim, so the streams hold data escapes, answers and
notifications. Only loopback; each session is bounded in time.
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ser2net_rig import Ser2net  # noqa: E402

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
COM = 44


def sb(cmd, value=b""):
    return bytes([IAC, SB, COM, cmd]) + value.replace(b"\xff", b"\xff\xff") + bytes([IAC, SE])


OFFERS = bytes([IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, COM])


class Session:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.got = bytearray()
        self.scan = 0
        self.answered = set()

    def send(self, data):
        self.sock.sendall(data)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            self.got += chunk
            self._answer_options()

    def _answer_options(self):
        # Replies to the server's option requests, each once (enough for a capture).
        g = self.got
        while self.scan + 2 < len(g):
            if g[self.scan] == IAC and g[self.scan + 1] in (WILL, WONT, DO, DONT):
                verb, opt = g[self.scan + 1], g[self.scan + 2]
                if (verb, opt) not in self.answered:
                    self.answered.add((verb, opt))
                    if verb == DO and opt not in (0, 3, COM):
                        self.send(bytes([IAC, WONT, opt]))
                    elif verb == WILL and opt not in (0, 3):
                        self.send(bytes([IAC, DONT, opt]))
                self.scan += 3
            elif g[self.scan] == IAC:
                self.scan += 2
            else:
                self.scan += 1

    def close(self):
        self.sock.close()


def settings_session(rig):
    s = Session(rig.port)
    s.send(OFFERS)
    s.pump(0.5)
    s.send(sb(0))                                   # signature request
    s.send(sb(1, (19200).to_bytes(4, "big")))
    s.send(sb(1, (57601).to_bytes(4, "big")))       # a speed the server may round
    s.send(sb(1, (0).to_bytes(4, "big")))           # the current speed
    s.send(sb(2, b"\x07") + sb(3, b"\x03") + sb(4, b"\x02"))
    s.send(sb(2, b"\x00") + sb(3, b"\x00") + sb(4, b"\x00"))
    s.send(sb(5, b"\x08") + sb(5, b"\x0b") + sb(5, b"\x09") + sb(5, b"\x0c"))
    s.send(sb(5, b"\x05") + sb(5, b"\x06") + sb(5, b"\x03") + sb(5, b"\x01"))
    s.send(sb(5, b"\x00") + sb(5, b"\x07") + sb(5, b"\x0a") + sb(5, b"\x0d"))
    s.send(sb(10, b"\xff") + sb(11, b"\xff"))
    s.send(sb(12, b"\x03") + sb(8) + sb(9))
    s.pump(1.5)
    s.close()
    return bytes(s.got)


def data_session(rig):
    s = Session(rig.port)
    s.send(OFFERS)
    s.pump(0.5)
    s.send(sb(11, b"\xff") + sb(10, b"\xff") + sb(5, b"\x08") + sb(5, b"\x0b"))
    s.pump(0.5)
    rig.pty.write(bytes(range(256)) + b"\xff\xff\r\n\r\x00")
    s.pump(0.5)
    if rig.shim:
        for levels in ((1, 0, 0, 0), (1, 1, 0, 0), (1, 1, 0, 1), (0, 0, 1, 0), (0, 0, 0, 0)):
            rig.shim.set_inputs(rig.pty.slot, *levels)
            s.pump(0.4)
    # Our 0xFF bytes, doubled, reach the pty once each.
    s.send(b"a\xff\xffb")
    s.pump(0.5)
    far = rig.pty.read(3, 2000)
    if far != b"a\xffb":
        print("capture: the far end read %r for a 0xFF doubled" % far, file=sys.stderr)
    s.close()
    return bytes(s.got)


def main():
    shim_dir, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    for name, run in (("ser2net_settings", settings_session), ("ser2net_data", data_session)):
        with Ser2net(shim_dir) as rig:
            got = run(rig)
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(got)
        print("%s: %d bytes" % (name, len(got)))


if __name__ == "__main__":
    main()
