#!/usr/bin/python3
"""The far end of a pty played by pyserial, an independent serial implementation.

pyserial opens a fresh pty master (/dev/ptmx) before the library opens the slave, so the
library's settings are the last ones applied; afterwards this side never reconfigures the
port (pyserial re-applies its whole configuration when a property changes, so none is
changed once open). The slave path goes to stdout as "ready PATH"; then one command per
line on stdin, one reply line on stdout:
  line                       -> baud data_bits parity stop_bits ixon ixoff xon xoff, as the
                                kernel holds the line (termios2 through the master)
  send N SEED                -> "ok"; N bytes of stream SEED go out on a thread of their own
  expect N SEED TIMEOUT_MS   -> "ok COUNT FIRST_MISMATCH" for N bytes of stream SEED (-1: none)
  join TIMEOUT_MS            -> "ok SENT" once the sending thread is done
  write HEX                  -> "ok"
  read N TIMEOUT_MS          -> "ok HEX" (what came, up to N bytes)
  quit
The streams are those of tests/support/helpers/pattern.h.
"""
import fcntl
import os
import struct
import sys
import threading
import time

import serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "far_end"))
from rig_far_end import pattern  # noqa: E402  the streams of every test

TIOCGPTN, TIOCSPTLCK = 0x80045430, 0x40045431
TCGETS2 = 0x802C542A
VSTART, VSTOP = 8, 9


def stream(seed, n):
    return pattern(n, seed)


def line_settings(fd):
    raw = fcntl.ioctl(fd, TCGETS2, b"\0" * 44)
    iflag, _oflag, cflag, _lflag = struct.unpack_from("<4I", raw, 0)
    cc = raw[17:17 + 19]
    _ispeed, ospeed = struct.unpack_from("<2I", raw, 36)
    bits = {0o0: 5, 0o20: 6, 0o40: 7, 0o60: 8}[cflag & 0o60]
    parity = "N"
    if cflag & 0o400:
        parity = ("M" if cflag & 0o1000 else "S") if cflag & 0o10000000000 else ("O" if cflag & 0o1000 else "E")
    return "%d %d %s %d %d %d %d %d" % (ospeed, bits, parity, 2 if cflag & 0o100 else 1,
                                        1 if iflag & 0o2000 else 0, 1 if iflag & 0o10000 else 0,
                                        cc[VSTART], cc[VSTOP])


def read_for(ser, n, timeout_ms):
    end = time.monotonic() + timeout_ms / 1000.0
    got = bytearray()
    while len(got) < n and time.monotonic() < end:
        got += ser.read(min(n - len(got), 65536))
    return bytes(got)


def main():
    ser = serial.Serial(port=None, baudrate=9600, timeout=0.05)
    ser.port = "/dev/ptmx"
    ser.open()
    fd = ser.fileno()
    fcntl.ioctl(fd, TIOCSPTLCK, struct.pack("i", 0))
    number = struct.unpack("I", fcntl.ioctl(fd, TIOCGPTN, b"\0" * 4))[0]
    print("ready /dev/pts/%d" % number, flush=True)

    sender = None
    sent = [0]

    def send(data):
        view = memoryview(data)
        while view:
            n = ser.write(view[:16384])
            view = view[n:]
            sent[0] += n

    for raw in sys.stdin:
        w = raw.split()
        if not w:
            continue
        cmd = w[0]
        if cmd == "quit":
            break
        try:
            if cmd == "line":
                reply = "ok " + line_settings(fd)
            elif cmd == "send":
                sent[0] = 0
                sender = threading.Thread(target=send, args=(stream(int(w[2]), int(w[1])),), daemon=True)
                sender.start()
                reply = "ok"
            elif cmd == "expect":
                n = int(w[1])
                want = stream(int(w[2]), n)
                got = read_for(ser, n, int(w[3]))
                first = next((i for i in range(len(got)) if got[i] != want[i]), -1) if got != want[:len(got)] else -1
                reply = "ok %d %d" % (len(got), first)
            elif cmd == "join":
                if sender:
                    sender.join(int(w[1]) / 1000.0)
                reply = "ok %d" % sent[0]
            elif cmd == "write":
                ser.write(bytes.fromhex(w[1]))
                reply = "ok"
            elif cmd == "read":
                reply = ("ok " + read_for(ser, int(w[1]), int(w[2])).hex()).rstrip()
            else:
                reply = "err unknown command " + cmd
        except Exception as e:  # the test sees the reason and fails
            reply = "err " + str(e).replace("\n", " ")
        print(reply, flush=True)
    ser.close()


if __name__ == "__main__":
    main()
