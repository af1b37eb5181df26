"""pelqo.Store: round trips against tables made by pyarrow, merges, errors
that change nothing, damaged files, and what other libraries read of it.
Crash safety and concurrency are in test_store_crash.py."""

from __future__ import annotations

import datetime as dt
import json
import os

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

import pelqo  # noqa: E402
from pelqo.store import Store, StoreError  # noqa: E402

SYMBOLS = ["sh600000", "sz000001", "sh600036", "bj830799"]


def make_bars(symbols, days, *, value=None, seed=0, intraday=False):
    """A bars table in the bulk layer's schema, made row by row by pyarrow:
    every (symbol, day) once, prices from `value` or random."""
    rng = np.random.default_rng(seed)
    rows = [(s, d) for s in symbols for d in days]
    close = (np.full(len(rows), float(value)) if value is not None
             else np.round(rng.uniform(5, 50, len(rows)), 3))
    market = {"sz": 0, "sh": 1, "bj": 2}
    time_type = pa.timestamp("s") if intraday else pa.date32()
    return pa.table({
        "symbol": pa.array([s for s, _ in rows], pa.string()),
        "market": pa.array([market[s[:2]] for s, _ in rows], pa.uint8()),
        "code": pa.array([s[2:] for s, _ in rows], pa.string()),
        "datetime" if intraday else "date": pa.array([d for _, d in rows], time_type),
        "open": close + 0.1, "high": close + 0.5, "low": close - 0.5, "close": close,
        "volume": np.round(close * 1000), "amount": close * 1e5,
    })


def days(first, n):
    out, d = [], dt.date.fromisoformat(first)
    while len(out) < n:
        if d.weekday() < 5:
            out.append(d)
        d += dt.timedelta(days=1)
    return out


def rows_of(table):
    """Rows as tuples, in order, from any table (pelqo or pyarrow)."""
    t = pa.table(table)
    return list(zip(*(t[c].to_pylist() for c in t.column_names)))


def expected(*tables, time="date"):
    """The merge of `tables` by an independent route: a dict keyed by
    (symbol, time), later tables winning, sorted."""
    merged = {}
    for t in tables:
        for row in rows_of(t):
            merged[(row[0], row[3])] = row
    return [merged[k] for k in sorted(merged)]


@pytest.fixture
def store(tmp_path):
    return Store(tmp_path / "store", durable=False)


def test_a_history_over_years_reads_back_sorted_with_types(store):
    history = make_bars(SYMBOLS, days("2019-12-20", 40), seed=1)
    shuffled = history.take(np.random.default_rng(2).permutation(len(history)))
    store.write(shuffled)
    back = store.bars()
    assert isinstance(back, pelqo.Table)
    assert pa.table(back).schema == history.schema
    assert rows_of(back) == expected(history)
    assert store.symbols() == sorted(SYMBOLS)
    assert store.check() == []


def test_writes_merge_new_rows_and_replace_stored_ones(store):
    first = make_bars(SYMBOLS[:2], days("2023-12-27", 6), seed=1)
    second = make_bars(SYMBOLS[1:3], days("2024-01-02", 6), seed=2)  # overlaps 3 days of sz000001
    store.write(first)
    store.write(second)
    assert rows_of(store.bars()) == expected(first, second)
    again = make_bars(["sz000001"], days("2023-12-29", 2), value=99.0)
    store.write(again)
    assert rows_of(store.bars()) == expected(first, second, again)
    assert store.check() == []


def test_a_key_given_twice_in_one_table_keeps_the_last(store):
    one = make_bars(["sh600000"], days("2024-01-02", 1), value=1.0)
    two = make_bars(["sh600000"], days("2024-01-02", 1), value=2.0)
    store.write(pa.concat_tables([one, two]))
    assert rows_of(store.bars()) == rows_of(two)


@pytest.mark.parametrize("interval, first, step", [
    ("5m", dt.datetime(2024, 1, 31, 14, 45), dt.timedelta(minutes=5)),
    ("1m", dt.datetime(2023, 12, 29, 14, 58), dt.timedelta(minutes=1)),
])
def test_intraday_bars_keep_their_times_across_months(store, interval, first, step):
    times = [first + i * step for i in range(8)]  # crosses a month's end
    bars = make_bars(SYMBOLS[:2], times, intraday=True, seed=3)
    store.write(bars, interval)
    assert rows_of(store.bars(interval=interval)) == expected(bars)
    assert rows_of(store.bars(interval=interval, start=times[2], end=times[4])) == \
        [r for r in expected(bars) if times[2] <= r[3] <= times[4]]
    assert len(store.bars(interval="1d")) == 0


