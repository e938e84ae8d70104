#!/usr/bin/python3
"""Runs a test program with a pseudo-terminal as its serial port and plays the far end.

The pty slave is what the program opens: natively through SERIALCM_COM<n>, under Wine through
the symlink $WINEPREFIX/dosdevices/com<n>. The slave stays open here for the whole run so the
master never reads EIO between the program's opens and closes.

Far-end modes:
  echo        every byte read from the master is written back
  sink FILE   every byte read is appended to FILE
  idle        the far end reads and drops nothing; the pty just exists
The program's exit code is this script's exit code.
"""
import argparse
import os
import select
import subprocess
import sys
import threading
import tty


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
    ap.add_argument("--mode", default="echo", choices=["echo", "sink", "idle"])
    ap.add_argument("--file", help="file for sink mode")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd

    master, slave = os.openpty()
    tty.setraw(slave)
    os.set_blocking(master, False)
    slave_path = os.ttyname(slave)

    env = dict(os.environ)
    env["SERIALCM_COM%d" % args.com] = slave_path
    env["QX_TEST_COM"] = str(args.com)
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
    worker = threading.Thread(target=far_end, args=(master, args.mode, args.file, stop), daemon=True)
    worker.start()
    try:
        rc = subprocess.call(cmd, env=env, stdin=subprocess.DEVNULL)
    finally:
        stop.set()
        worker.join(1)
        if link and os.path.islink(link):
            os.unlink(link)
        os.close(slave)
        os.close(master)
    sys.exit(rc)


if __name__ == "__main__":
    main()
