#!/usr/bin/python3
"""Runs the port selection dialog test of unit_port.exe under Wine on a private X display.

Usage: run_select_dialog_wine.py BUILD_DIR [ARTIFACT_DIR]

Two pseudo-terminals become COM20 and COM23 ($WINEPREFIX/dosdevices/com20, com23) and COM21
points at a path that does not exist, so the list must show exactly COM20 and COM23. The test
probes only these three numbers. The dialog's picture lands in ARTIFACT_DIR (default
BUILD_DIR/artifacts) as select_port_dialog.bmp and select_port_dialog.png. Exit code: the test
program's.
"""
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
        for com in (20, 23):
            master, slave = os.openpty()
            ptys += [master, slave]
            targets[com] = os.ttyname(slave)
        targets[21] = "/nonexistent/qx-select-dialog/com21"
        for com, target in targets.items():
            link = os.path.join(dosdevices, "com%d" % com)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(target, link)
            links.append(link)

        env = dict(os.environ)
        env["WINEPREFIX"] = prefix
        env["DISPLAY"] = env["QX_WINE_DISPLAY"] = ":%d" % display
        rc = subprocess.call([os.path.join(build, "wine-run"), exe, "--gtest_filter=SelectDialogTest.*"],
                             env=env, cwd=os.path.join(build, "tests"))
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
        # The prefix's own server and the programs it started end with the test.
        subprocess.call(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        xvfb.terminate()
        xvfb.wait(10)


if __name__ == "__main__":
    sys.exit(main())