def test_symbols_ranges_and_columns_select(store):
    history = make_bars(SYMBOLS, days("2022-12-26", 20), seed=4)
    store.write(history)
    want = [r for r in expected(history) if r[0] in ("sh600036", "sz000001")
            and dt.date(2022, 12, 30) <= r[3] <= dt.date(2023, 1, 5)]
    got = store.bars(["600036.SH", (0, "000001")], start="2022-12-30", end=dt.date(2023, 1, 5))
    assert rows_of(got) == want
    picked = store.bars("sh600036", columns=["close", "date"])
    assert picked.columns == ("close", "date")
    assert rows_of(picked) == [(r[7], r[3]) for r in expected(history) if r[0] == "sh600036"]
    assert len(store.bars(["sh688999"])) == 0
    assert len(store.bars(start="2030-01-01")) == 0


def test_coverage_lists_first_last_and_rows(store):
    store.write(make_bars(["sh600000"], days("2020-06-01", 300)))
    store.write(make_bars(["sz000001"], days("2021-03-01", 5)))
    cover = rows_of(store.coverage())
    assert cover == [("sh600000", days("2020-06-01", 300)[0], days("2020-06-01", 300)[-1], 300),
                     ("sz000001", dt.date(2021, 3, 1), dt.date(2021, 3, 5), 5)]


def test_compact_and_vacuum_keep_every_bar(store):
    tables = [make_bars(SYMBOLS, [d], seed=i) for i, d in enumerate(days("2021-12-28", 8))]
    for t in tables:
        store.write(t)
    store.write(make_bars(["sh600000"], days("2021-12-29", 2), value=7.0))  # replaces
    before = rows_of(store.bars())
    files = store.info()["intervals"]["1d"]["files"]
    assert store.compact() == files - 2  # one file per year: 2021 and 2022
    assert store.info()["intervals"]["1d"]["files"] == 2
    removed = store.vacuum()
    assert removed and all(r.startswith("bars/1d/") for r in removed)
    assert rows_of(store.bars()) == before
    assert store.check() == [] and store.vacuum() == []


def test_many_small_writes_fold_their_period(store):
    from pelqo.store._write import MAX_FILES_PER_PERIOD

    tables = [make_bars(SYMBOLS[:2], [d], seed=i)
              for i, d in enumerate(days("2024-01-02", MAX_FILES_PER_PERIOD + 3))]
    for t in tables:
        store.write(t)
    assert store.info()["intervals"]["1d"]["files"] <= MAX_FILES_PER_PERIOD
    assert rows_of(store.bars()) == expected(*tables)


def test_a_crowded_period_folds_its_small_files_around_its_large_one(store):
    from pelqo.store._write import MAX_FILES_PER_PERIOD

    def listed():
        with open(os.path.join(store.path, "pelqo-store.json")) as f:
            return {e["file"] for e in json.load(f)["bars"]["1d"]}

    history = make_bars(SYMBOLS, days("2024-01-02", 60), seed=1)
    store.write(history)
    (large,) = listed()
    tables = [history] + [make_bars(SYMBOLS[i % 3:], [d], seed=2 + i)
                          for i, d in enumerate(days("2024-04-01", 2 * MAX_FILES_PER_PERIOD))]
    for t in tables[1:]:
        store.write(t)
    assert large in listed() and len(listed()) <= MAX_FILES_PER_PERIOD
    assert rows_of(store.bars()) == rows_of(Store(store.path).bars()) == expected(*tables)
    assert store.check() == []
    store.compact()
    assert len(listed()) == 1 and rows_of(store.bars()) == expected(*tables)


def test_the_writer_reads_its_own_commits_as_a_fresh_store_reads_the_files(store):
    # The writing Store keeps its new files as written; another Store maps
    # them from disk. Appends, a replacement, a slice of a larger table and
    # a fold of the period must read the same both ways.
    from pelqo.store._write import MAX_FILES_PER_PERIOD

    history = make_bars(SYMBOLS, days("2023-06-01", 150), seed=1)
    tables = [history, make_bars(SYMBOLS[:2], days("2023-07-03", 5), seed=2),
              history.slice(3, 40)]
    tables += [make_bars(SYMBOLS[1:], [d], seed=3 + i)
               for i, d in enumerate(days("2024-01-02", MAX_FILES_PER_PERIOD + 2))]
    for t in tables:
        store.write(t)
        mine = rows_of(store.bars())
        assert mine == rows_of(Store(store.path).bars())
    assert mine == expected(*tables)
    assert store.check() == []


