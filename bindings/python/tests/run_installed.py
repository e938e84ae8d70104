#!/usr/bin/python3
"""The module as a user gets it, in two ways, each in a temporary folder removed afterwards.

  run_installed.py cmake CMAKE BUILD_DIR PYTHON TESTS_DIR
      cmake --install BUILD_DIR --component runtime and --component python into a temporary
      prefix, then the pytest suite in TESTS_DIR with only those files on the paths: the
      module from <prefix>/lib/python3/dist-packages (PYTHONPATH), the library found by the
      module itself (QXSC_LIBRARY unset), QXSC_TEST_INSTALLED naming the prefix.
  run_installed.py pip PYTHON SOURCE_DIR
      pip install --no-build-isolation --no-index of a copy of SOURCE_DIR (so the build
      writes nothing into the source tree) into a virtual environment with the system's
      packages, then an import from it.
"""
import os
import shutil
import subprocess
import sys
import tempfile


def run(cmd, **kw):
    print("+", " ".join(cmd), flush=True)
    return subprocess.run(cmd, **kw).returncode


def installed_suite(cmake, build, python, tests):
    with tempfile.TemporaryDirectory(prefix="qxsc-installed-") as prefix:
        for component in ("runtime", "python"):
            if run([cmake, "--install", build, "--prefix", prefix, "--component", component]):
                return 1
        env = dict(os.environ)
        env.pop("QXSC_LIBRARY", None)
        env.pop("LD_LIBRARY_PATH", None)
        env["PYTHONPATH"] = os.path.join(prefix, "lib", "python3", "dist-packages")
        env["QXSC_TEST_INSTALLED"] = prefix
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        return run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", tests], env=env)


def pip_install(python, source):
    with tempfile.TemporaryDirectory(prefix="qxsc-pip-") as top:
        copy, venv = os.path.join(top, "src"), os.path.join(top, "venv")
        shutil.copytree(source, copy, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
        if run([python, "-m", "venv", "--system-site-packages", venv]):
            return 1
        vpython = os.path.join(venv, "bin", "python")
        env = dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
        if run([vpython, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index", copy], env=env):
            return 1
        check = ("import os, sys, quarlix_serialcm2 as qx\n"
                 "assert qx.__file__.startswith(sys.argv[1]), qx.__file__\n"
                 "assert issubclass(qx.SerialException, OSError) and hasattr(qx.Serial, 'read_until')\n"
                 "print('installed:', os.path.dirname(qx.__file__))\n")
        return run([vpython, "-c", check, venv], env=env, cwd=top)


def main():
    if sys.argv[1:2] == ["cmake"] and len(sys.argv) == 6:
        return installed_suite(*sys.argv[2:6])
    if sys.argv[1:2] == ["pip"] and len(sys.argv) == 4:
        return pip_install(*sys.argv[2:4])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
