"""Store reads that lend the mapped files' memory to the Table instead of
copying it: which reads do (their Arrow buffers lie inside the file's
mapping), that every one equals pyarrow's own reading of the files, and that
a lent Table works as an owned one does, pickles, exports, and outlives the
file being replaced and removed by another process."""

from __future__ import annotations

import datetime as dt
import gc
import io
import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pc = pytest.importorskip("pyarrow.compute")

import pelqo  # noqa: E402
from pelqo._export import Rows, write_csv, write_json, write_table_text  # noqa: E402
from pelqo.store import Store  # noqa: E402

SYMBOLS = ["sh600000", "sh600036", "sz000001", "sz300750"]


def trading_days(first, last):
    d, out = dt.date.fromisoformat(first), []
    while d <= dt.date.fromisoformat(last):
        if d.weekday() < 5:
            out.append(d)
        d += dt.timedelta(days=1)
    return out


def history(symbols, days, seed, nulls=True):
    """Bars made by pyarrow; with `nulls`, every seventh volume and every
    fifth open is null, so nulls fall on and off the bitmap's bytes."""
    rng = np.random.default_rng(seed)
    rows = [(s, d) for s in symbols for d in days]
    n = len(rows)
    close = np.round(rng.uniform(5, 50, n), 2)
    volume = pa.array([None if nulls and i % 7 == 3 else float(i) for i in range(n)], pa.float64())
    open_ = pa.array([None if nulls and i % 5 == 1 else c + 0.1 for i, c in enumerate(close)],
                     pa.float64())
    return pa.table({
        "symbol": pa.array([s for s, _ in rows], pa.string()),
        "market": pa.array([0 if s.startswith("sz") else 1 for s, _ in rows], pa.uint8()),
        "code": pa.array([s[2:] for s, _ in rows], pa.string()),
        "date": pa.array([d for _, d in rows], pa.date32()),
        "open": open_, "high": close + 0.5, "low": close - 0.5, "close": close,
        "volume": volume, "amount": close * 1e5,
    })


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """A store of two year files (2023, 2024), compacted."""
    path = tmp_path_factory.mktemp("reads") / "store"
    store = Store(path, durable=False)
    store.write(history(SYMBOLS, trading_days("2023-01-02", "2024-12-31"), 1))
    store.compact()
    store.vacuum()
    assert oracle(str(path))["volume"].null_count > 0
    return str(path)


def files_of(path):
    manifest = json.loads(open(os.path.join(path, "pelqo-store.json")).read())
    return {e["period"]: os.path.join(path, e["file"]) for e in manifest["bars"]["1d"]}


def oracle(path, symbols=None, start=None, end=None):
    """The read by pyarrow alone: every file read whole, filtered, sorted."""
    t = pa.concat_tables(pa.ipc.open_file(p).read_all() for p in files_of(path).values())
    t = t.replace_schema_metadata(None)
    keep = pc.and_(pc.greater_equal(t["date"], pa.scalar(start or dt.date.min)),
                   pc.less_equal(t["date"], pa.scalar(end or dt.date.max)))
    if symbols is not None:
        keep = pc.and_(keep, pc.is_in(t["symbol"], pa.array(symbols)))
    return t.filter(keep).sort_by([("symbol", "ascending"), ("date", "ascending")])


def mappings(path):
    """The address ranges of this process that map the file at `path`."""
    found = []
    with open("/proc/self/maps") as f:
        for line in f:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].strip().removesuffix(" (deleted)") == path:
                lo, hi = (int(x, 16) for x in fields[0].split("-"))
                found.append((lo, hi))
    return found


def buffers_inside(table, ranges):
    """For each column, whether every buffer of its Arrow export but the
    validity bitmap lies inside one of `ranges` (a bitmap that does not start
    on a byte is copied)."""
    arrow = pa.table(table)
    out = {}
    for name in arrow.column_names:
        chunk = arrow[name].chunk(0)
        bufs = [b for b in chunk.buffers()[1:] if b is not None and b.size > 0]
        out[name] = bool(bufs) and all(any(lo <= b.address and b.address + b.size <= hi
                                           for lo, hi in ranges) for b in bufs)
    return out


