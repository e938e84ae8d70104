#!/usr/bin/python3
"""Checks the export lists the end-to-end programs write out for themselves against the .def:
check_exports.py's catalogue (what the built library must export) and host_library.h's
QXSC_EXPORTS (what a host program looks up, by name and ordinal) must each hold the .def's names
at its ordinals, no more and no fewer. The .def is read as the bindings' check reads it.

usage: check_export_lists.py DEF BINDINGS_CHECK
"""
import importlib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def load(path, name):
    """The module in the file at path, imported under name from the file's own folder."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.pop(0)


def header_list(path):
    text = open(path).read()
    body = text.split("#define QXSC_EXPORTS(X)", 1)[1]
    body = body[:body.index("\n\n")]
    return {name: int(ordinal) for name, ordinal in re.findall(r"X\((\w+), (\d+)\)", body)}


def compare(label, found, wanted):
    problems = ["%s: %s missing" % (label, n) for n in sorted(set(wanted) - set(found))]
    problems += ["%s: %s not in the .def" % (label, n) for n in sorted(set(found) - set(wanted))]
    problems += ["%s: %s at ordinal %d, the .def has %d" % (label, n, found[n], wanted[n])
                 for n in sorted(set(found) & set(wanted)) if found[n] != wanted[n]]
    return problems


def main():
    deffile, bindings_check = sys.argv[1:3]
    sys.dont_write_bytecode = True  # nothing left in the source tree
    exported = load(bindings_check, "check_bindings").def_exports(deffile)
    wanted = {name: ordinal for name, (ordinal, _) in exported.items()}
    lists = (("check_exports.py", load(os.path.join(HERE, "check_exports.py"), "check_exports").CATALOGUE),
             ("host_library.h", header_list(os.path.join(HERE, "host_library.h"))))
    problems = []
    if len(wanted) != 60:
        problems.append("the .def holds %d exports, not the 58 and the error channel's two" % len(wanted))
    for label, found in lists:
        found_problems = compare(label, found, wanted)
        print("%s %s: %d names against the .def" % ("FAIL" if found_problems else "ok  ", label, len(found)))
        problems += found_problems
    for p in problems:
        print("  " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
