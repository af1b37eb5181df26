"""Every pelqo call as typed code uses it, for mypy --strict (tools/typecheck.sh).

Never run: the type checker reads it. `assert_type` pins the type that each
call gives; each `# type: ignore[...]` marks a call the types must refuse,
and since --strict reports an ignore that is not needed, a type that grew
too loose fails the check as well.
"""

from __future__ import annotations

import datetime
from typing import Any, Literal, NamedTuple, assert_type

import dask.dataframe as dd

import pelqo.dask
from pelqo import ZelClient, ping_servers, read_daily_bars, read_minute_bars
from pelqo._core import (
    CompanyInfoEntry,
    DailyBar,
    FinanceInfo,
    MinuteBar,
    SecurityBar,
    SecurityQuote,
    Transaction,
    XdxrEvent,
)
from pelqo.testing import Close, QuoteSimulator, Reply, Silent


class Security(NamedTuple):
    market: int
    code: str


def connection(client: ZelClient) -> None:
    assert_type(client.connect("127.0.0.1", 7709), Literal[True])
    assert_type(client.connect(port=7709, ip="[::1]"), Literal[True])
    assert_type(client.disconnect(), None)


def bars_and_ticks(client: ZelClient) -> None:
    bars = client.get_security_bars(9, 0, "000001", 0, 10)
    assert_type(bars, list[SecurityBar])
    assert_type(bars[0]["datetime"], str)
    assert_type(bars[0]["vol"], float)
    client.get_security_bars(category=0, market=1, code="600036", start=0, count=800)
    client.get_security_bars(True, 0, "000001", 0, 10)  # bool is an int

    ticks = client.get_transaction_data(0, "000001", 0, 100)
    assert_type(ticks, list[Transaction])
    assert_type(ticks[0]["time"], str)
    assert_type(ticks[0]["vol"], int)
    assert_type(ticks[0]["price"], float)


def quotes(client: ZelClient) -> None:
    rows = client.get_security_quotes([(0, "000001"), (1, "600036")])
    assert_type(rows, list[SecurityQuote])
    assert_type(rows[0]["code"], str)
    assert_type(rows[0]["bid5"], float)
    assert_type(rows[0]["ask_vol5"], int)
    assert_type(rows[0]["servertime"], int)
    client.get_security_quotes((Security(1, "600000"),))
    client.get_security_quotes(stock_list=[])


def events(client: ZelClient) -> None:
    for event in client.get_xdxr_info(1, "600036"):
        assert_type(event, XdxrEvent)
        assert_type(event["name"], str)
        assert_type(event["year"], int)
        if "fenhong" in event:
            assert_type(event["peigujia"], float)
        elif "suogu" in event:
            assert_type(event["suogu"], float)
        elif "xingquanjia" in event:
            assert_type(event["fenshu"], float)
        else:
            assert_type(event["houzongguben"], float)


def finance_and_company(client: ZelClient) -> None:
    info = client.get_finance_info(1, "600036")
    assert_type(info, FinanceInfo)
    assert_type(info["meigujingzichan"], float)
    assert_type(info["ipo_date"], int)
    assert_type(info.get("zongguben"), float | None)

    entries = client.get_company_info_category(market=1, code="600036")
    assert_type(entries, list[CompanyInfoEntry])
    e = entries[0]
    text = client.get_company_info_content(1, "600036", e["filename"], e["start"], e["length"])
    assert_type(text, str)


def report_file(client: ZelClient) -> None:
    leading, chunk = client.get_report_file("example.txt", 0)
    assert_type(leading, int)
    assert_type(chunk, bytes)
    assert_type(client.get_report_file(filename="example.txt", offset=len(chunk)),
                tuple[int, bytes])


def module_functions() -> None:
    day = read_daily_bars("600036.day")
    assert_type(day, list[DailyBar])
    assert_type(day[0]["date"], str)
    read_daily_bars("600036.day", 0.001, 1)  # an int converts to a float
    read_daily_bars(filepath="600036.day", vol_coeff=1.0)
    minute = read_minute_bars("600036.lc5")
    assert_type(minute, list[MinuteBar])
    assert_type(minute[0]["datetime"], str)

    fastest = ping_servers([("127.0.0.1", 7709), ("[::1]", 7709)])
    assert_type(fastest, list[tuple[str, int, int]])
    ip, port, latency = fastest[0]
    ZelClient().connect(ip, port)
    ping_servers(servers=())


