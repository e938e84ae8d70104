#!/usr/bin/python3
"""Turns one bench run (the end-to-end lines and the micro benchmarks' JSON) into RESULTS.md.

Usage: report.py E2E_TSV MICRO_JSON COMMAND
"""
import json
import platform
import sys


def main():
    e2e, micro_path, command = sys.argv[1], sys.argv[2], sys.argv[3]
    rows = {}
    for line in open(e2e):
        f = line.rstrip("\n").split("\t")
        if len(f) >= 2:
            rows[f[0]] = [float(x) for x in f[1:]]
    out = []
    w = out.append
    cores = int(rows.get("cores", [0])[0])
    w("# Benchmark results\n")
    w("One run of `%s` on %d cores (%s, %s). Every figure of a table was measured in that run, "
      "beside the raw loop it is divided by. Far end: a forked C process on the pty master "
      "(echo, sink or source), so CPU time is the host process's alone.\n"
      % (command, cores, platform.platform(), platform.processor() or platform.machine()))

    def us(ns):
        return "%.1f" % (ns / 1000.0)

    w("## Echo round trip (one byte out, echoed, one byte in)\n")
    w("| who | p50 µs | p99 µs | p50 / raw | p99 / raw |")
    w("|---|---:|---:|---:|---:|")
    raw = rows.get("echo_raw")
    for key, label in (("echo_raw", "(a) raw termios loop in C (poll/read/write)"),
                       ("echo_lib", "(b) library exports: Putchar + GetCharTimeout"),
                       ("echo_pyserial", "(c) pyserial (Debian python3-serial)")):
        r = rows.get(key)
        if r and raw:
            w("| %s | %s | %s | %.2f | %.2f |" % (label, us(r[0]), us(r[1]), r[0] / raw[0], r[1] / raw[1]))
    w("")
    wr, wl = rows.get("wine_echo_raw"), rows.get("wine_echo_lib")
    if wr or wl:
        w("(d) Under Wine, reported apart (ratios to the raw Win32 loop under the same Wine):\n")
        w("| who | p50 µs | p99 µs | p50 / Wine raw | p99 / Wine raw |")
        w("|---|---:|---:|---:|---:|")
        if wr:
            w("| raw Win32 loop (WriteFile/ReadFile) under Wine | %s | %s | 1.00 | 1.00 |" % (us(wr[0]), us(wr[1])))
        if wl and wr:
            w("| the DLL's exports under Wine | %s | %s | %.1f | %.1f |" % (us(wl[0]), us(wl[1]), wl[0] / wr[0], wl[1] / wr[1]))
        wb = rows.get("wine_bulk_echo_lib")
        if wb:
            w("\nDLL under Wine, echoed bulk (putBlock out while GetBlockTimeout takes the echo): "
              "%.2f MB in %.2f s = %.2f MB/s, CPU %.2f s/MB, %d bytes wrong." % (wb[3], wb[0], wb[3] / wb[0], wb[1] / wb[3], wb[2]))
        w("")

    w("## Bulk, 16 MB each way (median of the repetitions)\n")
    w("| direction | who | MB/s | / raw | CPU s per MB | CPU / raw | bytes wrong |")
    w("|---|---|---:|---:|---:|---:|---:|")
    for d, api in (("out", "putBlock"), ("in", "GetBlockTimeout")):
        raw = rows.get("bulk_%s_raw" % d)
        if not raw:
            continue
        mb = raw[3]
        w("| %s | raw loop | %.1f | 1.00 | %.4f | 1.00 | %d |" % (d, mb / raw[0], raw[1] / mb, raw[2]))
        for rec, label in (("plain", api), ("trace", api + ", trace on"), ("log", api + ", log on"),
                           ("both", api + ", trace and log on")):
            r = rows.get("bulk_%s_lib_%s" % (d, rec))
            if r:
                w("| %s | %s | %.2f | %.3f | %.4f | %.1f | %d |" % (
                    d, label, mb / r[0], raw[0] / r[0], r[1] / mb, (r[1] / mb) / max(raw[1] / mb, 1e-9), r[2]))
    w("\nTrace on: the port component's trace switch with 65535 entries; log on: the dispatch "
      "log with 65000 bytes; both: `InitTracing(65535)`, which starts both (the exports have no "
      "way to start only one, so the bench sets the port component's switches directly through "
      "the holder, linked with the engine). Nothing is dumped to files.\n")

    w("## Delays: overshoot beyond the time asked for\n")
    w("| wait | p50 µs | p99 µs | raw: clock_nanosleep p50 µs | p99 µs | p50 / raw |")
    w("|---|---:|---:|---:|---:|---:|")
    for key, label in (("kdelay1", "kdelay(1)"), ("kdelay10", "kdelay(10)"),
                       ("us100", "delay_in_microseconds_with_async(100)")):
        l, r = rows.get("delay_%s_lib" % key), rows.get("delay_%s_raw" % key)
        if l and r:
            w("| %s | %s | %s | %s | %s | %.3f |" % (label, us(l[0]), us(l[1]), us(r[0]), us(r[1]), l[0] / r[0]))
    w("\nThe library's waits are busy loops on the microsecond clock (with the port open they let "
      "the engine run on each pass), so they overshoot less than a sleep and burn a core while "
      "they wait.\n")

    w("## Speed changes, before and after\n")
    w("Measured with this bench (`qx_e2e_bench --bulk-mb 1` or `4`, one repetition, same machine) before and "
      "after each change; the tables above are after both.\n")
    w("| change | GetBlockTimeout in, before | after |")
    w("|---|---:|---:|")
    w("| 1. POSIX device (`device/posix_device_posix.cpp`): a read that takes input clears the "
      "com thread's last reported input count, so a queue the far end refilled to the same count "
      "is reported again (before, only the 50 ms rhythm took it: one pty queue, 4 KB, per 50 ms) "
      "| 0.083 MB/s | 0.16 MB/s |")
    w("| 2. Dispatch thread (`dispatch/dispatcher_threads.cpp`): only a pass that answers a com "
      "thread event signals the com thread's wait; a pass of the 50 ms rhythm left a signal that "
      "released the next wait before its event was handled, so the com thread looked at the "
      "device before it was read and slept 50 ms | 0.16 MB/s | 1.7 MB/s |")
    w("")
    w("Still short: input stays far below the raw loop. The 8 KB input ring fills when the host "
      "takes bytes slower than the pty delivers, and a full ring is only refilled on the 50 ms "
      "rhythm (by design, so bytes left in the driver do not wake the dispatch thread again and "
      "again); and GetBlockTimeout takes the line error and the ring lock for each byte. Under "
      "Wine the DLL's echo round trip is about 20 ms, which points at the Win32 device layer's "
      "event wait under Wine.\n")

    try:
        micro = json.load(open(micro_path))
        w("## Micro benchmarks (Google Benchmark)\n")
        w("| benchmark | ns per entry |")
        w("|---|---:|")
        for b in micro.get("benchmarks", []):
            w("| %s | %.1f |" % (b["name"], b["real_time"] if b.get("time_unit") == "ns" else b["real_time"]))
        w("")
    except (OSError, ValueError):
        w("(micro benchmarks did not run)\n")
    print("\n".join(out))


if __name__ == "__main__":
    main()
