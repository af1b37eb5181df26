"""pelqo.Table and pelqo.read_bars: values against the dict readers, every
consumer's round trip, zero-copy views, pickling and folder walks."""

import datetime as dt
import os
import pickle
import signal
import struct
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import pelqo
import pelqo._bulk
from pelqo import Table, read_bars, read_daily_bars, read_minute_bars
from pelqo.table import plan_bar_files
from test_files import in_unprivileged_child

DAY = struct.Struct("<5IfI4x")
MINUTE = struct.Struct("<HH5fI4x")
DAY_COLUMNS = ("date", "open", "high", "low", "close", "volume", "amount")
MINUTE_COLUMNS = ("datetime", "open", "high", "low", "close", "volume", "amount")
SECURITY = ("symbol", "market", "code")


def day(date=20240315, o=1045, h=1300, lo=1200, c=1250, amount=0.1, volume=123400):
    return DAY.pack(date, o, h, lo, c, amount, volume)


def minute(date=0xA13B, time_=575, o=10.1, h=10.5, lo=9.9, c=10.25, amount=1e6, volume=4200):
    return MINUTE.pack(date, time_, o, h, lo, c, amount, volume)


def date_word(y, m, d):
    """A minute record's date as terminals write it (as on the wire)."""
    return (y - 2004) * 2048 + m * 100 + d


def as_date(text):
    """The calendar date a dict's date text names, or None (an oracle of its own)."""
    y, m, d = (int(x) for x in text.split("-"))
    try:
        return dt.date(y, m, d)
    except ValueError:
        return None


def as_datetime(text):
    day_text, clock = text.split(" ")
    date = as_date(day_text)
    hh, mm = (int(x) for x in clock.split(":"))
    if date is None or hh >= 24 or mm >= 60:
        return None
    return dt.datetime(date.year, date.month, date.day, hh, mm)


def bits(x):
    return struct.pack("<d", x)


def dict_rows_as_columns(rows, kind):
    """The dict readers' records, column by column, times typed by the oracle."""
    names = DAY_COLUMNS if kind == "day" else MINUTE_COLUMNS
    typed = as_date if kind == "day" else as_datetime
    out = {name: [r[name] for r in rows] for name in names}
    out[names[0]] = [typed(v) for v in out[names[0]]]
    return out


def assert_matches_dicts(table, rows, kind, skip=0):
    want = dict_rows_as_columns(rows, kind)
    assert len(table) == len(rows)
    for name, values in want.items():
        got = table[name].to_list()
        if name in ("date", "datetime"):
            assert got == values, name
        else:  # by bits: NaN payloads and signed zeros included
            assert [bits(v) for v in got] == [bits(v) for v in values], name


@pytest.fixture
def write(tmp_path):
    def write(data, name="sz000001.day", folder=None):
        where = tmp_path / folder if folder else tmp_path
        where.mkdir(parents=True, exist_ok=True)
        path = where / name
        path.write_bytes(data)
        return str(path)

    return write


# ---- values against the dict readers ---------------------------------------

DAY_CASES = {
    "plain": (day(), {}),
    "whole reciprocal coefficients": (day(o=1045, volume=1045), {"price_coeff": 0.01, "vol_coeff": 0.001}),
    "other coefficients": (day(), {"price_coeff": 0.3, "vol_coeff": 2.5}),
    "unit coefficients": (day(0xFFFFFFFF, 0xFFFFFFFF, 1, 0x80000000, 7), {"price_coeff": 1.0, "vol_coeff": 1}),
    "zero record": (bytes(32), {}),
    "month 13, day 0, day 32, Feb 30, Feb 29 of 2023 and 2024, year 0": (
        day(20241301) + day(20240100) + day(20240132) + day(20240230) + day(20230229)
        + day(20240229) + day(101) + day(99991231) + day(100000101), {}),
    "truncated last record": (day() * 3 + day()[:31], {}),
    "empty file": (b"", {}),
    "shorter than a record": (b"\x01" * 31, {}),
    "NaN and negative amounts": (day(amount=float("nan")) + day(amount=-2.5), {}),
}

