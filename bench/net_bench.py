#!/usr/bin/python3
"""Echo and bulk through ser2net on loopback: the library (bench/net_lib_client.cpp, COM n mapped
to rfc2217://127.0.0.1:<port>) beside pyserial's rfc2217:// client (bench/net_pyserial.py), one
after the other on the same ser2net, with the same connection settings (telnet(rfc2217),tcp
accepter, a pty as its device at 115200 8N1) and the same far end.

ser2net (Debian's) serves a pty made here, with the modem shim preloaded into it so the clients'
DTR/RTS requests are answered (a plain pty has no modem lines, and ser2net then leaves
SET-CONTROL unanswered). The far end is this process, on the pty's master: it echoes, counts
what comes and acknowledges it with one byte, or sends on a start byte. Each figure is the
median of --reps runs, the clients taking turns.

  net_bench.py --shim DIR --lib CLIENT [--echo N] [--bulk-mb N] [--reps N] [--note TEXT]

Prints a Markdown section (for bench/RESULTS.md) on stdout; the raw lines go to stderr.
"""
import argparse
import datetime
import os
import platform
import select
import statistics
import subprocess
import sys
import threading
import time
import tty

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "net"))
from ser2net_rig import Ser2net  # noqa: E402
from rig_far_end import ShimState  # noqa: E402

PYTHON = "/usr/bin/python3"
RUN_LIMIT_S = 300


def pattern(n):
    """Byte i is (i ^ i >> 8 ^ i >> 16) & 0xFF, as in both clients: blocks of 256 values."""
    base = bytes(range(256))
    tables = [bytes(v ^ k for v in range(256)) for k in range(256)]
    blocks = (base.translate(tables[(k ^ (k >> 8)) & 0xFF]) for k in range((n + 255) // 256))
    return b"".join(blocks)[:n]


class ServedPty:
    """The pty ser2net serves; the master is the far end."""

    def __init__(self, shim):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.slot = shim.claim(os.stat(self.path).st_rdev)
        self.mode, self.total, self.data, self.got = "idle", 0, b"", 0
        self.errors = 0
        self.stop = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def set(self, mode, total=0):
        with self.lock:
            self.mode, self.total, self.got = mode, total, 0
            self.data = pattern(total) if total else b""
            self.errors = 0

    def _write(self, data):
        view = memoryview(data)
        while view and not self.stop:
            select.select([], [self.master], [], 0.1)
            try:
                view = view[os.write(self.master, view):]
            except BlockingIOError:
                pass

    def _run(self):
        os.set_blocking(self.master, False)
        while not self.stop:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.master, 65536)
            except (BlockingIOError, OSError):
                continue
            with self.lock:
                mode, total, want = self.mode, self.total, self.data
            if mode == "echo":
                self._write(data)
            elif mode == "out":
                expected = want[self.got:self.got + len(data)]
                if data != expected:
                    self.errors += sum(1 for a, b in zip(data, expected) if a != b) + len(data) - len(expected)
                self.got += len(data)
                if self.got >= total:
                    with self.lock:
                        self.mode = "idle"
                    self._write(b"K")
            elif mode == "in" and b"G" in data:
                with self.lock:
                    self.mode = "idle"
                self._write(want)

    def close(self):
        self.stop = True
        self.thread.join(2)
        os.close(self.master)
        os.close(self.slave)


def run_client(cmd):
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_LIMIT_S,
                         stdin=subprocess.DEVNULL, text=True)
    if out.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), out.returncode, out.stderr.strip()))
    line = out.stdout.strip().splitlines()[-1]
    sys.stderr.write("%s: %s\n" % (os.path.basename(cmd[1] if cmd[0] == PYTHON else cmd[0]), line))
    return [float(v) for v in line.split("\t")[1:]]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shim", required=True, help="modem shim build directory")
    ap.add_argument("--lib", required=True, help="bench/net_lib_client program")
    ap.add_argument("--echo", type=int, default=2000)
    ap.add_argument("--bulk-mb", type=float, default=2.0)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--note", default=os.environ.get("QX_BENCH_NOTE", ""))
    args = ap.parse_args()
    total = int(args.bulk_mb * 1024 * 1024)

    shim = ShimState()
    pty = ServedPty(shim)
    # ser2net holds what its device sends for a few character times before it goes out (its
    # "chardelay"), a wait that would hide both clients' own costs in the echo: off here.
    rig = Ser2net(os.path.abspath(args.shim), pty=pty, shim=shim, options={"chardelay": "false"})
    clients = {"library": [args.lib], "pyserial": [PYTHON, os.path.join(here, "net_pyserial.py")]}
    results = {name: {"echo": [], "out": [], "in": []} for name in clients}
    try:
        rig.start()
        url = "rfc2217://127.0.0.1:%d" % rig.port
        for _rep in range(args.reps):
            for name, cmd in clients.items():
                pty.set("echo")
                results[name]["echo"].append(run_client(cmd + [url, "echo", str(args.echo)]))
                pty.set("out", total)
                results[name]["out"].append(run_client(cmd + [url, "out", str(total)]))
                if pty.errors:
                    raise RuntimeError("%s: the far end got %d wrong bytes" % (name, pty.errors))
                pty.set("in", total)
                r = run_client(cmd + [url, "in", str(total)])
                if r[2]:
                    raise RuntimeError("%s: %d wrong bytes received" % (name, r[2]))
                results[name]["in"].append(r)
                pty.set("idle")
    finally:
        rig.stop()
        pty.close()
        shim.close()

    med = lambda rows, i: statistics.median(r[i] for r in rows)
    mb = total / (1024 * 1024)
    lines = ["", "## Across the network: ser2net on loopback (one run, %s)" %
             datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"), "",
             "The library (COM n mapped to `rfc2217://127.0.0.1:<port>`, the exports) beside pyserial's "
             "`rfc2217://` client, one after the other on the same ser2net (`telnet(rfc2217),tcp` "
             "accepter, a pty at 115200 8N1 as its device, `chardelay: false`, the modem shim "
             "preloaded into ser2net), "
             "the far end on the pty's master. Median of %d runs each; echo is %d one-byte round "
             "trips, bulk %.1f MB of a pattern holding every byte value (0xFF escaped on the wire). "
             "Host: %s, %d cores; load %s.%s" % (
                 args.reps, args.echo, mb, platform.machine(), os.cpu_count(),
                 " ".join("%.2f" % v for v in os.getloadavg()), (" " + args.note) if args.note else ""),
             "",
             "| figure | library | pyserial rfc2217:// | library / pyserial |",
             "|---|---|---|---|"]

    def row(label, a, b, unit, fmt):
        lines.append("| %s | %s %s | %s %s | %.2f |" % (label, fmt % a, unit, fmt % b, unit, a / b if b else 0))

    lib, py = results["library"], results["pyserial"]
    row("echo p50", med(lib["echo"], 0) / 1000, med(py["echo"], 0) / 1000, "µs", "%.0f")
    row("echo p99", med(lib["echo"], 1) / 1000, med(py["echo"], 1) / 1000, "µs", "%.0f")
    row("bulk out (host to far end)", mb / med(lib["out"], 0), mb / med(py["out"], 0), "MB/s", "%.2f")
    row("bulk out, CPU per MB", med(lib["out"], 1) / mb * 1000, med(py["out"], 1) / mb * 1000, "ms", "%.0f")
    row("bulk in (far end to host)", mb / med(lib["in"], 0), mb / med(py["in"], 0), "MB/s", "%.2f")
    row("bulk in, CPU per MB", med(lib["in"], 1) / mb * 1000, med(py["in"], 1) / mb * 1000, "ms", "%.0f")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
