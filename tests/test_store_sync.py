"""store.sync and `pelqo sync` against a simulator whose market moves on:
only what is new arrives, a changed last bar is replaced, killed syncs keep
whole histories only, and the result equals a fresh download."""

from __future__ import annotations

import datetime as dt
import os
import signal
import struct
import subprocess
import sys
import time

import pytest

pa = pytest.importorskip("pyarrow")

import pelqo  # noqa: E402
from pelqo.testing import QuoteSimulator  # noqa: E402
from test_store import rows_of  # noqa: E402

START = "2000-01-01"  # before every history of the universe
BARS_COMMAND = 0x052D


def truth(sim, interval="1d"):
    """What a fresh download of every security gives, by symbol."""
    with pelqo.Pool([(sim.address, sim.port)], connections=4) as pool:
        table = pool.bars(sim.securities, interval, start=START)
    out: dict[str, list] = {}
    for row in rows_of(table):
        out.setdefault(row[0], []).append(row)
    return out


def by_symbol(store, interval="1d"):
    out: dict[str, list] = {}
    for row in rows_of(store.bars(interval=interval)):
        out.setdefault(row[0], []).append(row)
    return out


@pytest.mark.parametrize("interval, lag, dropped", [("1d", 7, 7), ("5m", 2, 96), ("1w", 12, 3)])
def test_a_lagging_universe_is_the_market_some_days_back(interval, lag, dropped):
    with QuoteSimulator(universe=6) as full, QuoteSimulator(universe=6, lag=lag) as behind:
        now, then = truth(full, interval), truth(behind, interval)
    assert then.keys() == now.keys()
    for symbol, rows in now.items():
        assert then[symbol] == rows[:len(rows) - dropped]


def test_an_incremental_sync_adds_what_is_new_and_equals_a_fresh_download(tmp_path):
    n = 7
    store = pelqo.Store(tmp_path / "s", durable=False)
    with QuoteSimulator(universe=30, lag=n) as behind:
        first = store.sync([(behind.address, behind.port)], behind.securities, start=START,
                           batch=8)
    assert first.failures == [] and first.replaced == 0
    with QuoteSimulator(universe=30) as sim:
        servers = [(sim.address, sim.port)]
        moved_on = store.sync(servers, sim.securities, start=START, batch=8)
        symbols = store.symbols()
        assert moved_on == pelqo.SyncReport(n * len(symbols), 0, [])
        want = truth(sim)
        assert by_symbol(store) == want
        assert first.added == sum(len(r) for r in want.values()) - n * len(symbols)
        sim.clear()
        assert store.sync(servers, sim.securities, start=START) == pelqo.SyncReport(0, 0, [])
        asked = [p for p in sim.request_packets() if struct.unpack_from("<H", p, 10)[0] == BARS_COMMAND]
        assert len(asked) == len(sim.securities)  # one page each
        fresh = pelqo.Store(tmp_path / "fresh", durable=False)
        fresh.sync(servers, sim.securities, start=START)
        assert rows_of(fresh.bars()) == rows_of(store.bars())
        assert rows_of(fresh.xdxr()) == rows_of(store.xdxr()) and len(store.xdxr()) > 0
    assert store.check() == []


def test_a_last_bar_the_server_has_otherwise_is_replaced_and_counted(tmp_path):
    store = pelqo.Store(tmp_path / "s", durable=False)
    with QuoteSimulator(universe=4) as sim:
        servers = [(sim.address, sim.port)]
        store.sync(servers, sim.securities, start=START)
        last = pa.table(store.bars(["sz000001"])).slice(len(store.bars(["sz000001"])) - 1)
        store.write(last.set_column(7, "close", pa.array([last["close"][0].as_py() + 1.0])))
        assert store.sync(servers, sim.securities, start=START) == pelqo.SyncReport(0, 1, [])
        assert by_symbol(store) == truth(sim)


