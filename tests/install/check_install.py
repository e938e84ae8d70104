#!/usr/bin/python3
"""Installs a build tree into a scratch prefix and builds hosts only from the installed files.

  hosts     the C host of host/ built through the CMake package and (natively) through
            pkg-config, on Windows also with mingw straight against the import library and, where
            clang and lld-link exist, MSVC-style against quarlix_serialcm2.lib; each one opens a
            pty as COM n under the pty rig (echo far end) and checks the echo.
  packages  CPack's packages of the tree: the Debian packages' names, dependencies, control
            files and files, lintian's verdict on them (no errors), and the version's order
            under pkg-config and dpkg (a host is then built from the unpacked -dev and runtime
            packages), or the Windows zip's files.
  configure the README's configure line in a scratch tree: a tree configured with no build
            type builds Release.
  pascal    the Pascal README's example built with its commands, in a scratch copy of the
            project's layout: the outputs land in the build folders, the unit's folder gets
            nothing.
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
    lib = os.path.join(stage, args.libdir)
    if args.system == "native":
        so = os.path.join(lib, "libquarlix_serialcm2.so")
        real = os.path.realpath(so)
        soname = [l.split()[-1] for l in run(["readelf", "-d", real]).splitlines() if "(SONAME)" in l]
        expect(soname == ["[libquarlix_serialcm2.so.4]"] and os.path.islink(so)
               and os.path.islink(os.path.join(lib, "libquarlix_serialcm2.so.4"))
               and os.path.basename(real).startswith("libquarlix_serialcm2.so.4."),
               "the .so has a versioned SONAME and the usual links (%s -> %s, %s)" % (so, real, soname))
        qxterm = os.path.join(stage, "bin", "qxterm")
        expect(os.path.isfile(qxterm), "installed bin/qxterm")
        # Found beside the installed library through its run path, wherever the prefix is.
        run([qxterm, "--help"], env=dict(os.environ, LD_LIBRARY_PATH=""))
        print("ok   the installed qxterm runs against the installed library")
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
    """The package's files and links, without its folders."""
    # "perms owner size date time ./path[ -> target]"
    return {l.split(None, 5)[5].split(" -> ")[0].lstrip(".") for l in run(["dpkg-deb", "-c", deb]).splitlines()
            if not l.startswith("d")}


def packages(args):
    work = fresh(os.path.join(args.work, "packages"))
    out = os.path.join(work, "out")
    run(["cpack", "--config", os.path.join(args.build, "CPackConfig.cmake"), "-B", out])
    if args.system == "native":
        native_packages(args, work, out)
    else:
        zips = glob.glob(os.path.join(out, "*.zip"))
        expect(len(zips) == 1, "one zip for Windows (%s)" % zips)
        names = {n.split("/", 1)[1] for n in zipfile.ZipFile(zips[0]).namelist() if "/" in n}
        want = {"bin/quarlix_serialcm2.dll", "lib/quarlix_serialcm2.def", "lib/libquarlix_serialcm2.dll.a",
                "include/quarlix_serialcm2.h", "README.txt", "lib/cmake/quarlix_serialcm2/quarlix_serialcm2Config.cmake"}
        if shutil.which("llvm-dlltool"):
            want.add("lib/quarlix_serialcm2.lib")
        expect(want <= names, "the zip holds %s\n%s" % (sorted(want - names) or "everything", sorted(names)))


VERSION = "4.0.5"
RUNTIME = "libquarlix-serialcm2-4"
DEV = "libquarlix-serialcm2-dev"
PYTHON = "python3-quarlix-serialcm2"
QXTERM = "qxterm"


