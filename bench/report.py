#!/usr/bin/python3
"""Turns one bench run (the end-to-end lines and the micro benchmarks' JSON) into RESULTS.md.

Usage: report.py E2E_TSV MICRO_JSON COMMAND [PLOT_DIR [SYSCALLS_JSON]]
Further runs of the end-to-end program, as e2e.run2.tsv, e2e.run3.tsv, ... beside E2E_TSV, give
the spread table: each ratio of the summary over every run, and in how many runs it met its goal.
With PLOT_DIR the echo distributions and the bulk figures are drawn there as echo.png and
bulk.png (Debian's python3-matplotlib), and RESULTS.md shows them. SYSCALLS_JSON is what
bench/count_syscalls.py wrote (the system calls per echo and per MB).
"""
import glob
import json
import os

# How late a park may end on Linux (ThreadParker::Lateness in platform/wait_posix.cpp).
LATENESS_US = 1000
import platform
import sys


# Change 9: its before figures are this bench's --only waits, --only delays and --only wine
# sections built on the tree just before it (same machine, other builds running), its after
# figures those of the full run just after it.
WAITS_BEFORE_NATIVE = "100.1% / 100.1% / 100.2% (asleep: 0.18%)"
WAITS_AFTER_NATIVE = "0.2% / 0.2% / 0.2% (asleep: 0.2%)"
WAITS_BEFORE_WINE = "104% + 2.0% / 103% + 2.5% / 100% + 1.5% (asleep: 3.0% + 1.5%)"
WAITS_AFTER_WINE = "4.0% + 3.5% / 3.0% + 2.0% / 3.0% + 2.0% (asleep: 3.0% + 2.5%)"
OVERSHOOT_BEFORE = "3.9 / 20.1 / 20.8 µs"
OVERSHOOT_AFTER = "15.6 / 28.7 / 12.0 µs"
# Changes 10 and 11: their before figures are this bench's sections built on the tree just
# before each (same machine, nothing else running; --only bulk three times, the median); their
# after figures are this run's (the keys below).

# The "device gone" row on the engine before it reported a lost device: this bench's --only
# waits and --only wine sections on that tree (same machine).
GONE_BEFORE = ("natively 0.005-0.007 CPU s in 2 s = 0.25-0.35% of a core (three runs; asleep on an "
               "idle open port: 0.29%), IsComPortOpen 1 and status 1234 afterwards; under Wine "
               "0.13 s = 6.5% for the process and 0.15-0.16 s = 7.5-8.0% for the Wine server (two "
               "runs; asleep on an idle open port: 0.5% + 0.5%), IsComPortOpen 1 and status 1234 "
               "afterwards")


def gone_after(rows):
    """What the port said after the hang-up: IsComPortOpen and the status of a 1-tick receive."""
    said = []
    for key, where in (("wait_gone", "natively"), ("wine_wait_gone", "under Wine")):
        r = rows.get(key)
        if r and len(r) >= 4:
            i = 2 if key == "wait_gone" else 3
            said.append("%s IsComPortOpen gave %d and a 1-tick GetCharTimeout status %d" % (where, r[i], r[i + 1]))
    return ("Afterwards " + "; ".join(said) + ".") if said else ""


