"""read_bars' selection: symbols pick the files before any is opened,
start/end keep the rows in range, columns keep those columns in order, and
errors="collect" lists the files that fail; each checked against the whole
table filtered in Python."""

import datetime as dt
import os
import pickle
import struct

import numpy as np
import pytest

from pelqo import read_bars
from pelqo.table import FileFailure

pa = pytest.importorskip("pyarrow")

DAY = struct.Struct("<5IfI4x")
MINUTE = struct.Struct("<HH5fI4x")
SECURITIES = [("sh", "600000"), ("sh", "600036"), ("sz", "000001"), ("sz", "000002")]


def day_bars(n, seed):
    dates = [20231225 + i if i < 7 else 20240101 + (i - 7) for i in range(n)]
    dates[seed % n] = 20240230  # no calendar day: a null date
    return b"".join(DAY.pack(d, 1000 + seed + i, 1100, 900, 1050, 1e6 + i, 100 + i) for d, i in
                    zip(dates, range(n)))


def minute_bars(days, per_day):
    out = []
    for day in days:
        for m in range(per_day):
            out.append(MINUTE.pack((2024 - 2004) * 2048 + 300 + day, 570 + 30 * m,
                                   10.0 + m, 11.0, 9.0, 10.5, 1e5, 100 * m))
    return b"".join(out)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    root = tmp_path_factory.mktemp("vipdoc")
    for n, (market, code) in enumerate(SECURITIES):
        where = root / market / "lday"
        where.mkdir(parents=True, exist_ok=True)
        (where / f"{market}{code}.day").write_bytes(day_bars(20 + 3 * n, n))
        minutes = root / market / "fzline"
        minutes.mkdir(parents=True, exist_ok=True)
        (minutes / f"{market}{code}.lc5").write_bytes(minute_bars([14, 15, 16], 8))
    return root


def expected(whole, symbols=None, first=None, last=None, columns=None):
    """The whole table filtered in Python: the oracle."""
    t = pa.table(whole)
    time = "date" if "date" in t.column_names else "datetime"
    keep = []
    for symbol, when in zip(t.column("symbol").to_pylist(), t.column(time).to_pylist()):
        ok = symbols is None or symbol in symbols
        if first is not None or last is not None:
            if isinstance(when, dt.datetime) or when is None:
                moment = when
            else:
                moment = dt.datetime(when.year, when.month, when.day)
            ok = ok and moment is not None and (first is None or moment >= first) and \
                (last is None or moment <= last)
        keep.append(ok)
    out = t.filter(pa.array(keep, pa.bool_()))
    return out.select(columns) if columns is not None else out


def same(got, want):
    table = pa.table(got)
    table.validate(full=True)
    assert table.equals(want), (table.to_pydict(), want.to_pydict())


SYMBOL_CASES = {
    "prefix forms": (["sh600036", "SZ000002"], {"sh600036", "sz000002"}),
    "suffix, number and pair forms": (["600000.SH", "0:000001", (np.uint8(1), "600036")],
                                      {"sh600000", "sz000001", "sh600036"}),
    "one symbol alone": ("sz000001", {"sz000001"}),
    "one pair alone": ((np.int64(0), "000002"), {"sz000002"}),
    "no file of it": (["sh688001"], set()),
}


@pytest.mark.parametrize("symbols, names", SYMBOL_CASES.values(), ids=SYMBOL_CASES)
def test_symbols_pick_the_files(folder, symbols, names):
    whole = read_bars(folder, kind="day")
    same(read_bars(folder, kind="day", symbols=symbols), expected(whole, names))


def test_files_not_picked_are_never_opened(folder, tmp_path):
    path = str(folder / "sh" / "lday" / "sh600036.day")
    missing = str(tmp_path / "sz000009.day")
    t = read_bars([path, missing], symbols=["sh600036"])
    assert len(t) == len(read_bars(path))


RANGE_CASES = {
    "dates as text": ("2024-01-02", "2024-01-05"),
    "start only": (dt.date(2024, 1, 10), None),
    "end only": (None, dt.datetime(2023, 12, 28)),
    "numpy and pandas": (np.datetime64("2023-12-27"), "pandas:2024-01-03"),
    "a time within a day": ("2024-01-02 12:00", "2024-01-04 00:00"),
    "start after end": ("2024-01-05", "2024-01-02"),
}