MINUTE_CASES = {
    "plain": (minute(),),
    "every field": (minute(date_word(2024, 2, 29), 1439, -1.5, 2e9, 0.0, -0.0, float("inf"), 0xFFFFFFFF),),
    "January and December": (minute(date_word(2004, 1, 2), 0) + minute(date_word(2035, 12, 31), 900),),
    "month 0, month 13, day 0, Feb 29 2023, month 20, minute 1440": (
        minute(date_word(2024, 0, 1)) + minute(date_word(2024, 13, 1)) + minute(date_word(2024, 1, 0))
        + minute(date_word(2023, 2, 29)) + minute(date_word(2024, 20, 47))
        + minute(date_word(2024, 1, 1), 1440) + minute(0xFFFF, 0xFFFF),),
    "zero record": (bytes(32),),
    "truncated last record": (minute() * 2 + b"\x00" * 20,),
    "empty file": (b"",),
}


@pytest.mark.parametrize("data, coeffs", DAY_CASES.values(), ids=DAY_CASES.keys())
def test_daily_values_equal_the_dict_reader(write, data, coeffs):
    path = write(data)
    table = read_bars(path, **coeffs)
    assert table.columns == DAY_COLUMNS
    assert_matches_dicts(table, read_daily_bars(path, coeffs.get("price_coeff", 0.01),
                                                coeffs.get("vol_coeff", 1.0)), "day")


@pytest.mark.parametrize("data", [c[0] for c in MINUTE_CASES.values()], ids=MINUTE_CASES.keys())
def test_minute_values_equal_the_dict_reader(write, data):
    path = write(data, "sh600000.lc5")
    table = read_bars(path)
    assert table.columns == MINUTE_COLUMNS
    assert_matches_dicts(table, read_minute_bars(path), "minute")


def test_mended_coefficient_in_both_paths(write):
    path = write(day(o=1045))
    assert read_daily_bars(path)[0]["open"] == 10.45
    assert read_bars(path)["open"][0] == 10.45


@pytest.mark.parametrize("kind, suffix", [("day", ".day"), ("minute", ".lc1")])
def test_large_random_files_across_work_items(write, kind, suffix):
    """Past one work item (65,536 records) and the 1 MiB page-release step,
    several threads on one file, random bytes in every field."""
    import random

    records = 140_000
    raw = random.Random(7).randbytes(32 * records + 5)
    path = write(raw, "sz000002" + suffix)
    table = read_bars(path, threads=3, price_coeff=0.001, vol_coeff=100)
    rows = read_daily_bars(path, 0.001, 100) if kind == "day" else read_minute_bars(path)
    assert_matches_dicts(table, rows, kind)


def test_kind_argument_overrides_the_suffix(write):
    path = write(minute(), "odd.bin")
    assert read_bars(path, kind="minute").columns == MINUTE_COLUMNS
    with pytest.raises(ValueError, match="pass kind="):
        read_bars(path)


# ---- the Table surface -----------------------------------------------------


@pytest.fixture
def folder(write):
    write(day(20240102, 1000) + day(20240103, 1010) + day(0, 0), "sh600000.day", "vipdoc/sh/lday")
    write(day(20240102, 2000), "sz000001.day", "vipdoc/sz/lday")
    write(day(20240104, 3000) + day(20240105, 3010), "sz000002.day", "vipdoc/sz/lday")
    return os.path.dirname(os.path.dirname(os.path.dirname(
        write(minute(), "sh600000.lc1", "vipdoc/sh/minline"))))


def test_folder_table_shape_and_values(folder):
    t = read_bars(folder, kind="day")
    assert t.columns == SECURITY + DAY_COLUMNS
    assert len(t) == 6
    assert t["symbol"].to_list() == ["sh600000"] * 3 + ["sz000001", "sz000002", "sz000002"]
    assert t["market"].to_list() == [1, 1, 1, 0, 0, 0]
    assert t["code"].to_list() == ["600000"] * 3 + ["000001", "000002", "000002"]
    assert t["open"].to_list() == [10.0, 10.1, 0.0, 20.0, 30.0, 30.1]
    assert t["date"].to_list()[:3] == [dt.date(2024, 1, 2), dt.date(2024, 1, 3), None]
    assert t["date"].null_count == 1 and t["open"].null_count == 0
    assert (t["market"].type, t["code"].type, t["date"].type, t["close"].type) == (
        "uint8", "string", "date32[day]", "double")
    assert list(t) == list(t.columns) and "close" in t and "nope" not in t
    assert t.failures is None


