#!/usr/bin/python3
"""qxterm's file transfers repeated under load: every byte checked, in order, both directions.

  qxterm_load.py QXTERM [--rounds N] [--seconds S] [--hogs N] [--size BYTES] [--idle MS]

Each round runs --send and then --receive over a fresh pseudo-terminal pair whose master this
script holds (the slave stays open here too, as a serial device's node does). Busy processes
run beside it (half at normal priority, half niced to the bottom), the tool runs at normal
priority or niced by turns (SCHED_IDLE too with --tool all), it is stopped and let go on now
and then, and the far end reads in bursts with pauses of its own, so that the kernel's queue
between the two ends fills and empties again and again while the tool and the library's threads
lose the processor at random points. In most sends the far end stops reading short of the end
until the tool has closed the port, so the close comes while the line still holds bytes. The
rounds stop after N rounds or S seconds, whichever comes first (at least one round).

A failure names the direction, the round, both counts and the first offset where the bytes
differ. Waits are bounded generously to catch a hang; nothing asserts on time.
"""
import argparse
import os
import random
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty

LIMIT = 120.0  # seconds: the bound of every wait, to catch a hang


def hog(nice, parent):
    """Spins until this script has gone (however it ended, a killed run leaves no spinner)."""
    os.nice(nice)
    while os.getppid() == parent:
        for _ in range(100000):
            pass


def start_hogs(count):
    pids = []
    parent = os.getpid()
    for i in range(count):
        pid = os.fork()
        if pid == 0:
            try:
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                hog(19 if i % 2 else 0, parent)
            finally:
                os._exit(0)
        pids.append(pid)
    return pids


def stop_hogs(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    for pid in pids:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass


class Pty:
    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        tty.setraw(self.master)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)

    def speed(self):
        return termios.tcgetattr(self.slave)[5]

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def set_priority(policy):
    """Runs the calling process at the given priority: normal, nice or idle."""
    if policy == "nice":
        os.nice(19)
    elif policy == "idle":
        os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))


def lowered(policy):
    """A preexec function that runs the tool at the given priority, in a process group of its
    own: stopped in a group without a parent in another group of its session (as under ctest),
    it would get a SIGHUP as soon as any other member of the group ended."""
    def apply():
        os.setpgid(0, 0)
        set_priority(policy)
    return apply


def environment(scratch, com, path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("SERIALCM_COM")}
    env["XDG_CONFIG_HOME"] = os.path.join(scratch, "config")
    env["HOME"] = scratch
    env["SERIALCM_COM%d" % com] = path
    return env


def finish(proc):
    """The tool's stderr once it has ended; a tool that does not end is killed (it is this
    script's own child) and its return code left as None."""
    try:
        _, err = proc.communicate(timeout=LIMIT)
        return err
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        proc.returncode = None
        return b""


def first_difference(a, b):
    n = min(len(a), len(b))
    for i in range(n):
        if a[i] != b[i]:
            return i
    return n if len(a) != len(b) else -1


def verdict(what, want, got, detail):
    at = first_difference(want, got)
    if at < 0:
        return None
    return "%s: %d of %d bytes, first difference at offset %d%s" % (what, len(got), len(want), at, detail)


class SlowReader:
    """Reads the master in bursts, now and then pausing, so the queue fills and drains."""

    def __init__(self, rng):
        self.rng = rng
        self.pause_until = 0.0

    def paused(self):
        now = time.monotonic()
        if now < self.pause_until:
            return True
        if self.rng.random() < 0.02:
            self.pause_until = now + self.rng.choice((0.001, 0.005, 0.02, 0.1))
            return True
        return False


class Pauser:
    """Stops the tool now and then (SIGSTOP) and lets it go on a little later (SIGCONT), well
    inside the receiving tool's idle time: all its threads stop at once and race again when they
    go on, with the line filled or drained meanwhile."""

    def __init__(self, proc, rng, longest):
        self.proc, self.rng, self.longest = proc, rng, longest
        self.resume_at = None

    def step(self):
        now = time.monotonic()
        if self.resume_at is not None:
            if now >= self.resume_at:
                self.go_on()
            return
        if self.rng.random() < 0.002 and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGSTOP)
            self.resume_at = now + self.rng.uniform(0.01, self.longest)

    def go_on(self):
        if self.resume_at is not None:
            self.resume_at = None
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGCONT)