D = dt.date.fromisoformat
# (read, its arguments, whether every column is lent from one file)
READS = {
    "a whole year file": (dict(start=D("2023-01-01"), end=D("2023-12-31")), "2023"),
    "one symbol's year, not the file's first": (
        dict(symbols=["sz000001"], start=D("2024-01-01"), end=D("2024-12-31")), "2024"),
    "a run that starts inside a bitmap byte": (
        dict(symbols=["sh600036"], start=D("2024-03-07"), end=D("2024-05-09")), "2024"),
    "two symbols that follow each other in a file": (
        dict(symbols=["sh600036", "sh600000"], start=D("2023-01-01"), end=D("2023-12-31")),
        "2023"),
    "one symbol over two years": (dict(symbols=["sz300750"]), None),
    "a day's cross-section": (dict(start=D("2024-06-03"), end=D("2024-06-03")), None),
    "a full scan": (dict(), None),
}


@pytest.mark.parametrize("case", READS)
def test_reads_equal_pyarrow_and_lend_one_run_of_one_file(written, case):
    args, lent_from = READS[case]
    table = Store(written).bars(**args)
    want = oracle(written, **args)
    got = pa.table(table)
    got.validate(full=True)
    assert got.equals(want)
    inside = buffers_inside(table, [r for p in files_of(written).values() for r in mappings(p)])
    if lent_from is not None:
        assert inside == dict.fromkeys(want.column_names, True)
        assert buffers_inside(table, mappings(files_of(written)[lent_from])) == inside
    else:
        # Runs of several files or many runs are gathered into memory of the table's own.
        assert not any(inside[c] for c in ("date", "close", "volume"))


def test_a_selection_of_columns_is_lent_too(written):
    table = Store(written).bars(["sz000001"], start="2024-01-01", end="2024-06-30",
                                columns=["date", "close", "symbol"])
    want = oracle(written, ["sz000001"], D("2024-01-01"), D("2024-06-30"))
    assert pa.table(table).equals(want.select(["date", "close", "symbol"]))
    assert all(buffers_inside(table, mappings(files_of(written)["2024"])).values())


@pytest.fixture
def lent(written):
    """One symbol's year in the middle of its file (text offsets above 0,
    nulls off the bitmap's bytes), lent; with an owned copy (a pickle
    copied into bytes)."""
    table = Store(written).bars(["sh600036"], start="2024-02-05", end="2024-11-29")
    assert all(buffers_inside(table, mappings(files_of(written)["2024"])).values())
    owned = pickle.loads(pickle.dumps(table, protocol=2))
    assert not any(buffers_inside(owned, mappings(files_of(written)["2024"])).values())
    return table, owned


def text_of(table, fmt):
    out = io.BytesIO()
    write_table_text(table, fmt, out)
    return out.getvalue()


def python_text(table, fmt):
    out = io.StringIO()
    (write_csv if fmt == "csv" else write_json)(Rows.from_table(table), out)
    return out.getvalue().encode()


EVENTS = pa.table({"market": pa.array([1], pa.uint8()), "code": ["600036"],
                   "date": pa.array([D("2024-06-14")], pa.date32()),
                   "category": pa.array([1], pa.uint8()), "fenhong": [9.72],
                   "peigujia": [0.0], "songzhuangu": [0.0], "peigu": [0.0], "suogu": [None]})

# Operations of a Table, each applied to the lent table and to its owned copy.
OPERATIONS = {
    "head": lambda t: pa.table(t.head(37)),
    "tail": lambda t: pa.table(t.tail(41)),
    "select": lambda t: pa.table(t.select(["code", "volume", "date"])),
    "pickle 5": lambda t: pa.table(pickle.loads(pickle.dumps(t, protocol=5))),
    "pickle 2": lambda t: pa.table(pickle.loads(pickle.dumps(t, protocol=2))),
    "to_numpy": lambda t: {k: (v.dtype, v.tobytes() if v.dtype != object else v.tolist())
                           for k, v in t.to_numpy().items()},
    "to_pandas": lambda t: t.to_pandas().to_dict("list").__repr__(),
    "to_polars": lambda t: t.to_polars().rows(),
    "columns": lambda t: [t[c].to_list() for c in t.columns] + [t["volume"].validity],
    "csv": lambda t: text_of(t, "csv"),
    "json": lambda t: text_of(t, "json"),
    "adjust": lambda t: pa.table(pelqo.adjust(t, EVENTS)),
    "adjust of a view": lambda t: pa.table(pelqo.adjust(t.tail(100), EVENTS, kind="hfq")),
    "a store write": lambda t: _store_round_trip(t),
}