def deb_control(deb, name):
    """The text of one control file of the package, or None."""
    ctl = os.path.join(os.path.dirname(deb), "control-" + os.path.basename(deb))
    shutil.rmtree(ctl, ignore_errors=True)
    run(["dpkg-deb", "-e", deb, ctl])
    path = os.path.join(ctl, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read()


def native_packages(args, work, out):
    lib = "/usr/" + args.libdir
    debs = {deb_field(d, "Package"): d for d in glob.glob(os.path.join(out, "*.deb"))}
    expect(set(debs) == {RUNTIME, DEV, PYTHON, QXTERM},
           "the runtime, -dev, Python and qxterm Debian packages (%s)" % sorted(debs))
    files = {name: deb_files(deb) for name, deb in debs.items()}
    so = lib + "/libquarlix_serialcm2.so." + VERSION
    expect(files[RUNTIME] == {so, lib + "/libquarlix_serialcm2.so.4",
               "/usr/share/doc/%s/copyright" % RUNTIME, "/usr/share/doc/%s/changelog.gz" % RUNTIME},
           "the runtime package holds the library in the multiarch folder, its SONAME link, the\n"
           "copyright file and the changelog only\n%s" % sorted(files[RUNTIME]))
    expect({"/usr/include/quarlix_serialcm2.h", lib + "/libquarlix_serialcm2.so",
            lib + "/pkgconfig/quarlix_serialcm2.pc",
            lib + "/cmake/quarlix_serialcm2/quarlix_serialcm2Config.cmake"} <= files[DEV],
           "the -dev package holds the header, the link, the pkg-config file and the CMake package\n%s"
           % sorted(files[DEV]))
    expect("/usr/bin/qxterm" in files[QXTERM] and not any("/bin/" in f for f in files[RUNTIME] | files[DEV]),
           "qxterm is in a package of its own\n%s" % sorted(files[QXTERM]))
    expect(any(f.startswith("/usr/lib/python3/dist-packages/quarlix_serialcm2") for f in files[PYTHON])
           and deb_field(debs[PYTHON], "Architecture") == "all",
           "the Python package holds the module, for every architecture\n%s" % sorted(files[PYTHON]))
    for name, deb in debs.items():
        expect({"/usr/share/doc/%s/copyright" % name, "/usr/share/doc/%s/changelog.gz" % name} <= files[name],
               "%s has its copyright file and changelog" % name)
        expect(deb_field(deb, "Version") == VERSION, "%s is version %s" % (name, deb_field(deb, "Version")))

    # The library: stripped, with the ldconfig trigger instead of maintainer scripts, and the
    # shlibs and symbols files that packages built against it take their dependency from.
    rt = debs[RUNTIME]
    unpacked = os.path.join(work, "runtime")
    run(["dpkg-deb", "-x", rt, unpacked])
    sections = run(["readelf", "-S", "-W", unpacked + so])
    expect(".debug_info" not in sections and ".symtab" not in sections, "the packaged library is stripped")
    for script in ("preinst", "postinst", "prerm", "postrm"):
        expect(deb_control(rt, script) is None, "the runtime package has no %s" % script)
    expect((deb_control(rt, "triggers") or "").split() == ["activate-noawait", "ldconfig"],
           "the runtime package activates the ldconfig trigger")
    expect((deb_control(rt, "shlibs") or "").strip() == "libquarlix_serialcm2 4 %s (>= %s)" % (RUNTIME, VERSION),
           "shlibs: %s" % (deb_control(rt, "shlibs") or "").strip())
    symbols = (deb_control(rt, "symbols") or "").splitlines()
    exported = {l.split()[-1] for l in run(["nm", "-D", "--defined-only", unpacked + so]).splitlines()}
    expect(symbols[:1] == ["libquarlix_serialcm2.so.4 %s #MINVER#" % RUNTIME]
           and "* Build-Depends-Package: %s" % DEV in symbols
           and {l.split()[0].split("@")[0] for l in symbols[1:] if l.startswith(" ")} == exported
           and {"AsyncStatus", "InitPort", "qx_last_error"} <= exported,
           "the symbols file lists the %d exported symbols" % len(exported))
    expect(deb_field(debs[DEV], "Depends").startswith("%s (= %s)" % (RUNTIME, VERSION)),
           "the -dev package depends on its runtime package (%s)" % deb_field(debs[DEV], "Depends"))
    expect("libstdc++6" in deb_field(rt, "Depends"),
           "the runtime package depends on the C++ run-time library (%s)" % deb_field(rt, "Depends"))
    for name in (PYTHON, QXTERM):
        expect("%s (>= %s)" % (RUNTIME, VERSION) in deb_field(debs[name], "Depends"),
               "%s depends on the library's package (%s)" % (name, deb_field(debs[name], "Depends")))

    lintian(sorted(debs.values()))

    # A host builds from the unpacked packages alone, and the version compares as three fields.
    root = os.path.join(work, "root")
    for d in (rt, debs[DEV]):
        run(["dpkg-deb", "-x", d, root])
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(root, "usr", args.libdir, "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "quarlix_serialcm2"], env=env).split()
    run([args.cc, os.path.join(HOST, "host.c"), "-o", os.path.join(work, "host")] + flags)
    print("ok   a host links against the unpacked packages")
    compare_versions(env, deb_field(rt, "Version"))


# (relation, other version, holds for 4.0.5): after 4.0.4, before 4.1 and 4.5. The old
# number 4.05 reads as 4.5 to both tools, so it sorts after 4.0.5.
VERSION_ORDER = [
    (">=", "4.0.5", True), ("=", "4.0.5", True), (">", "4.0.4", True), (">=", "4", True),
    ("<", "4.1", True), ("<", "4.5", True), (">=", "4.5", False), (">=", "4.05", False),
    (">", "4.0.5", False), ("<", "4.0.5", False),
]
DPKG_RELATION = {">=": "ge", "=": "eq", ">": "gt", "<": "lt"}


def compare_versions(env, deb_version):
    modversion = run(["pkg-config", "--modversion", "quarlix_serialcm2"], env=env).strip()
    expect(modversion == VERSION == deb_version,
           "pkg-config and the packages give version %s (%s, %s)" % (VERSION, modversion, deb_version))
    wrong = []
    for rel, other, holds in VERSION_ORDER:
        pc = subprocess.run(["pkg-config", "--exists", "quarlix_serialcm2 %s %s" % (rel, other)], env=env).returncode == 0
        dpkg = subprocess.run(["dpkg", "--compare-versions", deb_version, DPKG_RELATION[rel], other]).returncode == 0
        if pc != holds or dpkg != holds:
            wrong.append("%s %s %s: pkg-config %s, dpkg %s, want %s" % (VERSION, rel, other, pc, dpkg, holds))
    expect(not wrong, "pkg-config and dpkg order %s right against %d other versions\n%s"
           % (VERSION, len(VERSION_ORDER), "\n".join(wrong)))


def lintian(debs):
    """lintian on the packages: no errors; its warnings are printed for the record."""
    exe = shutil.which("lintian")
    if not exe:
        raise Failure("lintian is missing (scripts/setup installs it)")
    p = subprocess.run([exe, "--no-cfg", "--display-level", ">=warning", "--tag-display-limit", "0"] + debs,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    tags = [l for l in p.stdout.splitlines() if l[:3] in ("E: ", "W: ")]
    errors = [l for l in tags if l.startswith("E: ")]
    for l in tags:
        print("     " + l)
    expect(not errors and p.returncode == 0,
           "lintian finds no errors in the %d packages (%d warnings)\n%s" % (len(debs), len(tags), p.stdout))


def configure(args):
    """The README's configure line, with no build type, in a scratch tree: Release."""
    tree = fresh(os.path.join(args.work, "configure"))
    run([args.cmake, "-S", args.source, "-B", tree, "-DQX_BUILD_TESTS=OFF"])
    with open(os.path.join(tree, "CMakeCache.txt")) as f:
        build_type = [l.split("=", 1)[1].strip() for l in f if l.startswith("CMAKE_BUILD_TYPE:")]
    expect(build_type == ["Release"], "a tree configured without a build type builds Release (%s)" % build_type)
    shutil.rmtree(tree, ignore_errors=True)


def readme_blocks(path, lang):
    """The fenced blocks of one language in a Markdown file, in order."""
    blocks, block = [], None
    with open(path) as f:
        for line in f:
            if block is None and line.strip() == "```" + lang:
                block = []
            elif block is not None and line.strip() == "```":
                blocks.append("".join(block))
                block = None
            elif block is not None:
                block.append(line)
    return blocks


def snapshot(folder):
    return {os.path.relpath(os.path.join(d, f), folder) for d, _, fs in os.walk(folder) for f in fs}


def pascal(args):
    readme = os.path.join(args.source, "bindings", "pascal", "README.md")
    program, build = readme_blocks(readme, "pascal")[0], readme_blocks(readme, "sh")[0]
    top = fresh(os.path.join(args.work, "pascal"))
    shutil.copytree(os.path.join(args.source, "bindings", "pascal"), os.path.join(top, "bindings", "pascal"))
    os.makedirs(os.path.join(top, "build"))
    for name in ("libquarlix_serialcm2.so", "libquarlix_serialcm2.so.4"):
        os.symlink(os.path.join(args.build, name), os.path.join(top, "build", name))
    with open(os.path.join(top, "hello.pas"), "w") as f:
        f.write(program)
    unit = os.path.join(top, "bindings", "pascal")
    before = snapshot(unit)
    run(["bash", "-euc", build], cwd=top)
    expect(snapshot(unit) == before, "the README's Pascal build writes nothing beside the unit (%s)"
           % sorted(snapshot(unit) - before))
    expect(os.path.isfile(os.path.join(top, "build", "pascal", "hello"))
           and os.path.isfile(os.path.join(top, "build", "pascal", "units", "quarlix_serialcm2.ppu"))
           and set(os.listdir(top)) == {"bindings", "build", "hello.pas"},
           "the program and the compiled unit are in build/pascal (%s)" % sorted(snapshot(top)))
    needed = [l.split()[-1] for l in run(["readelf", "-d", os.path.join(top, "build", "pascal", "hello")]).splitlines()
              if "(NEEDED)" in l]
    expect("[libquarlix_serialcm2.so.4]" in needed, "the program needs the library's SONAME (%s)" % needed)
    shutil.rmtree(top, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("step", choices=["hosts", "packages", "configure", "pascal"])
    ap.add_argument("--source", help="source tree (configure)")
    ap.add_argument("--libdir", default="lib", help="the build's CMAKE_INSTALL_LIBDIR")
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
        {"hosts": hosts, "packages": packages, "configure": configure, "pascal": pascal}[args.step](args)
    except (Failure, subprocess.TimeoutExpired) as e:
        print("FAIL %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
