#!/usr/bin/python3
"""Runs a test program with a pseudo-terminal as its serial port and plays the far end.

The pty slave is what the program opens: natively through SERIALCM_COM<n>, under Wine through
the symlink $WINEPREFIX/dosdevices/com<n>. The slave stays open here for the whole run so the
master never reads EIO between the program's opens and closes.

Far-end modes:
  echo        every byte read from the master is written back
  sink FILE   every byte read is appended to FILE
  idle        the far end reads and drops nothing; the pty just exists
  control     the program drives the far end itself over TCP (see RigServer below): the rig
              listens on 127.0.0.1 at an ephemeral port, exported to the program as
              QX_RIG_PORT
With --shim DIR (the modem shim's build directory) the rig also preloads the modem-line shim
into the program (LD_PRELOAD=DIR/$LIB/libqxmodemshim.so) and keeps the shim's state file, so
modem inputs, error counters and the program's DTR/RTS/breaks are visible here.
The program's exit code is this script's exit code.
"""
import argparse
import fcntl
import mmap
import os
import select
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty


# ---- modem shim state file (layout shared with modem_shim/modem_shim.c)
SHIM_MAGIC = 0x48535851
SHIM_SLOTS = 16
SLOT_WORDS = 32
HEADER_WORDS = 4
SHIM_FILE_SIZE = (HEADER_WORDS + SHIM_SLOTS * SLOT_WORDS) * 4
(SLOT_IN_USE, SLOT_RDEV_LO, SLOT_RDEV_HI, SLOT_INPUTS, SLOT_OUTPUTS, SLOT_BREAKS, SLOT_BREAK_ON,
 SLOT_CTS, SLOT_DSR, SLOT_RNG, SLOT_DCD, SLOT_FRAME, SLOT_OVERRUN, SLOT_PARITY, SLOT_BRK,
 SLOT_BUF_OVERRUN, SLOT_TX_MODEL, SLOT_RTS_CUTS) = range(18)
TIOCM_DTR, TIOCM_RTS, TIOCM_CTS, TIOCM_CD, TIOCM_RNG, TIOCM_DSR = 0x002, 0x004, 0x020, 0x040, 0x080, 0x100

# termios2 as the kernel holds it: TCGETS2 = _IOR('T', 0x2A, struct termios2), 44 bytes.
TCGETS2 = 0x802C542A
VSTART, VSTOP = 8, 9


class ShimState:
    """The mmap'd state file; one slot per pty the shim serves."""

    def __init__(self):
        fd, self.path = tempfile.mkstemp(prefix="qxshim-", suffix=".state")
        os.write(fd, b"\0" * SHIM_FILE_SIZE)
        self.map = mmap.mmap(fd, SHIM_FILE_SIZE)
        os.close(fd)
        struct.pack_into("<4I", self.map, 0, SHIM_MAGIC, 2, SHIM_SLOTS, 0)
        self.lock = threading.Lock()

    def _off(self, slot, word):
        return (HEADER_WORDS + slot * SLOT_WORDS + word) * 4

    def get(self, slot, word):
        return struct.unpack_from("<I", self.map, self._off(slot, word))[0]

    def put(self, slot, word, value):
        struct.pack_into("<I", self.map, self._off(slot, word), value & 0xFFFFFFFF)

    def claim(self, rdev):
        with self.lock:
            for i in range(SHIM_SLOTS):
                if self.get(i, SLOT_IN_USE) == 0:
                    for w in range(1, SLOT_WORDS):
                        self.put(i, w, 0)
                    self.put(i, SLOT_RDEV_LO, rdev & 0xFFFFFFFF)
                    self.put(i, SLOT_RDEV_HI, rdev >> 32)
                    self.put(i, SLOT_IN_USE, 1)
                    return i
        return -1

    def release(self, slot):
        if slot >= 0:
            self.put(slot, SLOT_IN_USE, 0)

    def set_inputs(self, slot, cts, dsr, ri, dcd):
        with self.lock:
            old = self.get(slot, SLOT_INPUTS)
            new = (TIOCM_CTS if cts else 0) | (TIOCM_DSR if dsr else 0) | \
                  (TIOCM_RNG if ri else 0) | (TIOCM_CD if dcd else 0)
            self.put(slot, SLOT_INPUTS, new)
            # Transition counters move after the level, so a waiter that sees a count moved
            # reads the new level.
            for bit, word in ((TIOCM_CTS, SLOT_CTS), (TIOCM_DSR, SLOT_DSR), (TIOCM_RNG, SLOT_RNG),
                              (TIOCM_CD, SLOT_DCD)):
                if (old ^ new) & bit:
                    self.put(slot, word, self.get(slot, word) + 1)

    def bump(self, slot, word, n):
        with self.lock:
            self.put(slot, word, self.get(slot, word) + n)

    def close(self):
        self.map.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass


