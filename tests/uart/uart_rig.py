#!/usr/bin/python3
"""Host side of the UART rig (started by scripts/uart-rig, which builds the guest image).

Boots a QEMU guest (TCG) with three 16550A UARTs under Linux's 8250 driver and an FTDI USB
serial adapter on an xHCI controller:
  ttyS0    the console: the job's output, between the markers of tests/uart/guest_run.py
  ttyS1    the UART under test, joined to a pty of this machine whose master is its far end;
           QEMU opens the slave, so it programs the pty with the speed and framing the guest
           set, and with the modem shim preloaded into QEMU (--shim) the guest's modem inputs
           are the shim's and its DTR, RTS and breaks land in the shim's state
  ttyS2    the control channel: one command line, one reply line (below)
  ttyUSB0  the adapter (QEMU's usb-serial under the guest's ftdi_sio), joined the same way to
           a second pty of this machine; the device can be unplugged and plugged back
and runs one command in it (see guest_run.py for its environment). The exit status is the
command's; its output is printed as it comes. The boot's own messages are shown only when the
guest fails to run the command.

Control protocol: the commands on one pty of tests/support/far_end/rig_far_end.py, for pty 0 (the
UART's far end) or pty 1 (the adapter's), plus:
  RESET id           a new user of the device: far end unstalled, its buffer dropped, modem
                     inputs off
  BREAK id           the far end sends a break (QEMU's chardev-send-break, over QMP)
  ERRORS ...         refused: the emulated devices make no parity, framing or overrun errors
  STALL 1 1, PACE 1 n  refused: the emulator would stop until the far end reads
  UNPLUG 1           the adapter leaves the guest (device_del; the reply comes once QEMU has
                     deleted it); its far end stays as it is, ready for the re-plug
  PLUG 1             the adapter comes back with the same properties (device_add); the reply
                     comes once QEMU has added it, not once the guest has its node
"""
import argparse
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "far_end"))
import rig_far_end  # noqa: E402  (the far end's pty, the shim's state file, the commands)

START, EXIT = "@@QXRIG-START@@", "@@QXRIG-EXIT "
PR_SET_PDEATHSIG = 1


def die_with_parent():
    # QEMU ends with this process however it ends, even by SIGKILL.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Qmp:
    def __init__(self, path):
        self.path = path
        self.sock = None
        self.lock = threading.Lock()
        self.events = []  # events read while waiting for a reply, for wait_event

    def _connect(self):
        if self.sock is None:
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.connect(self.path)
            self.file = self.sock.makefile("rwb", buffering=0)
            self.file.readline()  # greeting
            self._send({"execute": "qmp_capabilities"})

    def command(self, name, **arguments):
        with self.lock:
            self._connect()
            self._send({"execute": name, "arguments": arguments})

    def wait_event(self, name, timeout, **data):
        """Waits for an event whose data has these values; False when none came in time."""
        end = time.monotonic() + timeout
        with self.lock:
            self._connect()
            while True:
                for e in self.events:
                    if e.get("event") == name and all(e.get("data", {}).get(k) == v for k, v in data.items()):
                        self.events.remove(e)
                        return True
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.sock.settimeout(left)
                try:
                    line = self.file.readline()
                except (socket.timeout, OSError):
                    return False
                finally:
                    self.sock.settimeout(None)
                if line:
                    self.events.append(json.loads(line))

    def _send(self, message):
        self.file.write(json.dumps(message).encode() + b"\n")
        while True:
            reply = json.loads(self.file.readline())
            if "return" in reply:
                return
            if "error" in reply:
                raise RuntimeError(reply["error"].get("desc", "QMP error"))
            if "event" in reply:
                self.events = self.events[-63:] + [reply]


# The adapter as QEMU's monitor adds it, at the start and at each re-plug.
ADAPTER = {"driver": "usb-serial", "chardev": "u", "bus": "xhci.0", "id": "ftdi"}
# A device_add sent a few ms after the device_del is never seen by the guest (its xHCI driver
# is still tearing the old port down); this long after it, it always is.
REPLUG_GAP = 1.5