def test_table_refusals(folder):
    t = read_bars(folder, kind="day")
    with pytest.raises(KeyError):
        t["nope"]
    with pytest.raises(TypeError):
        t[0]
    with pytest.raises(TypeError):
        Table()
    with pytest.raises(TypeError):
        type(t["open"])()
    column = t["open"]
    for outside in (6, 7, -7, -12, -2**62):
        with pytest.raises(IndexError):
            column[outside]
    assert column[-1] == 30.1 and column[-6] == column[0] == 10.0


def test_repr_shows_shape_types_and_both_ends(write):
    path = write(b"".join(day(20240101 + i, 100 * i) for i in range(10)))
    text = repr(read_bars(path))
    lines = text.splitlines()
    assert lines[0] == "pelqo.Table: 10 rows x 7 columns"
    assert lines[1].split() == list(DAY_COLUMNS)
    assert lines[2].split()[:2] == ["date32[day]", "double"]
    assert lines[3].startswith("2024-01-01") and lines[-1].startswith("2024-01-10")
    assert "..." in text and "2024-01-05" not in text


def test_buffer_protocol_shares_memory_read_only(folder):
    t = read_bars(folder, kind="day")
    a = np.asarray(t["close"])
    assert a.dtype == np.float64 and not a.flags.writeable
    assert np.shares_memory(a, np.asarray(t["close"]))
    assert a.tolist() == t["close"].to_list()
    assert np.asarray(t["market"]).dtype == np.uint8
    assert np.asarray(t["date"]).dtype == np.int32
    view = memoryview(t["volume"])
    assert (view.format, view.itemsize, view.shape, view.readonly) == ("d", 8, (6,), True)
    with pytest.raises(BufferError, match="holds text"):
        memoryview(t["code"])
    del t
    assert a.tolist()[0] == 12.5  # the view keeps the storage alive


def test_to_numpy_types_times(folder, write):
    arrays = read_bars(folder, kind="day").to_numpy()
    assert list(arrays) == [*SECURITY, *DAY_COLUMNS]
    assert arrays["date"].dtype == np.dtype("datetime64[D]")
    assert str(arrays["date"][0]) == "2024-01-02" and np.isnat(arrays["date"][2])
    assert arrays["code"].tolist()[3] == "000001"
    path = write(minute() + bytes(32), "sh1.lc5")
    t = read_bars(path)
    when = t.to_numpy()["datetime"]
    assert when.dtype == np.dtype("datetime64[s]")
    assert str(when[0]) == "2024-03-15T09:35:00" and np.isnat(when[1])
    assert np.shares_memory(when, np.asarray(t["datetime"]))  # nulls are NaT already


# ---- consumers ---------------------------------------------------------------


def test_arrow_round_trip_without_copies(folder):
    pa = pytest.importorskip("pyarrow")
    t = read_bars(folder, kind="day")
    at = pa.table(t)
    assert at.schema.types == [pa.string(), pa.uint8(), pa.string(), pa.date32()] + [
        pa.float64()] * 6
    assert at.column_names == list(t.columns)
    assert at.column("code").to_pylist() == t["code"].to_list()
    assert at.column("date").to_pylist() == t["date"].to_list()
    close = at.column("close").chunk(0)
    assert close.buffers()[0] is None  # no validity bitmap without nulls
    assert close.buffers()[1].address == np.asarray(t["close"]).ctypes.data
    assert t.to_arrow().equals(at)
    assert pa.array(t["date"]).null_count == 1
    del t  # the exported buffers keep the storage alive
    assert at.column("open").to_pylist()[-1] == 30.1


