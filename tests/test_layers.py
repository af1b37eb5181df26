"""The layer rules of docs/architecture.md, enforced: every #include under
src/ and every import under pelqo/ is checked against the doc's two
tables, and every folder and module must have its row."""

import ast
import re
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOC = ROOT / "docs" / "architecture.md"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
NATIVE_IMPORT = re.compile(r'\bPyImport_ImportModule\s*\(\s*"([^"]+)"')
NATIVE_FOLDERS = {"module/core": "pelqo._core", "module/bulk": "pelqo._bulk"}


def doc_table(heading):
    """The rows of the table under `heading`: first cell -> the other cells,
    each a list of the names written in backticks."""
    text = DOC.read_text(encoding="utf-8")
    section = text.split(heading, 1)[1].split("\n#", 1)[0]
    rows = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.startswith("|") or not cells[0].startswith("`"):
            continue
        rows[cells[0].strip("`")] = [re.findall(r"`([^`]+)`", c) or c.split() for c in cells[1:]]
    assert rows, f"no table under {heading!r} in {DOC}"
    return rows


# ---- C++ -------------------------------------------------------------------


def include_faults(src, rows):
    """(file, what is wrong) for every include the table does not allow."""
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h"):
            continue
        folder = "src/" + path.parent.relative_to(src).as_posix()
        where = path.relative_to(src.parent).as_posix()
        if folder not in rows:
            faults.append((where, f"{folder} has no row in the allowed-includes table"))
            continue
        folders, outside = rows[folder]
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if (src / name).is_file():
                if Path(name).parent.as_posix() not in folders:
                    faults.append((where, f"includes {name}"))
            elif ("/" in name or "." in name) and name not in outside:
                faults.append((where, f"includes <{name}>"))
    return faults


def test_every_include_follows_the_table():
    rows = doc_table("### Allowed includes")
    src = ROOT / "src"
    assert include_faults(src, rows) == []
    stale = [f for f in rows if not (ROOT / f).is_dir()]
    assert stale == [], "rows for folders that do not exist"


# ---- Python ------------------------------------------------------------------


def row_of(module, rows):
    """The row that governs `module`: its own, or its package's (the top
    row `pelqo` covers only __init__.py)."""
    if module in rows:
        return module
    parents = [r for r in rows if r != "pelqo" and module.startswith(r + ".")]
    return max(parents, key=len, default=None)


def imported_names(tree, module, is_package):
    """(name, at load) for each import in the tree: import statements,
    importlib.import_module with a literal name; at load is False inside a
    function or under `if TYPE_CHECKING`."""
    base = module if is_package else module.rpartition(".")[0]

    def visit(node, at_load):
        for child in ast.iter_child_nodes(node):
            inside = at_load
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
                inside = False
            if isinstance(child, ast.If) and "TYPE_CHECKING" in ast.unparse(child.test):
                yield from visit(ast.Module(body=child.orelse, type_ignores=[]), at_load)
                continue
            if isinstance(child, ast.Import):
                for alias in child.names:
                    yield alias.name, at_load, None
            elif isinstance(child, ast.ImportFrom):
                package = child.module or ""
                if child.level:
                    anchor = base.rsplit(".", child.level - 1)[0] if child.level > 1 else base
                    package = f"{anchor}.{package}" if package else anchor
                for alias in child.names:
                    yield package, at_load, alias.name
            elif (isinstance(child, ast.Call) and ast.unparse(child.func).endswith("import_module")
                  and child.args and isinstance(child.args[0], ast.Constant)):
                yield child.args[0].value, at_load, None
            yield from visit(child, inside)

    yield from visit(tree, True)