def round_send(qxterm, scratch, com, data, rng, policy):
    src = os.path.join(scratch, "send.bin")
    with open(src, "wb") as f:
        f.write(data)
    pty = Pty()
    got = bytearray()
    try:
        proc = subprocess.Popen([qxterm, "--send", src, "COM%d" % com], env=environment(scratch, com, pty.path),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=lowered(policy))
        reader = SlowReader(rng)
        pauser = Pauser(proc, rng, 0.3)
        # In most rounds the far end stops reading short of the end until the tool has gone, so
        # that the close comes while the line still holds what this end has not read: a close
        # that throws away what the tty holds loses it. Up to 8 KB: a pseudo-terminal holds about
        # 12 KB between its ends (4 KB read side, 8 KB in between), so the tool's ring still
        # drains and the tool goes; more would stall the line, and the tool would rightly wait.
        hold_back = rng.choice((0, rng.randrange(1, 4096), rng.randrange(4096, 8192), rng.randrange(4096, 8192)))
        end = time.monotonic() + LIMIT
        exited_at = None
        while time.monotonic() < end:
            pauser.step()
            if proc.poll() is not None and exited_at is None:
                exited_at = time.monotonic()
            # After the tool has gone, what the kernel holds is read out; a short quiet then
            # ends the round (a lost byte never comes, however long one waits).
            if exited_at is not None and len(got) >= len(data):
                break
            if exited_at is not None and time.monotonic() - exited_at > 5.0:
                break
            if exited_at is None and (reader.paused() or len(got) >= len(data) - hold_back):
                time.sleep(0.001)
                continue
            ready, _, _ = select.select([pty.master], [], [], 0.05)
            if not ready:
                continue
            try:
                want = rng.choice((64, 512, 4096, 65536))
                if exited_at is None and hold_back:
                    want = min(want, max(1, len(data) - hold_back - len(got)))
                got += os.read(pty.master, want)
            except (BlockingIOError, InterruptedError):
                pass
        pauser.go_on()
        err = finish(proc)
    finally:
        pty.close()
    if proc.returncode is None:
        return "--send did not end within %d s (%d of %d bytes arrived)" % (LIMIT, len(got), len(data))
    if proc.returncode != 0:
        return "--send exited %d: %s" % (proc.returncode, err.decode(errors="replace").strip())
    return verdict("--send", data, bytes(got), " (held back %d bytes until the tool had gone)" % hold_back)


def round_receive(qxterm, scratch, com, data, rng, idle_ms, policy):
    dst = os.path.join(scratch, "receive.bin")
    pty = Pty()
    try:
        proc = subprocess.Popen([qxterm, "--receive", dst, "--until-idle", str(idle_ms), "--baud", "19200",
                                 "COM%d" % com], env=environment(scratch, com, pty.path),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=lowered(policy))
        end = time.monotonic() + LIMIT
        # The port is open once its speed is set (the last step of opening).
        while pty.speed() != termios.B19200 and proc.poll() is None and time.monotonic() < end:
            time.sleep(0.005)
        view = memoryview(data)
        written = 0
        pauser = Pauser(proc, rng, min(0.3, idle_ms / 4000))
        while written < len(data) and proc.poll() is None and time.monotonic() < end:
            pauser.step()
            try:
                written += os.write(pty.master, view[written:written + rng.choice((1, 100, 4096, 65536))])
            except BlockingIOError:
                select.select([], [pty.master], [], 0.05)
        pauser.go_on()
        err = finish(proc)
    finally:
        pty.close()
    if proc.returncode is None:
        return "--receive did not end within %d s (the far end wrote %d of %d bytes)" % (LIMIT, written, len(data))
    if proc.returncode != 0:
        return "--receive exited %d: %s" % (proc.returncode, err.decode(errors="replace").strip())
    with open(dst, "rb") as f:
        got = f.read()
    detail = "" if written == len(data) else " (the far end wrote %d)" % written
    return verdict("--receive", data, got, detail)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("qxterm")
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--hogs", type=int, default=4)
    ap.add_argument("--size", type=int, default=300 * 1024)
    ap.add_argument("--idle", type=int, default=3000, help="--until-idle of the receiving tool, ms")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--tool", choices=("normal", "nice", "idle", "mixed", "all"), default="mixed",
                    help="the tool's priority beside the busy processes: mixed takes normal and nice "
                         "in turn, all also SCHED_IDLE (slow on a busy machine)")
    ap.add_argument("--far", choices=("normal", "nice", "idle"), default="normal",
                    help="this far end's own priority")
    ap.add_argument("--direction", choices=("both", "send", "receive"), default="both")
    args = ap.parse_args()
    qxterm = os.path.abspath(args.qxterm)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    print("seed %d, %d busy processes" % (seed, args.hogs), flush=True)
    scratch = tempfile.mkdtemp(prefix="qxterm-load-")
    hogs = start_hogs(args.hogs)
    set_priority(args.far)
    failures = []
    rounds = 0
    start = time.monotonic()
    try:
        while rounds < args.rounds and (rounds == 0 or time.monotonic() - start < args.seconds):
            rounds += 1
            size = args.size + rng.randrange(4096)
            data = rng.randbytes(size)
            turns = {"mixed": ("normal", "nice"), "all": ("normal", "nice", "idle")}.get(args.tool, (args.tool,))
            policy = turns[rounds % len(turns)]
            began = time.monotonic()
            if args.direction in ("both", "send"):
                problem = round_send(qxterm, scratch, 60, data, rng, policy)
                if problem:
                    failures.append("round %d (%s): %s" % (rounds, policy, problem))
                    print("FAIL:", failures[-1], flush=True)
            if args.direction in ("both", "receive"):
                problem = round_receive(qxterm, scratch, 61, data, rng, args.idle, policy)
                if problem:
                    failures.append("round %d (%s): %s" % (rounds, policy, problem))
                    print("FAIL:", failures[-1], flush=True)
            print("round %d (%s): %.1f s" % (rounds, policy, time.monotonic() - began), flush=True)
    finally:
        stop_hogs(hogs)
        subprocess.run(["rm", "-rf", scratch])
    print("%d rounds in %.0f s: %s" % (rounds, time.monotonic() - start,
                                       "%d failures" % len(failures) if failures else "every byte, in order"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
