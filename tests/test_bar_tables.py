"""One bars table through every path of the bulk layer: files, downloads and
Dask frames hold the same schema and rows; every spelling of a security
reaches the same rows; date ranges return exactly the bars in range and
cost exactly the pages they span, counted on the simulator."""

from __future__ import annotations

import datetime

import numpy as np
import pytest

import pelqo
from pelqo import Pool
from pelqo.symbols import BAR_COLUMNS
from pelqo.testing.universe import HISTORY, Universe, history_days
from test_pool import bar_requests

SIZE = 40
UNIVERSE = Universe(SIZE)
SECURITIES = UNIVERSE.securities()
FULL = [s for i, s in enumerate(SECURITIES) if history_days(i) == HISTORY]
SHORT = [s for i, s in enumerate(SECURITIES) if 0 < history_days(i) < 800]


@pytest.fixture
def sim(market):
    market.clear()
    yield market


@pytest.fixture
def pool(sim):
    with Pool([(sim.address, sim.port)], connections=3) as p:
        yield p


def stamps(table):
    """The table's times as the universe writes them: (y, m, d) for a date,
    (y, m, d, h, mi) for a time."""
    if "date" in table.columns:
        return [(d.year, d.month, d.day) for d in table["date"]]
    return [(t.year, t.month, t.day, t.hour, t.minute) for t in table["datetime"]]


def oracle(security, category, keep):
    """The universe's bars of a security whose stamp `keep` takes."""
    intraday = pelqo.symbols.is_intraday(category)
    out = []
    for stamp, *values in UNIVERSE.bars(*security, category):
        when = stamp if intraday else stamp[:3]
        if keep(when):
            out.append((when, *values))
    return out


def rows(table):
    values = [table[name].to_list() for name in ("open", "high", "low", "close", "volume",
                                                 "amount")]
    return [(when, *v) for when, *v in zip(stamps(table), *values)]


# ---- one schema through files, downloads and Dask ------------------------------


@pytest.fixture(scope="module")
def vipdoc(tmp_path_factory):
    """A terminal's folder of the universe's daily bars, both markets."""
    root = tmp_path_factory.mktemp("vipdoc")
    for market, code in SECURITIES:
        symbol = pelqo.symbol_of(market, code)
        folder = root / symbol[:2] / "lday"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{symbol}.day").write_bytes(UNIVERSE.day_file(market, code))
    return root


def test_files_downloads_and_dask_give_one_table(market, vipdoc):
    pa = pytest.importorskip("pyarrow")
    dd = pytest.importorskip("pelqo.dask")
    by_symbol = sorted(SECURITIES, key=lambda s: pelqo.symbol_of(*s))
    servers = [(market.address, market.port)]
    files = pelqo.read_bars(vipdoc, price_coeff=0.001).to_arrow()
    download = pelqo.download_bars(servers, by_symbol, "1d", start="1990-01-01").to_arrow()
    assert files.column_names == list(BAR_COLUMNS)
    assert files.schema.types == [pa.string(), pa.uint8(), pa.string(), pa.date32()] + [
        pa.float64()] * 6
    assert files.num_rows == sum(history_days(i) for i in range(SIZE)) > 4 * HISTORY
    assert download.equals(files)

    frames = [dd.read_bars(vipdoc, price_coeff=0.001, files_per_partition=7),
              dd.download_bars(servers, by_symbol, "1d", start="1990-01-01",
                               securities_per_partition=7)]
    want = files.to_pandas(date_as_object=False).set_index("symbol")
    for frame in frames:
        # A terminal's folder, both markets: sorted paths are sorted symbols.
        assert frame.known_divisions and frame.divisions[0] == "sh600000"
        got = frame.compute(scheduler="threads")
        assert list(got.columns) == list(want.columns) and got.index.name == "symbol"
        assert got.index.astype(str).tolist() == want.index.tolist()
        for name in want.columns:
            assert got[name].tolist() == want[name].tolist(), name

    # One file: the same columns without the security's.
    one = pelqo.read_bars(vipdoc / "sz" / "lday" / "sz000001.day", price_coeff=0.001)
    assert one.columns == BAR_COLUMNS[3:]
    pc = pytest.importorskip("pyarrow.compute")
    mine = download.filter(pc.equal(download["symbol"], "sz000001"))
    assert one.to_arrow().equals(mine.select(list(BAR_COLUMNS[3:])))


