#!/usr/bin/python3
"""qxterm used as a person uses it, against pseudo-terminals whose far end this script plays.

  qxterm_test.py GROUP QXTERM
GROUP: terminal  the interactive terminal in tmux: keys sent, the screen read back
       terminal_maps  line-ending maps, hex with echo, a device path, short options
       transfer  --send and --receive with checksums, the progress bar, XON/XOFF, a lost device
       errors    the one-line errors and exit codes for bad input, missing and busy ports
       list      --list on a made-up machine (QXTERM_ROOT) and with a port map
       network   ports across the network: ser2net on loopback serving a pty this script plays

Every tmux server is private (its own socket name) and killed by that name at the end. Waits
are bounded generously to catch a hang; nothing asserts on time.
"""
import hashlib
import os
import re
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

QXTERM = None
LIMIT = 60.0  # seconds: the bound of every wait, to catch a hang
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def until(pred, limit=LIMIT, step=0.05):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


class FarEnd:
    """A pty pair: qxterm opens the slave (through SERIALCM_COM<n>); this end reads and writes
    the master. The slave stays open here too, so the master never reads EIO between opens."""

    def __init__(self, answer=None):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.answer = answer  # bytes received -> bytes to send back
        self.buf = bytearray()
        self.lock = threading.Lock()
        self.stalled = False
        self.open = True
        self.reader = threading.Thread(target=self._run, daemon=True)
        self.reader.start()

    def _run(self):
        while self.open:
            if self.stalled:
                time.sleep(0.01)
                continue
            try:
                ready, _, _ = select.select([self.master], [], [], 0.05)
                if not ready:
                    continue
                data = os.read(self.master, 65536)
            except (BlockingIOError, InterruptedError):
                continue
            except (OSError, ValueError):
                if not self.open:
                    return
                time.sleep(0.02)
                continue
            with self.lock:
                self.buf += data
            if self.answer:
                reply = self.answer(data)
                if reply:
                    self.write(reply)

    def write(self, data):
        view = memoryview(data)
        end = time.monotonic() + LIMIT
        while view and time.monotonic() < end:
            try:
                view = view[os.write(self.master, view):]
            except BlockingIOError:
                select.select([], [self.master], [], 0.05)
        # Bytes this end never wrote are not the tool's loss: said as what they are.
        check(not view, "the far end wrote %d of %d bytes (the line took no more for %d s)" %
              (len(data) - len(view), len(data), LIMIT))

    def received(self):
        with self.lock:
            return bytes(self.buf)

    def speed(self):
        return termios.tcgetattr(self.slave)[5]

    def hang_up(self):
        """The far end goes away: the master is closed (the slave, held here, stays open). The
        reader ends first: a descriptor closed under a reader that is still running is soon the
        next pair's (the same number), and a late read there would take that pair's bytes."""
        if self.master < 0:
            return
        self.open = False
        self.reader.join(LIMIT)
        if self.reader.is_alive():
            raise RuntimeError("the far end's reader did not end within %d s" % LIMIT)
        os.close(self.master)
        self.master = -1

    def lose(self):
        """The device goes away: both ends closed, the slave's node disappears."""
        self.hang_up()
        if self.slave >= 0:
            os.close(self.slave)
            self.slave = -1

    def close(self):
        self.lose()


