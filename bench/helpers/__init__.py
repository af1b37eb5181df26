"""The helper extensions of the benches and tests: one CMake build of
bench/helpers/*.c* and tests/helpers/*.cpp (option PELQO_BUILD_HELPERS), into
build/helpers, made on first use.

    from helpers import load
    floor = load("floor_bars")

C++ helpers link the product's own code (src/module, src/protocol, ...), so they
time exactly what the package runs; C helpers are the dict-building floors.
Processes that load at the same time (pytest-xdist workers) take turns.
"""

from __future__ import annotations

import fcntl
import glob
import importlib.util
import pathlib
import subprocess
import sys
import sysconfig

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
BUILD = ROOT / "build" / "helpers"


def load(name: str):
    """Builds (if stale) and imports the helper <name> (bench/helpers/<name>.c or
    .cpp, tests/helpers/<name>.cpp)."""
    BUILD.mkdir(parents=True, exist_ok=True)
    with open(BUILD / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # SKBUILD keeps this build from writing the package's modules into pelqo/.
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
                        "-DPELQO_BUILD_HELPERS=ON", "-DSKBUILD=ON", "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython_EXECUTABLE={sys.executable}"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["ninja", "-C", str(BUILD), name], check=True, stdout=subprocess.DEVNULL)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    (path,) = glob.glob(str(BUILD / "helpers" / (name + suffix)))
    module_spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module