def test_polars_pandas_duckdb_round_trips(folder):
    pl = pytest.importorskip("polars")
    pd = pytest.importorskip("pandas")
    duckdb = pytest.importorskip("duckdb")
    t = read_bars(folder, kind="day")
    frame = t.to_polars()
    assert frame.columns == list(t.columns)
    assert frame["date"].dtype == pl.Date and frame["market"].dtype == pl.UInt8
    assert frame["code"].to_list() == t["code"].to_list()
    assert pl.DataFrame(t).equals(frame)

    df = t.to_pandas()
    assert list(df.columns) == list(t.columns)
    assert np.shares_memory(df["close"].to_numpy(), np.asarray(t["close"]))
    assert df["close"].tolist() == t["close"].to_list()
    assert str(df["date"].dtype).startswith("datetime64") and df["date"].isna().sum() == 1
    assert df["code"].tolist() == t["code"].to_list()
    if hasattr(pd.DataFrame, "from_arrow"):
        assert pd.DataFrame.from_arrow(t)["open"].tolist() == t["open"].to_list()

    rows = duckdb.sql("select code, count(*) as n, sum(open) from t group by code order by code").fetchall()
    assert rows == [("000001", 1, 20.0), ("000002", 2, 60.1), ("600000", 3, 20.1)]


@pytest.mark.parametrize("method, module, extra", [
    ("to_arrow", "pyarrow", "arrow"),
    ("to_polars", "polars", "polars"),
    ("to_pandas", "pandas", "pandas"),
    ("to_numpy", "numpy", "numpy"),
])
def test_missing_library_names_the_extra(folder, monkeypatch, method, module, extra):
    t = read_bars(folder, kind="day")
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match=rf"pip install 'pelqo\[{extra}\]'"):
        getattr(t, method)()


def test_stub_names_exist_at_runtime():
    import ast

    stub = ast.parse((Path(pelqo.__file__).parent / "_bulk.pyi").read_text())
    for node in stub.body:
        if isinstance(node, ast.ClassDef):
            cls = getattr(pelqo._bulk, node.name)
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    assert hasattr(cls, item.name) or item.name == "__buffer__", (node.name, item.name)
        elif isinstance(node, ast.FunctionDef):
            assert hasattr(pelqo._bulk, node.name), node.name


# ---- pickling ----------------------------------------------------------------


@pytest.mark.parametrize("protocol", [2, 4, 5])
def test_pickle_round_trip(folder, protocol):
    t = read_bars(folder, kind="day")
    back = pickle.loads(pickle.dumps(t, protocol=protocol))
    assert back.columns == t.columns and len(back) == len(t)
    for name in t.columns:
        assert back[name].to_list() == t[name].to_list()
        assert back[name].null_count == t[name].null_count


def test_pickle_buffers_travel_out_of_band(write):
    path = write(day() * 100_000)
    t = read_bars(path)
    buffers = []
    data = pickle.dumps(t, protocol=5, buffer_callback=buffers.append)
    assert len(data) < 2000  # the columns are not in the stream
    assert sum(memoryview(b).nbytes for b in buffers) == 100_000 * (4 + 6 * 8)
    back = pickle.loads(data, buffers=buffers)
    assert not np.shares_memory(np.asarray(back["close"]), np.asarray(t["close"]))
    assert np.array_equal(np.asarray(back["close"]), np.asarray(t["close"]))


def test_unpickling_refuses_inconsistent_buffers(folder):
    t = read_bars(folder, kind="day")
    fn, (rows, specs, buffers, failures) = t.__reduce_ex__(2)
    with pytest.raises(ValueError, match="values buffer"):
        fn(rows + 1, specs, buffers, failures)
    code = list(buffers[2])
    code[0] = struct.pack("<7i", 0, 6, 12, 18, 24, 99, 36)
    with pytest.raises(ValueError, match="offsets"):
        fn(rows, specs, buffers[:2] + (tuple(code),) + buffers[3:], failures)



def _hostile(t, change):
    """The table's own _rebuild arguments (protocol 2) with one part changed."""
    fn, (rows, specs, buffers, failures) = t.__reduce_ex__(2)
    specs, buffers = [list(s) for s in specs], [list(b) for b in buffers]
    rows = change(rows, specs, buffers)
    return fn, (rows, tuple(map(tuple, specs)), tuple(map(tuple, buffers)), failures)


