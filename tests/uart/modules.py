#!/usr/bin/python3
"""Two small steps of building the guest image.

  modules.py MODROOT NAME...     prints the module files (relative to MODROOT) that NAME...
                                 need, dependencies first, from each module's depends= record
  modules.py --cpio DIR OUT      packs DIR into OUT as a newc cpio archive (an initramfs)
"""
import os
import stat
import sys


def module_info(path, key):
    """A field of a module's .modinfo section, e.g. depends=9pnet,netfs."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(b"\0" + key.encode() + b"=")
    if at < 0:
        return ""
    start = at + len(key) + 2
    return data[start:data.index(b"\0", start)].decode()


def module_order(modroot, names):
    files = {}
    for dirpath, _, filenames in os.walk(os.path.join(modroot, "kernel")):
        for fn in filenames:
            if fn.endswith(".ko"):
                files[fn[:-3].replace("-", "_")] = os.path.relpath(os.path.join(dirpath, fn), modroot)
    order = []

    def visit(name):
        key = name.replace("-", "_")
        if key not in files:
            sys.exit("no module %s in %s" % (name, modroot))
        path = files[key]
        if path in order:
            return
        for dep in filter(None, module_info(os.path.join(modroot, path), "depends").split(",")):
            visit(dep)
        order.append(path)

    for name in names:
        visit(name)
    return order


def pack(src, out):
    def header(name, mode, size, nlink, ino):
        fields = [ino, mode, 0, 0, nlink, 0, size, 0, 0, 0, 0, len(name) + 1, 0]
        return ("070701" + "".join("%08x" % v for v in fields)).encode() + name.encode() + b"\0"

    def pad(n):
        return b"\0" * ((4 - n % 4) % 4)

    with open(out, "wb") as f:
        ino = 1
        for dirpath, dirnames, filenames in os.walk(src):
            dirnames.sort()
            # Each directory as it is walked, then its files.
            for entry in [""] + sorted(filenames):
                full = os.path.join(dirpath, entry) if entry else dirpath
                rel = os.path.relpath(full, src)
                if rel == ".":
                    continue
                st = os.lstat(full)
                data = b""
                if stat.S_ISREG(st.st_mode):
                    with open(full, "rb") as g:
                        data = g.read()
                elif stat.S_ISLNK(st.st_mode):
                    data = os.readlink(full).encode()
                h = header(rel, st.st_mode, len(data), 2 if stat.S_ISDIR(st.st_mode) else 1, ino)
                ino += 1
                f.write(h + pad(len(h)) + data + pad(len(data)))
        h = header("TRAILER!!!", 0, 0, 1, 0)
        f.write(h + pad(len(h)))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--cpio"]:
        pack(sys.argv[2], sys.argv[3])
    else:
        for m in module_order(sys.argv[1], sys.argv[2:]):
            print(m)