# (change, figure, before, after), oldest first.
SPEED_CHANGES = (
    ("1. POSIX device: a read that takes input makes the driver's queue news again, so a queue "
     "the far end refilled to the same count is reported (before, only the 50 ms rhythm took it)",
     "GetBlockTimeout in", "0.083 MB/s", "0.16 MB/s"),
    ("2. Dispatch thread: only a pass that answers a com-thread event releases the com thread's "
     "wait (a rhythm pass left a signal that let the com thread look at the device before it was "
     "read, and then sleep 50 ms)", "GetBlockTimeout in", "0.16 MB/s", "1.7 MB/s"),
    ("3. Dispatcher: a fill that leaves bytes in the driver (input ring full) is followed by a "
     "pass as soon as the host has taken half the ring, not at the next 50 ms rhythm pass",
     "GetBlockTimeout in", "1.6 MB/s", "1.9 MB/s"),
    ("4. POSIX device: the com thread's look at the driver's queue no longer races a read (a read "
     "between its two samples made it take a stale count for news and then ignore the device for "
     "50 ms); a read wakes a com thread that left the device out of its poll",
     "GetBlockTimeout in", "1.9 MB/s", "4.1 MB/s"),
    ("5. GetBlockTimeout takes each run of waiting bytes under one ring lock (the port "
     "component's ReceiveBlock), reading the line error before and after the run as Getchar "
     "does around its byte; before, two line-error reads, two count reads and a take, each with "
     "its lock, per byte", "GetBlockTimeout in", "4.1 MB/s", "63 MB/s"),
    ("6. Win32 device: when the driver's event waits keep failing (Wine on a pty), the com thread "
     "looks at the modem lines and the input queue each millisecond instead of sleeping 20 ms",
     "DLL echo p50 under Wine", "20554 µs", "1584 µs"),
    ("6. (same change)", "DLL echoed bulk under Wine", "0.18 MB/s", "2.3 MB/s"),
    ("7. Stopping the threads wakes the dispatch thread at once instead of at its next 50 ms "
     "rhythm pass", "InitPort + DonePort cycle (soak, 1000 cycles; 20 ms of it is the open "
     "routine's own delay)", "71 ms", "24 ms"),
    ("8. Trace entries of a run taken by GetBlockTimeout, and of a block queued by putBlock, are "
     "recorded under one main lock (before: the lock taken again for each byte)",
     "GetBlockTimeout in, trace on (16 MB)", "23 MB/s", "41 MB/s"),
    ("8. (same change)", "putBlock out, trace on (16 MB)", "56 MB/s", "105 MB/s"),
    ("9. Host waits park the thread: a deadline wait sleeps until shortly before its end and "
     "spins the rest; receive, drain and line waits also wake on a signal the engine raises for "
     "input, output leaving the ring and line changes; parks handle no messages of the host's thread",
     "host CPU during a 2 s kdelay / GetCharTimeout / DrainoutBuffer, native", WAITS_BEFORE_NATIVE,
     WAITS_AFTER_NATIVE),
    ("9. (same change)", "the same under Wine: the process + the Wine server", WAITS_BEFORE_WINE,
     WAITS_AFTER_WINE),
    ("9. (same change)", "overshoot p99 of kdelay(1) / kdelay(10) / "
     "delay_in_microseconds_with_async(100)", OVERSHOOT_BEFORE, OVERSHOOT_AFTER),
    ("10. Shorter path per byte (POSIX device): a block queued on an idle output ring is written "
     "by the queueing thread itself; the com thread reads the driver into the input ring and "
     "wakes the dispatch thread only when a pass has work (triggers, a notification, the log); "
     "a wait for one byte watches the engine's signal up to 200 µs before it parks",
     "echo round trip p50", "82.3 µs = 2.48× raw", "60.0 µs = 1.06× raw"),
    ("10. (same change)", "GetBlockTimeout in (16 MB)", "52 MB/s = 0.44× raw, CPU 4.0× raw",
     "86 MB/s = 0.72× raw, CPU 3.0× raw"),
    ("10. (same change)", "putBlock out (16 MB)", "0.76× raw (five runs, the median)",
     "1.04× raw"),
    ("11. Win32 device: where the driver's event waits fail (Wine on a pty), the com thread keeps "
     "a read pending on the driver and is woken by its first bytes, which the device's reads "
     "and input count serve first; lines and error bits are looked at every 10 ms, or every "
     "250 ms where the driver shows no lines (before: the device was looked at every millisecond)",
     "DLL echo p50 under Wine", "1308.5 µs = 22.0× Wine raw", "376.2 µs = 9.0× Wine raw"),
    ("11. (same change)", "DLL echoed bulk under Wine", "2.85 MB/s, CPU 0.33 s/MB", "5.45 MB/s, CPU 0.14 s/MB"),
    ("11. (same change)", "CPU during a 2 s kdelay / GetCharTimeout / DrainoutBuffer under Wine: "
     "the process + the Wine server", "2.0% + 0.5% / 3.0% + 1.0% / 3.0% + 1.0% (asleep: "
     "3.0% + 1.0%)",
     "0.0% + 1.0% / 1.0% + 0.0% / 0.0% + 0.5% (asleep: 0.0% + 0.5%)"),
    ("12. A wait for one byte yields the processor between its looks at the engine's signal (a "
     "thread woken on the spinning thread's processor, such as the com thread bringing the "
     "answer, waited behind the spin); before figure: the full run after 10 and 11",
     "echo round trip p99", "258.2 µs = 2.74× raw", "96.0 µs = 1.04× raw"),
    ("13. POSIX device: output counts, drains and discards on a plain pty ask the driver nothing; "
     "a fill past the input ring's end reads both pieces with one readv; the com thread does not "
     "sample the line again as its wait begins right after a sample (before and after: one "
     "bench run each on the trees just before and after, back to back, other builds running)",
     "system calls per MB out (strace)", "1792 (ioctl 495, futex 942)", "1091 (ioctl 3.5, futex 25)"),
    ("14. Host waits: a DoProcessCommunications called again within 1 ms parks up to 100 µs on "
     "the engine's signal after its yield (a host's own loop waiting for room); a drain of output "
     "that stands still looks at it every 2 ms, doubling up to 32 ms (two before/after pairs of "
     "full runs, back to back, other builds running)",
     "putBlock out, CPU per MB / raw", "3.81×, 4.51×", "1.87×, 2.07×"),
    ("14. (same change)", "CPU during a 2 s DrainoutBuffer of stopped output, native / under Wine "
     "(process + server)", "1.43%, 2.16% / 4.0% + 4.5%", "0.65%, 0.49% / 1.0% + 1.0%"),
    ("15. Win32 device: the com thread fills the input ring from its read-ahead and reads on "
     "through a burst; a thread that frees room fills it from what was read ahead; a block of "
     "at most 256 bytes queued on an idle ring is written by the queueing thread, longer ones "
     "by the output thread; fewer driver looks and no completion packets (four interleaved "
     "rounds of --only wine against main's DLL, the medians)",
     "DLL echo p50 / bulk in / bulk out / echoed bulk under Wine, 16 MB",
     "1206 µs / 3.06 s / 0.455 s / 4.15 s", "742 µs / 2.01 s / 0.39 s / 3.86 s"),
    ("16. Win32 device: the com thread hands its next read to the driver with the device lock "
     "let go, so the host's thread queues output and takes input meanwhile; inside a burst each "
     "read asks for what the driver holds, and a burst ends before a read for a sliver of room "
     "(three interleaved rounds of the Wine section against the tree before, the medians; "
     "another bench ran on the same cores)",
     "DLL echo p50 / p99 / bulk in under Wine, ratio to the raw Win32 loop",
     "4.86× / 6.65× / 0.29×", "3.68× / 2.48× / 0.54×"),
    ("17. POSIX device: after a write the driver took only part of, the next write waits for "
     "room instead of being refused first; a woken Linux park reads its wake-up once (16 MB "
     "out, the process's calls counted by a preloaded counter)",
     "writes / of them refused / wake-up reads per 16 MB out",
     "3975 / 1592 / 2900", "2351 / 0 / 1558"),
    ("18. Win32 waits: the high-resolution timer of a wait is kept for later waits (a few, "
     "closed at unload) instead of made and closed by each, and the engine signal's event "
     "resets itself, so a woken wait makes no call to take its wake-up back (the bench's Wine "
     "section three times on the tree before and after, the medians; another bench ran on "
     "the same cores)",
     "DLL echo p50 / p99 under Wine, ratio to the raw Win32 loop",
     "3.14× / 2.65×", "2.09× / 2.31×"),
    ("19. Win32 device: after a read-ahead that asked for more and brought one byte, the next "
     "asks for one, so a lone byte's read completes whole and Wine does not look at the "
     "time-outs a second time (three interleaved rounds of the bench's Wine echo, the medians; "
     "Wine server requests per echo from its trace)",
     "DLL echo p50 under Wine / raw Win32 loop; server requests per echo",
     "2.87×; 10.0", "2.12×; 7.8"),
)


