"""CSV and JSON of a pelqo.Table: the native writer gives the bytes of the
Python writer (the csv and json modules over the table's Python values),
through a file descriptor, a file object and stdout; files appear whole or
not at all."""

import io
import json
import math
import os
import pickle
import struct
import subprocess
import sys

import pytest
from hypothesis import given, settings, strategies as st

import pelqo
from pelqo import _bulk, read_bars
from pelqo._export import Rows, write, write_csv, write_json, write_table_text

# Column types as the pickle of a table numbers them.
U8, U16, U32, I32, I64, F64, DATE, TIMESTAMP, TEXT, CLOCK = range(10)
WIDTH = {U8: "B", U16: "H", U32: "I", I32: "i", I64: "q", F64: "d", DATE: "i",
         TIMESTAMP: "q", TEXT: "i", CLOCK: "i"}
NULL_SLOT = {DATE: -2**31, TIMESTAMP: -2**63, CLOCK: -2**31}


def make_table(columns):
    """A Table of (name, type, values) columns, None for a null, built the way
    a pickle rebuilds one."""
    rows = len(columns[0][2]) if columns else 0
    specs, buffers = [], []
    for name, kind, values in columns:
        nulls = sum(v is None for v in values)
        bits = bytearray((rows + 7) // 8)
        for i, v in enumerate(values):
            if v is not None:
                bits[i // 8] |= 1 << (i % 8)
        if kind == TEXT:
            encoded = [(v or "").encode() for v in values]
            offsets = [0]
            for e in encoded:
                offsets.append(offsets[-1] + len(e))
            data, text = struct.pack(f"<{rows + 1}i", *offsets), b"".join(encoded)
        else:
            slots = [NULL_SLOT.get(kind, 0) if v is None else v for v in values]
            data, text = struct.pack(f"<{rows}{WIDTH[kind]}", *slots), None
        specs.append((name, kind, nulls))
        buffers.append((data, text, bytes(bits) if nulls else None))
    return _bulk._rebuild(rows, tuple(specs), tuple(buffers), None)


def python_text(table, fmt):
    """What the Python writer makes of the table's values."""
    out = io.StringIO()
    (write_csv if fmt == "csv" else write_json)(Rows.from_table(table), out)
    return out.getvalue().encode()


def native_text(table, fmt):
    out = io.BytesIO()
    write_table_text(table, fmt, out)
    return out.getvalue()


def days(y, m, d):
    import datetime as dt
    return (dt.date(y, m, d) - dt.date(1970, 1, 1)).days


FLOATS = [0.0, -0.0, 0.1 + 0.2, 1.0, -2.5, 1e16, 1e15, 123456789012345.6, 1e-4, 1e-5, 0.00012,
          5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -1e22, 1e23, 9007199254740993.0,
          float("nan"), -float("nan"), float("inf"), -float("inf"), None, 3.0e-7, 1234.5]
N = len(FLOATS)
TEXTS = ["600036", "平安银行, \"A\"", "", None, "a\nb", "a\rb", "tab\t", "\x01\x1f\x7f", "back\\slash",
         "\u2028", "end,", '"'] * 2


@pytest.fixture(scope="module")
def every_type():
    return make_table([
        ("f", F64, FLOATS),
        ("text", TEXT, TEXTS),
        ("u8", U8, [0, 255, None] + [7] * (N - 3)),
        ("u16", U16, [65535] * N),
        ("u32", U32, [2**32 - 1, None] * (N // 2)),
        ("i32", I32, [-2**31, 2**31 - 1] * (N // 2)),
        ("i64", I64, [-2**63, 2**63 - 1, 2**53 + 1, None] * (N // 4)),
        ("date", DATE, [days(1, 1, 1), days(9999, 12, 31), None, days(2024, 2, 29)] * (N // 4)),
        ("time", TIMESTAMP, [days(2024, 3, 15) * 86400 + 9 * 3600 + 35 * 60, None,
                             days(1, 1, 1) * 86400, days(9999, 12, 31) * 86400 + 86399] * (N // 4)),
        ("clock", CLOCK, [0, 86399, None, 34500] * (N // 4)),
        ("键 \"q\",", F64, [1.5] * N),
    ])


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_every_type_as_the_python_writer_writes_it(every_type, fmt):
    want = python_text(every_type, fmt)
    assert native_text(every_type, fmt) == want
    for begin, count in [(0, 1), (3, 9), (13, 11), (N, 0)]:
        view = every_type.tail(N - begin).head(count)
        assert native_text(view, fmt) == python_text(view, fmt), (begin, count)
    one = every_type.select(["text"])  # a line of one empty field is ""
    assert native_text(one, fmt) == python_text(one, fmt)


def test_json_keeps_nan_and_infinities_apart_from_null(every_type):
    rows = json.loads(native_text(every_type, "json"))
    assert [r["f"] for r in rows[-7:-3]] == ["NaN", "NaN", "Infinity", "-Infinity"]
    assert rows[-3]["f"] is None and rows[2]["f"] == 0.30000000000000004
    assert [r["text"] for r in rows[:12]] == [None if t is None else t for t in TEXTS[:12]]


@pytest.mark.parametrize("columns", [
    [("date", DATE, [days(2024, 1, 2), None])],
    [],
    [("x", F64, [1.0, 2.0]), ("x", TEXT, ["a", "b"]), ("y", U8, [1, 2])],  # a repeated name
])
@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_small_shapes(columns, fmt):
    t = make_table(columns)
    assert native_text(t, fmt) == python_text(t, fmt)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True), min_size=1,
                max_size=50))
def test_floats_as_repr_writes_them(values):
    t = make_table([("v", F64, values)])
    lines = native_text(t, "csv").decode().split("\n")
    assert lines == ["v"] + [repr(v) for v in values] + [""]


def test_floats_of_every_exponent():
    values = [math.ldexp(1.0 + k / 7, e) for e in range(-1074, 1024, 3) for k in (0, 3)]
    values = [v for v in values if math.isfinite(v)]
    t = make_table([("v", F64, values)])
    assert native_text(t, "csv").decode().split("\n")[1:-1] == [repr(v) for v in values]


def test_a_value_without_text_is_a_value_error(tmp_path):
    # A date past the year 9999 has no text; no table holds one: a pickle
    # that brings one is refused before any writer could meet it.
    with pytest.raises(ValueError, match="column 'date' holds a time out of range"):
        make_table([("date", DATE, [days(2024, 1, 2)] * 40000 + [3_000_000])])


@pytest.fixture(scope="module")
def bars(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bars")
    record = struct.Struct("<5IfI4x")
    for n, name in enumerate(["sh600000.day", "sz000001.day", "sz300750.day"]):
        (folder / name).write_bytes(b"".join(
            record.pack(20240102 + i % 28 if i % 97 else 0, 1000 + i, 1100 + n, 990, 1050 + i % 13,
                        1e6 + i / 3, 12345 + i) for i in range(30000 + 7 * n)))
    return read_bars(folder)


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_files_and_stdout_through_the_command_line_writer(bars, tmp_path, capsys, fmt):
    want = python_text(bars, fmt)
    write(bars, fmt, str(tmp_path / f"out.{fmt}"))
    assert (tmp_path / f"out.{fmt}").read_bytes() == want
    assert os.listdir(tmp_path) == [f"out.{fmt}"]
    capsys.readouterr()
    write(bars, fmt, None)
    assert capsys.readouterr().out.encode() == want


def test_a_raw_file_that_takes_part_of_each_write(bars):
    class Trickle(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            taken = bytes(b)[:100_000]
            self.data += taken
            return len(taken)

    out = Trickle()
    write_table_text(bars, "csv", out)
    assert bytes(out.data) == python_text(bars, "csv")


def test_a_failing_file_object_raises_its_error(bars):
    class Full(io.RawIOBase):
        def write(self, b):
            raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="No space left"):
        write_table_text(bars, "csv", Full())
    with pytest.raises(OSError, match="Bad file descriptor"):
        write_table_text(bars, "csv", 1_000_000)


def test_ctrl_c_during_an_export_leaves_no_file(tmp_path):
    # A child writes a large table to a file and gets SIGINT mid-way: it ends
    # with KeyboardInterrupt, and neither the file nor its temporary is left.
    script = f"""
import os, signal, struct, sys, threading
import pelqo
from pelqo._export import write
record = struct.Struct("<5IfI4x")
path = {str(tmp_path / "sz000001.day")!r}
with open(path, "wb") as f:
    f.write(b"".join(record.pack(20240102, 1000 + i, 1100, 990, 1050, 1e6, 12345) for i in range(400000)))
t = pelqo.read_bars([path])
threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    for _ in range(100):
        write(t, "json", {str(tmp_path / "out.json")!r})
except KeyboardInterrupt:
    print("interrupted")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "interrupted", done.stderr
    assert sorted(os.listdir(tmp_path)) in (["sz000001.day"], ["out.json", "sz000001.day"])
    if (tmp_path / "out.json").exists():  # a whole earlier round, never a part
        assert len(json.loads((tmp_path / "out.json").read_text())) == 400000
