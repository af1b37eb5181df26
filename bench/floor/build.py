"""Builds the record-building floor extension (floor.c) into a temporary
folder and imports it:

    from build import load_floor; floor = load_floor()
    python bench/floor/build.py        # build once and show where it went
"""

from __future__ import annotations

import importlib.util
import pathlib
import sysconfig
import tempfile

HERE = pathlib.Path(__file__).resolve().parent


def load_floor(out_dir: pathlib.Path | None = None):
    from setuptools import Distribution, Extension
    from setuptools.command.build_ext import build_ext

    out_dir = pathlib.Path(out_dir or tempfile.mkdtemp(prefix="pelqo-floor-"))
    ext = Extension("_floor", sources=[str(HERE / "floor.c")], extra_compile_args=["-O2"])
    cmd = build_ext(Distribution({"name": "_floor", "ext_modules": [ext]}))
    cmd.build_lib = str(out_dir)
    cmd.build_temp = str(out_dir / "tmp")
    cmd.ensure_finalized()
    cmd.run()
    path = out_dir / ("_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    module_spec = importlib.util.spec_from_file_location("_floor", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


if __name__ == "__main__":
    print(load_floor().__file__)