@pytest.mark.parametrize("minutes, suffix, folder", [(1, ".lc1", "minline"), (5, ".lc5", "fzline")])
def test_minute_files_carry_the_downloads_datetimes(pool, tmp_path, minutes, suffix, folder):
    # The universe writes a terminal's minute files with the server's date
    # word; the 5-minute history spans November to March.
    security = FULL[1]
    symbol = pelqo.symbol_of(*security)
    path = tmp_path / symbol[:2] / folder / f"{symbol}{suffix}"
    path.parent.mkdir(parents=True)
    path.write_bytes(UNIVERSE.minute_file(*security, minutes=minutes))
    download = pool.bars([security], f"{minutes}m", start="2000-01-01")
    table = pelqo.read_bars(tmp_path)
    assert len(table) == len(download) == HISTORY
    assert stamps(table) == stamps(download)
    assert {m for _, m, *_ in stamps(table)} >= ({1, 12} if minutes == 5 else {3})
    assert table["close"].to_list() == np.float32(download["close"].to_list()).tolist()
    dicts = pelqo.read_minute_bars(str(path))
    texts = [f"{y}-{m:02d}-{d:02d} {hh:02d}:{mm:02d}" for y, m, d, hh, mm in stamps(download)]
    assert [b["datetime"] for b in dicts] == texts


def test_intraday_bars_have_datetimes_and_daily_ones_dates(pool):
    security = FULL[0]
    for interval, time, arrow in (("5m", "datetime", "timestamp[s]"), ("1d", "date", "date32[day]"),
                                  ("1w", "date", "date32[day]"), ("1m", "datetime", "timestamp[s]"),
                                  (10, "date", "date32[day]"), (3, "datetime", "timestamp[s]")):
        table = pool.bars([security], interval, count=3)
        assert table.columns == ("symbol", "market", "code", time) + BAR_COLUMNS[4:]
        assert table[time].type == arrow
        category = pelqo.symbols.parse_interval(interval)
        assert rows(table) == oracle(security, category, lambda w: True)[-3:]


# ---- spellings -------------------------------------------------------------------


def test_every_spelling_reaches_the_same_rows(sim, pool):
    spellings = ["sh600000", "SH600000", "600000.SH", "600000.sh", "1:600000", (1, "600000"),
                 (np.uint8(1), "600000"), (np.int64(1), "600000"), " sh600000 "]
    want = pool.bars([(1, "600000")], "1d", count=5)
    assert len(want) == 5 and set(want["symbol"]) == {"sh600000"}
    for spelling in spellings:
        assert pool.bars([spelling], "1d", count=5).to_arrow().equals(want.to_arrow()), spelling
    # A mix of spellings of several securities, each in the order given.
    mixed = pool.bars(["000001.SZ", (1, "600000"), "sz000002"], 9, count=2)
    assert list(mixed["symbol"]) == ["sz000001"] * 2 + ["sh600000"] * 2 + ["sz000002"] * 2
    # Two spellings of one security ask once.
    sim.clear()
    assert len(pool.bars(["sh600000", "600000.SH"], 9, count=2)) == 2
    assert len(bar_requests(sim)) == 1


@pytest.mark.parametrize("call", [
    lambda servers: pelqo.download_bars(servers, ["sh600000", "600000"], "1d"),
    lambda servers: pelqo.download_quotes(servers, ["sz000001", "hk00700"]),
    lambda servers: pelqo.download_xdxr(servers, ["sz000001", "sz0000001"]),
    lambda servers: pelqo.download_finance(servers, ["sz000001", "1:60000x0"]),
    lambda servers: pelqo.download_transactions(servers, ["sz000001", "000001.XX"]),
    lambda servers: pelqo.download_bars(servers, ["sz000001"], "1h"),
])
def test_a_bad_security_or_interval_is_refused_before_any_request(sim, call):
    with pytest.raises(ValueError, match="not a security|unknown interval"):
        call([(sim.address, sim.port)])
    assert sim.requests() == []