@pytest.mark.parametrize("symbols, by_name", [
    # Days of the same count of symbols of the same lengths, one symbol
    # other each day: a day's index must be its own, not the last day's.
    ([["sh600000", "sz000001"], ["sh600000", "sz000002"], ["sh600001", "sz000002"]], True),
    # Symbols the index has to escape (no security's spelling: read whole).
    ([['sh"600000', "sz000001"], ["sh\\600000", "sz\x01001"], ["sh600000", "sz00000\u00e9"]],
     False),
])
def test_each_day_file_indexes_its_own_symbols(store, symbols, by_name):
    tables = [make_bars(listed, [d], seed=i)
              for i, (listed, d) in enumerate(zip(symbols, days("2024-03-01", 3)))]
    for t in tables:
        store.write(t)
    fresh = Store(store.path)  # reads each file's index from disk
    assert rows_of(fresh.bars()) == rows_of(store.bars()) == expected(*tables)
    for symbol in sorted({s for listed in symbols for s in listed}) if by_name else []:
        assert rows_of(fresh.bars([symbol])) == [r for r in expected(*tables) if r[0] == symbol]
    assert fresh.check() == []


def test_terminal_bar_files_import_through_read_bars(store, tmp_path):
    folder = tmp_path / "vipdoc" / "sh" / "lday"
    folder.mkdir(parents=True)
    record = np.zeros(3, dtype=[("date", "<u4"), ("open", "<u4"), ("high", "<u4"),
                                ("low", "<u4"), ("close", "<u4"), ("amount", "<f4"),
                                ("volume", "<u4"), ("reserved", "<u4")])
    record["date"] = [20240102, 20240103, 20240104]
    record["open"], record["high"], record["low"], record["close"] = 1000, 1100, 900, 1050
    record["amount"], record["volume"] = 5e6, 40000
    record.tofile(folder / "sh600036.day")
    store.write(pelqo.read_bars(tmp_path / "vipdoc"))
    got = rows_of(store.bars())
    assert [r[:4] for r in got] == [("sh600036", 1, "600036", dt.date(2024, 1, d))
                                    for d in (2, 3, 4)]
    assert got[0][4:] == (10.0, 11.0, 9.0, 10.5, 40000.0, 5e6)
    # Bar files bring no events: adjusted reads are the bars as stored.
    assert rows_of(store.bars(adjust="qfq", start="2024-01-03")) == got[1:]


@pytest.mark.parametrize("change, message", [
    (lambda t: t.drop_columns(["close"]), "no column 'close'"),
    (lambda t: t.set_column(7, "close", pa.array(["x"] * len(t))), "column 'close' is string"),
    (lambda t: t.rename_columns([*t.column_names[:3], "datetime", *t.column_names[4:]]),
     "interval 1d keeps 'date'"),
    (lambda t: t.set_column(0, "symbol", pa.array([None] * len(t), pa.string())),
     "rows have no symbol"),
    (lambda t: t.set_column(1, "market", pa.array([300] * len(t), pa.int32())),
     "does not fit uint8"),
    # A symbol other than its market and code spell could never be read back.
    (lambda t: t.set_column(0, "symbol", pa.compute.utf8_upper(t["symbol"])),
     r"row 0: symbol 'SH600000' is not market 1 code '600000' \('sh600000'\)"),
    (lambda t: t.set_column(1, "market", pa.array([1, 1, 1, 0, 0, 2], pa.uint8())),
     r"row 5: symbol 'sz000001' is not market 2 code '000001' \('bj000001'\)"),
])
def test_a_bad_table_raises_and_changes_nothing(store, change, message):
    good = make_bars(SYMBOLS[:2], days("2024-01-02", 3))
    store.write(good)
    generation = store.info()["generation"]
    with pytest.raises(ValueError, match=message):
        store.write(change(good))
    assert store.info()["generation"] == generation
    assert rows_of(store.bars()) == expected(good)


def test_unknown_interval_and_wrong_inputs_raise(store):
    with pytest.raises(ValueError, match="unknown interval '2d'"):
        store.write(make_bars(SYMBOLS, days("2024-01-02", 1)), "2d")
    with pytest.raises(ValueError, match="keeps the intervals"):
        store.bars(interval=4)
    with pytest.raises(TypeError, match="Arrow stream"):
        store.write([{"symbol": "sh600000"}])
    with pytest.raises(ValueError, match="no column 'vol'"):
        store.bars(columns=["vol"])


