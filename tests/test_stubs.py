"""pelqo/_core.pyi against the module itself: the parameter names of every
callable, and the keys, in order, of every record the calls return."""

from __future__ import annotations

import ast
import inspect
import struct
from pathlib import Path

import pytest

import pelqo
from pelqo import _core
from pelqo.testing import QuoteSimulator

STUB = Path(pelqo.__file__).resolve().parent / "_core.pyi"


def stub_tree() -> ast.Module:
    return ast.parse(STUB.read_text(encoding="utf-8"))


def stub_records() -> dict[str, list[str]]:
    """TypedDict name -> its keys in order, base classes' keys first."""
    records: dict[str, list[str]] = {}
    for node in stub_tree().body:
        if isinstance(node, ast.ClassDef) and node.name != "ZelClient":
            inherited = [k for b in node.bases if isinstance(b, ast.Name)
                         for k in records.get(b.id, [])]
            own = [s.target.id for s in node.body
                   if isinstance(s, ast.AnnAssign) and isinstance(s.target, ast.Name)]
            records[node.name] = inherited + own
    return records


def stub_parameters(functions: list[ast.stmt]) -> dict[str, list[str]]:
    return {f.name: [a.arg for a in f.args.args] for f in functions
            if isinstance(f, ast.FunctionDef) and not f.name.startswith("__")}


def test_stub_ships_with_the_package():
    assert (STUB.parent / "py.typed").is_file()
    assert stub_tree()


def test_parameter_names_match():
    tree = stub_tree()
    client = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "ZelClient")
    methods = stub_parameters(client.body)
    assert list(methods) == [n for n in vars(_core.ZelClient) if not n.startswith("__")]
    for name, params in methods.items():
        runtime = inspect.signature(getattr(_core.ZelClient, name))
        assert params == list(runtime.parameters), name
    functions = stub_parameters(tree.body)
    assert list(functions) == _core.__all__[:3]
    for name, params in functions.items():
        assert params == list(inspect.signature(getattr(_core, name)).parameters), name


@pytest.fixture(scope="module")
def records():
    """One record of each kind, from the data set."""
    with QuoteSimulator(dataset=True) as sim:
        client = _core.ZelClient()
        client.connect(sim.address, sim.port)
        out = {
            "SecurityBar": client.get_security_bars(9, 1, "600036", 0, 1),
            "SecurityQuote": client.get_security_quotes([(1, "600036")]),
            "Transaction": client.get_transaction_data(1, "600036", 0, 1),
            "FinanceInfo": [client.get_finance_info(1, "600036")],
            "CompanyInfoEntry": client.get_company_info_category(1, "600036"),
            "xdxr": client.get_xdxr_info(1, "600036"),
        }
        client.disconnect()
    return out


@pytest.mark.parametrize("name", ["SecurityBar", "SecurityQuote", "Transaction", "FinanceInfo",
                                  "CompanyInfoEntry"])
def test_client_record_keys_match(records, name):
    assert records[name], "the data set serves this record"
    assert list(records[name][0]) == stub_records()[name]


def test_every_event_is_one_of_the_event_records(records):
    shapes = {n: keys for n, keys in stub_records().items() if n.startswith("Xdxr")}
    assert len(shapes) == 4
    found = set()
    for event in records["xdxr"]:
        matching = [n for n, keys in shapes.items() if keys == list(event)]
        assert len(matching) == 1, event
        found.update(matching)
    assert found == {"XdxrDividend", "XdxrConsolidation", "XdxrWarrant", "XdxrShareChange"}


def test_file_record_keys_match(tmp_path):
    day, lc5 = tmp_path / "a.day", tmp_path / "a.lc5"
    day.write_bytes(struct.pack("<5IfI4x", 20240315, 1, 2, 3, 4, 5.0, 6))
    lc5.write_bytes(struct.pack("<HH5fI4x", 0xA13B, 575, 1, 2, 3, 4, 5, 6))
    assert list(_core.read_daily_bars(str(day))[0]) == stub_records()["DailyBar"]
    assert list(_core.read_minute_bars(str(lc5))[0]) == stub_records()["MinuteBar"]
