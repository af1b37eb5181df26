"""The module object, the class and the text signatures and docstrings."""

import importlib
import inspect
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import pelqo
from pelqo import _core

ROOT = Path(__file__).resolve().parent.parent


def test_public_names_and_order():
    assert _core.__all__ == ["read_daily_bars", "read_minute_bars", "ping_servers", "ZelClient"]
    public = {n for n in dir(_core) if not n.startswith("__")}
    assert public == set(_core.__all__)
    assert pelqo.__all__[: len(_core.__all__)] == _core.__all__
    assert all(getattr(pelqo, n) is getattr(_core, n) for n in _core.__all__)


def test_module_docstring_is_one_line():
    doc = _core.__doc__
    assert doc.startswith("pelqo._core \u2014 ") and "high-performance ZEL data reader" in doc
    assert "\n" not in doc


def test_class_surface():
    cls = _core.ZelClient
    assert cls.__name__ == "ZelClient" and cls.__bases__ == (object,)
    assert cls.__doc__ is None
    assert cls.__text_signature__ == "()"


def test_class_is_reported_as_part_of_the_module():
    cls = _core.ZelClient
    assert (cls.__module__, cls.__qualname__) == ("pelqo._core", "ZelClient")
    assert repr(cls) == "<class 'pelqo._core.ZelClient'>"
    assert repr(cls()).startswith("<pelqo._core.ZelClient object at ")


METHOD_SIGNATURES = [
    ("connect", "($self, ip, port)"),
    ("disconnect", "($self)"),
    ("get_security_bars", "($self, category, market, code, start, count)"),
    ("get_report_file", "($self, filename, offset)"),
    ("get_xdxr_info", "($self, market, code)"),
    ("get_transaction_data", "($self, market, code, start, count)"),
    ("get_security_quotes", "($self, stock_list)"),
    ("get_company_info_category", "($self, market, code)"),
    ("get_company_info_content", "($self, market, code, filename, start, length)"),
    ("get_finance_info", "($self, market, code)"),
]


def test_methods_in_registration_order():
    names = [n for n in vars(_core.ZelClient) if not n.startswith("__")]
    assert names == [n for n, _ in METHOD_SIGNATURES]


@pytest.mark.parametrize("name,signature", METHOD_SIGNATURES)
def test_method_signature_and_doc(name, signature):
    method = getattr(_core.ZelClient, name)
    assert method.__text_signature__ == signature
    if name == "get_security_bars":
        assert method.__doc__ == 'category: 0..11, market: 0/1, code: "600036", start: offset, count: num'
    else:
        assert method.__doc__ is None
    inspect.signature(method)  # parses


@pytest.mark.parametrize(
    "name,signature,doc",
    [
        (
            "read_daily_bars",
            "(filepath, price_coeff=0.01, vol_coeff=0.01)",
            "Read daily bars from a .day file. Returns a list of dicts.\n\n"
            "Each dict has keys: date, open, high, low, close, amount, volume.",
        ),
        (
            "read_minute_bars",
            "(filepath)",
            "Read minute bars from a .lc1 or .lc5 file. Returns a list of dicts.\n\n"
            "Each dict has keys: datetime, open, high, low, close, amount, volume.",
        ),
        (
            "ping_servers",
            "(servers)",
            "Ping multiple ZEL HQ servers concurrently and return their response latencies.\n"
            "Returns a list of tuples (ip, port, latency_ms). If a server fails, latency is returned as 9999.",
        ),
    ],
)
def test_function_signature_and_doc(name, signature, doc):
    fn = getattr(_core, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc
    assert inspect.signature(fn).parameters


def _run(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )


def test_one_module_object_per_process():
    out = _run(
        """
        import sys, importlib
        import pelqo._core as first
        del sys.modules["pelqo._core"]
        again = importlib.import_module("pelqo._core")
        print(again is first)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"


def test_sub_interpreter_import_fails():
    out = _run(
        """
        import _xxsubinterpreters as interpreters
        import pelqo._core
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import pelqo._core")
        except interpreters.RunFailedError as e:
            print("failed:", e)
        else:
            print("imported")
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("failed:") and "ImportError" in out.stdout


def test_import_starts_nothing():
    out = _run(
        """
        import threading, os
        before = len(os.listdir("/proc/self/fd"))
        import pelqo._core
        print(threading.active_count(), len(os.listdir("/proc/self/fd")) - before)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "0"]


# --- the package ----------------------------------------------------------------------


def test_panic_exception_is_the_class_the_core_raises():
    # No public call provokes an internal fault: the one class the core made
    # at its initialisation is the package's, and the core does not name it.
    made = [cls for cls in BaseException.__subclasses__()
            if cls.__module__ == "pelqo._core" and cls.__qualname__ == "PanicException"]
    assert made == [pelqo.PanicException]
    assert pelqo.PanicException.__bases__ == (BaseException,)
    assert "PanicException" not in dir(pelqo._core)


@pytest.mark.parametrize("module, name", [
    ("pelqo", "DownloadError"), ("pelqo.pool", "DownloadError"),
    ("pelqo", "StoreError"), ("pelqo.store", "StoreError"), ("pelqo.store._files", "StoreError"),
    ("pelqo", "SyncError"), ("pelqo.store", "SyncError"),
    ("pelqo", "PanicException"), ("pelqo._panic", "PanicException"),
    ("pelqo._bulk", "PanicException"),
    ("pelqo._export", "ExportError"), ("pelqo._output_file", "OutputError"),
    ("pelqo._output_file", "Terminated"), ("pelqo.cli", "CommandError"),
])
def test_an_exception_class_is_one_class_under_every_name(module, name):
    # A second class of the same name would slip past the except clauses
    # written against the first.
    assert getattr(importlib.import_module(module), name) is getattr(pelqo.errors, name)


def test_exceptions_with_attributes_survive_pickling():
    # A worker process (Dask, multiprocessing) sends its exception back pickled.
    report = pelqo.SyncReport(3, 1, [pelqo.Failure(1, "600036", "timed out")])
    sync = pickle.loads(pickle.dumps(pelqo.SyncError("1 of 2 securities failed", report)))
    assert (str(sync), sync.report, sync.failures) == ("1 of 2 securities failed", report,
                                                        report.failures)
    terminated = pickle.loads(pickle.dumps(pelqo.errors.Terminated(15)))
    assert terminated.signum == 15 and isinstance(terminated, BaseException)


def test_the_version_has_one_source():
    # pyproject.toml takes its version from the file pelqo imports it from.
    pyproject = (ROOT / "pyproject.toml").read_text()
    assert 'dynamic = ["version"]' in pyproject and 'input = "pelqo/_version.py"' in pyproject
    assert pelqo.__version__ == pelqo._version.__version__
    try:
        from importlib.metadata import PackageNotFoundError, distribution
        dist = distribution("pelqo")
    except PackageNotFoundError:
        pytest.skip("pelqo is not installed")
    if Path(dist.locate_file("pelqo")).resolve() != Path(pelqo.__file__).parent.resolve():
        pytest.skip("the pelqo under test is not the installed one")
    assert dist.version == pelqo.__version__