class FarEnd:
    """The far ends of ttyS1 (pty 0) and of the adapter (pty 1), and the commands the guest
    sends for them."""

    def __init__(self, shim, qmp):
        self.shim = shim
        self.ptys = [rig_far_end.Pty(shim), rig_far_end.Pty(shim)]
        self.chardevs = ["dut", "u"]
        self.qmp = qmp
        self.unplugged_at = None  # when QEMU deleted the adapter; None while it is plugged

    def run(self, w):
        cmd = w[0].upper()
        if len(w) < 2 or w[1] not in ("0", "1"):
            raise ValueError("no pty %s" % (w[1] if len(w) > 1 else ""))
        which = int(w[1])
        pty = self.ptys[which]
        if cmd == "RESET":
            pty.stop_stream()
            pty.stalled = False
            pty.pace = 0
            pty.flush()
            if self.shim:
                self.shim.set_inputs(pty.slot, False, False, False, False)
            return ""
        if cmd == "BREAK":
            self.qmp.command("chardev-send-break", id=self.chardevs[which])
            return ""
        if cmd == "ERRORS":
            raise ValueError("the emulated devices make no line errors")
        if which == 1 and cmd in ("STALL", "PACE") and w[2:3] != ["0"]:
            # QEMU's usb-serial writes what the guest sends with a blocking write of all of it:
            # a far end that stops or slows reading stops the whole guest.
            raise ValueError("the adapter's far end reads everything at once (a stalled one stops the guest)")
        if cmd in ("UNPLUG", "PLUG"):
            if which != 1:
                raise ValueError("only the adapter (pty 1) can be unplugged")
            return self.unplug() if cmd == "UNPLUG" else self.plug()
        return rig_far_end.pty_command(pty, w)

    def unplug(self):
        if self.unplugged_at is not None:
            raise ValueError("the adapter is unplugged")
        self.qmp.command("device_del", id="ftdi")
        if not self.qmp.wait_event("DEVICE_DELETED", 30, device="ftdi"):
            raise ValueError("QEMU did not delete the adapter within 30 s")
        self.unplugged_at = time.monotonic()
        return ""

    def plug(self):
        if self.unplugged_at is None:
            raise ValueError("the adapter is plugged")
        wait = self.unplugged_at + REPLUG_GAP - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        # Whatever went to or came from the gone adapter is not the new one's: the stream stops,
        # and what the emulator had not yet read from the far end's pty is dropped.
        pty = self.ptys[1]
        pty.stop_stream()
        termios.tcflush(pty.slave, termios.TCIFLUSH)
        pty.flush()
        self.qmp.command("device_add", **ADAPTER)
        self.unplugged_at = None
        return ""

    def serve(self, conn):
        with conn.makefile("rb") as lines:
            rig_far_end.serve_lines(lines, conn.sendall, self.run)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True, help="folder with vmlinuz and initrd")
    ap.add_argument("--wine", help="a booted Wine prefix: the command runs under Wine in it (the guest's changes stay there)")
    ap.add_argument("--shim", help="modem shim build directory (holds $LIB/libqxmodemshim.so)")
    ap.add_argument("--com", type=int, default=41, help="the COM number of the UART")
    ap.add_argument("--timeout", type=float, default=1200, help="seconds before the guest is stopped")
    ap.add_argument("--smp", type=int, default=4)
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd
    if not cmd:
        ap.error("no command")

    # The command runs in the guest's /tmp: a program named by a relative path is found here.
    if "/" in cmd[0]:
        cmd[0] = os.path.abspath(cmd[0])
    rundir = tempfile.mkdtemp(prefix="run-", dir=os.path.join(os.path.dirname(args.image)))
    env = {k: v for k, v in os.environ.items()
           if k.startswith(("QX_", "SERIALCM_", "GTEST_", "ASAN_", "UBSAN_", "TSAN_", "LANG", "LC_"))}
    if args.shim:
        env["QX_UART_MODEM"] = "1"  # the far end drives and sees the modem lines
    job = {"cmd": cmd, "env": env, "cwd": "/tmp", "com": args.com,
           "wine": os.path.abspath(args.wine) if args.wine else None}
    with open(os.path.join(rundir, "job.json"), "w") as f:
        json.dump(job, f)

    shim = rig_far_end.ShimState() if args.shim else None
    qmp = Qmp(os.path.join(rundir, "qmp.sock"))
    far = FarEnd(shim, qmp)
    listeners = {}
    for name in ("con", "ctl"):
        s = socket.socket(socket.AF_UNIX)
        s.bind(os.path.join(rundir, name + ".sock"))
        s.listen(1)
        listeners[name] = s

    qemu_env = dict(os.environ)
    if shim:
        qemu_env["QX_SHIM_STATE"] = shim.path
        qemu_env["QX_SHIM_TTY"] = far.ptys[0].path
        qemu_env["LD_PRELOAD"] = os.path.join(os.path.abspath(args.shim), "$LIB", "libqxmodemshim.so")
    append = ("console=ttyS0 quiet loglevel=1 panic=-1 8250.nr_uarts=4 "
              "qxrunner=%s qxjob=%s" % (os.path.join(HERE, "guest_run.py"), os.path.join(rundir, "job.json")))
    qemu = ["qemu-system-x86_64", "-M", "pc", "-accel", "tcg,thread=multi", "-smp", str(args.smp),
            "-m", "2048", "-nodefaults", "-display", "none", "-no-reboot", "-net", "none",
            "-kernel", os.path.join(args.image, "vmlinuz"), "-initrd", os.path.join(args.image, "initrd"),
            "-append", append,
            "-chardev", "socket,id=con,path=%s/con.sock" % rundir, "-serial", "chardev:con",
            "-chardev", "serial,id=dut,path=%s" % far.ptys[0].path, "-serial", "chardev:dut",
            "-chardev", "socket,id=ctl,path=%s/ctl.sock" % rundir, "-serial", "chardev:ctl",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", "serial,id=u,path=%s" % far.ptys[1].path,
            "-device", ",".join(["usb-serial"] + ["%s=%s" % kv for kv in ADAPTER.items() if kv[0] != "driver"]),
            "-virtfs", "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap",
            "-qmp", "unix:%s/qmp.sock,server=on,wait=off" % rundir]

    boot_log = bytearray()
    state = {"rc": None, "started": False}
    proc = None
    qemu_log = open(os.path.join(rundir, "qemu.log"), "wb")

    def console(conn):
        pending = b""
        out = sys.stdout.buffer
        for chunk in iter(lambda: conn.recv(65536), b""):
            if state["rc"] is not None:
                continue  # the guest powering off
            pending += chunk.replace(b"\r", b"")
            if not state["started"]:
                boot_log.extend(chunk)
                mark = pending.find(START.encode() + b"\n")
                if mark < 0:
                    pending = pending[-64:]
                    continue
                state["started"] = True
                pending = pending[mark + len(START) + 1:]
            # Everything up to a possible partial marker goes out now.
            end = pending.find(EXIT.encode())
            if end >= 0:
                tail = pending[end + len(EXIT):]
                if b"@@" not in tail:
                    continue
                out.write(pending[:end])
                out.flush()
                state["rc"] = int(tail.split(b"@@")[0])
                pending = b""
                continue
            keep = len(EXIT)
            if len(pending) > keep:
                out.write(pending[:-keep])
                out.flush()
                pending = pending[-keep:]

    def accept(name, handler):
        try:
            conn, _ = listeners[name].accept()
        except OSError:
            return
        with conn:
            try:
                handler(conn)
            except OSError:
                pass

    def stopped(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGHUP, stopped)
    rc = 1
    try:
        proc = subprocess.Popen(qemu, env=qemu_env, stdin=subprocess.DEVNULL, stdout=qemu_log,
                                stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        workers = [threading.Thread(target=accept, args=("con", console), daemon=True),
                   threading.Thread(target=accept, args=("ctl", far.serve), daemon=True)]
        for w in workers:
            w.start()
        try:
            proc.wait(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            print("uart-rig: the guest did not finish within %d s; stopped" % args.timeout, flush=True)
        workers[0].join(5)
        if state["rc"] is not None:
            rc = state["rc"]
        elif not state["started"] and proc.poll() not in (None, 0):
            qemu_log.flush()
            with open(os.path.join(rundir, "qemu.log"), "rb") as f:
                why = f.read().decode("utf-8", "replace").strip().splitlines()
            print("uart-rig: cannot run QEMU on this machine: %s" % (why[-1] if why else "exit %d" % proc.returncode),
                  flush=True)
        else:
            sys.stdout.flush()
            if not state["started"]:
                sys.stdout.buffer.write(boot_log.replace(b"\r", b""))
            qemu_log.flush()
            with open(os.path.join(rundir, "qemu.log"), "rb") as f:
                sys.stdout.buffer.write(f.read())
            print("uart-rig: the guest ended without the command's exit status (QEMU: %s)"
                  % ("still running" if proc.poll() is None else "exit %d" % proc.returncode), flush=True)
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        for s in listeners.values():
            s.close()
        for pty in far.ptys:
            pty.close()
        if shim:
            shim.close()
        qemu_log.close()
        subprocess.call(["rm", "-rf", rundir])
    sys.exit(rc)


if __name__ == "__main__":
    main()
