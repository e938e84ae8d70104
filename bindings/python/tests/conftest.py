"""The module under test: the installed one when QXSC_TEST_INSTALLED names the prefix it was
installed into (run_installed.py), else the source tree's, from the folder above this one."""
import os
import sys

INSTALLED = os.environ.get("QXSC_TEST_INSTALLED")
if not INSTALLED:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
