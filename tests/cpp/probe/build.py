"""Builds the test-only text decoder extension from the protocol sources into
a folder of the caller's choice and imports it."""

from __future__ import annotations

import importlib.util
import pathlib
import sysconfig

ROOT = pathlib.Path(__file__).resolve().parents[3]
SOURCES = ["gbk.cpp", "gbk_table.cpp", "utf8.cpp", "utf16.cpp"]


def build(out_dir: pathlib.Path):
    from setuptools import Distribution, Extension
    from setuptools.command.build_ext import build_ext

    ext = Extension(
        "_textprobe",
        sources=[str(pathlib.Path(__file__).with_name("textprobe.cpp"))]
        + [str(ROOT / "src" / "protocol" / s) for s in SOURCES],
        include_dirs=[str(ROOT / "src")],
        extra_compile_args=["-std=c++20", "-O1", "-g0"],
        language="c++",
    )
    dist = Distribution({"name": "_textprobe", "ext_modules": [ext]})
    cmd = build_ext(dist)
    cmd.build_lib = str(out_dir)
    cmd.build_temp = str(out_dir / "tmp")
    cmd.ensure_finalized()
    cmd.run()
    path = out_dir / ("_textprobe" + sysconfig.get_config_var("EXT_SUFFIX"))
    module_spec = importlib.util.spec_from_file_location("_textprobe", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module
