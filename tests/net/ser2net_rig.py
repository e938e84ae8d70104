"""ser2net on a loopback port, serving a pty whose far end the test plays.

The device server is Debian's ser2net (4.3, YAML configuration): its accepter is
telnet(rfc2217),tcp on 127.0.0.1 at a free port, its connector the slave of a pty made here.
With the modem shim's build directory given, the shim is preloaded into ser2net so that its
modem-line requests on the pty (DTR, RTS, the inputs, breaks) work; a plain pty has no modem
lines, and ser2net then never answers SET-CONTROL for DTR or RTS.

ser2net runs as a child of this process, is stopped with it, and is given a bounded time to
start and to stop. Only loopback addresses are used.

  with Ser2net(shim_dir) as rig:
      sock = socket.create_connection(("127.0.0.1", rig.port), timeout=5)
      rig.pty.write(b"...")            # the far end of the served port
      rig.pty.read(n, timeout_ms)
"""
import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "far_end"))
from rig_far_end import Pty, ShimState  # noqa: E402

SER2NET = "/usr/sbin/ser2net"
START_LIMIT_S = 10.0
PR_SET_PDEATHSIG = 1


def end_with_parent():
    """For a child's preexec_fn: the child gets SIGTERM when this process ends, however it ends
    (a launcher killed at a test's time limit leaves no ser2net or test program behind)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Ser2net:
    def __init__(self, shim_dir=None, telnet=True, options=None, pty=None, shim=None):
        # pty, shim: a pty (and its shim state) made by the caller, which keeps and closes them.
        self.shim_dir = shim_dir
        self.own_pty = pty is None
        self.given_pty = pty
        self.given_shim = shim
        self.telnet = telnet
        self.options = options or {}
        self.proc = None
        self.shim = None
        self.pty = None
        self.dir = None
        self.port = 0

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="qxser2net-")
        if self.own_pty:
            self.shim = ShimState() if self.shim_dir else None
            self.pty = Pty(self.shim)
        else:
            self.shim, self.pty = self.given_shim, self.given_pty
        env = dict(os.environ)
        if self.shim_dir:
            env["LD_PRELOAD"] = os.path.join(self.shim_dir, "$LIB", "libqxmodemshim.so")
            env["QX_SHIM_STATE"] = self.shim.path
        # A port taken between the probe and ser2net's bind makes the start fail: try again.
        for _attempt in range(5):
            self.port = free_loopback_port()
            accepter = ("telnet(rfc2217),tcp,127.0.0.1,%d" % self.port if self.telnet
                        else "tcp,127.0.0.1,%d" % self.port)
            lines = ["%YAML 1.1", "---", "connection: &qxport",
                     "  accepter: %s" % accepter,
                     "  connector: serialdev,%s,9600n81,local" % self.pty.path,
                     "  options:",
                     "    kickolduser: true"]
            for k, v in self.options.items():
                lines.append("    %s: %s" % (k, v))
            config = os.path.join(self.dir, "ser2net.yaml")
            with open(config, "w") as f:
                f.write("\n".join(lines) + "\n")
            log = open(os.path.join(self.dir, "ser2net.log"), "wb")
            self.proc = subprocess.Popen(
                [SER2NET, "-n", "-u", "-c", config, "-P", os.path.join(self.dir, "ser2net.pid")],
                env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                preexec_fn=end_with_parent)
            log.close()
            if self._wait_listening():
                return
            self._end_process()
        raise RuntimeError("ser2net did not start: %s" % self.log_text())

    def _wait_listening(self):
        end = time.monotonic() + START_LIMIT_S
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    pass
                # That probe took the port's one connection; let ser2net see it close.
                time.sleep(0.1)
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def log_text(self):
        try:
            with open(os.path.join(self.dir, "ser2net.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def _end_process(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None

    def stop(self):
        self._end_process()
        if self.own_pty:
            if self.pty:
                self.pty.close()
            if self.shim:
                self.shim.close()
        self.pty = None
        self.shim = None