def simulator() -> None:
    with QuoteSimulator(dataset=True) as sim:
        assert_type(sim.port, int)
        client = ZelClient()
        client.connect(sim.address, sim.port)
        sim.script(Reply(b"\x00\x00"), Silent(), Close())
        sim.clear()
        packets = sim.request_packets()
        assert_type(packets, list[bytes])
        assert_type(sim.requests(), list[bytes])
    with QuoteSimulator(universe=5000, delay=20) as market:
        assert_type(market.securities, list[tuple[int, str]])


def tables() -> None:
    from pathlib import Path

    from pelqo import Table, read_bars
    from pelqo.table import BarPlan, Column, plan_bar_files

    table = read_bars("vipdoc", kind="day", price_coeff=0.001, threads=4, markets={"sz": 0})
    assert_type(table, Table)
    read_bars(Path("vipdoc/sz/lday/sz000001.day"))
    read_bars([Path("a/sz000001.lc1"), "b/sh600000.lc5"], kind="minute")
    picked = read_bars("vipdoc", kind="day", symbols=["sh600036", (0, "000001")], start="2024-01-02",
                       end=datetime.date(2024, 3, 1), columns=["symbol", "close"], errors="collect")
    assert_type(picked, Table)
    read_bars("vipdoc", symbols="600036.SH")
    read_bars("vipdoc", errors="ignore")  # type: ignore[arg-type]
    from pelqo import FileFailure
    failed = FileFailure("vipdoc/sz000001.day", FileNotFoundError("File not found"))
    assert_type(failed.path, str)
    assert_type(failed.error, Exception)
    assert_type(len(table), int)
    assert_type(table.columns, tuple[str, ...])
    close = table["close"]
    assert_type(close, Column)
    assert_type(close.null_count, int)
    assert_type(close.to_list(), list[Any])
    memoryview(close)
    assert_type(table.to_numpy(), dict[str, Any])
    table.to_pandas(), table.to_polars(), table.to_arrow()
    table.__arrow_c_stream__(None)
    assert_type(table.head(3).tail().select(["close", "code"]).select("close"), Table)
    assert_type(table._repr_html_(), str)
    table.select([1])  # type: ignore[list-item]
    plan = plan_bar_files("vipdoc", kind="minute")
    assert_type(plan, BarPlan)
    assert_type(plan.paths, list[str])
    assert_type(plan.markets, list[int])
    read_bars("vipdoc", kind="week")  # type: ignore[arg-type]
    read_bars(b"vipdoc")  # type: ignore[arg-type]
    table[0]  # type: ignore[index]


def adjusted(bars: pelqo.Table, events: pelqo.Table) -> None:
    from pelqo import Table, adjust, adjust_factors

    assert_type(adjust(bars, events), Table)
    adjust(bars, events, kind="hfq", method="price")
    adjust(bars.to_arrow(), events, anchor=datetime.date(2024, 3, 15))
    assert_type(adjust_factors(events, bars), Table)
    adjust(bars, events, kind="forward")  # type: ignore[arg-type]
    adjust(bars, events, method="ratios")  # type: ignore[arg-type]


def pool() -> None:
    from pelqo import (DownloadError, Failure, Pool, Table, download_bars, download_finance,
                       download_quotes, download_transactions, download_xdxr)

    servers = [("127.0.0.1", 7709), ("[::1]", 7709)]
    wanted = [(0, "000001"), (1, "600036")]
    with Pool(servers, connections=8, retries=2) as p:
        daily = p.bars(wanted, 9, count=4800, page=800, progress=True)
        assert_type(p.bars(wanted, "1d", adjust="qfq"), Table)
        p.bars(wanted, "1d", adjust="forward")  # type: ignore[arg-type]
        assert_type(daily, Table)
        assert_type(daily.failures, list[Any] | None)
        p.bars(iter(wanted), 0, offset=10, count=50, errors="collect")
        p.bars(["sh600036", "000001.SZ", "1:600000", (0, "000002")], "5m",
               start=datetime.date(2024, 1, 2), end="2024-03-15 15:00")
        p.bars(wanted, "1d", start={"sh600036": "2020-01-01", (0, "000001"): None})
        p.quotes(wanted, batch=80, progress=lambda done, total: print(done, total))
        p.transactions(wanted, start=0, count=2000, page=2000)
        p.xdxr(wanted, errors="collect")
        p.finance(wanted)
        assert_type(p.open_connections, int)
        assert_type(p.closed, bool)
    p.close()
    try:
        download_bars(servers, wanted, 9, count=800, connections=4)
    except DownloadError as e:
        assert_type(e.table, Table)
        assert_type(e.failures, list[Failure])
        failure = e.failures[0]
        assert_type(failure.market, int)
        assert_type(failure.error, str)
    assert_type(download_quotes(servers, wanted, batch=10), Table)
    assert_type(download_transactions(servers, wanted), Table)
    assert_type(download_xdxr(servers, wanted), Table)
    assert_type(download_finance(servers, wanted), Table)
    Pool(servers).bars(wanted, 9, errors="ignore")  # type: ignore[arg-type]
    Pool(servers).bars(wanted, 9.0)  # type: ignore[arg-type]
    download_bars(servers, wanted, "1d", cuont=5)  # type: ignore[call-arg]
    assert_type(pelqo.symbol_of(1, "600036"), str)
    assert_type(pelqo.parse_security("600036.SH"), tuple[int, str])
    assert_type(pelqo.INTERVALS["1d"], int)
    Pool(servers, 8)  # type: ignore[call-arg]
    Pool([("127.0.0.1", "7709")])  # type: ignore[list-item]