@pytest.mark.parametrize("kind", ["qfq", "hfq"])
def test_adjusted_reads_use_the_stored_events(tmp_path, kind):
    store = pelqo.Store(tmp_path / "s", durable=False)
    with QuoteSimulator(universe=8) as sim:
        store.sync([(sim.address, sim.port)], sim.securities, start=START)
        with pelqo.Pool([(sim.address, sim.port)]) as pool:
            wanted = ["sh600003", "sz000004"]
            direct = pelqo.adjust(pool.bars(wanted, "1d", start=START), pool.xdxr(wanted),
                                  kind=kind)
    whole = [(r[0], r[3], r[7]) for r in rows_of(direct)]
    got = store.bars(wanted, adjust=kind, columns=["symbol", "date", "close"])
    assert rows_of(got) == whole
    assert rows_of(got) != rows_of(store.bars(wanted, columns=["symbol", "date", "close"]))
    # A window is that of the whole history adjusted: windows read apart join up.
    for lo, hi in [(dt.date(2015, 1, 1), dt.date(2019, 12, 31)),
                   (dt.date(2023, 6, 1), dt.date.max)]:
        window = store.bars(wanted, adjust=kind, start=lo, end=hi,
                            columns=["symbol", "date", "close"])
        assert rows_of(window) == [r for r in whole if lo <= r[1] <= hi]


def sync_command(store, sim, *more):
    return [sys.executable, "-m", "pelqo", "sync", str(store), "--server",
            f"{sim.address}:{sim.port}", "--symbols", *[f"{m}:{c}" for m, c in sim.securities],
            "--start", START, *more]


def test_killed_syncs_keep_whole_histories_and_the_next_completes(tmp_path):
    path = tmp_path / "s"
    with QuoteSimulator(universe=40, delay=2) as sim:
        want = truth(sim)
        for attempt in range(5):
            proc = subprocess.Popen(sync_command(path, sim, "--batch", "3"),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.6 + 0.25 * attempt)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            if not os.path.exists(path / "pelqo-store.json"):
                continue
            store = pelqo.Store(path)
            assert store.check() == []
            for symbol, rows in by_symbol(store).items():
                assert rows == want[symbol], symbol  # a whole history or none
        done = subprocess.run(sync_command(path, sim), capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        assert by_symbol(pelqo.Store(path)) == want
        assert pelqo.Store(path).check() == []


def test_the_command_reports_and_lists_failures(tmp_path):
    path = tmp_path / "s"
    with QuoteSimulator(universe=6, fail=[(1, "600001")]) as sim:
        done = subprocess.run(sync_command(path, sim, "--no-progress"), capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 1
        assert done.stdout.endswith("5 of 6 securities up to date\n")
        lines = done.stderr.splitlines()
        assert lines[0].startswith("pelqo sync: sh600001: ")
        assert lines[-1] == "pelqo sync: 1 of 6 securities failed"
        sim.fail([])
        again = subprocess.run(sync_command(path, sim), capture_output=True, text=True,
                               timeout=120)
        assert again.returncode == 0, again.stderr
        assert by_symbol(pelqo.Store(path)) == truth(sim)


def test_check_against_the_servers_finds_gaps_and_changed_bars(tmp_path):
    store = pelqo.Store(tmp_path / "s", durable=False)
    with QuoteSimulator(universe=6) as sim:
        servers = [(sim.address, sim.port)]
        store.sync(servers, sim.securities, start="2023-01-01")
        assert store.check(servers) == []
        bars = pa.table(store.bars(["sh600000"]))
        keep = [True] * len(bars)
        keep[5] = keep[6] = False  # a gap of two days
        store._put("1d", bars.filter(pa.array(keep)), cut={"sh600000": bars["date"][0].value})
        changed = pa.table(store.bars(["sz000001"])).slice(3, 1)
        store.write(changed.set_column(7, "close", pa.array([1.5])))
        assert store.check() == []
        assert store.check(servers) == [
            f"1d sh600000: 2 bars the servers have are missing (the first at {bars['date'][5]})",
            f"1d sz000001: 1 bars differ from the servers' (the first at {changed['date'][0]})"]