@pytest.mark.parametrize("start, end", RANGE_CASES.values(), ids=RANGE_CASES)
def test_daily_rows_in_range(folder, start, end):
    if isinstance(end, str) and end.startswith("pandas:"):
        pd = pytest.importorskip("pandas")
        end = pd.Timestamp(end[len("pandas:"):])
    whole = read_bars(folder, kind="day")
    got = read_bars(folder, kind="day", start=start, end=end)
    first = None if start is None else pa.scalar(np.datetime64(start, "s")).as_py()
    last = None if end is None else pa.scalar(np.datetime64(end, "s")).as_py()
    same(got, expected(whole, None, first, last))
    assert got["date"].null_count == 0


@pytest.mark.parametrize("day", ["2024-03-15", "20240315", dt.date(2024, 3, 15)])
def test_minute_rows_to_the_end_of_a_bare_date(folder, day):
    whole = read_bars(folder, kind="minute")
    got = read_bars(folder, kind="minute", start="2024-03-15 10:00", end=day)
    want = expected(whole, None, dt.datetime(2024, 3, 15, 10), dt.datetime(2024, 3, 15, 23, 59, 59))
    same(got, want)
    assert len(got) == 4 * 7  # 10:00 to 13:00 of one day: seven bars in each of four files


def test_everything_at_once_on_one_file_and_on_a_folder(folder):
    whole = read_bars(folder, kind="day")
    got = read_bars(folder, kind="day", symbols=["sz000002", "sh600000"], start="2024-01-03",
                    end="2024-01-09", columns=["close", "symbol", "date"])
    same(got, expected(whole, {"sz000002", "sh600000"}, dt.datetime(2024, 1, 3),
                       dt.datetime(2024, 1, 9, 23, 59, 59), ["close", "symbol", "date"]))
    path = folder / "sz" / "lday" / "sz000001.day"
    one = read_bars(path, columns=["date", "open"], start="2024-01-03")
    assert one.columns == ("date", "open")
    assert one["date"].to_list()[0] == dt.date(2024, 1, 3)
    other = read_bars(path, symbols=["sh600000"])
    assert len(other) == 0 and other.columns == read_bars(path).columns


def test_collect_lists_each_failing_file(folder, tmp_path):
    good = [str(folder / m / "lday" / f"{m}{c}.day") for m, c in SECURITIES]
    missing = str(tmp_path / "sz000009.day")
    directory = tmp_path / "sh600099.day"
    directory.mkdir()
    got = read_bars([good[1], missing, good[3], str(directory)], errors="collect", start="2024-01-02")
    same(got, pa.table(read_bars([good[1], good[3]], start="2024-01-02")))
    assert [f.path for f in got.failures] == [str(directory), missing]  # path order
    assert isinstance(got.failures[1].error, FileNotFoundError)
    assert str(got.failures[1].error) == f"File not found: {missing}"
    assert isinstance(got.failures[0].error, OSError)
    assert all(isinstance(f, FileFailure) for f in got.failures)
    with pytest.raises(OSError) as raised:
        read_bars([good[1], str(directory)])
    assert str(raised.value) == str(got.failures[0].error)
    back = pickle.loads(pickle.dumps(got))
    assert [f.path for f in back.failures] == [f.path for f in got.failures]
    assert read_bars(good, errors="collect").failures == []
    assert read_bars(good).failures is None


@pytest.mark.parametrize("kwargs, error, message", [
    ({"columns": ["close", "vol"]}, ValueError, r"no column 'vol': the columns are symbol, market"),
    ({"columns": ["close", "close"]}, ValueError, "'close' is selected twice"),
    ({"symbols": ["600036"]}, ValueError, "'600036' is not a security"),
    ({"errors": "ignore"}, ValueError, "errors must be 'raise' or 'collect', not 'ignore'"),
    ({"start": "yesterday"}, ValueError, "'yesterday' is not a date or time"),
    ({"end": 20240101}, TypeError, "a date or time is a date"),
])
def test_refusals_come_before_any_read(tmp_path, kwargs, error, message):
    missing = tmp_path / "sz000001.day"  # a read would fail on it
    with pytest.raises(error, match=message):
        read_bars([missing], **kwargs)
    assert not os.path.exists(missing)


@pytest.mark.parametrize("key", ["start", "end"])
def test_pandas_nat_is_refused_as_numpy_nat_is(tmp_path, key):
    pd = pytest.importorskip("pandas")
    with pytest.raises(ValueError, match="NaT is not a date or time"):
        read_bars([tmp_path / "sz000001.day"], **{key: pd.NaT})