def dask_frames(servers: list[tuple[str, int]], securities: list[Security]) -> None:
    frame = pelqo.dask.read_bars("vipdoc/sh/lday", kind="day", files_per_partition=32)
    assert_type(frame, dd.DataFrame)
    assert_type(pelqo.dask.download_bars(servers, securities, 9, count=100), dd.DataFrame)
    assert_type(pelqo.dask.download_bars(servers, ["sh600036"], "1d", start="2024-01-01"),
                dd.DataFrame)
    assert_type(pelqo.dask.download_quotes(servers, securities, connections=8), dd.DataFrame)
    collected = pelqo.dask.download_bars(servers, securities, 9, errors="collect")
    assert_type(collected, pelqo.dask.Collected)
    data, failures = pelqo.dask.download_quotes(servers, securities, errors="collect")
    assert_type(failures, dd.DataFrame)
    pelqo.dask.read_bars("vipdoc", kind="week")  # type: ignore[arg-type]


def feeds(servers: list[tuple[str, int]]) -> None:
    import datetime

    from pelqo import Failure, Feed, Pool, Snapshot, Table, watch

    with watch(servers, ["sh600036", (0, "000001")], 3, only_changed=True, count=2) as feed:
        assert_type(feed, Feed)
        for snap in feed:
            assert_type(snap, Snapshot)
            assert_type(snap.time, datetime.datetime)
            assert_type(snap.table, Table)
            assert_type(snap.failures, list[Failure])
            assert_type(snap.lag, float)
            assert_type(snap.skipped, int)
    assert_type(feed.t0, float | None)

    async def consume(pool: Pool) -> None:
        async with watch(pool, ["600036.SH"], every=0.5) as feed:
            async for snap in feed:
                assert_type(snap, Snapshot)

    watch(servers, ["sh600036"], every="3")  # type: ignore[arg-type]
    watch(servers, ["sh600036"], 3, False)  # type: ignore[call-arg]


def store_calls(servers: list[tuple[str, int]]) -> None:
    """The store, typed as its users see it."""
    store = pelqo.Store("market", durable=False)
    report = store.sync(servers, ["sh600036", (0, "000001")], "1d", start="2015-01-01",
                        errors="collect", progress=True)
    assert_type(report, pelqo.SyncReport)
    assert_type(report.added, int)
    assert_type(report.failures, list[pelqo.Failure])
    store.write(store.bars(["sh600036"], start=datetime.date(2024, 1, 2), adjust="qfq"))
    assert_type(store.coverage("1d"), pelqo.Table)
    assert_type(store.symbols(), list[str])
    assert_type(store.check(servers), list[str])
    assert_type(store.compact(), int)
    assert_type(store.vacuum(), list[str])
    pelqo.Store("market", True)  # type: ignore[call-arg]


def refused(client: ZelClient) -> None:
    """Calls that fail at run time are refused by the types too."""
    ZelClient(1)  # type: ignore[call-arg]
    client.connect("127.0.0.1")  # type: ignore[call-arg]
    client.connect(host="127.0.0.1", port=7709)  # type: ignore[call-arg]
    client.get_security_bars(9, 0, b"000001", 0, 10)  # type: ignore[arg-type]
    client.get_security_bars(9, 0, "000001", 0, 1.5)  # type: ignore[arg-type]
    client.get_security_quotes("600000")  # type: ignore[arg-type]
    client.get_security_quotes([[0, "000001"]])  # type: ignore[list-item]
    client.get_report_file(b"example.txt", 0)  # type: ignore[arg-type]
    ping_servers([("127.0.0.1", "7709")])  # type: ignore[list-item]
    read_daily_bars("600036.day", None)  # type: ignore[arg-type]
    event = client.get_xdxr_info(1, "600036")[0]
    event["fenhong"]  # type: ignore[typeddict-item]  # only category 1 has it
