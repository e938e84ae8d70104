#!/usr/bin/python3
"""Echo round trip through pyserial: one byte out, the far end echoes it, one byte in.

Usage: pyserial_echo.py SLAVE_PATH COUNT
Prints "echo_pyserial<TAB>p50_ns<TAB>p99_ns<TAB>count" and the line "centiles_echo_pyserial" with
the 0th to 100th percentiles, for bench/e2e_bench.cpp to pass on.
"""
import sys
import time

import serial


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    port = serial.Serial(path, 115200, bytesize=8, parity="N", stopbits=1, timeout=1.0)
    samples = []
    for i in range(-count // 10, count):  # the first tenth warms up
        b = bytes([i & 0xFF])
        t0 = time.perf_counter_ns()
        port.write(b)
        r = port.read(1)
        t1 = time.perf_counter_ns()
        if r != b:
            sys.exit("pyserial echo: got %r for %r" % (r, b))
        if i >= 0:
            samples.append(t1 - t0)
    port.close()
    samples.sort()
    pick = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))]
    print("echo_pyserial\t%d\t%d\t%d" % (pick(0.50), pick(0.99), len(samples)))
    # The 0th to 100th percentiles, for the report's distribution plot.
    centiles = [samples[min(len(samples) - 1, len(samples) * q // 100)] for q in range(101)]
    print("centiles_echo_pyserial\t" + "\t".join(str(c) for c in centiles))


if __name__ == "__main__":
    main()
