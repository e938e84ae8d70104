#!/usr/bin/python3
"""Runs a test program with a pseudo-terminal as its serial port and plays the far end.

The pty slave is what the program opens: natively through SERIALCM_COM<n>, under Wine through
the symlink $WINEPREFIX/dosdevices/com<n>. The slave stays open here for the whole run so the
master never reads EIO between the program's opens and closes.

Far-end modes:
  echo        every byte read from the master is written back
  sink FILE   every byte read is appended to FILE
  idle        the far end reads and drops nothing; the pty just exists
  control     the program drives the far end itself over TCP (see RigServer below): the rig
              listens on 127.0.0.1 at an ephemeral port, exported to the program as
              QX_RIG_PORT
With --shim DIR (the modem shim's build directory) the rig also preloads the modem-line shim
into the program (LD_PRELOAD=DIR/$LIB/libqxmodemshim.so) and keeps the shim's state file, so
modem inputs, error counters and the program's DTR/RTS/breaks are visible here.
The program's exit code is this script's exit code.
"""
import argparse
import os
import select
import socket
import socketserver
import subprocess
import sys
import threading
import tty

from rig_far_end import Pty, ShimState, pty_command, serve_lines


class RigServer(socketserver.ThreadingTCPServer):
    """Control protocol: one command per line, one reply line "OK[ text]" or "ERR text".
      NEW com                       -> OK id slavepath   (com > 0: also COM<com> under Wine)
      CLOSE id
    and the commands on one pty of rig_far_end.py (WRITE, READ, STALL, SETMODEM, ...).
    Id 0 is the pty the rig made at start; ptys made by NEW close with their connection."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, primary, shim, prefix):
        super().__init__(("127.0.0.1", 0), RigHandler)
        self.ptys = {0: primary}
        self.next_id = 1
        self.shim = shim
        self.prefix = prefix
        self.lock = threading.Lock()


class RigHandler(socketserver.StreamRequestHandler):
    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        owned = []

        def send(data):
            self.wfile.write(data)
            self.wfile.flush()

        try:
            serve_lines(self.rfile, send, lambda words: self.run(words, owned))
        except (ConnectionError, OSError):
            pass
        finally:
            for pid in owned:
                with self.server.lock:
                    pty = self.server.ptys.pop(pid, None)
                if pty:
                    pty.close()

    def pty(self, word):
        with self.server.lock:
            pty = self.server.ptys.get(int(word))
        if pty is None:
            raise ValueError("no pty %s" % word)
        return pty

    def run(self, w, owned):
        cmd = w[0].upper()
        srv = self.server
        if cmd == "NEW":
            pty = Pty(srv.shim, srv.prefix, int(w[1]) if len(w) > 1 else 0)
            with srv.lock:
                pid = srv.next_id
                srv.next_id += 1
                srv.ptys[pid] = pty
            owned.append(pid)
            return "%d %s" % (pid, pty.path)
        if cmd == "CLOSE":
            pid = int(w[1])
            if pid not in owned:
                raise ValueError("pty %d is not this connection's" % pid)
            owned.remove(pid)
            with srv.lock:
                pty = srv.ptys.pop(pid)
            pty.close()
            return ""
        if len(w) < 2:
            raise ValueError("%s needs a pty id" % cmd)
        return pty_command(self.pty(w[1]), w)


def far_end(master, mode, arg, stop):
    out = open(arg, "ab", buffering=0) if mode == "sink" else None
    while not stop.is_set():
        ready, _, _ = select.select([master], [], [], 0.02)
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
    ap.add_argument("--mode", default="echo", choices=["echo", "sink", "idle", "control"])
    ap.add_argument("--file", help="file for sink mode")
    ap.add_argument("--shim", help="modem shim build directory (holds $LIB/libqxmodemshim.so)")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd

    env = dict(os.environ)
    shim = None
    if args.shim:
        shim = ShimState()
        env["QX_SHIM_STATE"] = shim.path
        lib = os.path.join(os.path.abspath(args.shim), "$LIB", "libqxmodemshim.so")
        env["LD_PRELOAD"] = lib + (" " + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
        # A sanitizer runtime wants to come first; the shim only forwards to it.
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0" + (":" + env["ASAN_OPTIONS"] if env.get("ASAN_OPTIONS") else "")

    primary = Pty(shim) if args.mode == "control" else None
    if primary:
        master, slave = primary.master, primary.slave
    else:
        master, slave = os.openpty()
        tty.setraw(slave)
        os.set_blocking(master, False)
        if shim:
            shim.claim(os.fstat(slave).st_rdev)
    slave_path = os.ttyname(slave)

    env["SERIALCM_COM%d" % args.com] = slave_path
    env["QX_TEST_COM"] = str(args.com)
    if shim:
        env["QX_SHIM_TTY"] = slave_path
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
    server = None
    if primary:
        server = RigServer(primary, shim, args.prefix)
        env["QX_RIG_PORT"] = str(server.server_address[1])
        # A short poll: the rig ends that much sooner after the program (once per test case).
        worker = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
    else:
        worker = threading.Thread(target=far_end, args=(master, args.mode, args.file, stop), daemon=True)
    worker.start()
    try:
        rc = subprocess.call(cmd, env=env, stdin=subprocess.DEVNULL)
    finally:
        stop.set()
        if server:
            server.shutdown()
            server.server_close()
        worker.join(1)
        if link and os.path.islink(link):
            os.unlink(link)
        if primary:
            primary.close()
        else:
            os.close(slave)
            os.close(master)
        if shim:
            shim.close()
    sys.exit(rc)


if __name__ == "__main__":
    main()