def plain_log_axis(axis, lo, hi):
    """A log axis labelled in plain numbers (20, 50, 100, ...) over lo..hi."""
    from matplotlib.ticker import FixedLocator, NullFormatter, ScalarFormatter
    ticks = [t for t in (1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000)
             if lo / 1.5 <= t <= hi * 1.5]
    axis.set_major_locator(FixedLocator(ticks))
    fmt = ScalarFormatter()
    fmt.set_scientific(False)
    axis.set_major_formatter(fmt)
    axis.set_minor_formatter(NullFormatter())


# The echo curves: (row, label, line style); the Wine rows dashed.
ECHO_CURVES = (("centiles_echo_raw", "raw termios loop", "-"), ("centiles_echo_lib", "library exports", "-"),
               ("centiles_echo_pyserial", "pyserial", "-"), ("centiles_echo_libserialport", "libserialport", "-"),
               ("wine_centiles_echo_raw", "Wine: raw Win32 loop", "--"),
               ("wine_centiles_echo_lib", "Wine: the DLL's exports", "--"))


def plot(rows, plot_dir):
    """Draws echo.png and bulk.png into plot_dir; the file names drawn (none without matplotlib)."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return []
    drawn = []
    curves = [(rows[k][:100], label, style) for k, label, style in ECHO_CURVES if rows.get(k)]
    if curves:
        # Left the whole distribution, right its tail from the 90th to the 99th percentile, where
        # the p99 of the tables is the last point. The 100th (the single slowest) is left out.
        fig, (whole, tail) = plt.subplots(1, 2, figsize=(11, 4.5), sharex=True)
        lo = min(min(c) for c, _, _ in curves) / 1000.0
        hi = max(max(c) for c, _, _ in curves) / 1000.0
        for ax, first in ((whole, 0), (tail, 90)):
            for c, label, style in curves:
                xs = [v / 1000.0 for v in c[first:]]
                line, = ax.plot(xs, range(first, len(c)), style, label=label)
                ax.plot([xs[-1]], [99], "o", color=line.get_color())
            ax.set_xscale("log")
            plain_log_axis(ax.xaxis, lo, hi)
            ax.set_xlabel("echo round trip, µs (log scale)")
            ax.grid(True, which="major", alpha=0.3)
        whole.set_ylabel("percentile")
        whole.set_ylim(0, 100)
        whole.set_title("whole distribution (0th to 99th percentile)")
        tail.set_ylim(89.5, 99.5)
        tail.set_yticks(range(90, 100))
        tail.set_title("the tail: 90th to 99th (dot: p99)")
        whole.legend(fontsize=8, loc="lower right")
        fig.suptitle("Echo round trip: one byte out, echoed, one byte in (dashed: under Wine)")
        fig.tight_layout()
        fig.savefig(os.path.join(plot_dir, "echo.png"), dpi=100)
        plt.close(fig)
        drawn.append("echo.png")
    bars = []  # (label, MB/s, kind) kind: raw, lib, wine raw, wine lib
    for d, api in (("out", "putBlock"), ("in", "GetBlockTimeout")):
        raw = rows.get("bulk_%s_raw" % d)
        if raw:
            bars.append(("native %s: raw termios loop" % d, raw[3] / raw[0], "raw"))
        for rec, label in (("plain", api), ("trace", "trace on"), ("log", "log on"), ("both", "trace and log")):
            r = rows.get("bulk_%s_lib_%s" % (d, rec))
            if r:
                bars.append(("native %s: %s" % (d, label), r[3] / r[0], "lib"))
    for d, api in (("out", "putBlock"), ("in", "GetBlockTimeout")):
        for who, label, kind in (("raw", "raw Win32 loop", "wine raw"), ("lib", "the DLL's " + api, "wine lib")):
            r = rows.get("wine_bulk_%s_%s" % (d, who))
            if r:
                bars.append(("Wine %s: %s" % (d, label), r[3] / r[0], kind))
    wb = rows.get("wine_bulk_echo_lib")
    if wb:
        bars.append(("Wine echoed: the DLL", wb[3] / wb[0], "wine lib"))
    if bars:
        colour = {"raw": "tab:gray", "lib": "tab:blue", "wine raw": "silver", "wine lib": "tab:orange"}
        fig, ax = plt.subplots(figsize=(8, 0.32 * len(bars) + 1.2))
        ax.barh([b[0] for b in bars][::-1], [b[1] for b in bars][::-1],
                color=[colour[b[2]] for b in bars][::-1])
        ax.set_xscale("log")
        lo, hi = min(b[1] for b in bars), max(b[1] for b in bars)
        ax.set_xlim(min(1.0, lo / 2), hi * 2)
        plain_log_axis(ax.xaxis, min(1.0, lo / 2), hi)
        for y, b in enumerate(bars[::-1]):
            ax.text(b[1] * 1.05, y, "%.1f" % b[1], va="center", fontsize=8)
        ax.set_xlabel("MB/s (log scale)")
        ax.set_title("Bulk over a pty (grey: raw loops; orange: the DLL under Wine)")
        ax.grid(True, axis="x", alpha=0.3)
        fig.tight_layout()
        fig.savefig(os.path.join(plot_dir, "bulk.png"), dpi=100)
        plt.close(fig)
        drawn.append("bulk.png")
    return drawn


def us(ns):
    return "%.1f" % (ns / 1000.0)


def summary(rows, calls=None):
    """The table at the top: every figure beside the machine's limit (the raw loop of the same
    run) and the best peer measured in the run."""
    out = []
    w = out.append
    w("| where | who | figure | value | / machine's limit (raw loop) | / best peer |")
    w("|---|---|---|---:|---:|---:|")

    def ratios(vals, base):
        return " / ".join("%.2f" % (v / b) for v, b in zip(vals, base))

    groups = {"native": [], "Wine": []}

    def w_in(where, line):
        groups[where].append(line)

    # Echo: p50 / p99 in µs, lower is better; the best peer is the one with the lower p50.
    for where, prefix, limit, members in (
            ("native", "", ("echo_raw", "raw termios loop in C"),
             (("echo_lib", "the library (Putchar + GetCharTimeout)", False),
              ("echo_pyserial", "pyserial (peer)", True), ("echo_libserialport", "libserialport (peer)", True))),
            ("Wine", "wine_", ("echo_raw", "raw Win32 loop (WriteFile/ReadFile)"),
             (("echo_lib", "the DLL (Putchar + GetCharTimeout)", False),))):
        raw = rows.get(prefix + limit[0])
        peers = [rows[prefix + k] for k, _, peer in members if peer and rows.get(prefix + k)]
        best = min(peers, key=lambda r: r[0]) if peers else None
        figure = "echo round trip p50 / p99, µs (lower is better)"
        if raw:
            w_in(where, "| %s | %s | %s | %s / %s | 1.00 / 1.00 | |" % (where, limit[1], figure, us(raw[0]), us(raw[1])))
        for key, label, _ in members:
            r = rows.get(prefix + key)
            if not r:
                continue
            w_in(where, "| %s | %s | %s | %s / %s | %s | %s |" % (
                where, label, figure, us(r[0]), us(r[1]), ratios(r[:2], raw[:2]) if raw else "",
                ratios(r[:2], best[:2]) if best else "no peer measured"))
    # Bulk: MB/s (higher is better) and CPU ms per MB (lower is better).
    for where, prefix, lib_suffix, limit_label, lib_label in (
            ("native", "", "lib_plain", "raw termios loop in C", "the library (%s)"),
            ("Wine", "wine_", "lib", "raw Win32 loop (%s)", "the DLL (%s)")):
        for d, api, raw_api in (("out", "putBlock", "WriteFile"), ("in", "GetBlockTimeout", "ReadFile")):
            raw, r = rows.get("%sbulk_%s_raw" % (prefix, d)), rows.get("%sbulk_%s_%s" % (prefix, d, lib_suffix))
            figure = "bulk %s: MB/s (higher is better) / CPU ms per MB (lower is better)" % d
            cell = lambda b: "%.1f / %.2f" % (b[3] / b[0], 1000 * b[1] / b[3])
            if raw:
                w_in(where, "| %s | %s | %s | %s | 1.00 / 1.00 | |" % (
                    where, limit_label % raw_api if "%" in limit_label else limit_label, figure, cell(raw)))
            if r:
                lim = ("%.2f / %.2f" % (raw[0] / r[0], r[1] / max(raw[1], 1e-9))) if raw else ""
                w_in(where, "| %s | %s | %s | %s | %s | no peer measured |" % (where, lib_label % api, figure, cell(r), lim))
    wb = rows.get("wine_bulk_echo_lib")
    if wb:
        w_in("Wine", "| Wine | the DLL (putBlock while GetBlockTimeout takes the echo) | echoed bulk: MB/s / CPU ms "
          "per MB | %.2f / %.0f | no raw loop measured | no peer measured |" % (wb[3] / wb[0], 1000 * wb[1] / wb[3]))
    if calls:
        for what, unit in (("echo", "echo round trip"), ("in", "MB in"), ("out", "MB out")):
            raw, lib = calls.get("one-raw-" + what), calls.get("one-lib-" + what)
            if raw and lib:
                w_in("native", "| native | raw termios loop in C | system calls per %s (strace) | %.1f | 1.00 | |"
                     % (unit, raw["total"]))
                w_in("native", "| native | the library | system calls per %s (strace; of them sched_yield) | "
                     "%.1f (%.1f) | %.2f | no peer measured |" % (unit, lib["total"], lib["sched_yield"],
                                                                lib["total"] / max(raw["total"], 1e-9)))
        raw, lib = calls.get("one-wine-echo-raw"), calls.get("one-wine-echo-lib")
        if raw and lib:
            w_in("Wine", "| Wine | raw Win32 loop (WriteFile/ReadFile) | Linux system calls of the Wine process "
                 "per echo round trip (strace) | %.1f | 1.00 | |" % raw["total"])
            w_in("Wine", "| Wine | the DLL (Putchar + GetCharTimeout) | Linux system calls of the Wine process "
                 "per echo round trip (strace; of them sched_yield) | %.1f (%.1f) | %.2f | no peer measured |"
                 % (lib["total"], lib["sched_yield"], lib["total"] / max(raw["total"], 1e-9)))
    out.extend(groups["native"] + groups["Wine"])
    w("")
    w("The limit is the raw loop of the same run on the same kind of pty: a C program's poll, read "
      "and write natively, WriteFile and ReadFile on the COM port under the same Wine. Ratios: the "
      "figure divided by the limit's or the best peer's, p50 / p99 for the echo, MB/s / CPU for bulk "
      "(above 1.00 is faster for MB/s, costlier for CPU). The best peer is the one with the lower "
      "echo p50 in this run; no peer's bulk and no peer under Wine is measured. Details of each "
      "figure follow the history.\n")
    return out


def read_rows(path):
    rows = {}
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if len(f) >= 2:
            rows[f[0]] = [float(x) for x in f[1:]]
    return rows


def further_runs(e2e):
    """The runs after the first, in their order (e2e.run2.tsv, e2e.run3.tsv, ...)."""
    found = glob.glob(os.path.join(os.path.dirname(os.path.abspath(e2e)), "e2e.run*.tsv"))
    return sorted(found, key=lambda p: int("".join(ch for ch in os.path.basename(p) if ch.isdigit()) or 0))


def echo_ratio(prefix, key, i):
    def f(rows):
        r, raw = rows.get(prefix + key), rows.get(prefix + "echo_raw")
        return r[i] / raw[i] if r and raw and raw[i] else None
    return f


def echo_to_best_peer(rows):
    lib = rows.get("echo_lib")
    peers = [rows[k][0] for k in ("echo_pyserial", "echo_libserialport") if rows.get(k)]
    return lib[0] / min(peers) if lib and peers and min(peers) else None


def bulk_ratio(prefix, d, lib, cpu):
    """MB/s of the library over the raw loop's (same MB), or its CPU per MB over the raw loop's."""
    def f(rows):
        r, raw = rows.get("%sbulk_%s_%s" % (prefix, d, lib)), rows.get("%sbulk_%s_raw" % (prefix, d))
        if not r or not raw or not r[0] or not r[3] or not raw[3]:
            return None
        if cpu:
            return (r[1] / r[3]) / max(raw[1] / raw[3], 1e-9)
        return (r[3] / r[0]) / max(raw[3] / raw[0], 1e-9)
    return f


# (figure, function of one run's rows, goal as (sign, bound): "<=" or ">=", or None)
SPREAD_FIGURES = (
    ("native echo p50, the library / raw termios", echo_ratio("", "echo_lib", 0), ("<=", 1.05)),
    ("native echo p99, the library / raw termios", echo_ratio("", "echo_lib", 1), None),
    ("native echo p50, the library / the best peer of the run", echo_to_best_peer, ("<=", 1.00)),
    ("native echo p50, pyserial / raw termios", echo_ratio("", "echo_pyserial", 0), None),
    ("native echo p50, libserialport / raw termios", echo_ratio("", "echo_libserialport", 0), None),
    ("native bulk in MB/s, the library / raw", bulk_ratio("", "in", "lib_plain", False), (">=", 0.9)),
    ("native bulk in CPU per MB, the library / raw", bulk_ratio("", "in", "lib_plain", True), ("<=", 2.0)),
    ("native bulk out MB/s, the library / raw", bulk_ratio("", "out", "lib_plain", False), None),
    ("native bulk out CPU per MB, the library / raw", bulk_ratio("", "out", "lib_plain", True), ("<=", 2.0)),
    ("Wine echo p50, the DLL / raw Win32", echo_ratio("wine_", "echo_lib", 0), ("<=", 3.0)),
    ("Wine echo p99, the DLL / raw Win32", echo_ratio("wine_", "echo_lib", 1), ("<=", 3.0)),
    ("Wine bulk in MB/s, the DLL / raw Win32", bulk_ratio("wine_", "in", "lib", False), (">=", 0.7)),
    ("Wine bulk out MB/s, the DLL / raw Win32", bulk_ratio("wine_", "out", "lib", False), (">=", 0.7)),
    ("Wine bulk in CPU per MB, the DLL / raw Win32", bulk_ratio("wine_", "in", "lib", True), None),
    ("Wine bulk out CPU per MB, the DLL / raw Win32", bulk_ratio("wine_", "out", "lib", True), None),
)


def spread(runs):
    """Each summary ratio over every run: the first run's, the lowest, the median, the highest,
    and in how many runs it met its goal."""
    out = []
    w = out.append
    w("## Spread over %d runs\n" % len(runs))
    w("The end-to-end program ran %d times one after the other in this bench run; the tables "
      "above are the first run's. A ratio below 1.00 is faster (echo) or cheaper (CPU); for MB/s "
      "above 1.00 is faster.\n" % len(runs))
    w("| figure | goal | first run | lowest | median | highest | goal met in |")
    w("|---|---:|---:|---:|---:|---:|---:|")
    for label, f, goal in SPREAD_FIGURES:
        vals = [f(r) for r in runs]
        got = [v for v in vals if v is not None]
        if not got:
            continue
        s = sorted(got)
        n = len(s)
        median = s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2
        first = "%.2f" % vals[0] if vals[0] is not None else "n/a"
        if goal:
            sign, bound = goal
            met = sum(1 for v in got if (v <= bound if sign == "<=" else v >= bound))
            goal_cell, met_cell = "%s %.2f" % ("≤" if sign == "<=" else "≥", bound), "%d of %d" % (met, n)
        else:
            goal_cell, met_cell = "", ""
        w("| %s | %s | %s | %.2f | %.2f | %.2f | %s |" % (label, goal_cell, first, s[0], median, s[-1], met_cell))
    w("")
    return out


def main():
    e2e, micro_path, command = sys.argv[1], sys.argv[2], sys.argv[3]
    plot_dir = sys.argv[4] if len(sys.argv) > 4 else None
    calls = None
    if len(sys.argv) > 5:
        try:
            calls = json.load(open(sys.argv[5]))
        except (OSError, ValueError):
            calls = None
    rows = read_rows(e2e)
    runs = [rows] + [read_rows(p) for p in further_runs(e2e)]
    out = []
    w = out.append
    cores = int(rows.get("cores", [0])[0])
    w("# Benchmark results\n")
    w("One run of `%s` on %d cores (%s, %s). Every figure of a table was measured in that run, "
      "beside the raw loop it is divided by. Far end: a forked C process on the pty master "
      "(echo, sink or source), so CPU time is the host process's alone.\n"
      % (command, cores, platform.platform(), platform.processor() or platform.machine()))
    load = [rows.get("loadavg_start"), rows.get("loadavg_end")]
    if all(load):
        w("Load average (1, 5, 15 minutes) at the start of the end-to-end run: %s; at its end: %s. "
          "%s\n" % (" / ".join("%.2f" % v for v in load[0]), " / ".join("%.2f" % v for v in load[1]),
                   os.environ.get("QX_BENCH_NOTE", "")))
    drawn = plot(rows, plot_dir) if plot_dir else []

    w("## At a glance\n")
    out.extend(summary(rows, calls))
    if len(runs) > 1:
        out.extend(spread(runs))

    w("## Speed changes, before and after\n")
    w("Each change was measured with this bench (`qx_e2e_bench --only bulk --bulk-mb 1` or `4`, "
      "`--only wine`; one repetition, same machine, nothing else running) just before and just "
      "after it, except the before figures of 6 and 8 (the previous full bench run) and 7 (the "
      "previous soak run), and the after figures of 10 to 12, which are the full run that "
      "followed them; 13 to 15 say how each was measured. The tables of this file are after all "
      "of them.\n")
    w("| change | figure | before | after |")
    w("|---|---|---:|---:|")
    for change, figure, before, after_value in SPEED_CHANGES:
        w("| %s | %s | %s | %s |" % (change, figure, before, after_value))
    w("")
    w("What runs where now (POSIX device): a block queued when nothing waits in the output ring "
      "is written by the host's own thread, as far as the line takes it at once, and the rest "
      "by the output thread, which writes everything queued behind other bytes; the com "
      "thread reads the driver into the input ring and raises the host's signal; the dispatch "
      "thread runs triggers, notifications, the log and the 50 ms rhythm. Under Wine on a pty "
      "the com thread sleeps in a pending read, so an open port costs about nothing while the "
      "host waits. The Win32 device does the same for blocks of at most 256 bytes; a longer "
      "block goes to the output thread, which gathers what is queued into larger writes. Its com "
      "thread keeps a read pending on the driver, reads on through a burst, and fills the input "
      "ring itself; a thread whose take frees room in the ring fills it from what was read "
      "ahead.\n")

    w("## Echo round trip (one byte out, echoed, one byte in)\n")
    w("| who | p50 µs | p99 µs | p50 / raw | p99 / raw |")
    w("|---|---:|---:|---:|---:|")
    raw = rows.get("echo_raw")
    for key, label in (("echo_raw", "(a) raw termios loop in C (poll/read/write)"),
                       ("echo_lib", "(b) library exports: Putchar + GetCharTimeout"),
                       ("echo_pyserial", "(c) pyserial (Debian python3-serial)"),
                       ("echo_libserialport", "(d) libserialport (Debian libserialport0, a C program): "
                        "sp_blocking_write + sp_blocking_read")):
        r = rows.get(key)
        if r and raw:
            w("| %s | %s | %s | %.2f | %.2f |" % (label, us(r[0]), us(r[1]), r[0] / raw[0], r[1] / raw[1]))
    w("")
    if rows.get("echo_libserialport"):
        w("libserialport finds a port by its entry in /sys/class/tty, which a pty's slave lacks, "
          "so its program makes the slave its controlling terminal and opens /dev/tty (the same "
          "slave); its open also reads the modem lines, which a Linux pty refuses, so the program "
          "answers those requests itself (no lines up). Its byte path is the kernel's pty.\n")
    wr, wl = rows.get("wine_echo_raw"), rows.get("wine_echo_lib")
    if wr or wl:
        w("(e) Under Wine (ratios to the raw Win32 loop under the same Wine):\n")
        w("| who | p50 µs | p99 µs | p50 / Wine raw | p99 / Wine raw |")
        w("|---|---:|---:|---:|---:|")
        if wr:
            w("| raw Win32 loop (WriteFile/ReadFile) under Wine | %s | %s | 1.00 | 1.00 |" % (us(wr[0]), us(wr[1])))
        if wl and wr:
            w("| the DLL's exports under Wine | %s | %s | %.1f | %.1f |" % (us(wl[0]), us(wl[1]), wl[0] / wr[0], wl[1] / wr[1]))
        w("")
    if "echo.png" in drawn:
        w("![Echo round trip, percentiles of each, natively and under Wine](echo.png)\n")

    mb = rows.get("bulk_out_raw", rows.get("wine_bulk_out_raw", [0, 0, 0, 16]))[3]
    w("## Bulk, %g MB each way (native: median of the repetitions; Wine: one of each)\n" % mb)
    w("| where | direction | who | MB/s | / raw | CPU s per MB | CPU / raw | bytes wrong |")
    w("|---|---|---|---:|---:|---:|---:|---:|")

    def bulk_row(where, d, label, r, raw):
        mb = r[3]
        w("| %s | %s | %s | %.2f | %.3f | %.4f | %.1f | %d |" % (
            where, d, label, mb / r[0], raw[0] / r[0], r[1] / mb, (r[1] / mb) / max(raw[1] / raw[3], 1e-9), r[2]))

    for d, api in (("out", "putBlock"), ("in", "GetBlockTimeout")):
        raw = rows.get("bulk_%s_raw" % d)
        if not raw:
            continue
        bulk_row("native", d, "raw termios loop", raw, raw)
        for rec, label in (("plain", api), ("trace", api + ", trace on"), ("log", api + ", log on"),
                           ("both", api + ", trace and log on")):
            r = rows.get("bulk_%s_lib_%s" % (d, rec))
            if r:
                bulk_row("native", d, label, r, raw)
    for d, api, raw_api in (("out", "putBlock", "WriteFile"), ("in", "GetBlockTimeout", "ReadFile")):
        raw = rows.get("wine_bulk_%s_raw" % d)
        if not raw:
            continue
        bulk_row("Wine", d, "raw Win32 loop (%s)" % raw_api, raw, raw)
        r = rows.get("wine_bulk_%s_lib" % d)
        if r:
            bulk_row("Wine", d, "the DLL's %s" % api, r, raw)
    w("\nTrace on: the port component's trace switch with 65535 entries; log on: the dispatch "
      "log with 65000 bytes; both: `InitTracing(65535)`, which starts both (the exports have no "
      "way to start only one, so the bench sets the port component's switches directly through "
      "the holder, linked with the engine). Nothing is dumped to files. Under Wine each row is "
      "one run of the Windows program, 4 KB per call as natively; bulk out ends when the last "
      "byte has left the port (FlushFileBuffers; the DLL's output ring empty), and the far end "
      "checks the pattern.\n")
    wb = rows.get("wine_bulk_echo_lib")
    if wb:
        w("DLL under Wine, echoed bulk (putBlock out while GetBlockTimeout takes the echo): "
          "%.2f MB in %.2f s = %.2f MB/s, CPU %.2f s/MB, %d bytes wrong.\n" % (wb[3], wb[0], wb[3] / wb[0], wb[1] / wb[3], wb[2]))
    if "bulk.png" in drawn:
        w("![Bulk transfer rates, natively and under Wine](bulk.png)\n")

    if calls:
        w("## System calls per echo and per MB (strace)\n")
        w("Each loop alone under `strace -ff` (bench/count_syscalls.py), at two sizes (1000 and 2000 "
          "round trips, 2 and 4 MB); the difference divided by the round trips or MB between them, "
          "so opening, closing and warming up cancel out. Every thread of the bench process counts; "
          "the far end does not. sched_yield comes from a waiting thread, so its count depends on "
          "timing, which strace slows; futex too, and the ioctl of a thread that looks at the "
          "driver again after each wake-up, so those vary between runs (putBlock out gave 1127 to "
          "1170 calls per MB in two trial runs on this tree, against this run's figure): read the "
          "read and write calls as the path's fixed cost. Under Wine (200 and "
          "400 round trips): the Linux calls of the Wine process's threads; the Wine server is not "
          "under strace, so a request to it counts as the calls that send it and read the answer.\n")
        w("| loop | per | calls | of them sched_yield | by call |")
        w("|---|---|---:|---:|---|")
        for key, label in (("one-raw-echo", "raw termios loop: echo"), ("one-lib-echo", "library: Putchar + GetCharTimeout"),
                           ("one-raw-in", "raw termios loop: bulk in, 4 KB reads"), ("one-lib-in", "library: GetBlockTimeout, 4 KB"),
                           ("one-raw-out", "raw termios loop: bulk out, 4 KB writes"), ("one-lib-out", "library: putBlock, 4 KB"),
                           ("one-wine-echo-raw", "Wine: raw Win32 loop, WriteFile + ReadFile"),
                           ("one-wine-echo-lib", "Wine: the DLL, Putchar + GetCharTimeout")):
            c = calls.get(key)
            if c:
                by = ", ".join("%s %.1f" % kv for kv in c["by_call"].items())
                w("| %s | %s | %.1f | %.1f | %s |" % (label, "round trip" if c["unit"] == "echo" else "MB",
                                                      c["total"], c["sched_yield"], by))
        w("")

    w("## Delays: overshoot beyond the time asked for\n")
    w("| wait | p50 µs | p99 µs | raw: clock_nanosleep p50 µs | p99 µs | p50 / raw |")
    w("|---|---:|---:|---:|---:|---:|")
    for key, label in (("kdelay1", "kdelay(1)"), ("kdelay10", "kdelay(10)"),
                       ("us100", "delay_in_microseconds_with_async(100)")):
        l, r = rows.get("delay_%s_lib" % key), rows.get("delay_%s_raw" % key)
        if l and r:
            w("| %s | %s | %s | %s | %s | %.3f |" % (label, us(l[0]), us(l[1]), us(r[0]), us(r[1]), l[0] / r[0]))
    w("\nThe library's waits park the thread until shortly before their end (%s µs on Linux, "
      "where a park may end that much late) and spin the rest on the microsecond clock, letting "
      "the engine run on each pass, so they overshoot less than a plain sleep.\n" % LATENESS_US)

    w("## CPU while waiting\n")
    w("2 s waits on an open port with nothing arriving, beside the same process asleep "
      "(clock_nanosleep / Sleep) with the port open, which is what the engine's own threads "
      "cost. Native: this process (host thread and engine threads). Under Wine: the Windows "
      "process, and the Wine server beside it (from its /proc stat, 10 ms steps). The drain "
      "waits on a line whose far end reads nothing, so its output stays queued.\n")
    w("| wait | native: wall s | CPU s | % of a core | Wine: wall s | process CPU s | % of a core | Wine server CPU s | % of a core |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for key, label in (("asleep", "asleep, port open"), ("kdelay", "kdelay(2000)"),
                       ("getchar", "GetCharTimeout(36 ticks), no input"),
                       ("drain", "DrainoutBuffer(2000), output stopped"),
                       ("gone", "device gone: asleep, port open, far end hung up")):
        n, wn = rows.get("wait_" + key), rows.get("wine_wait_" + key)
        cells = ["%.2f | %.3f | %.1f%%" % (n[0], n[1], 100 * n[1] / n[0]) if n else "| |"]
        if wn:
            server = "%.2f | %.1f%%" % (wn[2], 100 * wn[2] / wn[0]) if wn[2] >= 0 else "n/a | n/a"
            cells.append("%.2f | %.3f | %.1f%% | %s" % (wn[0], wn[1], 100 * wn[1] / wn[0], server))
        else:
            cells.append("| | | |")
        w("| %s | %s |" % (label, " | ".join(cells)))
    w("")
    w("Device gone: the port opened on a pty of its own, whose far end then closes the master "
      "(a hang-up) while the slave's node stays; the 2 s start at the hang-up, with the host "
      "thread asleep, so the row is what the engine's threads do about the dead line. %s\n"
      % gone_after(rows))
    w("Before the engine reported a lost device (the same measurement on the tree without it): "
      "%s.\n" % GONE_BEFORE)

    try:
        micro = json.load(open(micro_path))
        w("## Micro benchmarks (Google Benchmark)\n")
        w("Trace and log: one entry per iteration. Rings (simulated device, no threads): "
          "BM_QueueOutputBlock/n queues an n-byte block and takes it out as the output thread "
          "does; BM_InputFillAndTake/n moves 8 KB from the driver into the input ring and takes "
          "it a byte at a time (n = 1) or in runs of n bytes.\n")
        w("| benchmark | ns per iteration | ns per byte |")
        w("|---|---:|---:|")
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
        for b in micro.get("benchmarks", []):
            ns = b["real_time"] * scale.get(b.get("time_unit", "ns"), 1.0)
            per_byte = "%.2f" % (1e9 / b["bytes_per_second"]) if "BM_AddLog" not in b["name"] and b.get("bytes_per_second") else ""
            w("| %s | %.1f | %s |" % (b["name"], ns, per_byte))
        w("")
    except (OSError, ValueError):
        w("(micro benchmarks did not run)\n")
    print("\n".join(out))


if __name__ == "__main__":
    main()
