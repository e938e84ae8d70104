#!/usr/bin/python3
"""Checks both bindings against the library's interface without loading the library.

The Pascal unit's imports (the Windows branch: the same declarations with stdcall; an import
named Raw_<export> stands behind the unit's routine of that name, which reads the error record
after the call) and the Python module's prototype table must each name the 58 exports and the
two of the error channel of the .def at their ordinals, with the header's argument and result
types, and with the .def's stdcall argument sizes (name@bytes: on 32-bit Windows every argument
here takes 4 bytes of stack).

usage: check_bindings.py HEADER DEF PASCAL_UNIT PYTHON_MODULE_DIR
"""
import ctypes
import importlib
import re
import sys

C_KINDS = {"int32_t": "i32", "uint16_t": "u16", "unsigned char": "u8", "QxBool": "bool",
           "QxShortString*": "ptr:ShortString", "QxCharSet*": "ptr:CharSet", "unsigned char*": "ptr:u8",
           "uint16_t*": "ptr:u16", "void*": "ptr:void", "int32_t*": "ptr:i32", "char*": "ptr:char", "void": None}
PASCAL_KINDS = {"longint": "i32", "word": "u16", "byte": "u8", "ansichar": "u8", "boolean": "bool",
                "plongint": "ptr:i32", "pansichar": "ptr:char"}
PASCAL_REF_KINDS = {"shortstring": "ptr:ShortString", "tqxcharset": "ptr:CharSet", "ansichar": "ptr:u8",
                    "byte": "ptr:u8", "word": "ptr:u16", None: "ptr:void"}


def c_kind(decl):
    t = re.sub(r"\bconst\b", "", decl)
    t = re.sub(r"\s*\*\s*", "*", t).strip()
    t = re.sub(r"\s+", " ", t)
    t = re.sub(r"^(.*?[\w*])\s*\b\w+$", r"\1", t) if t not in C_KINDS else t
    if t not in C_KINDS:
        raise ValueError("header type %r not known here" % decl)
    return C_KINDS[t]


def header_prototypes(path):
    text = re.sub(r"/\*.*?\*/", " ", open(path).read(), flags=re.S)
    out = {}
    for ret, name, args in re.findall(r"QXSC_API[ \t]+([\w \t]+?\**)\s+QXSC_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", text, re.S):
        args = [a.strip() for a in args.split(",")]
        kinds = [] if args == ["void"] else [c_kind(a) for a in args]
        out[name] = (c_kind(ret), kinds)
    return out


def def_exports(path):
    return {m.group(1): (int(m.group(3)), int(m.group(2)))
            for m in re.finditer(r"^\s+(\w+) = \w+@(\d+) @(\d+)\s*$", open(path).read(), re.M)}


def pascal_declarations(path):
    out = {}
    text = open(path).read()
    wrappers = set(re.findall(r"^\{\d+\}\s*(?:procedure|function)\s+(\w+)\b[^\n]*;\s*(?:\{[^}\n]*\})?\s*$",
                              text, re.M | re.I))
    decl = re.compile(r"^\{(\d+)\}\s*(procedure|function)\s+(\w+)\s*(?:\(([^)]*)\))?\s*(?::\s*(\w+))?\s*;"
                      r"\s*QXSC_CALL;\s*external QxscLibrary name '(\w+)';", re.I)
    for line in open(path):
        m = decl.match(line.strip())
        if not m:
            continue
        ordinal, kind, name, params, result, import_name = m.groups()
        if name not in (import_name, "Raw_" + import_name):
            raise ValueError("%s is imported as %s" % (name, import_name))
        if name != import_name and import_name not in wrappers:
            raise ValueError("%s is imported as %s but the unit has no routine %s" % (import_name, name, import_name))
        name = import_name
        args = []
        for group in filter(None, (p.strip() for p in (params or "").split(";"))):
            mods, _, typ = group.partition(":")
            words = mods.replace(",", " ").split()
            ref = words[0].lower() in ("var", "const", "constref", "out")
            names = words[1:] if ref else words
            typ = typ.strip().lower() or None
            if words[0].lower() == "const" and typ is not None:
                raise ValueError("%s: a typed const parameter may be passed by value; use constref" % name)
            k = PASCAL_REF_KINDS.get(typ) if ref else PASCAL_KINDS.get(typ)
            if k is None:
                raise ValueError("%s: Pascal parameter type %r not known here" % (name, group))
            args += [k] * len(names)
        res = None
        if kind.lower() == "function":
            res = PASCAL_KINDS[result.lower()]
        out[name] = (int(ordinal), res, args)
    return out


def python_table(module_dir):
    sys.dont_write_bytecode = True  # nothing left in the source tree
    sys.path.insert(0, module_dir)
    qx = importlib.import_module("quarlix_serialcm2")
    simple = {ctypes.c_int32: "i32", ctypes.c_uint16: "u16", ctypes.c_ubyte: "u8|bool", ctypes.c_void_p: "ptr:void",
              qx._PSTR: "ptr:ShortString", qx._PSET: "ptr:CharSet", qx._PBYTE: "ptr:u8", qx._PU16: "ptr:u16",
              qx._PI32: "ptr:i32", ctypes.c_char_p: "ptr:char", None: None}
    return {name: (ordinal, simple[res], [simple[a] for a in args]) for ordinal, name, res, args in qx.EXPORTS}


def same(binding, header):
    return binding == header or (binding == "u8|bool" and header in ("u8", "bool"))


def check(label, decls, protos, defs):
    problems = []
    if set(decls) != set(defs):
        problems.append("%s: missing %s, not exported %s" % (label, sorted(set(defs) - set(decls)),
                                                             sorted(set(decls) - set(defs))))
    for name in sorted(set(decls) & set(defs)):
        ordinal, res, args = decls[name]
        want_ordinal, want_bytes = defs[name]
        want_res, want_args = protos[name]
        if ordinal != want_ordinal:
            problems.append("%s: %s at ordinal %d, exported at %d" % (label, name, ordinal, want_ordinal))
        if 4 * len(args) != want_bytes:
            problems.append("%s: %s takes %d bytes of arguments, exported as @%d" % (label, name, 4 * len(args), want_bytes))
        if not same(res, want_res) or len(args) != len(want_args) or not all(map(same, args, want_args)):
            problems.append("%s: %s is (%s) -> %s, the header says (%s) -> %s" % (
                label, name, ", ".join(args), res, ", ".join(want_args), want_res))
    return problems


def main():
    header, deffile, unit, pydir = sys.argv[1:5]
    protos, defs = header_prototypes(header), def_exports(deffile)
    problems = []
    if len(defs) != 60 or set(protos) != set(defs):
        problems.append("header and .def disagree: %s" % sorted(set(protos) ^ set(defs)))
    for label, decls in (("Pascal unit", pascal_declarations(unit)), ("Python module", python_table(pydir))):
        found = check(label, decls, protos, defs)
        print("%s %s: %d declarations against the header and the .def" % ("FAIL" if found else "ok  ", label, len(decls)))
        problems += found
    for p in problems:
        print("  " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