# ---- date ranges -----------------------------------------------------------------


def day_of(security, back):
    """The date of the security's daily bar `back` bars before its latest."""
    y, m, d, *_ = UNIVERSE.bars(*security, 9)[-1 - back][0]
    return datetime.date(y, m, d)


@pytest.mark.parametrize("first, last, page, pages", [
    (249, 30, 100, 3),   # the start within the third page
    (199, 0, 100, 2),    # the start the oldest bar of the second page: no third
    (200, 199, 100, 3),  # two days, across a page boundary
    (2500, 1800, 800, 4),
    (10, 10, 800, 1),    # one day
])
def test_a_range_is_exactly_its_bars_and_costs_its_pages(sim, pool, first, last, page, pages):
    security = FULL[1]
    start, end = day_of(security, first), day_of(security, last)
    table = pool.bars([security], "1d", start=start, end=end, page=page)
    assert rows(table) == oracle(security, 9, lambda w: start <= datetime.date(*w) <= end)
    assert len(table) == first - last + 1
    sent = bar_requests(sim)
    assert [(offset, count) for *_, offset, count in sent] == [
        (k * page, page) for k in range(pages)]


def test_start_and_end_take_every_kind_of_time(pool):
    pd = pytest.importorskip("pandas")
    security = FULL[2]
    start, end = day_of(security, 40), day_of(security, 20)
    want = pool.bars([security], "1d", start=start, end=end).to_arrow()
    assert want.num_rows == 21
    for a, b in ((start.isoformat(), end.isoformat()),
                 (datetime.datetime.combine(start, datetime.time()), datetime.datetime.combine(
                     end, datetime.time(23, 59))),
                 (np.datetime64(start), np.datetime64(end)),
                 (np.datetime64(start, "s"), np.datetime64(end, "D")),
                 (pd.Timestamp(start), pd.Timestamp(end)),
                 (start.strftime("%Y-%m-%d 00:00"), f"{end.isoformat()}T15:00:00")):
        assert pool.bars([security], "1d", start=a, end=b).to_arrow().equals(want), (a, b)


def test_intraday_ranges_are_inclusive_to_the_minute(sim, pool):
    security = FULL[3]
    every = UNIVERSE.bars(*security, 0)
    first, last = every[-300][0], every[-120][0]
    start = datetime.datetime(*first)
    end = datetime.datetime(*last)
    table = pool.bars([security], "5m", start=start, end=end, page=100)
    assert rows(table) == oracle(security, 0, lambda w: start <= datetime.datetime(*w) <= end)
    assert len(table) == 181 and len(bar_requests(sim)) == 3
    # A date as the end takes in its whole day.
    day = datetime.date(*last[:3])
    table = pool.bars([security], "5m", start=start, end=day)
    assert stamps(table)[-1][:3] == last[:3] and stamps(table)[-1][3:] == (15, 0)


def test_count_keeps_the_latest_up_to_the_end(sim, pool):
    security = FULL[4]
    end = day_of(security, 900)
    table = pool.bars([security], "1d", end=end, count=50)
    assert rows(table) == oracle(security, 9, lambda w: datetime.date(*w) <= end)[-50:]
    assert len(bar_requests(sim)) == 2  # 901 bars back: two pages
    # Neither start nor count: the latest 800.
    assert len(pool.bars([security], "1d")) == 800
    # A start and a count: the latest of the range.
    start = day_of(security, 100)
    table = pool.bars([security], "1d", start=start, count=30)
    assert rows(table) == oracle(security, 9, lambda w: datetime.date(*w) >= start)[-30:]


