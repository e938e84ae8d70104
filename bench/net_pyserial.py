#!/usr/bin/python3
"""pyserial's side of the network figures (bench/net_bench.py runs it): its rfc2217:// client
(Debian's python3-serial, used as it is) on the same ser2net and far end as the library's.

  net_pyserial.py URL echo N | out BYTES | in BYTES

Prints the same lines as bench/net_lib_client.cpp.
"""
import resource
import sys
import time

import serial


def cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def pattern(start, n):
    return bytes(((i ^ (i >> 8) ^ (i >> 16)) & 0xFF) for i in range(start, start + n))


def main():
    url, what, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    port = serial.serial_for_url(url, 115200, bytesize=8, parity="N", stopbits=1, timeout=1.0)
    if what == "echo":
        samples = []
        for i in range(-n // 10, n):
            b = bytes([i & 0xFF])
            t0 = time.perf_counter_ns()
            port.write(b)
            r = port.read(1)
            t1 = time.perf_counter_ns()
            if r != b:
                sys.exit("pyserial echo: got %r for %r" % (r, b))
            if i >= 0:
                samples.append(t1 - t0)
        samples.sort()
        pick = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))]
        print("echo\t%d\t%d\t%d" % (pick(0.5), pick(0.99), n))
    elif what == "out":
        # The pattern is made before the clock starts, as the library's client makes each block
        # only as it sends it (a small part of its time).
        blocks = [pattern(s, min(4096, n - s)) for s in range(0, n, 4096)]
        c0, t0 = cpu_seconds(), time.perf_counter()
        for block in blocks:
            port.write(block)
        ack = b""
        for _ in range(20):
            ack = port.read(1)
            if ack == b"K":
                break
        if ack != b"K":
            sys.exit("pyserial out: no acknowledgement from the far end")
        print("out\t%.6f\t%.6f" % (time.perf_counter() - t0, cpu_seconds() - c0))
    elif what == "in":
        want = pattern(0, n)
        c0, t0 = cpu_seconds(), time.perf_counter()
        port.write(b"G")
        got = bytearray()
        while len(got) < n:
            chunk = port.read(min(65536, n - len(got)))
            if not chunk:
                sys.exit("pyserial in: the far end stopped sending")
            got += chunk
        seconds, cpu = time.perf_counter() - t0, cpu_seconds() - c0
        errors = sum(1 for a, b in zip(got, want) if a != b)
        print("in\t%.6f\t%.6f\t%d" % (seconds, cpu, errors))
    else:
        sys.exit(__doc__)
    port.close()


if __name__ == "__main__":
    main()
