#!/usr/bin/python3
"""What an idle open port on the guest's USB adapter costs, and the same after an unplug:
the CPU (% of one CPU) of the host program (tests/uart/uart_idle_port) and, under Wine, of
Wine's own processes beside it, each over a window of about 10 s, from /proc/<pid>/stat.
Runs in the guest of scripts/uart-rig:

  scripts/uart-rig --com 41 [--wine PREFIX] -- python3 tests/uart/idle_cpu.py native|win32 BUILD
"""
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TICK = os.sysconf("SC_CLK_TCK")
WINDOW = 10.0


def ticks(pid):
    """utime + stime of a process (all its threads), in clock ticks; None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def processes():
    """pid -> short name of every process (the .exe name under Wine)."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0]:
            out[int(name)] = os.path.basename(argv[0].decode("utf-8", "replace").replace("\\", "/"))
    return out


def measure(pids):
    """% of one CPU of each pid over the window."""
    before = {p: ticks(p) for p in pids}
    time.sleep(WINDOW)
    after = {p: ticks(p) for p in pids}
    return {p: 100.0 * (after[p] - before[p]) / TICK / WINDOW
            for p in pids if before[p] is not None and after[p] is not None}


def report(label, names, cpu, program):
    wine = {p: v for p, v in cpu.items() if p != program}
    print("%s: %s %.1f %%" % (label, names.get(program, "program"), cpu.get(program, float("nan"))))
    if wine:
        print("%s: beside it %s" % (label, ", ".join("%s %.1f %%" % (names[p], v) for p, v in sorted(wine.items()))))
    sys.stdout.flush()


def main():
    kind, build = sys.argv[1], sys.argv[2]
    rig = socket.create_connection(("127.0.0.1", int(os.environ["QX_RIG_PORT"])))
    replies = rig.makefile("rb")

    def ask(line):
        rig.sendall((line + "\n").encode("ascii"))
        reply = replies.readline().decode("ascii", "replace").strip()
        if not reply.startswith("OK"):
            sys.exit("idle_cpu: %s: %s" % (line, reply))
        return reply

    subprocess.check_call([sys.executable, os.path.join(HERE, "guest_run.py"), "--device", "usb"],
                          stdout=subprocess.DEVNULL)
    com = os.environ["QX_TEST_COM"]
    far = ask("NEW %s" % com).split()[1]
    env = dict(os.environ, QX_UART="/dev/ttyUSB0", QX_UART_KIND="usb")
    env["SERIALCM_COM" + com] = "/dev/ttyUSB0"
    cmd = [os.path.join(build, "tests", "uart", "uart_idle_port" + (".exe" if kind == "win32" else "")), "40"]
    if kind == "win32":
        cmd.insert(0, "wine")
    # Wine's server writes a great deal when a tty hangs up: its output goes to a file.
    with open("/tmp/idle_cpu.out", "wb") as out:
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=out)
        line = proc.stdout.readline().decode().strip()
        if not line.startswith("open: status 0"):
            sys.exit("idle_cpu: the port did not open: %s" % line)
        time.sleep(2)  # the open's own work done
        names = processes()
        exe = os.path.basename(cmd[-2])
        program = next((p for p, n in names.items() if n == exe), proc.pid)
        watched = [program] + ([p for p, n in names.items()
                                if p != program and (n.endswith(".exe") or n.startswith("wine"))]
                               if kind == "win32" else [])
        report("%s idle open port" % kind, names, measure(watched), program)
        ask("UNPLUG %s" % far)
        time.sleep(3)
        report("%s after the unplug" % kind, names, measure(watched), program)
        ask("PLUG %s" % far)
        proc.stdout.read()
        proc.wait()


if __name__ == "__main__":
    main()