def test_each_security_pages_back_to_its_own_start(sim, pool):
    deep, shallow, short, none = FULL[5], FULL[6], SHORT[0], FULL[7]
    starts = {pelqo.symbol_of(*deep): day_of(deep, 2000),
              f"{shallow[1]}.{pelqo.symbol_of(*shallow)[:2].upper()}": day_of(shallow, 5),
              short: "1990-01-01", "sz999999": "2024-01-01", none: None}
    table = pool.bars([deep, shallow, short, none], "1d", start=starts)
    got = {}
    for symbol, stamp in zip(table["symbol"], stamps(table)):
        got.setdefault(symbol, []).append(stamp)
    assert len(got[pelqo.symbol_of(*deep)]) == 2001
    assert len(got[pelqo.symbol_of(*shallow)]) == 6
    assert len(got[pelqo.symbol_of(*short)]) == history_days(SECURITIES.index(short))
    # No start: the whole reachable history.
    assert len(got[pelqo.symbol_of(*none)]) == HISTORY
    pages = {}
    for m, code, *_ in bar_requests(sim):
        pages[(m, code)] = pages.get((m, code), 0) + 1
    assert pages == {deep: 3, shallow: 1, short: 1, none: 7}


def test_an_empty_range_and_a_range_beyond_the_history(sim, pool):
    security = FULL[8]
    start = day_of(security, 5)
    assert len(pool.bars([security], "1d", start=start, end=day_of(security, 6))) == 0
    assert len(pool.bars([security], "1d", start="2100-01-01")) == 0
    assert len(bar_requests(sim)) == 2
    latest = day_of(security, 0)
    assert rows(pool.bars([security], "1d", start=latest))[0][0] == (
        latest.year, latest.month, latest.day)


def test_an_event_on_no_calendar_day_has_a_null_date(sim, pool):
    from pelqo.testing import Reply
    from pelqo.testing.encode_xdxr import Event, encode_xdxr_body

    sim.script(Reply(encode_xdxr_body([Event(20240229), Event(20230229), Event(20241300),
                                       Event(0, category=11, c=2.0)])))
    table = pool.xdxr(["sz000001"])
    assert table.columns[:5] == ("symbol", "market", "code", "date", "category")
    assert table["date"].type == "date32[day]"
    assert table["date"].to_list() == [datetime.date(2024, 2, 29), None, None, None]
    assert table["symbol"].to_list() == ["sz000001"] * 4
    assert table["suogu"].to_list() == [None, None, None, 2.0]


def test_a_market_without_a_prefix_is_named_by_its_number(tmp_path):
    for name in ("bj430047.day", "hk000001.day", "sz000001.day"):
        (tmp_path / name).write_bytes(UNIVERSE.day_file(0, "000001")[:64])
    table = pelqo.read_bars(tmp_path, markets={**pelqo.MARKET_PREFIXES, "hk": 7})
    assert table["symbol"].to_list() == ["bj430047"] * 2 + ["7:000001"] * 2 + ["sz000001"] * 2
    assert table["market"].to_list() == [2, 2, 7, 7, 0, 0]
    assert [pelqo.symbol_of(m, c) for m, c in zip(table["market"], table["code"])] == \
        table["symbol"].to_list()
    assert pelqo.parse_security("7:000001") == (7, "000001")


@pytest.mark.parametrize("start, end", [
    ("2023-06-01", "2023-06-30"),
    ("2023-06-01 09:35", "2023-06-30 09:35"),  # a daily bar counts as its midnight
    (datetime.date(2024, 3, 1), None),
    (None, "2005-12-31"),
])
def test_a_range_reads_from_files_what_it_downloads(market, vipdoc, start, end):
    wanted = ["sh600001", "sz000002", "sz000011"]
    files = pelqo.read_bars(vipdoc, symbols=wanted, start=start, end=end, price_coeff=0.001)
    servers = [(market.address, market.port)]
    count = 0x10000 if start is None else None
    download = pelqo.download_bars(servers, sorted(wanted), "1d", start=start, end=end,
                                   count=count)
    assert len(files) > 0 and download.to_arrow().equals(files.to_arrow())
    if start == "2023-06-01 09:35":
        assert min(download["date"].to_list()) > datetime.date(2023, 6, 1)