class Pty:
    """One pty pair whose far end the rig plays: the master is read into a buffer unless
    stalled; the slave stays open here so the master never reads EIO between the program's
    opens."""

    def __init__(self, shim, prefix=None, com=0):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.buf = bytearray()
        self.cond = threading.Condition()
        self.stalled = False
        self.pace = 0  # bytes per second the far end reads at; 0: as fast as they come
        self.closed = False
        self.shim = shim
        self.slot = shim.claim(os.stat(self.path).st_rdev) if shim else -1
        self.link = None
        if prefix and com > 0:
            self.link = os.path.join(prefix, "dosdevices", "com%d" % com)
            if os.path.lexists(self.link):
                os.unlink(self.link)
            os.symlink(self.path, self.link)
        self.reader = threading.Thread(target=self._read_loop, daemon=True)
        self.reader.start()

    def _read_loop(self):
        allowance, last = 0.0, time.monotonic()
        while not self.closed:
            if self.stalled:
                time.sleep(0.01)
                continue
            want = 65536
            if self.pace:
                # A slow far end: takes bytes no faster than a line at that rate sends them, so
                # the pty's buffer stays full and each write gets only the room freed meanwhile.
                now = time.monotonic()
                allowance = min(allowance + (now - last) * self.pace, max(1.0, self.pace * 0.005))
                last = now
                want = int(allowance)
                if want < 1:
                    time.sleep(0.002)
                    continue
            else:
                allowance, last = 0.0, time.monotonic()
            try:
                ready, _, _ = select.select([self.master], [], [], 0.05)
            except (OSError, ValueError):
                return
            if not ready:
                continue
            try:
                data = os.read(self.master, want)
                allowance -= len(data)
            except BlockingIOError:
                continue
            except OSError:
                time.sleep(0.05)
                continue
            with self.cond:
                self.buf += data
                self.cond.notify_all()

    def write(self, data, limit=10.0):
        view = memoryview(data)
        end = time.monotonic() + limit
        while view:
            try:
                view = view[os.write(self.master, view):]
            except BlockingIOError:
                if time.monotonic() > end:
                    raise OSError("far-end write timed out")
                select.select([], [self.master], [], 0.05)

    def read(self, n, timeout_ms):
        end = time.monotonic() + timeout_ms / 1000.0
        with self.cond:
            while len(self.buf) < n:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            take = bytes(self.buf[:n])
            del self.buf[:n]
            return take

    def flush(self):
        with self.cond:
            self.buf.clear()

    def line(self):
        raw = fcntl.ioctl(self.slave, TCGETS2, b"\0" * 44)
        iflag, _oflag, cflag, _lflag = struct.unpack_from("<4I", raw, 0)
        cc = raw[17:17 + 19]
        _ispeed, ospeed = struct.unpack_from("<2I", raw, 36)
        bits = {0o0: 5, 0o20: 6, 0o40: 7, 0o60: 8}[cflag & 0o60]
        parity = "N"
        if cflag & 0o400:
            if cflag & 0o10000000000:
                parity = "M" if cflag & 0o1000 else "S"
            else:
                parity = "O" if cflag & 0o1000 else "E"
        stop = 2 if cflag & 0o100 else 1
        return "%d %d %s %d %d %d %d %d %d" % (
            ospeed, bits, parity, stop, 1 if cflag & 0o20000000000 else 0,
            1 if iflag & 0o2000 else 0, 1 if iflag & 0o10000 else 0, cc[VSTART], cc[VSTOP])

    def termios(self):
        raw = fcntl.ioctl(self.slave, TCGETS2, b"\0" * 44)
        iflag, oflag, cflag, lflag = struct.unpack_from("<4I", raw, 0)
        ispeed, ospeed = struct.unpack_from("<2I", raw, 36)
        return "%x %x %x %x %d %d %s" % (iflag, oflag, cflag, lflag, ispeed, ospeed, raw[17:17 + 19].hex())

    def close(self):
        self.closed = True
        self.reader.join(1)
        if self.link and os.path.islink(self.link):
            os.unlink(self.link)
        if self.shim:
            self.shim.release(self.slot)
        os.close(self.slave)
        os.close(self.master)


