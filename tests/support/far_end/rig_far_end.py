"""The far end of a pty, shared by the two rig servers: tests/support/far_end/ptyrig.py (a pty of
this machine per test program) and tests/uart/uart_rig.py (the pty joined to the QEMU guest's
UART).

Here: the modem shim's state file, the pty whose master the rig reads and writes, the control
commands on one pty and the line protocol that carries them (one command per line, one reply
line "OK[ text]" or "ERR text"; byte strings as hex). Each server adds the commands that are
its own (making and closing ptys, the guest's RESET and BREAK).

Commands on one pty (the word after the command is the pty's id; the server picks the pty):
  WRITE id hex                  bytes from the far end to the program
  STREAM id n seed rate         the far end starts sending n bytes of the tests' pattern
                                (tests/support/helpers/pattern.h) at about rate bytes/s, in the
                                background; n = 0 stops it. What the pty will not take is
                                tried again, so a device that goes away only halts it.
  STREAMED id                   -> OK n  bytes of the stream the pty has taken so far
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
  SPEEDCUTS id                  (shim) -> OK n  times the speed changed with the queue not empty
  TXFLUSHES id                  (shim) -> OK n  output flushes of the model's queue
  FLUSHHOLD id ms               (shim) each output flush holds the program this long after it
"""
import array
import fcntl
import mmap
import os
import select
import struct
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
 SLOT_BUF_OVERRUN, SLOT_TX_MODEL, SLOT_RTS_CUTS, SLOT_SPEED_CUTS, SLOT_TX_FLUSHES,
 SLOT_FLUSH_HOLD_MS) = range(21)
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
        self.stream = None  # (stop event, thread, bytes taken so far as a one-item list)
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
                ready, _, _ = select.select([self.master], [], [], 0.02)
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

    def start_stream(self, n, seed, rate):
        self.stop_stream()
        if n <= 0:
            return
        stop, taken = threading.Event(), [0]
        thread = threading.Thread(target=self._stream, args=(pattern(n, seed), rate, stop, taken), daemon=True)
        self.stream = (stop, thread, taken)
        thread.start()

    def stop_stream(self):
        if self.stream:
            self.stream[0].set()
            self.stream[1].join(2)
            self.stream = None

    def streamed(self):
        return self.stream[2][0] if self.stream else 0

    def _stream(self, data, rate, stop, taken):
        start = time.monotonic()
        while taken[0] < len(data) and not stop.is_set() and not self.closed:
            due = min(len(data), int((time.monotonic() - start) * rate) + 1)
            if due > taken[0]:
                try:
                    taken[0] += os.write(self.master, data[taken[0]:due])
                except (BlockingIOError, OSError):
                    pass
            stop.wait(0.005)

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
        self.stop_stream()
        self.closed = True
        self.reader.join(1)
        if self.link and os.path.islink(self.link):
            os.unlink(self.link)
        if self.shim:
            self.shim.release(self.slot)
        os.close(self.slave)
        os.close(self.master)


def pattern(n, seed):
    """The bytes of Pattern(n, seed) of tests/support/helpers/pattern.h: stream seed from its start."""
    words = array.array("I", (((k * 0x9E3779B1 + seed) & 0xFFFFFFFF) for k in range((n + 3) // 4)))
    for i, w in enumerate(words):
        words[i] = w ^ (w >> 16)
    if sys.byteorder != "little":
        words.byteswap()
    return words.tobytes()[:n]


def _slot(pty):
    if pty.slot < 0:
        raise ValueError("no modem shim (run the rig with --shim)")
    return pty.slot


def pty_command(pty, w):
    """Runs one of the commands on one pty (w: the command's words, w[1] the pty's id) and
    returns the reply's text; raises ValueError for a command it does not know."""
    cmd = w[0].upper()
    shim = pty.shim
    if cmd == "WRITE":
        pty.write(bytes.fromhex(w[2]) if len(w) > 2 else b"")
        return ""
    if cmd == "READ":
        return pty.read(int(w[2]), int(w[3])).hex()
    if cmd == "STREAM":
        pty.start_stream(int(w[2]), int(w[3]) if len(w) > 3 else 1, int(w[4]) if len(w) > 4 else 10000)
        return ""
    if cmd == "STREAMED":
        return "%d" % pty.streamed()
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
        shim.put(_slot(pty), SLOT_TX_MODEL, 1 if w[2] != "0" else 0)
        return ""
    if cmd == "CUTS":
        return "%d" % shim.get(_slot(pty), SLOT_RTS_CUTS)
    if cmd == "SPEEDCUTS":
        return "%d" % shim.get(_slot(pty), SLOT_SPEED_CUTS)
    if cmd == "TXFLUSHES":
        return "%d" % shim.get(_slot(pty), SLOT_TX_FLUSHES)
    if cmd == "FLUSHHOLD":
        shim.put(_slot(pty), SLOT_FLUSH_HOLD_MS, max(0, int(w[2])))
        return ""
    if cmd == "SETMODEM":
        shim.set_inputs(_slot(pty), *[x != "0" for x in w[2:6]])
        return ""
    if cmd == "GETMODEM":
        s = _slot(pty)
        out = shim.get(s, SLOT_OUTPUTS)
        return "%d %d %d %d" % (1 if out & TIOCM_DTR else 0, 1 if out & TIOCM_RTS else 0,
                                shim.get(s, SLOT_BREAKS), shim.get(s, SLOT_BREAK_ON))
    if cmd == "ERRORS":
        s = _slot(pty)
        for word, n in zip((SLOT_OVERRUN, SLOT_PARITY, SLOT_FRAME, SLOT_BRK, SLOT_BUF_OVERRUN),
                           [int(x) for x in w[2:7]]):
            if n:
                shim.bump(s, word, n)
        return ""
    raise ValueError("unknown command %s" % cmd)


def serve_lines(lines, send, run):
    """The line protocol: each line of `lines` (bytes) is one command, run(words) its reply
    text; send(bytes) carries the reply line back. A bad command answers ERR and the rig goes
    on."""
    for raw in lines:
        words = raw.decode("ascii", "replace").split()
        if not words:
            continue
        try:
            reply = run(words)
            out = "OK" + (" " + reply if reply else "")
        except Exception as e:
            out = "ERR %s" % str(e).replace("\n", " ")
        send((out + "\n").encode("ascii"))
