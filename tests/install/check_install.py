#!/usr/bin/python3
"""Installs a build tree into a scratch prefix and builds hosts only from the installed files.

  hosts     the C host of host/ built through the CMake package and (natively) through
            pkg-config, on Windows also with mingw straight against the import library and, where
            clang and lld-link exist, MSVC-style against quarlix_serialcm2.lib; each one opens a
            pty as COM n under the pty rig (echo far end) and checks the echo.
  packages  CPack's packages of the tree: the Debian packages' names, dependencies and files
            (a host is then built from the unpacked -dev and runtime packages), or the Windows
            zip's files.
Exit code 0 when every step passed; the failing step's command and output otherwise.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.join(HERE, "host")


class Failure(Exception):
    pass


def run(cmd, **kw):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if p.returncode != 0:
        raise Failure("%s\n  exited %d:\n%s" % (" ".join(cmd), p.returncode, p.stdout))
    return p.stdout


def expect(cond, what):
    if not cond:
        raise Failure(what)
    print("ok   " + what.split("\n")[0])


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


class Rig:
    def __init__(self, args):
        self.args = args
        self.com = args.com

    def run_host(self, label, exe, *host_args, cwd=None):
        """Runs exe with a pty as the next COM number; the host prints nothing on success."""
        com = self.com
        self.com += 1
        cmd = [sys.executable, self.args.ptyrig, "--com", str(com), "--mode", "echo"]
        if self.args.system == "win32":
            cmd += ["--prefix", self.args.wineprefix, "--", self.args.wine_run, exe]
        else:
            cmd += ["--", exe]
        cmd += [a.replace("@COM@", str(com)) for a in host_args]
        out = run(cmd, cwd=cwd, timeout=240)
        print("ok   %s opens COM%d and reads the echo back%s" % (label, com, "" if not out.strip() else ": " + out.strip()))


def hosts(args):
    work = fresh(os.path.join(args.work, "hosts"))
    stage = os.path.join(work, "stage")
    run([args.cmake, "--install", args.build, "--prefix", stage])
    rig = Rig(args)
    lib = os.path.join(stage, "lib")
    if args.system == "native":
        so = os.path.join(lib, "libquarlix_serialcm2.so")
        real = os.path.realpath(so)
        soname = [l.split()[-1] for l in run(["readelf", "-d", real]).splitlines() if "(SONAME)" in l]
        expect(soname == ["[libquarlix_serialcm2.so.4]"] and os.path.islink(so)
               and os.path.islink(os.path.join(lib, "libquarlix_serialcm2.so.4"))
               and os.path.basename(real).startswith("libquarlix_serialcm2.so.4."),
               "the .so has a versioned SONAME and the usual links (%s -> %s, %s)" % (so, real, soname))
    else:
        for f in ["bin/quarlix_serialcm2.dll", "lib/libquarlix_serialcm2.dll.a", "lib/quarlix_serialcm2.def",
                  "include/quarlix_serialcm2.h"]:
            expect(os.path.isfile(os.path.join(stage, f)), "installed " + f)

    # Through the CMake package.
    cfg = [args.cmake, "-S", HOST, "-B", os.path.join(work, "cmake-host"), "-DCMAKE_PREFIX_PATH=" + stage,
           "-DCMAKE_BUILD_TYPE=Release"]
    if args.toolchain:
        cfg.append("-DCMAKE_TOOLCHAIN_FILE=" + args.toolchain)
    run(cfg)
    run([args.cmake, "--build", os.path.join(work, "cmake-host")])
    exe_name = "qx_installed_host" + (".exe" if args.system == "win32" else "")
    exe = os.path.join(work, "cmake-host", exe_name)
    bindir = os.path.join(stage, "bin")
    if args.system == "win32":
        # Beside the DLL, where Windows looks first.
        exe = shutil.copy(exe, os.path.join(bindir, "host_cmake.exe"))
    rig.run_host("host built with find_package", exe, "@COM@")

    if args.system == "native":
        # Through pkg-config, with the library found at run time through its SONAME.
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "quarlix_serialcm2"], env=env).split()
        libdir = run(["pkg-config", "--variable=libdir", "quarlix_serialcm2"], env=env).strip()
        exe = os.path.join(work, "host_pc")
        run([args.cc, os.path.join(HOST, "host.c"), "-o", exe] + flags + ["-Wl,-rpath," + libdir])
        needed = [l.split()[-1] for l in run(["readelf", "-d", exe]).splitlines() if "(NEEDED)" in l]
        expect("[libquarlix_serialcm2.so.4]" in needed, "the pkg-config host needs the SONAME (%s)" % needed)
        rig.run_host("host built with pkg-config", exe, "@COM@")
    else:
        exe = os.path.join(bindir, "host_mingw.exe")
        run([args.cc, os.path.join(HOST, "host.c"), "-I" + os.path.join(stage, "include"), "-L" + lib,
             "-lquarlix_serialcm2", "-static", "-o", exe])
        rig.run_host("host linked with mingw against libquarlix_serialcm2.dll.a", exe, "@COM@")
        msvc(args, stage, work, rig)


def msvc(args, stage, work, rig):
    implib = os.path.join(stage, "lib", "quarlix_serialcm2.lib")
    tools = [shutil.which(t) for t in ("clang", "lld-link", "llvm-dlltool")]
    if not os.path.isfile(implib) or not all(tools):
        print("skip the MSVC-style link: %s" % ("no quarlix_serialcm2.lib" if not os.path.isfile(implib)
                                               else "clang, lld-link or llvm-dlltool missing"))
        return
    clang, lld_link, dlltool = tools
    com = rig.com
    # The host uses no C run-time library; kernel32's one import comes from a stub library, and
    # so does the system's handler behind __try/__except (msvcrt's _except_handler3).
    k32def = os.path.join(work, "kernel32.def")
    with open(k32def, "w") as f:
        f.write("LIBRARY kernel32.dll\nEXPORTS\n  ExitProcess@4\n")
    k32 = os.path.join(work, "kernel32.lib")
    run([dlltool, "-m", "i386", "-k", "-d", k32def, "-l", k32])
    crtdef = os.path.join(work, "msvcrt.def")
    with open(crtdef, "w") as f:
        f.write("LIBRARY msvcrt.dll\nEXPORTS\n  _except_handler3\n")
    crt = os.path.join(work, "msvcrt.lib")
    run([dlltool, "-m", "i386", "-d", crtdef, "-l", crt])
    obj = os.path.join(work, "msvc_host.obj")
    run([clang, "--target=i686-pc-windows-msvc", "-ffreestanding", "-fno-builtin", "-O1", "-DQX_COM=%d" % com,
         "-I" + os.path.join(stage, "include"), "-c", os.path.join(HOST, "msvc_host.c"), "-o", obj])
    exe = os.path.join(stage, "bin", "host_msvc.exe")
    run([lld_link, "/nologo", "/entry:qx_start", "/subsystem:console", "/nodefaultlib", obj, implib, k32, crt,
         "/out:" + exe])
    rig.run_host("host linked MSVC-style against quarlix_serialcm2.lib, catching with __try/__except", exe)


def deb_field(deb, field):
    return run(["dpkg-deb", "-f", deb, field]).strip()


def deb_files(deb):
    # "perms owner size date time ./path[ -> target]"
    return {l.split(None, 5)[5].split(" -> ")[0].lstrip(".") for l in run(["dpkg-deb", "-c", deb]).splitlines()}


def packages(args):
    work = fresh(os.path.join(args.work, "packages"))
    out = os.path.join(work, "out")
    run(["cpack", "--config", os.path.join(args.build, "CPackConfig.cmake"), "-B", out])
    if args.system == "native":
        debs = {deb_field(d, "Package"): d for d in glob.glob(os.path.join(out, "*.deb"))}
        expect(set(debs) == {"libquarlix-serialcm2-4", "libquarlix-serialcm2-dev"},
               "one runtime and one -dev Debian package (%s)" % sorted(debs))
        rt, dev = debs["libquarlix-serialcm2-4"], debs["libquarlix-serialcm2-dev"]
        rt_files, dev_files = deb_files(rt), deb_files(dev)
        expect({"/usr/lib/libquarlix_serialcm2.so.4.05", "/usr/lib/libquarlix_serialcm2.so.4"} <= rt_files
               and not any(f.endswith((".h", ".pc")) or f == "/usr/lib/libquarlix_serialcm2.so" for f in rt_files),
               "the runtime package holds the library and its SONAME link only\n%s" % sorted(rt_files))
        expect({"/usr/include/quarlix_serialcm2.h", "/usr/lib/libquarlix_serialcm2.so",
                "/usr/lib/pkgconfig/quarlix_serialcm2.pc",
                "/usr/lib/cmake/quarlix_serialcm2/quarlix_serialcm2Config.cmake"} <= dev_files,
               "the -dev package holds the header, the link, the pkg-config file and the CMake package\n%s"
               % sorted(dev_files))
        expect(deb_field(dev, "Depends").startswith("libquarlix-serialcm2-4 (= 4.05"),
               "the -dev package depends on its runtime package (%s)" % deb_field(dev, "Depends"))
        expect("libstdc++6" in deb_field(rt, "Depends"),
               "the runtime package depends on the C++ run-time library (%s)" % deb_field(rt, "Depends"))
        # A host builds from the unpacked packages alone.
        root = os.path.join(work, "root")
        for d in (rt, dev):
            run(["dpkg-deb", "-x", d, root])
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(root, "usr/lib/pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "quarlix_serialcm2"], env=env).split()
        run([args.cc, os.path.join(HOST, "host.c"), "-o", os.path.join(work, "host")] + flags)
        print("ok   a host links against the unpacked packages")
    else:
        zips = glob.glob(os.path.join(out, "*.zip"))
        expect(len(zips) == 1, "one zip for Windows (%s)" % zips)
        names = {n.split("/", 1)[1] for n in zipfile.ZipFile(zips[0]).namelist() if "/" in n}
        want = {"bin/quarlix_serialcm2.dll", "lib/quarlix_serialcm2.def", "lib/libquarlix_serialcm2.dll.a",
                "include/quarlix_serialcm2.h", "README.txt", "lib/cmake/quarlix_serialcm2/quarlix_serialcm2Config.cmake"}
        if shutil.which("llvm-dlltool"):
            want.add("lib/quarlix_serialcm2.lib")
        expect(want <= names, "the zip holds %s\n%s" % (sorted(want - names) or "everything", sorted(names)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("step", choices=["hosts", "packages"])
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--system", choices=["native", "win32"], required=True)
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--cc", required=True, help="C compiler of the hosts")
    ap.add_argument("--toolchain", help="CMake toolchain file of the hosts (Windows)")
    ap.add_argument("--ptyrig", required=True)
    ap.add_argument("--com", type=int, default=80, help="first COM number; each host takes the next")
    ap.add_argument("--wine-run")
    ap.add_argument("--wineprefix")
    args = ap.parse_args()
    try:
        {"hosts": hosts, "packages": packages}[args.step](args)
    except (Failure, subprocess.TimeoutExpired) as e:
        print("FAIL %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
