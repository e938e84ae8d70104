#!/usr/bin/python3
"""The rig's job inside the guest (chrooted into the host's root with a layer in the guest's
memory over it, so it is writable there and unchanged here).

Runs the job's command with a serial device of the guest as its serial port and streams its
output to the console (/dev/ttyS0), between a start and an exit marker the host reads. The
devices (a kind names each):
  uart  /dev/ttyS1    the 16550A; the device a command starts with
  usb   /dev/ttyUSB0  the FTDI adapter, which the test programs can unplug and plug back
The command's environment names the device in use: QX_UART (its path), QX_UART_KIND,
QX_TEST_PORT, SERIALCM_COM<com>; under Wine COM<com> of the prefix is linked to it.

The test program reaches the device's far end the way it reaches the pty rig: the control mode
of tests/support/far_end/ptyrig.py over TCP at 127.0.0.1:QX_RIG_PORT. A relay here serves that port
and carries each command over /dev/ttyS2 to the host, which plays the far ends.
  NEW com      -> OK 1 /dev/...   (the device in use; com > 0 maps it as COM<com> under Wine)
  CLOSE id     ends that use of it
  DEVICE kind  -> OK /dev/...     the device the next users get (and COM<com> of the job)
  PLUG id      -> OK /dev/...     the adapter comes back (see tests/uart/uart_rig.py); the
               reply comes once the guest has its node (named), set raw as at the start
  any other    goes to the host with its id replaced by the far end's (see uart_rig.py)
A connection that ends releases the device and resets its far end (unstalled, buffer dropped).

  guest_run.py --device kind     (in the job's command) switches the relay to that device and
                                 prints its path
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

# kind -> (device, the id of its far end on the host)
DEVICES = {"uart": ("/dev/ttyS1", "0"), "usb": ("/dev/ttyUSB0", "1")}
CONTROL = "/dev/ttyS2"
# The adapter's node comes about 3.5 s after boot (or a re-plug) under emulation; a busy host
# can make that much slower.
NODE_LIMIT = 60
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

    def __init__(self, channel, dosdevices, com):
        super().__init__(("127.0.0.1", 0), RelayHandler)
        self.channel = channel
        self.dosdevices = dosdevices
        self.com = com
        self.lock = threading.Lock()
        self.user = None  # the connection that holds the device through NEW
        self.links = []
        self.kind = "uart"

    def device(self):
        return DEVICES[self.kind][0]

    def far(self):
        return DEVICES[self.kind][1]

    def link(self, com):
        """Maps COM<com> of the prefix to the device in use."""
        link = os.path.join(self.dosdevices, "com%d" % com)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(self.device(), link)
        return link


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
        srv.channel.ask("RESET " + srv.far())

    def run(self, w):
        srv = self.server
        cmd = w[0].upper()
        if cmd == "NEW":
            com = int(w[1]) if len(w) > 1 else 0
            with srv.lock:
                if srv.user is not None and srv.user is not self:
                    return "ERR the device is in use by another connection"
                srv.user = self
                if com > 0 and srv.dosdevices:
                    srv.links.append(srv.link(com))
            reply = srv.channel.ask("RESET " + srv.far())
            return "OK 1 " + srv.device() if reply.startswith("OK") else reply
        if cmd == "CLOSE":
            with srv.lock:
                if srv.user is self:
                    srv.user = None
            srv.channel.ask("RESET " + srv.far())
            return "OK"
        if cmd == "DEVICE":
            kind = w[1] if len(w) > 1 else ""
            if kind not in DEVICES:
                return "ERR no device kind %s" % kind
            if not wait_node(DEVICES[kind][0], 0):
                return "ERR %s is not in the guest" % DEVICES[kind][0]
            with srv.lock:
                if srv.user is not None:
                    return "ERR the device is in use by another connection"
                srv.kind = kind
                if srv.dosdevices:
                    srv.link(srv.com)
            return "OK " + srv.device()
        if len(w) > 1:
            w = [w[0], srv.far()] + w[2:]
        reply = srv.channel.ask(" ".join(w))
        if cmd == "PLUG" and reply.startswith("OK"):
            # The host cannot see the guest's node. The program should find the adapter as a
            # user would, with the settings it had when the guest first saw it; under a new
            # name when the kernel still holds the old one for a descriptor left open.
            node = wait_new_usb_node(NODE_LIMIT)
            if node is None:
                return "ERR the adapter's node did not come back within %d s" % NODE_LIMIT
            os.close(raw_tty(node))
            return "OK " + node
        return reply


def wait_new_usb_node(limit):
    """The first /dev/ttyUSB* node that opens, waiting up to limit seconds; None if none."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        for name in sorted(os.listdir("/dev")):
            if name.startswith("ttyUSB") and wait_node("/dev/" + name, 0):
                return "/dev/" + name
        time.sleep(0.05)
    return None


def wait_node(path, limit):
    """True once the device node exists and opens; waits up to limit seconds."""
    end = time.monotonic() + limit
    while True:
        try:
            os.close(os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))
            return True
        except OSError:
            if time.monotonic() >= end:
                return False
        time.sleep(0.05)


def switch_device(kind):
    """The job's side of DEVICE: prints the device's path; exit status 1 on a refusal."""
    with socket.create_connection(("127.0.0.1", int(os.environ["QX_RIG_PORT"]))) as s:
        s.sendall(("DEVICE %s\n" % kind).encode("ascii"))
        reply = s.makefile("rb").readline().decode("ascii", "replace").strip()
    if not reply.startswith("OK "):
        sys.exit("guest_run: %s" % reply)
    print(reply[3:])


def main():
    if sys.argv[1] == "--device":
        return switch_device(sys.argv[2])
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
        os.symlink(DEVICES["uart"][0], os.path.join(dosdevices, "com%d" % com))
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
        env["QX_TEST_PORT"] = DEVICES["uart"][0]
    env["SERIALCM_COM%d" % com] = DEVICES["uart"][0]
    env["QX_TEST_COM"] = str(com)
    env["QX_UART"] = DEVICES["uart"][0]
    env["QX_UART_KIND"] = "uart"

    # The devices start raw, as the pty rig starts its ptys: under Wine the port's settings
    # begin as the tty's, and a serial tty's defaults (XON/XOFF taken by the driver, CR made
    # LF) would otherwise come along into the program's device state.
    for kind, (device, _) in sorted(DEVICES.items()):
        if wait_node(device, NODE_LIMIT):
            os.close(raw_tty(device))
        else:
            out.write(("guest_run: no %s (%s) in the guest\n" % (device, kind)).encode())

    relay = Relay(Channel(), dosdevices, com)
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
