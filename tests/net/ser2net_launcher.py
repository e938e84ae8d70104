#!/usr/bin/python3
"""Runs a test program against ser2net: a pty whose far end the pty rig's control server plays
(QX_RIG_PORT, pty id 0), served by ser2net on a loopback port (QX_SER2NET_PORT) with the modem
shim preloaded into ser2net, so the program's line settings, DTR, RTS and breaks sent through
the network are visible at the pty's far end.

  ser2net_launcher.py --shim <modem shim build dir> [--tcp] -- program args...

The program's exit code is this script's exit code. ser2net ends with the program.
"""
import argparse
import os
import subprocess
import sys
import threading

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "support"))
from ser2net_rig import Ser2net  # noqa: E402
from ptyrig import RigServer  # noqa: E402
from rig_far_end import Pty, ShimState  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shim", required=True, help="modem shim build directory")
    ap.add_argument("--tcp", action="store_true", help="a raw TCP accepter instead of telnet(rfc2217)")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd

    shim = ShimState()
    pty = Pty(shim)
    rig = Ser2net(os.path.abspath(args.shim), telnet=not args.tcp, pty=pty, shim=shim)
    server = None
    rc = 1
    try:
        rig.start()
        server = RigServer(pty, shim, None)
        worker = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
        worker.start()
        env = dict(os.environ)
        env["QX_RIG_PORT"] = str(server.server_address[1])
        env["QX_SER2NET_PORT"] = str(rig.port)
        rc = subprocess.call(cmd, env=env, stdin=subprocess.DEVNULL)
        if rc != 0:
            sys.stderr.write("---- ser2net's output\n" + rig.log_text())
    finally:
        if server:
            server.shutdown()
            server.server_close()
        rig.stop()
        pty.close()
        shim.close()
    sys.exit(rc)


if __name__ == "__main__":
    main()