def _store_round_trip(t):
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        other = Store(os.path.join(folder, "s"), durable=False)
        other.write(t)
        other.write(t.tail(3))
        return pa.table(Store(other.path).bars())


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_lent_table_works_as_an_owned_one(lent, operation):
    table, owned = lent
    before = pa.table(table)
    assert OPERATIONS[operation](table) == OPERATIONS[operation](owned)
    # Nothing wrote into the file's memory (it is mapped read-only: a write
    # would have crashed).
    assert pa.table(table).equals(before)


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_text_of_a_lent_table_is_what_the_python_writer_makes(lent, fmt):
    table, _ = lent
    assert text_of(table, fmt) == python_text(table, fmt)


# The child imports the pelqo under test through the PYTHONPATH the suite
# sets (an installed package, a sanitized build), never the source folder.
_REPLACE = """
import pyarrow as pa
from pelqo.store import Store
store = Store({path!r}, durable=False)
rows = pa.ipc.open_file({file!r}).read_all().replace_schema_metadata(None)
rows = rows.set_column(7, "close", pa.array([1.5] * len(rows)))
store.write(rows)
store.compact()
print(len(store.vacuum()))
"""


def test_a_lent_table_outlives_its_file_replaced_and_removed_by_another_process(tmp_path):
    path = str(tmp_path / "store")
    store = Store(path, durable=False)
    store.write(history(SYMBOLS, trading_days("2024-01-02", "2024-04-30"), 3))
    file = files_of(path)["2024"]
    reader = Store(path)
    table = reader.bars(["sz000001"])
    exported = pa.table(reader.bars(["sh600036"]))
    # Copies, made while the file is there.
    want, want_exported = pa.table(table).to_pylist(), exported.to_pylist()
    csv = text_of(table, "csv")
    assert all(buffers_inside(table, mappings(file)).values())
    del reader
    gc.collect()

    done = subprocess.run([sys.executable, "-c", _REPLACE.format(path=path, file=file)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert not os.path.exists(file) and int(done.stdout) >= 1
    assert Store(path).bars(["sz000001"])["close"].to_list() == [1.5] * len(table)

    # The file is gone from the folder, its pages still mapped for the table.
    assert all(buffers_inside(table, mappings(file)).values())
    assert pa.table(table).to_pylist() == want and exported.to_pylist() == want_exported
    assert pa.table(pickle.loads(pickle.dumps(table, protocol=5))).to_pylist() == want
    assert text_of(table, "csv") == csv
    del table, exported
    gc.collect()
    assert mappings(file) == []


def test_text_offsets_out_of_order_are_refused_rather_than_lent():
    batch = pa.record_batch({"symbol": pa.array(["sh600000", "sz000001", "sz000002"])})
    offsets = np.frombuffer(batch.column(0).buffers()[1], np.int32).copy()
    offsets[2] = offsets[1] - 1  # the second value runs backwards
    bad = pa.Array.from_buffers(pa.string(), 3, [None, pa.py_buffer(offsets.tobytes()),
                                                 batch.column(0).buffers()[2]])
    with pytest.raises(ValueError, match="'symbol': text offsets out of order"):
        pelqo._bulk.gather_batches([pa.record_batch([bad], names=["symbol"])], None)


@pytest.mark.parametrize("text_type", [pa.string(), pa.large_string()])
def test_a_large_gather_in_parts_equals_pyarrow(text_type):
    """Over a million rows: long runs are cut into parts and short ones
    grouped, the parts filled on many threads; text of varying length and
    nulls cross every part's edges."""
    rng = np.random.default_rng(4)
    batches = []
    for b in range(3):
        n = 400_000 + b
        words = pa.array(["", "ab", "cde", "wxyz1234", "\u4e2d"], text_type).take(
            pa.array(rng.integers(0, 5, n)))
        value = pa.array(rng.standard_normal(n), mask=rng.random(n) < 0.01)
        day = pa.array(rng.integers(0, 20000, n).astype(np.int32), pa.date32(),
                       mask=rng.random(n) < 0.01)
        batches.append(pa.record_batch([words, value, day], names=["word", "value", "day"]))
    ranges = [(0, 0, 399_999), (2, 7, 400_002), (1, 5, 9)]
    ranges += [(b, s, s + 3) for b, s in zip(rng.integers(0, 3, 5000),
                                             rng.integers(0, 399_990, 5000))]
    got = pelqo._bulk.gather_batches(batches, np.array(ranges, np.int64).reshape(-1))
    want = pa.concat_tables(pa.Table.from_batches([batches[b].slice(s, e - s)])
                            for b, s, e in ranges)
    assert pa.table(got).equals(want.combine_chunks())
