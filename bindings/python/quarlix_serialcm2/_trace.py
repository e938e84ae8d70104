"""The library's trace, the same three methods on Port and on Serial."""

import ctypes
import os
import sys

from ._errors import _check_writable
from ._library import exports, short_string


class LibraryTrace:
    """start_trace, trace and dump_trace over the library's trace exports (one trace per
    process, as the library keeps it)."""

    def start_trace(self, entries=10000):
        exports.InitTracing(entries)

    def trace(self, text, timed=False):
        """Adds text (at most 255 bytes) to the trace; timed puts the microseconds since the
        previous timed entry before it."""
        (exports.AddTracestringtime if timed else exports.AddTracestring)(ctypes.byref(short_string(text)))

    def dump_trace(self, path):
        """Writes the trace to path (and the dispatch log where trace_log_path() says);
        TraceFileError when the trace's file cannot be written. (The library lets no error of
        the dump reach its caller, so the file is tried here first.)"""
        path = os.fspath(path)
        _check_writable(path)
        exports.DumpTrace(ctypes.byref(short_string(path.encode(sys.getfilesystemencoding()))))
