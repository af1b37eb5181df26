"""Builds floor_files.c on demand into a temporary folder and imports it."""

import importlib.util
import subprocess
import sysconfig
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent


def load_floor():
    out_dir = Path(tempfile.mkdtemp(prefix="floor_files-"))
    target = out_dir / ("floor_files" + sysconfig.get_config_var("EXT_SUFFIX"))
    cc = sysconfig.get_config_var("CC").split()[0] or "cc"
    subprocess.run([cc, "-O2", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"],
                    str(HERE / "floor_files.c"), "-o", str(target)], check=True)
    module_spec = importlib.util.spec_from_file_location("floor_files", target)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module