def _overflowing_rows(rows, specs, buffers):
    # 2**61 rows of 8 bytes is 2**64 bytes: an unchecked product wraps to 0.
    del specs[1:], buffers[1:]
    specs[0][1] = 5  # float64
    buffers[0] = [b"", None, None]
    return 2**61


def _null_count_without_nulls(rows, specs, buffers):
    specs[3][2] = 1  # date: one null claimed, but every bit set
    buffers[3][2] = b"\xff"
    return rows


def _invalid_utf8(rows, specs, buffers):
    buffers[2][1] = b"\xff" + buffers[2][1][1:]
    return rows


def days_from_civil(y, m, d):
    if y > 9999:
        return days_from_civil(9999, 12, 31) + 1
    return (dt.date(y, m, d) - dt.date(1970, 1, 1)).days


def _dates(*values, kind=6):
    """The date column (one null, in row 2) as `kind` (6 date32, 9 time32)
    holding `values` in its first valid rows."""
    def change(rows, specs, buffers):
        at = [s[0] for s in specs].index("date")
        days = list(struct.unpack(f"<{rows}i", buffers[at][0]))
        days[:len(values)] = values
        specs[at][1] = kind
        buffers[at][0] = struct.pack(f"<{rows}i", *days)
        return rows
    return change


def _name(name):
    def change(rows, specs, buffers):
        specs[0][0] = name
        return rows
    return change


@pytest.mark.parametrize("change, message", [
    (_overflowing_rows, "row count out of range"),
    (_null_count_without_nulls, "null count"),
    (_invalid_utf8, "UTF-8"),
    (_dates(-2**31), "'date' holds a time out of range"),
    (_dates(1, days_from_civil(10000, 1, 1)), "'date' holds a time out of range"),
    (_dates(days_from_civil(1, 1, 1) - 1), "'date' holds a time out of range"),
    (_dates(0, -1, kind=9), "'date' holds a time out of range"),
    (_dates(86400, kind=9), "'date' holds a time out of range"),
    (_dates(-2**31, kind=9), "'date' holds a time out of range"),
    (_name(b"\xff"), "column name is not UTF-8"),
    (_name("\udcff"), "column name is not UTF-8"),
], ids=["rows times width overflows", "null count disagrees with the bitmap", "invalid UTF-8",
        "date32 null marker", "date32 year 10000", "date32 year 0", "time32 -1", "time32 86400",
        "time32 null marker", "name in bytes", "name with a lone surrogate"])
def test_unpickling_refuses_hostile_tables(folder, change, message):
    fn, args = _hostile(read_bars(folder, kind="day"), change)
    with pytest.raises(ValueError, match=message):
        fn(*args)


def test_in_range_times_and_null_slots_of_a_pickle_are_taken(folder):
    # The first and last days there are; a null slot's garbage becomes the
    # null marker, so that a plain view shows none.
    fn, args = _hostile(read_bars(folder, kind="day"), _dates(
        days_from_civil(1, 1, 1), days_from_civil(9999, 12, 31), 12345))
    back = fn(*args)
    assert back["date"].to_list()[:3] == [dt.date(1, 1, 1), dt.date(9999, 12, 31), None]
    assert np.asarray(back["date"])[2] == -2**31


def test_out_of_range_times_of_a_pickled_table_raise(write):
    # Seconds no reader makes: the null marker in a valid slot, and a year of
    # 25 * 2**32 + 2024, which must not read as 2024.
    t = read_bars(write(minute(), "sh1.lc1"))
    for stamp in (-2**63, (19723 + 2**28 * 146097) * 86400):
        fn, args = _hostile(t, lambda rows, specs, buffers: (
            buffers[0].__setitem__(0, struct.pack("<q", stamp)), rows)[1])
        with pytest.raises(ValueError, match="out of range"):
            fn(*args)["datetime"][0]


# ---- folder walks and the plan -----------------------------------------------


def test_mixed_kinds_need_kind(folder):
    with pytest.raises(ValueError, match="both daily and minute"):
        read_bars(folder)
    t = read_bars(folder, kind="minute")
    assert t.columns == SECURITY + MINUTE_COLUMNS
    assert t["code"].to_list() == ["600000"] and len(t) == 1


