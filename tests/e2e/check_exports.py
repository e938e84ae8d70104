#!/usr/bin/python3
"""Checks that the shipped library exports exactly the 58 functions of its catalogue and the two
of the error channel after them: on Windows from `objdump -p` of the DLL, each name at its
ordinal; on Linux from `nm -D`, the 60 function names and otherwise only the exceptions' type
information."""
import argparse
import re
import subprocess
import sys

CATALOGUE = {
    "delay_in_microseconds_with_async": 1, "InitPortDontSetDTRRTS": 2, "Setbreak": 3,
    "board_response_multiply": 4, "set_asyncstatus": 5, "clear_asyncstatus": 6,
    "AsyncStatus": 7, "comtrace": 8, "breakdetected": 9, "set_board_response_multiply": 10,
    "set_comdelayenter": 11, "set_comdelay": 12, "is_com_component_created": 13,
    "set_comport_stopbits": 14, "get_comport_comnumber": 15, "get_comport_stopbits": 16,
    "get_comport_outbuffused": 17, "get_comport_tracing": 18, "get_comport_baud": 19,
    "putBlock": 20, "checkcts": 21, "receiver_empty": 22, "CheckTE": 23,
    "wait_for_output_done": 24, "DoProcessCommunications": 25, "IsComPortOpen": 26,
    "GetBlockTimeout": 27, "getlineerror": 28, "checklinebreak": 29, "checkrts": 30,
    "checkdtr": 31, "checkdsr": 32, "Setdtr": 33, "Setrts": 34, "Sendbreak": 35,
    "DrainoutBuffer": 36, "bufferflush": 37, "flushoutbuffer": 38, "flushinbuffer": 39,
    "charready": 40, "transmitter_empty": 41, "change_baud_rate": 42, "Waitdelay": 43,
    "delay": 44, "kdelay": 45, "Putchar": 46, "AddTracestringtime": 47, "AddTracestring": 48,
    "addtraceentry": 49, "dump_encode_file": 50, "Putstring": 51, "GetStringTimeout": 52,
    "GetCharTimeout": 53, "Getchar": 54, "DumpTrace": 55, "InitTracing": 56, "DonePort": 57,
    "InitPort": 58,
    # The error channel, after the 58.
    "qx_set_error_mode": 59, "qx_last_error": 60,
}


def windows(objdump, dll):
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    base = int(re.search(r"Ordinal Base\s+(\d+)", text).group(1))
    table = text.split("[Ordinal/Name Pointer] Table", 1)[1]
    found = {}
    for m in re.finditer(r"^\s*\[\s*(\d+)\]\s+(\S+)\s*$", table, re.M):
        found[m.group(2)] = int(m.group(1)) + base
    entries = int(re.search(r"Export Address Table\s+([0-9a-fA-F]+)", text).group(1), 16)
    problems = []
    if entries != len(CATALOGUE):
        problems.append("%d entries in the export address table" % entries)
    for name, ordinal in CATALOGUE.items():
        if found.get(name) != ordinal:
            problems.append("%s: ordinal %s, expected %d" % (name, found.get(name), ordinal))
    problems += ["unexpected export %s" % n for n in found if n not in CATALOGUE]
    return problems


def linux(nm, so):
    text = subprocess.run([nm, "-D", "--defined-only", so], check=True, capture_output=True, text=True).stdout
    names = [line.split()[-1] for line in text.splitlines() if line.strip()]
    functions = set(n for n in names if not re.match(r"_ZT[IS]N2qx\d+E", n))
    problems = ["missing export %s" % n for n in CATALOGUE if n not in functions]
    problems += ["unexpected export %s" % n for n in sorted(functions) if n not in CATALOGUE]
    if not any(n == "_ZTIN2qx12ECommNotOpenE" for n in names):
        problems.append("type information of qx::ECommNotOpen is not exported")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objdump")
    ap.add_argument("--nm")
    ap.add_argument("library")
    a = ap.parse_args()
    problems = windows(a.objdump, a.library) if a.objdump else linux(a.nm, a.library)
    for p in problems:
        print(p)
    print("%d names checked, %d problems" % (len(CATALOGUE), len(problems)))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
