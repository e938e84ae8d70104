#!/usr/bin/python3
"""The rig's job inside the guest (chrooted into the host's root with a layer in the guest's
memory over it, so it is writable there and unchanged here).

Runs the job's command with /dev/ttyS1 (the UART under test) as its serial port and streams
its output to the console (/dev/ttyS0), between a start and an exit marker the host reads.

The test program reaches the UART's far end the way it reaches the pty rig: the control mode
of tests/support/ptyrig.py over TCP at 127.0.0.1:QX_RIG_PORT. A relay here serves that port
and carries each command over /dev/ttyS2 to the host, which plays the far end of /dev/ttyS1.
  NEW com      -> OK 1 /dev/ttyS1   (the one UART; com > 0 maps it as COM<com> under Wine)
  CLOSE id     ends that use of it
  any other    goes to the host with its id replaced by 0 (see tests/uart/uart_rig.py)
A connection that ends releases the UART and resets the far end (unstalled, buffer dropped).
"""
import json
import os
import socket
import socketserver
import subprocess
import sys
import termios
import threading
import time
import tty

UART = "/dev/ttyS1"
CONTROL = "/dev/ttyS2"
START, EXIT = "@@QXRIG-START@@", "@@QXRIG-EXIT %d@@"


def raw_tty(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[2] |= termios.CLOCAL
    attrs[4] = attrs[5] = termios.B115200
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


class Channel:
    """One command line to the host and its reply line, under a lock."""

    def __init__(self):
        self.fd = raw_tty(CONTROL)
        self.file = os.fdopen(self.fd, "r+b", buffering=0)
        self.lock = threading.Lock()
        self.pending = b""

    def ask(self, line):
        with self.lock:
            os.write(self.fd, (line + "\n").encode("ascii"))
            while b"\n" not in self.pending:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    return "ERR control channel closed"
                self.pending += chunk
            reply, _, self.pending = self.pending.partition(b"\n")
            return reply.decode("ascii", "replace").strip()


class Relay(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, channel, dosdevices):
        super().__init__(("127.0.0.1", 0), RelayHandler)
        self.channel = channel
        self.dosdevices = dosdevices
        self.lock = threading.Lock()
        self.user = None  # the connection that holds the UART through NEW
        self.links = []


class RelayHandler(socketserver.StreamRequestHandler):
    def handle(self):
        srv = self.server
        try:
            for raw in self.rfile:
                words = raw.decode("ascii", "replace").split()
                if not words:
                    continue
                out = self.run(words)
                self.wfile.write((out + "\n").encode("ascii"))
                self.wfile.flush()
        except (ConnectionError, OSError):
            pass
        finally:
            self.release()

    def release(self):
        srv = self.server
        with srv.lock:
            mine = srv.user is self
            if mine:
                srv.user = None
                for link in srv.links:
                    if os.path.islink(link):
                        os.unlink(link)
                srv.links = []
        srv.channel.ask("RESET")

    def run(self, w):
        srv = self.server
        cmd = w[0].upper()
        if cmd == "NEW":
            com = int(w[1]) if len(w) > 1 else 0
            with srv.lock:
                if srv.user is not None and srv.user is not self:
                    return "ERR the UART is in use by another connection"
                srv.user = self
                if com > 0 and srv.dosdevices:
                    link = os.path.join(srv.dosdevices, "com%d" % com)
                    if os.path.lexists(link):
                        os.unlink(link)
                    os.symlink(UART, link)
                    srv.links.append(link)
            reply = srv.channel.ask("RESET")
            return "OK 1 " + UART if reply.startswith("OK") else reply
        if cmd == "CLOSE":
            with srv.lock:
                if srv.user is self:
                    srv.user = None
            srv.channel.ask("RESET")
            return "OK"
        if len(w) > 1:
            w = [w[0], "0"] + w[2:]
        return srv.channel.ask(" ".join(w))


def main():
    with open(sys.argv[1]) as f:
        job = json.load(f)
    out = sys.stdout.buffer
    try:
        tty.setraw(1)
    except termios.error:
        pass
    env = dict(job["env"])
    env.setdefault("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin")
    env["HOME"] = "/tmp"
    env["TMPDIR"] = "/tmp"
    com = int(job["com"])
    dosdevices = None
    if job.get("wine"):
        prefix = job["wine"]  # the guest's writes to it stay in the guest
        dosdevices = os.path.join(prefix, "dosdevices")
        for name in os.listdir(dosdevices):
            if name.startswith("com"):
                os.unlink(os.path.join(dosdevices, name))
        os.symlink(UART, os.path.join(dosdevices, "com%d" % com))
        env.update(WINEPREFIX=prefix, WINEARCH="win32", WINEDEBUG="-all", DISPLAY="",
                   WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d")
        env["QX_TEST_PORT"] = "\\\\.\\COM%d" % com
        # One server for the run; Wine's own background programs start now, holding no pipe
        # of the command's.
        subprocess.call(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.call(["wine", "wineboot"], env=env, stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        env["QX_TEST_PORT"] = UART
    env["SERIALCM_COM%d" % com] = UART
    env["QX_TEST_COM"] = str(com)
    env["QX_UART"] = UART

    # The UART starts raw, as the pty rig starts its ptys: under Wine the port's settings begin
    # as the tty's, and a serial tty's defaults (XON/XOFF taken by the driver, CR made LF)
    # would otherwise come along into the program's device state.
    os.close(raw_tty(UART))

    relay = Relay(Channel(), dosdevices)
    env["QX_RIG_PORT"] = str(relay.server_address[1])
    threading.Thread(target=relay.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    out.write(("\n" + START + "\n").encode())
    out.flush()
    started = time.monotonic()
    # Pipes, not the console, as the command's streams: Wine's console would wrap a tty's
    # output in terminal escapes.
    proc = subprocess.Popen(job["cmd"], env=env, cwd=job.get("cwd") or "/tmp", stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    last = b"\n"
    for chunk in iter(lambda: proc.stdout.read1(65536), b""):
        out.write(chunk)
        out.flush()
        last = chunk[-1:]
    rc = proc.wait()
    if job.get("wine"):
        subprocess.call(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out.write(("%s%s %.1f s\n" % ("" if last == b"\n" else "\n", EXIT % rc, time.monotonic() - started)).encode())
    out.flush()


if __name__ == "__main__":
    main()
