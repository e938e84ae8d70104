#!/usr/bin/python3
r"""Runs the port selection dialog test of unit_port.exe under Wine on a private X display.

Usage: run_select_dialog_wine.py BUILD_DIR [ARTIFACT_DIR]

The dialog lists what the system's registry of serial ports (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM)
holds and opens no device. Wine fills that key from its own ports when its server starts (COM1
for /dev/ttyS0); the runner empties it and writes its own values, under a server kept running
so that nothing fills it again:

  COM20, COM23  pseudo-terminals ($WINEPREFIX/dosdevices/com20, com23)
  COM21         a path that does not exist (a port whose device is gone: still recorded)
  COM57         a FIFO nobody writes to (above 50; a device whose open would wait)
  a DWORD value (no port name: skipped)

and COM22 is a pseudo-terminal with a dosdevices link but no registry value, so it must not be
listed. The list must be exactly COM20, COM21, COM23, COM57. Every device behind these links is
watched with inotify while the test runs: any open of one fails the run. The dialog's picture
lands in ARTIFACT_DIR (default BUILD_DIR/artifacts) as select_port_dialog.bmp and
select_port_dialog.png. Exit code: the test program's, or 1 when a device was opened.
"""
import ctypes
import os
import struct
import subprocess
import sys
import time
import zlib


def bmp_to_png(bmp_path, png_path):
    """A bottom-up 24-bit BMP (what the test writes) as an RGB PNG."""
    data = open(bmp_path, "rb").read()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(abs(height)):
        src = height - 1 - y if height > 0 else y
        line = data[offset + src * stride: offset + src * stride + width * 3]
        rgb = bytearray(len(line))
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::3], line[1::3], line[0::3]
        rows.append(b"\0" + bytes(rgb))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, abs(height), 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b"")
    open(png_path, "wb").write(png)


SERIALCOMM = r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"
IN_OPEN = 0x20


class OpenWatch:
    """Records every open of the watched paths (inotify; the watch itself opens nothing)."""

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise SystemExit("inotify_init1 failed: errno %d" % ctypes.get_errno())
        self.paths = {}

    def add(self, path):
        wd = self.libc.inotify_add_watch(self.fd, path.encode(), IN_OPEN)
        if wd < 0:
            raise SystemExit("cannot watch %s: errno %d" % (path, ctypes.get_errno()))
        self.paths[wd] = path

    def opened(self):
        seen = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return seen
            off = 0
            while off + 16 <= len(data):
                wd, mask, _cookie, length = struct.unpack_from("iIII", data, off)
                if mask & IN_OPEN:
                    seen.append(self.paths.get(wd, "?"))
                off += 16 + length

    def close(self):
        os.close(self.fd)


def free_display():
    for n in range(91, 140):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    raise SystemExit("no free X display number")


def main():
    build = os.path.abspath(sys.argv[1])
    art = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "artifacts")
    os.makedirs(art, exist_ok=True)
    # A prefix of its own: Wine's desktop program starts with a prefix's first program and
    # keeps the display it found then. The other tests' prefix is booted without a display, so
    # its desktop would never show the dialog. This prefix is booted without one too, like the
    # other, its server is then stopped, and the test's program starts the desktop afresh on the
    # private display.
    prefix = os.path.join(build, "dialog-wineprefix")
    dosdevices = os.path.join(prefix, "dosdevices")
    exe = os.path.join(build, "tests", "unit_port.exe")

    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", ":%d" % display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ptys = []
    links = []
    fifo = os.path.join(prefix, "qx-select-dialog-com57")
    try:
        for _ in range(100):
            if os.path.exists("/tmp/.X11-unix/X%d" % display):
                break
            time.sleep(0.05)
        boot_env = dict(os.environ, WINEPREFIX=prefix, DISPLAY="", WINEARCH="win32", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d")
        # Booted before the COM links are made: a first boot that finds them waits on them.
        boot = [] if os.path.exists(os.path.join(prefix, "system.reg")) else ["--init"]
        subprocess.call(["wine", "wineboot"] + boot, env=boot_env, stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.call(["wineserver", "-k"], env=boot_env, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
        subprocess.call(["wineserver", "-w"], env=boot_env, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
        os.makedirs(dosdevices, exist_ok=True)
        targets = {}
        for com in (20, 22, 23):
            master, slave = os.openpty()
            ptys += [master, slave]
            targets[com] = os.ttyname(slave)
        targets[21] = "/nonexistent/qx-select-dialog/com21"
        if os.path.lexists(fifo):
            os.unlink(fifo)
        os.mkfifo(fifo)
        targets[57] = fifo
        for com, target in targets.items():
            link = os.path.join(dosdevices, "com%d" % com)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(target, link)
            links.append(link)

        env = dict(os.environ)
        env["WINEPREFIX"] = prefix
        env["DISPLAY"] = env["QX_WINE_DISPLAY"] = ":%d" % display
        env["QX_DIALOG_COMS"] = "20,21,23,57"
        env["QX_ARTIFACT_DIR"] = "Z:" + art.replace("/", "\\")
        # A server that outlives each program, so the key written here is what the test reads
        # (the key is volatile and Wine fills it afresh when a server starts).
        # Without -f it returns once the server is ready.
        subprocess.call(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
        wine_run = os.path.join(build, "wine-run")

        def reg(*args):
            subprocess.check_call([wine_run, "reg"] + list(args), env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)

        reg("delete", SERIALCOMM, "/va", "/f")
        for name, com in (("QxPty20", 20), ("QxGone21", 21), ("QxPty23", 23), ("QxFifo57", 57)):
            reg("add", SERIALCOMM, "/v", "\\Device\\" + name, "/t", "REG_SZ", "/d", "COM%d" % com, "/f")
        reg("add", SERIALCOMM, "/v", "\\Device\\QxNumber", "/t", "REG_DWORD", "/d", "22", "/f")
        print(subprocess.run([wine_run, "reg", "query", SERIALCOMM], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, universal_newlines=True).stdout.strip())

        watch = OpenWatch()
        for com in (20, 22, 23, 57):
            watch.add(targets[com])
        run = subprocess.run([wine_run, exe, "--gtest_filter=SelectDialogTest.*"], env=env,
                             cwd=os.path.join(build, "tests"), stdout=subprocess.PIPE, universal_newlines=True)
        print(run.stdout)
        rc = run.returncode
        # A skipped test shows nothing: the run must have shown the dialog.
        if "[  SKIPPED ]" in run.stdout or "[  PASSED  ] 3 tests" not in run.stdout:
            print("the dialog tests did not all run")
            rc = rc or 1
        opened = watch.opened()
        watch.close()
        if opened:
            print("opened while the dialog listed the ports: %s" % ", ".join(sorted(set(opened))))
            rc = rc or 1

        bmp = os.path.join(art, "select_port_dialog.bmp")
        if os.path.exists(bmp):
            bmp_to_png(bmp, bmp[:-4] + ".png")
        return rc
    finally:
        for link in links:
            if os.path.islink(link):
                os.unlink(link)
        for fd in ptys:
            os.close(fd)
        if os.path.lexists(fifo):
            os.unlink(fifo)
        # The prefix's own server and the programs it started end with the test.
        subprocess.call(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        xvfb.terminate()
        xvfb.wait(10)


if __name__ == "__main__":
    sys.exit(main())