def test_sorted_order_and_path_like_sources(folder, tmp_path):
    plan = plan_bar_files(tmp_path / "vipdoc", kind="day")
    assert plan.paths == sorted(plan.paths) and plan.kind == "day"
    assert (plan.markets, plan.codes) == ([1, 0, 0], ["600000", "000001", "000002"])
    listed = read_bars(reversed([tmp_path / p for p in plan.paths]))
    assert listed["code"].to_list() == read_bars(tmp_path / "vipdoc", kind="day")["code"].to_list()


def test_markets_replace_the_prefix_map(folder):
    t = read_bars(folder, kind="day", markets={"sh": 7, "sz": 9})
    assert sorted(set(t["market"].to_list())) == [7, 9]
    with pytest.raises(ValueError, match="sz000001.day"):
        read_bars(folder, kind="day", markets={"sh": 1})
    with pytest.raises(ValueError, match="'SZ' names the same prefix as another key"):
        read_bars(folder, kind="day", markets={"sz": 1, "SZ": 2})


@pytest.mark.parametrize("name", ["000001.day", "xx000001.day", "sz.day", "sz00-01.day"])
def test_bad_name_is_refused_before_anything_is_read(write, tmp_path, name):
    good = write(day(), "sh600000.day", "d")
    bad = write(day(), name, "d")
    missing = str(tmp_path / "d" / "sz999999.day")  # would fail if it were read
    with pytest.raises(ValueError, match=os.path.basename(bad)):
        read_bars([good, bad, missing])


def test_failing_file_in_the_middle_names_it(write, tmp_path):
    first = write(day() * 1000, "sh600000.day", "d")
    last = write(day() * 1000, "sz000009.day", "d")
    missing = str(tmp_path / "d" / "sh600001.day")
    with pytest.raises(FileNotFoundError, match=f"File not found: {missing}"):
        read_bars([first, missing, last])
    folder_as_file = tmp_path / "d" / "sh600002.day.d" / "sz000003.day"
    folder_as_file.mkdir(parents=True)
    with pytest.raises(OSError) as from_dicts:
        read_daily_bars(str(folder_as_file))
    with pytest.raises(OSError) as from_table:
        read_bars([first, folder_as_file, last])
    assert type(from_table.value) is type(from_dicts.value)
    assert str(from_table.value) == f"{from_dicts.value}: {folder_as_file}"
    assert str(from_dicts.value) == "Cannot open file: Is a directory (os error 21)"


def test_missing_source_is_file_not_found(tmp_path):
    # A path that names nothing is missing, whatever its suffix says.
    for name in ("vipdoc", "sz000001.day", "sz000001"):
        path = tmp_path / name
        with pytest.raises(FileNotFoundError, match=f"File not found: {path}$"):
            read_bars(path)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to drop to nobody")
def test_unreadable_folder_is_an_error_not_an_empty_table():
    with tempfile.TemporaryDirectory() as where:  # under /tmp: nobody can reach it
        top = Path(where)
        top.chmod(0o755)
        for name in ("sz/sz000001.day", "sh/sh600000.day"):
            (top / name).parent.mkdir()
            (top / name).write_bytes(day())
        (top / "sh").chmod(0o700)  # root's: nobody cannot list it
        failure = _as_nobody(lambda: read_bars(where, kind="day"))
    assert failure.startswith("PermissionError "), failure
    assert os.path.join(where, "sh") in failure


def _as_nobody(call):
    """What call() raised, as "Class message", in a forked child running as
    nobody (root ignores file modes); the child inherits the imported package,
    which nobody could not import from root's own folders."""
    def attempt():
        try:
            call()
        except OSError as e:
            return [f"{type(e).__name__} {e}"]
        return ["no failure"]
    return "\n".join(in_unprivileged_child(attempt))


def test_empty_sources(tmp_path):
    t = read_bars([], kind="minute")
    assert len(t) == 0 and t.columns == SECURITY + MINUTE_COLUMNS
    assert t.to_pandas().shape == (0, 10)
    assert read_bars(tmp_path, kind="day").columns == SECURITY + DAY_COLUMNS
    with pytest.raises(ValueError, match="pass kind="):
        read_bars([])


