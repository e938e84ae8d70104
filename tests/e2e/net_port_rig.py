#!/usr/bin/python3
"""Runs a host program with its COM number mapped to a port across the network: ser2net on a
loopback port (telnet(rfc2217),tcp) serving a pty whose far end the pty rig's control server
plays, with the modem shim preloaded into ser2net, so the speed, the framing, DTR, RTS and the
breaks the program sends through the network land on the pty and are read back there.

  net_port_rig.py --com N --shim <modem shim build dir> -- program args...

The program gets, besides the rig's variables (QX_RIG_PORT, pty id 0 is the served pty):
  SERIALCM_COM<N>   rfc2217://127.0.0.1:<port>   (both builds read the variable for a URL)
  QX_TEST_COM       N
  QX_NET_PORT       the same URL: the program knows its port is a network port
  QX_SER2NET_PORT   ser2net's port
  QX_SHIM_STATE     the shim's state file: the shim acts in ser2net, where the program's lines
                    land, not in the program (which opens no tty)
No Wine link is made: under Wine the DLL reads the same variable. Only loopback addresses are
used; ser2net ends with the program. The program's exit code is this script's exit code.
"""
import argparse
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "net"))
from net_rig import run_served  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--com", type=int, required=True, help="COM number the program uses")
    ap.add_argument("--shim", required=True, help="modem shim build directory")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd

    def network_port(rig, shim):
        url = "rfc2217://127.0.0.1:%d" % rig.port
        return {"SERIALCM_COM%d" % args.com: url, "QX_TEST_COM": str(args.com), "QX_NET_PORT": url,
                "QX_SHIM_STATE": shim.path}

    sys.exit(run_served(cmd, args.shim, extra_env=network_port))


if __name__ == "__main__":
    main()
