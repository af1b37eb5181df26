"""The layer rule, read off the include lines: the engine (protocol, network,
reader) never sees Python or the module layer, and the protocol layer knows
nothing of sockets or files."""

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def includes(layer):
    for path in sorted((SRC / layer).rglob("*")):
        if path.suffix in (".hpp", ".cpp", ".h"):
            for name in INCLUDE.findall(path.read_text(encoding="ascii")):
                yield path.relative_to(SRC), name


@pytest.mark.parametrize("layer", ["protocol", "network", "reader"])
def test_engine_layers_never_include_python_or_the_module(layer):
    bad = [(str(p), n) for p, n in includes(layer) if n == "Python.h" or n.startswith("module/")]
    assert list(includes(layer)), f"no sources found under src/{layer}"
    assert bad == []


def test_protocol_includes_no_network_or_reader_header():
    bad = [(str(p), n) for p, n in includes("protocol") if n.startswith(("network/", "reader/"))]
    assert bad == []


def test_the_rule_catches_a_python_include(tmp_path):
    # The scan itself: a header that pulls Python in is found.
    (tmp_path / "x.hpp").write_text('#pragma once\n  #  include <Python.h>\n#include "module/py_ref.hpp"\n')
    assert INCLUDE.findall((tmp_path / "x.hpp").read_text()) == ["Python.h", "module/py_ref.hpp"]
