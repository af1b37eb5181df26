"""Adjusted downloads: Pool.bars(adjust=), download_bars(adjust=) and
`pelqo bars --adjust` against adjusting the raw download with the pool's own
events, through the simulator's synthetic market (cash, bonus shares, a
consolidation and events that change nothing)."""

import pytest

import pelqo
from pelqo import DownloadError, Pool
from test_cli import run

SIZE = 40


@pytest.fixture
def pool(market):
    market.fail([])
    with Pool([(market.address, market.port)], connections=3) as p:
        yield p
    market.fail([])


@pytest.mark.parametrize("interval, count", [("1d", 1500), ("60m", 900)])
@pytest.mark.parametrize("kind", ["qfq", "hfq"])
def test_an_adjusted_download_equals_adjusting_the_raw_one(pool, market, interval, count, kind):
    wanted = market.securities[:16]
    raw = pool.bars(wanted, interval, count=count)
    events = pool.xdxr(wanted)
    got = pool.bars(wanted, interval, count=count, adjust=kind)
    assert got.failures == []
    assert got.to_arrow().equals(pelqo.adjust(raw, events, kind=kind).to_arrow())
    factors = pelqo.adjust_factors(events, raw)
    assert len(factors) > 4  # some events fall inside the bars
    moved = {s for s, a, b in zip(raw["symbol"], raw["close"], got["close"]) if a != b}
    assert moved == set(factors["symbol"].to_list())
    assert got["amount"].to_list() == raw["amount"].to_list()


def test_a_security_whose_events_fail_is_one_failure(pool, market):
    wanted = market.securities[:8]
    bad = wanted[3]
    market.fail([bad])
    got = pool.bars(wanted, "1d", count=300, adjust="qfq", errors="collect")
    assert [(f.market, f.code) for f in got.failures] == [bad]
    good = [s for s in wanted if s != bad]
    market.fail([])
    raw, events = pool.bars(good, "1d", count=300), pool.xdxr(good)
    assert got.to_arrow().equals(pelqo.adjust(raw, events).to_arrow())
    # Adjusting a collected download keeps its failures.
    market.fail([bad])
    collected = pool.bars(wanted, "1d", count=300, errors="collect")
    assert pelqo.adjust(collected, events).failures == collected.failures != []
    market.fail([bad])
    with pytest.raises(DownloadError, match=pelqo.symbol_of(*bad)) as raised:
        pool.bars(wanted, "1d", count=300, adjust="hfq")
    assert raised.value.table.to_arrow().equals(
        pelqo.adjust(raw, events, kind="hfq").to_arrow())


def test_an_unknown_adjustment_is_refused_before_any_request(pool, market):
    market.clear()
    with pytest.raises(ValueError, match="adjust must be 'qfq', 'hfq' or None"):
        pool.bars(market.securities[:2], "1d", adjust="forward")
    assert market.request_packets() == []


def test_the_command_adjusts(capsys, market, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    wanted = market.securities[:5]
    out = tmp_path / "bars.parquet"
    status, stdout, err = run(capsys, "bars", *(pelqo.symbol_of(*s) for s in wanted), "--server",
                              f"{market.address}:{market.port}", "--count", "1000", "--adjust",
                              "qfq", "-o", str(out))
    assert (status, stdout, err) == (0, "", "")
    with Pool([(market.address, market.port)]) as pool:
        want = pool.bars(wanted, "1d", count=1000, adjust="qfq")
    assert pq.read_table(out).equals(want.to_arrow())


def test_dask_downloads_adjust(market):
    pytest.importorskip("dask.dataframe")
    import pelqo.dask

    wanted = sorted(market.securities[:12], key=lambda s: pelqo.symbol_of(*s))
    frame = pelqo.dask.download_bars([(market.address, market.port)], wanted, "1d", count=400,
                                     adjust="hfq", securities_per_partition=5)
    got = frame.compute(scheduler="threads").reset_index()
    with Pool([(market.address, market.port)]) as pool:
        want = pool.bars(wanted, "1d", count=400, adjust="hfq").to_pandas()
    assert got["close"].tolist() == want["close"].tolist()
    assert got["volume"].tolist() == want["volume"].tolist()