def test_argument_refusals(folder):
    with pytest.raises(ValueError, match="kind must be"):
        read_bars(folder, kind="week")
    with pytest.raises(ValueError, match="threads"):
        read_bars(folder, kind="day", threads=0)
    with pytest.raises(TypeError):
        read_bars(folder, kind="day", price_coeff="x")
    with pytest.raises(TypeError):
        read_bars([b"/x/sz000001.day"])


def test_other_threads_run_during_a_large_read(write, tmp_path):
    payload = day() * 20_000
    for i in range(64):
        write(payload, f"sz{i:06d}.day", "big")
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    thread = threading.Thread(target=tick)
    thread.start()
    try:
        time.sleep(0.01)
        start = time.perf_counter()
        t = read_bars(tmp_path / "big", threads=1)
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
    assert len(t) == 64 * 20_000
    assert any(start < x < end for x in ticks[:]), "no Python thread ran during the read"


class _Alarm(Exception):
    pass


def _raise_alarm(signum, frame):
    raise _Alarm


def _sigint_main_thread():
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)


@pytest.mark.parametrize("signum, handler, send, expected", [
    (signal.SIGINT, signal.default_int_handler, _sigint_main_thread, KeyboardInterrupt),
    (signal.SIGALRM, _raise_alarm, None, _Alarm),
], ids=["Ctrl-C from a thread", "raising handler on a timer"])
def test_a_raising_signal_handler_stops_a_read(write, signum, handler, send, expected):
    # Many items on one thread: a read of the native part of about a second.
    paths = [write(day() * 16)] * 40_000
    start = time.perf_counter()
    whole = read_bars(paths, kind="day", threads=1)
    full = time.perf_counter() - start

    previous = signal.signal(signum, handler)
    timer = threading.Timer(full / 4, send) if send else None
    try:
        start = time.perf_counter()
        if timer:
            timer.start()
        else:
            signal.setitimer(signal.ITIMER_REAL, full / 4)
        with pytest.raises(expected):
            read_bars(paths, kind="day", threads=1)
        stopped = time.perf_counter() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        if timer:
            timer.join()
        signal.signal(signum, previous)
    assert stopped < full * 0.75, f"stopped after {stopped:.3f} s of a {full:.3f} s read"

    again = read_bars(paths, kind="day", threads=1)
    assert len(again) == len(whole) == 16 * 40_000
    for name, values in whole.to_numpy().items():
        np.testing.assert_array_equal(again.to_numpy()[name], values)


# ---- tables the pool makes ---------------------------------------------------


@pytest.fixture(scope="module")
def market():
    from pelqo.testing import QuoteSimulator

    with QuoteSimulator(universe=40, life=None) as sim:
        yield sim


def test_pool_table_sized_above_its_rows_pickles(market):
    # Columns grown a value at a time (quotes) hold more than their rows'
    # bytes; the table still travels through pickle (as Dask ships it) at
    # every protocol.
    with pelqo.Pool([(market.address, market.port)], connections=1) as pool:
        t = pool.quotes(market.securities[:3])
    assert len(t) == 3
    for protocol in (2, 5):
        back = pickle.loads(pickle.dumps(t, protocol=protocol))
        assert [back[n].to_list() for n in t.columns] == [t[n].to_list() for n in t.columns]


def test_to_numpy_shows_nulls_of_every_type(market):
    with pelqo.Pool([(market.address, market.port)], connections=2) as pool:
        events = pool.xdxr(market.securities[:8])
        ticks = pool.transactions(market.securities[:1], count=3)
    arrays = events.to_numpy()
    for name in ("fenhong", "panqianliutong"):
        want = [np.nan if v is None else v for v in events[name].to_list()]
        assert events[name].null_count > 0
        np.testing.assert_array_equal(arrays[name], np.array(want))
    when = ticks.to_numpy()["time"]
    assert when.dtype == np.dtype("timedelta64[s]")
    assert [int(v) for v in when.astype("int64")] == [
        t.hour * 3600 + t.minute * 60 for t in ticks["time"].to_list()]
