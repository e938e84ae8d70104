#!/usr/bin/python3
"""Runs a test program with network servers on loopback:
  - ser2net (QX_SER2NET_PORT), serving a pty whose far end the pty rig's control server plays
    (QX_RIG_PORT, pty id 0), with the modem shim preloaded into ser2net, so the line settings,
    DTR, RTS and breaks a client sends through the network are visible at the pty's far end;
  - the scripted servers of script_server.py (QX_SCRIPT_PORTS: "name=port,...") for what
    ser2net cannot show.

  net_rig.py --shim <modem shim build dir> [--tcp] -- program args...

The program's exit code is this script's exit code. The servers end with the program.
"""
import argparse
import os
import subprocess
import sys
import threading

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "support", "far_end"))
from ser2net_rig import Ser2net, end_with_parent  # noqa: E402
from ptyrig import RigServer  # noqa: E402
from rig_far_end import Pty, ShimState  # noqa: E402
from script_server import ScriptServers  # noqa: E402


def run_served(cmd, shim_dir, telnet=True, scripts=None, extra_env=None):
    """Runs cmd with ser2net serving the rig's pty (and the scripted servers, when given), the
    rig's control server on loopback, and the variables naming them; extra_env(rig, shim) adds
    more. Returns the program's exit code; every server ends with it."""
    shim = ShimState()
    pty = Pty(shim)
    rig = Ser2net(os.path.abspath(shim_dir), telnet=telnet, pty=pty, shim=shim)
    server = None
    rc = 1
    try:
        if scripts:
            scripts.start()
        rig.start()
        server = RigServer(pty, shim, None)
        worker = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
        worker.start()
        env = dict(os.environ)
        env["QX_RIG_PORT"] = str(server.server_address[1])
        env["QX_SER2NET_PORT"] = str(rig.port)
        if scripts:
            env["QX_SCRIPT_PORTS"] = scripts.ports()
        if extra_env:
            env.update(extra_env(rig, shim))
        rc = subprocess.call(cmd, env=env, stdin=subprocess.DEVNULL, preexec_fn=end_with_parent)
        if rc != 0:
            sys.stderr.write("---- the program's exit code: %d; ser2net's output\n" % rc + rig.log_text())
    finally:
        if server:
            server.shutdown()
            server.server_close()
        if scripts:
            scripts.stop()
        rig.stop()
        pty.close()
        shim.close()
    return rc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shim", required=True, help="modem shim build directory")
    ap.add_argument("--tcp", action="store_true", help="a raw TCP accepter instead of telnet(rfc2217)")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd
    sys.exit(run_served(cmd, args.shim, telnet=not args.tcp, scripts=ScriptServers()))


if __name__ == "__main__":
    main()