def python_faults(package_dir, src, rows):
    faults = []
    top = package_dir.name

    def target_of(package, name):
        # `from pelqo import _core` imports the module pelqo._core.
        if name and row_of(f"{package}.{name}", rows) not in (None, row_of(package, rows)):
            return f"{package}.{name}"
        return package

    def check(where, module, imports):
        own = row_of(module, rows)
        if own is None:
            faults.append((where, f"{module} has no row in the allowed-imports table"))
            return
        allowed, third_party, at_load = rows[own]
        for package, load, name in imports:
            head = package.split(".")[0]
            if head == top:
                target = row_of(target_of(package, name), rows) or package
                if target != own and target not in allowed:
                    faults.append((where, f"imports {target}"))
            elif head and head not in sys.stdlib_module_names:
                if head not in third_party:
                    faults.append((where, f"imports {head}"))
                elif load and at_load != ["yes"]:
                    faults.append((where, f"imports {head} at load"))

    for path in sorted(package_dir.rglob("*.py")):
        parts = path.relative_to(package_dir.parent).with_suffix("").parts
        is_package = parts[-1] == "__init__"
        module = ".".join(parts[:-1] if is_package else parts)
        tree = ast.parse(path.read_text(encoding="utf-8"))
        check(path.relative_to(package_dir.parent).as_posix(), module,
              list(imported_names(tree, module, is_package)))
    for folder, module in NATIVE_FOLDERS.items():
        for path in sorted((src / folder).rglob("*.?pp")) + sorted((src / "module").glob("*.?pp")):
            imports = [(n, False, None) for n in NATIVE_IMPORT.findall(path.read_text(encoding="utf-8"))]
            check(path.relative_to(src.parent).as_posix(), module, imports)
    return faults


def test_every_import_follows_the_table():
    rows = doc_table("### Allowed imports")
    assert python_faults(ROOT / "pelqo", ROOT / "src", rows) == []
    for native in NATIVE_FOLDERS.values():
        assert native in rows
    stale = [m for m in rows
             if not any((ROOT / m.replace(".", "/")).with_suffix(s).exists() for s in (".py", ".pyi"))
             and not (ROOT / m.replace(".", "/")).is_dir()]
    assert stale == [], "rows for modules that do not exist"


# ---- the checks catch what they are for ------------------------------------


@pytest.mark.parametrize("path, text, fault", [
    ("src/table/x.hpp", '#include "module/py_ref.hpp"\n', "includes module/py_ref.hpp"),
    ("src/protocol/x.cpp", "#include <sys/socket.h>\n", "includes <sys/socket.h>"),
    ("src/network/x.cpp", "  #  include <Python.h>\n", "includes <Python.h>"),
    ("src/newfolder/x.cpp", "#include <vector>\n", "src/newfolder has no row"),
])
def test_a_forbidden_include_is_found(tmp_path, path, text, fault):
    src = tmp_path / "src"
    (src / "module").mkdir(parents=True)
    (src / "module" / "py_ref.hpp").write_text("#pragma once\n")
    (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / path).write_text(text)
    found = include_faults(src, doc_table("### Allowed includes"))
    assert [f for f in found if f[1].startswith(fault)] and len(found) == 1, found


@pytest.mark.parametrize("path, text, fault", [
    ("pelqo/testing/x.py", "from pelqo import _core\n", "imports pelqo._core"),
    ("pelqo/testing/x.py", "def f():\n    from ..table import Table\n", "imports pelqo.table"),
    ("pelqo/_export.py", "import importlib\nimportlib.import_module('pelqo.pool')\n", "imports pelqo.pool"),
    ("pelqo/chart.py", "import matplotlib\n", "imports matplotlib at load"),
    ("pelqo/symbols.py", "def f():\n    import numpy\n", "imports numpy"),
    ("pelqo/new_module.py", "import os\n", "pelqo.new_module has no row"),
    ("src/module/bulk/x.cpp", 'PyImport_ImportModule("pelqo.cli");\n', "imports pelqo.cli"),
])
def test_a_forbidden_import_is_found(tmp_path, path, text, fault):
    (tmp_path / "pelqo" / "testing").mkdir(parents=True)
    (tmp_path / "src" / "module" / "bulk").mkdir(parents=True)
    (tmp_path / path).write_text(text)
    found = python_faults(tmp_path / "pelqo", tmp_path / "src", doc_table("### Allowed imports"))
    assert [f for f in found if f[1].startswith(fault)] and len(found) == 1, found
