#!/usr/bin/python3
"""System calls per echo round trip and per MB of bulk, natively, counted with strace.

Usage: count_syscalls.py E2E_BENCH OUT_JSON [--wine-link PATH -- WINE COMMAND...]

Runs each loop of qx_e2e_bench alone (--only one-...) under `strace -ff` at two sizes and takes
the difference, so opening, closing and warming up cancel out; every thread of the bench process
is counted, the far end (a forked process whose pid the bench says first) is not. Writes, per
loop, the calls per unit, the sched_yield calls among them (a waiting thread's, so they depend
on timing, which strace slows), and the calls per unit by name.

With the Wine arguments (as qx_e2e_bench takes them) it counts the Windows program's echo loops
too, the raw Win32 loop's and the DLL's: the Linux system calls of the Wine process's threads
(strace runs the Wine command; the far end and the Wine server are not under it, so a request to
the server counts as the calls that send it and read its answer, not the server's own).
"""
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# (section, unit, option, the two sizes, round trips or MB per size step)
LOOPS = (("one-raw-echo", "echo", "--echo", (1000, 2000)),
         ("one-lib-echo", "echo", "--echo", (1000, 2000)),
         ("one-raw-in", "MB", "--bulk-mb", (2, 4)),
         ("one-lib-in", "MB", "--bulk-mb", (2, 4)),
         ("one-raw-out", "MB", "--bulk-mb", (2, 4)),
         ("one-lib-out", "MB", "--bulk-mb", (2, 4)))
CALL = re.compile(r"^([a-z_0-9]+)\(")


WINE_LOOPS = (("one-wine-echo-raw", "echo", "--echo", (200, 400)),
              ("one-wine-echo-lib", "echo", "--echo", (200, 400)))


def count(bench, section, option, size, wine=None):
    """The calls by name of one run, the far end's left out."""
    d = tempfile.mkdtemp(prefix="qx_syscalls.")
    strace = ["strace", "-ff", "-o", os.path.join(d, "t")]
    args = [bench, "--only", section, option, str(size), "--reps", "1", "--com", "62"]
    if wine:
        args += ["--wine-link", wine[0], "--"] + strace + wine[1]
    else:
        args = strace + args
    try:
        out = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             check=True, text=True).stdout
        far = next(line.split("\t")[1] for line in out.splitlines() if line.startswith("far_pid"))
        far = str(int(float(far)))
        calls = collections.Counter()
        for name in os.listdir(d):
            if name == "t." + far:
                continue
            with open(os.path.join(d, name), errors="replace") as f:
                for line in f:
                    m = CALL.match(line)
                    if m:
                        calls[m.group(1)] += 1
        return calls
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    bench, out_path = sys.argv[1], sys.argv[2]
    wine = None
    if len(sys.argv) > 6 and sys.argv[3] == "--wine-link" and sys.argv[5] == "--":
        wine = (sys.argv[4], sys.argv[6:])
    result = {}
    loops = [(l, None) for l in LOOPS] + ([(l, wine) for l in WINE_LOOPS] if wine else [])
    for (section, unit, option, (small, large)), w in loops:
        a, b = count(bench, section, option, small, w), count(bench, section, option, large, w)
        # An echo run makes its count and a tenth more round trips (the warm-up).
        units = (large - small) * (1.1 if unit == "echo" else 1.0)
        per = {k: (b[k] - a[k]) / units for k in set(a) | set(b)}
        per = {k: v for k, v in per.items() if v >= 0.05}
        result[section] = {"unit": unit, "total": sum(per.values()), "sched_yield": per.get("sched_yield", 0.0),
                           "by_call": dict(sorted(per.items(), key=lambda kv: -kv[1]))}
    with open(out_path, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