class RigServer(socketserver.ThreadingTCPServer):
    """Control protocol: one command per line, one reply line "OK[ text]" or "ERR text".
      NEW com                       -> OK id slavepath   (com > 0: also COM<com> under Wine)
      CLOSE id
      WRITE id hex                  bytes from the far end to the program
      READ id n timeout_ms          -> OK hex            what the program sent, up to n bytes
      FLUSH id                      drop what was read and not taken
      STALL id 0|1                  stop / resume reading the master
      PACE id n                     read the master at no more than n bytes/s (0: unpaced)
      SETMODEM id cts dsr ri dcd    (shim) levels of the program's modem inputs
      GETMODEM id                   (shim) -> OK dtr rts breaks break_on
      ERRORS id ov par fr brk bufov (shim) add to the driver's error counters
      LINE id                       -> OK baud bits parity stop rtscts ixon ixoff xon xoff
      TERMIOS id                    -> OK iflag oflag cflag lflag ispeed ospeed cc  (hex flags, cc
                                       the 19 control characters in hex)
      TXMODEL id 0|1                (shim) the modelled transmitter of the program's writes
      CUTS id                       (shim) -> OK n  times RTS fell with the model's queue not empty
    Id 0 is the pty the rig made at start; ptys made by NEW close with their connection."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, primary, shim, prefix):
        super().__init__(("127.0.0.1", 0), RigHandler)
        self.ptys = {0: primary}
        self.next_id = 1
        self.shim = shim
        self.prefix = prefix
        self.lock = threading.Lock()


class RigHandler(socketserver.StreamRequestHandler):
    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        owned = []
        try:
            for raw in self.rfile:
                words = raw.decode("ascii", "replace").split()
                if not words:
                    continue
                try:
                    reply = self.run(words, owned)
                    out = "OK" + (" " + reply if reply else "")
                except Exception as e:  # a bad command answers ERR, the rig goes on
                    out = "ERR %s" % str(e).replace("\n", " ")
                self.wfile.write((out + "\n").encode("ascii"))
                self.wfile.flush()
        except (ConnectionError, OSError):
            pass
        finally:
            for pid in owned:
                with self.server.lock:
                    pty = self.server.ptys.pop(pid, None)
                if pty:
                    pty.close()

    def pty(self, word):
        with self.server.lock:
            pty = self.server.ptys.get(int(word))
        if pty is None:
            raise ValueError("no pty %s" % word)
        return pty

    def slot(self, pty):
        if pty.slot < 0:
            raise ValueError("no modem shim (run the rig with --shim)")
        return pty.slot

    def run(self, w, owned):
        cmd = w[0].upper()
        srv = self.server
        if cmd == "NEW":
            pty = Pty(srv.shim, srv.prefix, int(w[1]) if len(w) > 1 else 0)
            with srv.lock:
                pid = srv.next_id
                srv.next_id += 1
                srv.ptys[pid] = pty
            owned.append(pid)
            return "%d %s" % (pid, pty.path)
        if cmd == "CLOSE":
            pid = int(w[1])
            if pid not in owned:
                raise ValueError("pty %d is not this connection's" % pid)
            owned.remove(pid)
            with srv.lock:
                pty = srv.ptys.pop(pid)
            pty.close()
            return ""
        pty = self.pty(w[1])
        if cmd == "WRITE":
            pty.write(bytes.fromhex(w[2]) if len(w) > 2 else b"")
            return ""
        if cmd == "READ":
            return pty.read(int(w[2]), int(w[3])).hex()
        if cmd == "FLUSH":
            pty.flush()
            return ""
        if cmd == "STALL":
            pty.stalled = w[2] != "0"
            return ""
        if cmd == "PACE":
            pty.pace = max(0, int(w[2]))
            return ""
        if cmd == "LINE":
            return pty.line()
        if cmd == "TERMIOS":
            return pty.termios()
        if cmd == "TXMODEL":
            srv.shim.put(self.slot(pty), SLOT_TX_MODEL, 1 if w[2] != "0" else 0)
            return ""
        if cmd == "CUTS":
            return "%d" % srv.shim.get(self.slot(pty), SLOT_RTS_CUTS)
        if cmd == "SETMODEM":
            srv.shim.set_inputs(self.slot(pty), *[x != "0" for x in w[2:6]])
            return ""
        if cmd == "GETMODEM":
            s = self.slot(pty)
            out = srv.shim.get(s, SLOT_OUTPUTS)
            return "%d %d %d %d" % (1 if out & TIOCM_DTR else 0, 1 if out & TIOCM_RTS else 0,
                                    srv.shim.get(s, SLOT_BREAKS), srv.shim.get(s, SLOT_BREAK_ON))
        if cmd == "ERRORS":
            s = self.slot(pty)
            for word, n in zip((SLOT_OVERRUN, SLOT_PARITY, SLOT_FRAME, SLOT_BRK, SLOT_BUF_OVERRUN),
                               [int(x) for x in w[2:7]]):
                if n:
                    srv.shim.bump(s, word, n)
            return ""
        raise ValueError("unknown command %s" % cmd)


def far_end(master, mode, arg, stop):
    out = open(arg, "ab", buffering=0) if mode == "sink" else None
    while not stop.is_set():
        ready, _, _ = select.select([master], [], [], 0.05)
        if not ready:
            continue
        try:
            data = os.read(master, 65536)
        except OSError:
            continue
        if mode == "echo":
            view = memoryview(data)
            while view:
                try:
                    view = view[os.write(master, view):]
                except BlockingIOError:
                    select.select([], [master], [], 0.05)
        elif out:
            out.write(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--com", type=int, required=True, help="COM number the program uses")
    ap.add_argument("--prefix", help="Wine prefix whose dosdevices get the COM symlink")
    ap.add_argument("--mode", default="echo", choices=["echo", "sink", "idle", "control"])
    ap.add_argument("--file", help="file for sink mode")
    ap.add_argument("--shim", help="modem shim build directory (holds $LIB/libqxmodemshim.so)")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd

    env = dict(os.environ)
    shim = None
    if args.shim:
        shim = ShimState()
        env["QX_SHIM_STATE"] = shim.path
        lib = os.path.join(os.path.abspath(args.shim), "$LIB", "libqxmodemshim.so")
        env["LD_PRELOAD"] = lib + (" " + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
        # A sanitizer runtime wants to come first; the shim only forwards to it.
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0" + (":" + env["ASAN_OPTIONS"] if env.get("ASAN_OPTIONS") else "")

    primary = Pty(shim) if args.mode == "control" else None
    if primary:
        master, slave = primary.master, primary.slave
    else:
        master, slave = os.openpty()
        tty.setraw(slave)
        os.set_blocking(master, False)
        if shim:
            shim.claim(os.fstat(slave).st_rdev)
    slave_path = os.ttyname(slave)

    env["SERIALCM_COM%d" % args.com] = slave_path
    env["QX_TEST_COM"] = str(args.com)
    if shim:
        env["QX_SHIM_TTY"] = slave_path
    link = None
    if args.prefix:
        link = os.path.join(args.prefix, "dosdevices", "com%d" % args.com)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(slave_path, link)
        env["QX_TEST_PORT"] = "\\\\.\\COM%d" % args.com
    else:
        env["QX_TEST_PORT"] = slave_path

    stop = threading.Event()
    server = None
    if primary:
        server = RigServer(primary, shim, args.prefix)
        env["QX_RIG_PORT"] = str(server.server_address[1])
        worker = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    else:
        worker = threading.Thread(target=far_end, args=(master, args.mode, args.file, stop), daemon=True)
    worker.start()
    try:
        rc = subprocess.call(cmd, env=env, stdin=subprocess.DEVNULL)
    finally:
        stop.set()
        if server:
            server.shutdown()
            server.server_close()
        worker.join(1)
        if link and os.path.islink(link):
            os.unlink(link)
        if primary:
            primary.close()
        else:
            os.close(slave)
            os.close(master)
        if shim:
            shim.close()
    sys.exit(rc)


if __name__ == "__main__":
    main()