class Tmux:
    """One private tmux server with one window running qxterm; the window stays after qxterm
    ends, showing its exit code."""
    count = 0

    def __init__(self, args, env, width=160, height=50):
        Tmux.count += 1
        self.socket = "qxterm-test-%d-%d" % (os.getpid(), Tmux.count)
        inner = "%s; echo \"qxterm exited with $?\"; sleep 600" % " ".join(shlex.quote(a) for a in [QXTERM] + args)
        self.env = env
        subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", "new-session", "-d", "-s", "qx",
                        "-x", str(width), "-y", str(height), "sh", "-c", inner], env=env, check=True)

    def keys(self, *keys):
        subprocess.run(["tmux", "-L", self.socket, "send-keys", "-t", "qx"] + list(keys), check=True)

    def text(self, *chars):  # literal text, no key names
        subprocess.run(["tmux", "-L", self.socket, "send-keys", "-l", "-t", "qx", "".join(chars)], check=True)

    def screen(self):
        out = subprocess.run(["tmux", "-L", self.socket, "capture-pane", "-p", "-t", "qx", "-S", "-500"],
                             capture_output=True, text=True)
        return out.stdout

    def wait(self, pattern, what):
        found = until(lambda: re.search(pattern, self.screen(), re.S))
        if not check(found, "%s: screen never showed /%s/" % (what, pattern)):
            print(self.screen())
        return found

    def exit_code(self):
        m = until(lambda: re.search(r"qxterm exited with (\d+)", self.screen()))
        return int(m.group(1)) if m else None

    def kill(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


def environment(scratch, com, far=None, **extra):
    env = dict(os.environ)
    for k in list(env):
        if k.startswith("SERIALCM_COM"):
            del env[k]
    env["XDG_CONFIG_HOME"] = os.path.join(scratch, "config")  # no user's map gets in
    env["HOME"] = scratch
    env["TERM"] = "xterm"
    if far:
        env["SERIALCM_COM%d" % com] = far.path
    env.update(extra)
    return env


def run(args, env, **kw):
    return subprocess.run([QXTERM] + args, env=env, capture_output=True, text=True, timeout=LIMIT * 2, **kw)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def same(got, want, what):
    """Every byte, in order; a failure tells both counts and the first offset that differs."""
    got = got or b""
    if sha(got) == sha(want):
        return True
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    return check(False, "%s: %d of %d bytes, first difference at offset %d" % (what, len(got), len(want), at))


# ---- groups

def group_terminal(scratch):
    # The far end answers each line it gets with the line in capitals.
    pending = bytearray()

    def answer(data):
        pending.extend(data)
        out = b""
        while b"\r" in pending:
            line, _, rest = bytes(pending).partition(b"\r")
            pending[:] = rest
            out += b"ANSWER:" + line.upper() + b"\r\n"
        return out

    far = FarEnd(answer)
    trace = os.path.join(scratch, "session.trc")
    term = Tmux(["COM41", "--echo", "--baud", "19200", "--trace", trace], environment(scratch, 41, far))
    try:
        term.wait(r"COM41 \(%s\) 19200 8N1; Ctrl-\] quits" % re.escape(far.path), "banner")
        term.text("hello")
        term.keys("Enter")
        term.wait(r"hello.*ANSWER:HELLO", "typed line and its answer")
        check(b"hello\r" in far.received(), "the far end got the typed line")

        term.keys("C-t", "s")
        term.wait(r"\[COM41 19200 8N1  DTR on  RTS on  CTS off  DSR off  line error none  rx \d+  tx 6", "status")
        term.keys("C-t", "d")
        term.wait(r"\[DTR off\]", "DTR toggled")
        term.keys("C-t", "r")
        term.wait(r"\[RTS off\]", "RTS toggled")
        term.keys("C-t", "s")
        term.wait(r"DTR off  RTS off", "status after toggling")
        term.keys("C-t", "b")
        term.wait(r"\[break sent\]", "break")
        term.keys("C-t", "q")
        term.wait(r"\[not a command key", "unknown command key")
        term.keys("C-t", "C-t")
        check(until(lambda: b"\x14" in far.received()), "Ctrl-T twice sends one Ctrl-T")

        term.keys("C-t", "x")
        term.wait(r"\[showing hex\]", "hex on")
        far.write(b"\x00\x01\xfeAB")
        term.wait(r"00 01 FE 41 42", "received bytes in hex")
        term.keys("C-t", "x")
        term.wait(r"\[showing text\]", "hex off")
        far.write(b"\x1b[2Jplain\r\n")
        term.wait(r"<1B>\[2Jplain", "an escape shown, not obeyed")

        # Ctrl-] twice sends one and stays; Ctrl-T Ctrl-] does the same.
        term.keys("C-]", "C-]")
        check(until(lambda: far.received().count(b"\x1d") == 1), "Ctrl-] twice sends one Ctrl-]")
        term.keys("C-t", "C-]")
        check(until(lambda: far.received().count(b"\x1d") == 2), "Ctrl-T Ctrl-] sends one Ctrl-]")
        term.text("after")
        check(until(lambda: b"after" in far.received()), "the terminal goes on after a sent Ctrl-]")

        term.keys("C-]")
        check(term.exit_code() == 0, "Ctrl-] quits with exit code 0")
        check(os.path.getsize(trace) > 0 if os.path.exists(trace) else False, "trace written on exit")
    finally:
        term.kill()
        far.close()

    # A device that goes away mid-session (the far end hangs up): one clear line, the library's
    # report with the device and the system's error, and exit code 5; --hex from the start.
    far = FarEnd()
    term = Tmux(["COM42", "--hex"], environment(scratch, 42, far))
    try:
        term.wait(r"Ctrl-\] quits", "banner (lost device)")
        far.write(b"\x10\x20")
        term.wait(r"10 20", "hex from the start")
        far.hang_up()
        term.wait(r"COM42 lost: .*device lost: %s: Input/output error \(5\)" % re.escape(far.path),
                  "lost device told")
        check(term.exit_code() == 5, "lost device exits with 5")
    finally:
        term.kill()
        far.close()


def group_terminal_maps(scratch):
    """The line-ending maps, the hex view of typed and received bytes, a device path and short
    options, each in a session of its own."""
    # --omap on what is typed, --imap on what is shown: one row a session.
    rows = [
        # options, typed key (tmux name), bytes the far end gets, bytes it sends, screen pattern
        (["--omap", "crcrlf"], "Enter", b"x\r\n", b"", None),
        (["--omap", "crlf"], "Enter", b"x\n", b"", None),
        (["--omap", "bsdel"], "BSpace", b"x\x7f", b"", None),  # tmux sends DEL for BSpace
        (["--omap", "delbs"], "BSpace", b"x\x08", b"", None),
        (["--omap", "igncr"], "Enter", b"x", b"", None),
        (["--imap", "lfcrlf"], None, b"", b"one\ntwo", r"one\n\s*two"),
        (["--imap", "igncr,lfcr"], None, b"", b"ab\rcd\n", r"abcd"),  # CR dropped, LF a CR
    ]
    for n, (opts, key, want_far, send, pattern) in enumerate(rows):
        far = FarEnd()
        com = 60 + n
        term = Tmux(["COM%d" % com] + opts, environment(scratch, com, far))
        try:
            term.wait(r"Ctrl-\] quits", "banner %s" % opts)
            if key:
                term.text("x")
                term.keys(key)
                until(lambda: len(far.received()) >= len(want_far), limit=5)
                time.sleep(0.2)
                check(far.received() == want_far, "%s: the far end got %r, want %r" % (opts, far.received(), want_far))
            if send:
                far.write(send)
                term.wait(pattern, "%s shows /%s/" % (opts, pattern))
        finally:
            term.kill()
            far.close()

    # Hex with --echo: typed bytes and received bytes on lines of their own, marked.
    far = FarEnd(lambda data: b"AB" if b"q" in data else b"")
    term = Tmux(["COM70", "-x", "-e"], environment(scratch, 70, far))
    try:
        term.wait(r"Ctrl-\] quits", "banner (hex echo)")
        term.text("pq")
        term.wait(r"> 70 71\s*\n< 41 42", "typed bytes marked > and received ones < in hex")
    finally:
        term.kill()
        far.close()

    # A device path in place of COM<n>, with short options; the path's port map entry gives
    # its COM number and its base clock, and the far end sees the speed.
    far = FarEnd()
    mapdir = os.path.join(scratch, "config", "quarlix_serialcm2")
    os.makedirs(mapdir, exist_ok=True)
    with open(os.path.join(mapdir, "ports.conf"), "w") as f:
        f.write("COM7 = %s base=921600\n" % far.path)
    term = Tmux([far.path, "-b", "230400", "-p", "E", "-d", "7", "-s2"], environment(scratch, 7))
    try:
        term.wait(r"COM7 \(%s\) 230400 7E2 on base 921600; Ctrl-\] quits" % re.escape(far.path), "banner (device path)")
        check(far.speed() == termios.B230400, "the far end runs at 230400 (%r)" % far.speed())
        # A pty keeps 8 data bits and no parity whatever is asked (the kernel's pty driver);
        # the stop bits it keeps. The banner shows the rest.
        cflag = termios.tcgetattr(far.slave)[2]
        check(cflag & termios.CSTOPB, "two stop bits from -s2 (cflag %o)" % cflag)
        term.text("hi")
        check(until(lambda: b"hi" in far.received()), "keys reach the device named by its path")
    finally:
        term.kill()
        far.close()
        os.remove(os.path.join(mapdir, "ports.conf"))

    # A device path nothing maps: opened all the same, at 115200 on the default base.
    far = FarEnd()
    term = Tmux([far.path, "--baud=115200"], environment(scratch, 7))
    try:
        term.wait(r"\(%s\) 115200 8N1; Ctrl-\] quits" % re.escape(far.path), "banner (unmapped device path)")
        check(far.speed() == termios.B115200, "unmapped path at 115200")
    finally:
        term.kill()
        far.close()


def group_transfer(scratch):
    data = os.urandom(300 * 1024 + 17)
    src = os.path.join(scratch, "out.bin")
    with open(src, "wb") as f:
        f.write(data)

    # --send: every byte arrives, in order.
    far = FarEnd()
    try:
        r = run(["--send", src, "COM43"], environment(scratch, 43, far))
        check(r.returncode == 0, "--send exits 0 (%d: %s)" % (r.returncode, r.stderr))
        check(re.search(r"sent \[#+\] 100% .*done", r.stderr), "--send final progress line: %r" % r.stderr)
        until(lambda: len(far.received()) >= len(data))
        same(far.received(), data, "--send checksum")
    finally:
        far.close()

    # --send in a terminal with a far end that stalls: the progress bar shows bytes, rate and
    # time left while the send waits; once the far end reads again, all arrives.
    far = FarEnd()
    far.stalled = True
    term = Tmux(["--send", src, "COM44"], environment(scratch, 44, far))
    try:
        term.wait(r"sent \[[#.]+\] +\d+% [\d.]+ (B|KiB) of 300\.0 KiB  [\d.]+ (B|KiB)/s  \d+:\d\d left  "
                  r"buffer full, far end takes nothing \(flow control or not reading\)",
                  "progress bar while the far end stalls")
        far.stalled = False
        check(term.exit_code() == 0, "stalled --send finishes with 0")
        until(lambda: len(far.received()) >= len(data))
        same(far.received(), data, "stalled --send checksum")
    finally:
        term.kill()
        far.close()

    # The progress line fits the terminal: at 100 columns, and after a resize to 60 (SIGWINCH),
    # one line that never wraps.
    far = FarEnd()
    far.stalled = True
    term = Tmux(["--send", src, "COM49"], environment(scratch, 49, far), width=100, height=20)
    try:
        def progress_lines():
            return [l for l in term.screen().splitlines() if l.strip()]
        term.wait(r"far end takes nothing", "progress at 100 columns")
        lines = progress_lines()
        check(len(lines) == 1 and len(lines[0]) < 100 and lines[0].startswith("sent "),
              "one progress line within 100 columns: %r" % lines)
        subprocess.run(["tmux", "-L", term.socket, "resize-window", "-t", "qx", "-x", "60"], check=True)
        # (The terminal may re-wrap the old line itself; the line drawn since fits.)
        fits = until(lambda: (lambda l: l and len(l[-1]) < 60 and l[-1].startswith("sent ") and
                              "buffer full" in l[-1])(progress_lines()), limit=10)
        check(fits, "after a resize to 60 columns the line is redrawn within them: %r" % progress_lines())
        far.stalled = False
        check(term.exit_code() == 0, "the resized --send finishes with 0")
        until(lambda: len(far.received()) >= len(data))
        same(far.received(), data, "resized --send checksum")
    finally:
        term.kill()
        far.close()

    # --send --xonxoff: XOFF from the far end pauses the sender, XON lets it finish.
    big = os.urandom(1024 * 1024)
    with open(src, "wb") as f:
        f.write(big)
    far = FarEnd()
    sent_xoff = []

    def xoff_once(_data):
        if not sent_xoff:
            sent_xoff.append(1)
            return b"\x13"
        return b""

    far.answer = xoff_once
    term = Tmux(["--send", src, "--xonxoff", "COM45"], environment(scratch, 45, far))
    try:
        term.wait(r"paused by XOFF", "XOFF pauses the send")
        # Let what was queued before the XOFF drain, then see that the sender held the rest.
        last = [-1]

        def quiet():
            n = len(far.received())
            done = n == last[0]
            last[0] = n
            return done
        until(quiet, step=0.5)
        check(len(far.received()) < len(big), "nothing more after XOFF (%d of %d bytes)" % (len(far.received()), len(big)))
        far.write(b"\x11")
        check(term.exit_code() == 0, "--send ends after XON")
        until(lambda: len(far.received()) >= len(big))
        same(far.received(), big, "--xonxoff checksum")
    finally:
        term.kill()
        far.close()

    # --receive: what the far end sends lands in the file until the line is idle.
    far = FarEnd()
    dst = os.path.join(scratch, "in.bin")
    try:
        proc = subprocess.Popen([QXTERM, "--receive", dst, "--until-idle", "3000", "--baud", "19200", "COM46"],
                                env=environment(scratch, 46, far), stderr=subprocess.PIPE, text=True)
        # The port is open once its speed is set (the last step of opening).
        check(until(lambda: far.speed() == termios.B19200 or proc.poll() is not None), "--receive opened the port")
        far.write(data)
        _, err = proc.communicate(timeout=LIMIT)
        check(proc.returncode == 0, "--receive exits 0 (%s)" % err)
        check(re.search(r"received %s.*done, idle for 3000 ms" % re.escape("%.1f KiB" % (len(data) / 1024)), err),
              "--receive final line: %r" % err)
        with open(dst, "rb") as f:
            same(f.read(), data, "--receive checksum")
    finally:
        far.close()

    # --receive from a device that goes away: what came is kept, exit code 5.
    far = FarEnd()
    try:
        proc = subprocess.Popen([QXTERM, "--receive", dst, "--until-idle", "60000", "--baud", "19200", "COM47"],
                                env=environment(scratch, 47, far), stderr=subprocess.PIPE, text=True)
        check(until(lambda: far.speed() == termios.B19200 or proc.poll() is not None), "--receive opened (lost)")
        far.write(b"kept bytes")
        check(until(lambda: os.path.getsize(dst) == 10), "bytes before the loss are written")
        far.lose()
        _, err = proc.communicate(timeout=LIMIT)
        check(proc.returncode == 5 and re.search(r"COM47 lost: .*device lost: %s: " % re.escape(far.path), err),
              "--receive lost device: %d %r" % (proc.returncode, err))
        with open(dst, "rb") as f:
            check(f.read() == b"kept bytes", "received bytes kept after the loss")
    finally:
        far.close()


def group_errors(scratch):
    not_tty = os.path.join(scratch, "plain-file")
    open(not_tty, "w").close()
    far = FarEnd()
    mapdir = os.path.join(scratch, "config", "quarlix_serialcm2")
    os.makedirs(mapdir)
    with open(os.path.join(mapdir, "ports.conf"), "w") as f:
        f.write("# test map\nCOM48 = /nonexistent/ttyUSB9\n")
    base = environment(scratch, 41, far)
    rows = [
        # args, extra environment, exit code, pattern of the one line on stderr
        (["COM40"], {"SERIALCM_COM40": "/nonexistent/tty"}, 3, r"COM40 \(/nonexistent/tty, from SERIALCM_COM40\): no such device"),
        (["COM48"], {}, 3, r"COM48 \(/nonexistent/ttyUSB9, from .*ports\.conf:2\): no such device"),
        (["COM40"], {"SERIALCM_COM40": not_tty}, 3, r"not a serial device"),
        (["COM41", "--baud", "12345"], {}, 2, r"bad --baud 12345: the port runs at 115200/k"),
        (["COM41", "--baud=0"], {}, 2, r"bad --baud 0"),
        (["COM41", "--baud", "fast"], {}, 2, r"bad --baud fast"),
        (["COM41", "--baud"], {}, 2, r"--baud needs a value"),
        (["COM41", "--parity", "X"], {}, 2, r"bad --parity X: one of N"),
        (["COM41", "--data", "9"], {}, 2, r"bad --data 9: 5, 6, 7 or 8"),
        (["COM41", "--stop", "3"], {}, 2, r"bad --stop 3: 1 or 2"),
        (["COM0"], {}, 2, r"not a port: COM0"),
        (["COM65536"], {}, 2, r"not a port: COM65536"),
        (["LPT1"], {}, 2, r"not a port: LPT1"),
        ([], {}, 2, r"no port given"),
        (["COM41", "COM42"], {}, 2, r"one port only"),
        (["COM41", "--frobnicate"], {}, 2, r"unknown option --frobnicate"),
        (["--send", "a", "--receive", "b", "COM41"], {}, 2, r"exclude each other"),
        (["--until-idle", "100", "COM41"], {}, 2, r"--until-idle goes with --receive"),
        (["--send", "a", "--hex", "COM41"], {}, 2, r"for the terminal"),
        (["--list", "COM41"], {}, 2, r"--list takes no port"),
        (["COM41", "--trace", "x" * 256], {}, 2, r"bad --trace name"),
        (["COM41", "-b", "12345"], {}, 2, r"bad --baud 12345: the port runs at 115200/k"),
        (["COM41", "-b230400"], {}, 2, r"bad --baud 230400: the port runs at 115200/k .*base=<clock> in ports\.conf"),
        (["COM41", "-b", "921600"], {"SERIALCM_COM41_BASE": "460800"}, 2, r"bad --baud 921600: the port runs at 460800/k"),
        (["COM41", "-b", "100000"], {"SERIALCM_COM41_BASE": "921600"}, 2, r"921600/k bits per second \(921600, 460800, 230400, 115200"),
        (["COM41", "-b"], {}, 2, r"--baud needs a value"),
        (["COM41", "-xe"], {}, 2, r"unknown option -xe"),
        (["COM41", "--rtscts"], {}, 2, r"--rtscts: no RTS/CTS flow control: the library's exports have no setting"),
        (["COM41", "--imap", "crlf,foo"], {}, 2, r"bad --imap crlf,foo: 'foo' is not a map"),
        (["COM41", "--omap", "crlf,igncr"], {}, 2, r"crlf and igncr both map the same byte"),
        (["--send", "a", "--omap", "crlf", "COM41"], {}, 2, r"--imap and --omap are for the terminal"),
        (["dev/ttyUSB0"], {}, 2, r"not a port: dev/ttyUSB0 \(COM1 to COM65535, a device path such as /dev/ttyUSB0, or rfc2217://"),
        ([os.path.join(scratch, "no-such-tty")], {}, 3, r"no-such-tty \(as COM\d+\): no such device"),
        (["--send", os.path.join(scratch, "missing"), "COM41"], {}, 6, r"cannot read .*missing: No such file"),
        (["--receive", os.path.join(scratch, "no", "dir", "f"), "COM41"], {}, 6, r"cannot write .*: No such file"),
        (["COM41"], {}, 2, r"needs a terminal on standard input"),
    ]
    try:
        for args, extra, code, pattern in rows:
            env = dict(base)
            env.update(extra)
            r = run(args, env, stdin=subprocess.DEVNULL)
            lines = r.stderr.splitlines()
            check(r.returncode == code and len(lines) == 1 and lines[0].startswith("qxterm: ") and
                  re.search(pattern, lines[0]),
                  "%s: exit %d (want %d), stderr %r (want /%s/)" % (args, r.returncode, code, r.stderr, pattern))

        # A busy port: a second qxterm is told which process holds it.
        dst = os.path.join(scratch, "busy.bin")
        holder = subprocess.Popen([QXTERM, "--receive", dst, "--until-idle", "60000", "--baud", "19200", "COM41"],
                                  env=base, stderr=subprocess.PIPE, text=True)
        try:
            check(until(lambda: far.speed() == termios.B19200 or holder.poll() is not None), "first opener opened")
            r = run(["COM41"], base, stdin=subprocess.DEVNULL)
            check(r.returncode == 4 and re.fullmatch(r"qxterm: COM41 \(.*\): busy, in use by process %d \(qxterm\)\n" % holder.pid,
                                                      r.stderr), "busy port: %d %r" % (r.returncode, r.stderr))
            far.write(b"partial")
            check(until(lambda: os.path.getsize(dst) == 7), "the holder receives meanwhile")
        finally:
            holder.terminate()  # our own child: stops it cleanly
            _, err = holder.communicate(timeout=LIMIT)
        check(holder.returncode == 1 and "interrupted" in err, "a stopped --receive exits 1: %d %r" % (holder.returncode, err))
        with open(dst, "rb") as f:
            check(f.read() == b"partial", "a stopped --receive keeps what it got")

        r = run(["--help"], base)
        check(r.returncode == 0 and "Exit codes: 0 done; 1 library error" in r.stdout, "--help lists the exit codes")
        check("No RTS/CTS flow control" in r.stdout and "picocom's names" in r.stdout,
              "--help says why there is no RTS/CTS and whose map names it takes")
        for flag in ("--version", "-v"):
            r = run([flag], base)
            check(r.returncode == 0 and re.fullmatch(r"qxterm \d+\.\d+(\.\d+)?\nquarlix_serialcm2 library \d+\.\d+(\.\d+)?\n", r.stdout),
                  "%s prints both versions: %r" % (flag, r.stdout))
    finally:
        far.close()


def group_list(scratch):
    root = os.path.join(scratch, "machine")

    def put(path, text=""):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def link(path, target):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(target, path)

    # A USB adapter (ttyUSB0, with a by-id link), a 16550A (ttyS0), a port without a UART
    # (ttyS1) and a virtual terminal without a device (tty1).
    usb = os.path.join(root, "sys/devices/pci0/usb1/1-1")
    put(usb + "/product", "Test Adapter\n")
    put(usb + "/idVendor", "0403\n")
    put(usb + "/idProduct", "6001\n")
    put(usb + "/1-1:1.0/ttyUSB0/.keep")
    put(os.path.join(root, "sys/bus/usb-serial/drivers/ftdi_sio/.keep"))
    link(usb + "/1-1:1.0/ttyUSB0/driver", os.path.join(root, "sys/bus/usb-serial/drivers/ftdi_sio"))
    link(usb + "/1-1:1.0/ttyUSB0/subsystem", os.path.join(root, "sys/bus/usb-serial"))
    link(os.path.join(root, "sys/class/tty/ttyUSB0/device"), usb + "/1-1:1.0/ttyUSB0")
    uart = os.path.join(root, "sys/devices/pnp0/00:01")
    put(uart + "/.keep")
    put(os.path.join(root, "sys/bus/pnp/drivers/serial/.keep"))
    link(uart + "/driver", os.path.join(root, "sys/bus/pnp/drivers/serial"))
    link(uart + "/subsystem", os.path.join(root, "sys/bus/pnp"))
    link(os.path.join(root, "sys/class/tty/ttyS0/device"), uart)
    put(os.path.join(root, "sys/class/tty/ttyS0/type"), "4\n")
    link(os.path.join(root, "sys/class/tty/ttyS1/device"), uart)
    put(os.path.join(root, "sys/class/tty/ttyS1/type"), "0\n")
    put(os.path.join(root, "sys/class/tty/tty1/dev"), "4:1\n")
    for node in ("ttyUSB0", "ttyS0", "ttyS1"):
        put(os.path.join(root, "dev", node))
    link(os.path.join(root, "dev/serial/by-id/usb-Test_Adapter_A1-if00-port0"), "../../ttyUSB0")

    far = FarEnd()
    put(os.path.join(scratch, "config/quarlix_serialcm2/ports.conf"),
        "COM7 = %s/dev/serial/by-id/usb-Test_Adapter_A1-if00-port0 base=921600\nthis is not a mapping\nCOM9 = /nonexistent/tty\n" % root)
    try:
        env = environment(scratch, 25, far, QXTERM_ROOT=root)
        r = run(["--list"], env)
        out = r.stdout
        conf = os.path.join(scratch, "config/quarlix_serialcm2/ports.conf")
        expected = [
            r"2\. %s \(2 entries\)" % re.escape(conf),
            r"bad line, ignored: %s:2: expected COM<n> = path" % re.escape(conf),
            r"COM7 +%s/dev/serial/by-id/usb-Test_Adapter_A1-if00-port0 +%s:1 +not a character device  base 921600\n" % (re.escape(root), re.escape(conf)),
            r"COM9 +/nonexistent/tty +%s:3 +missing\n" % re.escape(conf),  # no base of its own: none shown
            r"COM9 +/nonexistent/tty +%s:3 +missing" % re.escape(conf),
            r"COM25 +%s +SERIALCM_COM25 +present" % re.escape(far.path),
            r"%s/dev/ttyS0 +COM1 +serial \(pnp\), UART 16550A" % re.escape(root),
            r"%s/dev/ttyUSB0 +COM7 +ftdi_sio \(usb-serial\), Test Adapter 0403:6001\n +by-id: usb-Test_Adapter_A1-if00-port0" % re.escape(root),
            r"\(1 more /dev/ttyS\* without a UART behind them, not shown\)",
        ]
        check(r.returncode == 0, "--list exits 0")
        for pattern in expected:
            check(re.search(pattern, out), "--list shows /%s/" % pattern)
        check("tty1" not in out and "ttyS1 " not in out, "--list leaves out ttys without a device and ports without a UART")
        if failures:
            print(out)
        # The real machine's tables: read, never opened.
        r = run(["--list"], environment(scratch, 25))
        check(r.returncode == 0 and "Serial devices (from /sys/class/tty" in r.stdout, "--list on this machine")
    finally:
        far.close()


def group_network(scratch):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "net"))
    from ser2net_rig import Ser2net
    # Small: qxterm closes the port once the library has handed the file to the connection,
    # and what ser2net still holds for the pty then may be lost (the protocol carries no
    # count of it; see the header's text on network ports).
    data = os.urandom(20480) + b"\xff\xff\r\n\xff"
    src = os.path.join(scratch, "out.bin")
    with open(src, "wb") as f:
        f.write(data)
    with Ser2net() as rig:
        url = "rfc2217://127.0.0.1:%d" % rig.port
        # The address on the command line: every byte (0xFF too) reaches the pty behind
        # ser2net.
        r = run(["--send", src, "--baud", "57600", url], environment(scratch, 0))
        check(r.returncode == 0, "--send to an address exits 0 (%d: %s)" % (r.returncode, r.stderr))
        same(rig.pty.read(len(data), 10000), data, "--send through ser2net")

        # COM5 with a map entry naming the address.
        conf = os.path.join(scratch, "config/quarlix_serialcm2/ports.conf")
        os.makedirs(os.path.dirname(conf), exist_ok=True)
        with open(conf, "w") as f:
            f.write("COM5 = %s\n" % url)
        r = run(["--send", src, "COM5"], environment(scratch, 0))
        check(r.returncode == 0, "--send to COM5 mapped to an address exits 0 (%d: %s)" % (r.returncode, r.stderr))
        same(rig.pty.read(len(data), 10000), data, "--send through COM5's map entry")

        # --list shows the entry without connecting.
        r = run(["--list"], environment(scratch, 0))
        check(r.returncode == 0 and re.search(r"COM5 +%s +%s:1 +network port \(not connected\)" %
                                              (re.escape(url), re.escape(conf)), r.stdout),
              "--list shows the network entry: %r" % r.stdout)

    # No listener: the reason, and the exit code of a missing port.
    r = run(["rfc2217://127.0.0.1:1"], environment(scratch, 0), stdin=subprocess.DEVNULL)
    check(r.returncode == 3 and "connection refused" in r.stderr,
          "a refused address: exit 3 and the reason (%d: %r)" % (r.returncode, r.stderr))


def main():
    global QXTERM
    group, QXTERM = sys.argv[1], os.path.abspath(sys.argv[2])
    if shutil.which("tmux") is None and group in ("terminal", "terminal_maps", "transfer"):
        print("tmux is missing (scripts/setup installs it)")
        return 1
    scratch = tempfile.mkdtemp(prefix="qxterm-%s-" % group)
    try:
        {"terminal": group_terminal, "terminal_maps": group_terminal_maps, "transfer": group_transfer,
         "errors": group_errors,
         "list": group_list, "network": group_network}[group](scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("%s: %s" % (group, "%d failures" % len(failures) if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
