#!/usr/bin/python3
"""Host side of the UART rig (started by scripts/uart-rig, which builds the guest image).

Boots a QEMU guest (TCG) with three 16550A UARTs under Linux's 8250 driver:
  ttyS0  the console: the job's output, between the markers of tests/uart/guest_run.py
  ttyS1  the UART under test, joined to a pty of this machine whose master is its far end;
         QEMU opens the slave, so it programs the pty with the speed and framing the guest
         set, and with the modem shim preloaded into QEMU (--shim) the guest's modem inputs
         are the shim's and its DTR, RTS and breaks land in the shim's state
  ttyS2  the control channel: one command line, one reply line (below)
and runs one command in it (see guest_run.py for its environment). The exit status is the
command's; its output is printed as it comes. The boot's own messages are shown only when the
guest fails to run the command.

Control protocol: the commands on one pty of tests/support/rig_far_end.py, for pty 0, plus:
  RESET              a new user of the UART: far end unstalled, its buffer dropped, modem
                     inputs off
  BREAK 0            the far end sends a break (QEMU's chardev-send-break, over QMP)
  ERRORS ...         refused: the emulated UART makes no parity, framing or overrun errors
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
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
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

    def command(self, name, **arguments):
        with self.lock:
            if self.sock is None:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(self.path)
                self.file = self.sock.makefile("rwb", buffering=0)
                self.file.readline()  # greeting
                self._send({"execute": "qmp_capabilities"})
            self._send({"execute": name, "arguments": arguments})

    def _send(self, message):
        self.file.write(json.dumps(message).encode() + b"\n")
        while True:
            reply = json.loads(self.file.readline())
            if "return" in reply:
                return
            if "error" in reply:
                raise RuntimeError(reply["error"].get("desc", "QMP error"))


class FarEnd:
    """The far end of ttyS1 and the commands the guest sends for it."""

    def __init__(self, shim, qmp):
        self.shim = shim
        self.pty = rig_far_end.Pty(shim)
        self.qmp = qmp

    def run(self, w):
        cmd = w[0].upper()
        pty = self.pty
        if cmd == "RESET":
            pty.stalled = False
            pty.flush()
            if self.shim:
                self.shim.set_inputs(pty.slot, False, False, False, False)
            return ""
        if len(w) < 2 or w[1] != "0":
            raise ValueError("no pty %s" % (w[1] if len(w) > 1 else ""))
        if cmd == "BREAK":
            self.qmp.command("chardev-send-break", id="dut")
            return ""
        if cmd == "ERRORS":
            raise ValueError("the emulated UART makes no line errors")
        return rig_far_end.pty_command(pty, w)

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
        qemu_env["QX_SHIM_TTY"] = far.pty.path
        qemu_env["LD_PRELOAD"] = os.path.join(os.path.abspath(args.shim), "$LIB", "libqxmodemshim.so")
    append = ("console=ttyS0 quiet loglevel=0 panic=-1 8250.nr_uarts=4 "
              "qxrunner=%s qxjob=%s" % (os.path.join(HERE, "guest_run.py"), os.path.join(rundir, "job.json")))
    qemu = ["qemu-system-x86_64", "-M", "pc", "-accel", "tcg,thread=multi", "-smp", str(args.smp),
            "-m", "2048", "-nodefaults", "-display", "none", "-no-reboot", "-net", "none",
            "-kernel", os.path.join(args.image, "vmlinuz"), "-initrd", os.path.join(args.image, "initrd"),
            "-append", append,
            "-chardev", "socket,id=con,path=%s/con.sock" % rundir, "-serial", "chardev:con",
            "-chardev", "serial,id=dut,path=%s" % far.pty.path, "-serial", "chardev:dut",
            "-chardev", "socket,id=ctl,path=%s/ctl.sock" % rundir, "-serial", "chardev:ctl",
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
            print("uart-rig: the guest ended without the command's exit status", flush=True)
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        for s in listeners.values():
            s.close()
        far.pty.close()
        if shim:
            shim.close()
        qemu_log.close()
        subprocess.call(["rm", "-rf", rundir])
    sys.exit(rc)


if __name__ == "__main__":
    main()