def test_a_file_path_or_a_foreign_folder_is_no_store(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(NotADirectoryError, match="is a file"):
        Store(tmp_path / "file")
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "notes.txt").write_text("x")
    with pytest.raises(StoreError, match="not a pelqo store .*notes.txt"):
        Store(tmp_path / "other")
    made = Store(tmp_path / "new" / "store")
    assert Store(made.path).info()["generation"] == 0


def test_a_store_whose_maker_died_mid_commit_opens(tmp_path):
    # Killed while the first manifest was written: only the lock and a
    # temporary are there. Anything else still makes the folder foreign.
    (tmp_path / "pelqo-store.lock").write_text("")
    (tmp_path / "pelqo-store.json.4242.tmp").write_text('{"gener')
    store = Store(tmp_path)
    assert store.info()["generation"] == 0
    assert store.vacuum() == ["pelqo-store.json.4242.tmp"]
    (tmp_path / "pelqo-store.json.x.tmp").write_text("")
    (tmp_path / "pelqo-store.json").unlink()
    with pytest.raises(StoreError, match="not a pelqo store .*json.x.tmp"):
        Store(tmp_path)


def _one_file(store):
    manifest = json.loads((store_path(store) / "pelqo-store.json").read_text())
    return store_path(store) / manifest["bars"]["1d"][0]["file"]


def store_path(store):
    from pathlib import Path

    return Path(store.path)


@pytest.mark.parametrize("damage, reads_fail", [
    (lambda p: p.write_bytes(p.read_bytes()[:-100]), True),                  # cut short
    (lambda p: p.write_bytes(p.read_bytes()[:-1] + b"\x00"), True),          # footer magic
    (lambda p: p.write_bytes(_flip(p.read_bytes(), 0.5)), False),            # a value's bit
    (lambda p: p.unlink(), True),
])
def test_a_damaged_file_is_reported_by_check_and_by_reads(tmp_path, damage, reads_fail):
    store = Store(tmp_path / "s", durable=False)
    store.write(make_bars(SYMBOLS, days("2024-01-02", 50)))
    path = _one_file(store)
    damage(path)
    problems = Store(store.path).check()
    assert len(problems) == 1 and path.name in problems[0]
    if reads_fail:
        with pytest.raises(StoreError, match=path.name):
            Store(store.path).bars()


def _flip(data: bytes, where: float) -> bytes:
    at = int(len(data) * where)
    return data[:at] + bytes([data[at] ^ 0x10]) + data[at + 1:]


def test_a_damaged_manifest_is_named(store):
    (store_path(store) / "pelqo-store.json").write_text("{not json")
    with pytest.raises(StoreError, match="damaged store manifest .*pelqo-store.json"):
        Store(store.path).bars()


def test_duckdb_polars_and_pyarrow_read_the_dataset(store):
    duckdb = pytest.importorskip("duckdb")
    history = make_bars(SYMBOLS, days("2023-12-20", 15), seed=5)
    store.write(history)
    store.write(make_bars(SYMBOLS[:1], days("2024-01-10", 1), value=3.0))
    want = expected(history, make_bars(SYMBOLS[:1], days("2024-01-10", 1), value=3.0))
    ds = store.dataset("1d")
    assert rows_of(ds.to_table().sort_by([("symbol", "ascending"), ("date", "ascending")])) == want
    got = duckdb.sql("select symbol, count(*), max(close) from ds group by symbol "
                     "order by symbol").fetchall()
    assert got == [(s, sum(r[0] == s for r in want), max(r[7] for r in want if r[0] == s))
                   for s in sorted(SYMBOLS)]
    pl = pytest.importorskip("polars")
    assert pl.scan_pyarrow_dataset(ds).select(pl.len()).collect().item() == len(want)


def test_a_reader_keeps_its_generation_until_it_reads_again(tmp_path):
    writer = Store(tmp_path / "s", durable=False)
    writer.write(make_bars(SYMBOLS, days("2024-01-02", 5), value=1.0))
    reader = Store(writer.path)
    assert {r[7] for r in rows_of(reader.bars())} == {1.0}
    writer.write(make_bars(SYMBOLS, days("2024-01-02", 5), value=2.0))
    writer.compact()
    writer.vacuum()  # removes the files the reader mapped
    assert {r[7] for r in rows_of(reader.bars())} == {2.0}
