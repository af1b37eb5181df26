"""pelqo.Pool through the simulator's synthetic market: paging and batching,
faults on one connection while the others go on, failures after every
retry, the interpreter left free, cancellation by a signal, and nothing
left behind after close()."""

from __future__ import annotations

import datetime
import os
import pickle
import signal
import struct
import sys
import threading
import time

import numpy as np
import pytest

import pelqo
from pelqo import DownloadError, Failure, Pool, ZelClient, symbol_of
from pelqo.symbols import is_intraday
from pelqo.testing import Close, QuoteSimulator, Reply, Silent
from pelqo.testing.universe import HISTORY, Universe, history_days

SIZE = 300
UNIVERSE = Universe(SIZE)
SECURITIES = UNIVERSE.securities()
FULL = [i for i in range(SIZE) if history_days(i) == HISTORY]
SHORT = [i for i in range(SIZE) if 0 < history_days(i) < 800]
LONGER = [i for i in range(SIZE) if 800 < history_days(i) < HISTORY]
EMPTY = [i for i in range(SIZE) if history_days(i) == 0]
BARS = 0x052D


@pytest.fixture
def sim(market):
    market.clear()
    market.fail([])
    yield market
    market.clear()
    market.fail([])


@pytest.fixture
def pool(sim):
    with Pool([(sim.address, sim.port)], connections=4) as p:
        yield p


def expected_bars(indexes, category, offset, count):
    """The oracle's rows for the securities, in order; a daily bar's stamp is
    its day."""
    rows = []
    for i in indexes:
        m, code = SECURITIES[i]
        for stamp, *values in UNIVERSE.bars(m, code, category, offset, count):
            when = stamp if is_intraday(category) else stamp[:3]
            rows.append((symbol_of(m, code), m, code, when, *values))
    return rows


def table_rows(table):
    cols = table.to_numpy()
    if "date" in cols:
        stamps = [t.astype(datetime.date) for t in cols["date"]]
        when = [(s.year, s.month, s.day) for s in stamps]
    else:
        stamps = [t.astype("datetime64[s]").astype(datetime.datetime) for t in cols["datetime"]]
        when = [(s.year, s.month, s.day, s.hour, s.minute) for s in stamps]
    return [
        (str(y), int(m), str(c), w, o, h, lo, cl, v, a)
        for y, m, c, w, o, h, lo, cl, v, a in zip(
            cols["symbol"], cols["market"], cols["code"], when, cols["open"], cols["high"],
            cols["low"], cols["close"], cols["volume"], cols["amount"])
    ]


def bar_requests(sim):
    """(market, code, start, count) of every bars request sent."""
    out = []
    for p in sim.request_packets():
        if struct.unpack_from("<H", p, 10)[0] == BARS:
            m, = struct.unpack_from("<H", p, 12)
            start, count = struct.unpack_from("<HH", p, 24)
            out.append((m, p[14:20].rstrip(b"\0").decode(), start, count))
    return out


class TestPaging:
    # (securities, offset, count, page): whole histories in six pages, a
    # short last page, securities with less than a page, none at all,
    # exactly one page, an offset start, pages that do not divide the count.
    @pytest.mark.parametrize("indexes, start, count, page", [
        (FULL[:3], 0, HISTORY, 800),
        (LONGER[:2] + SHORT[:2] + EMPTY[:1], 0, HISTORY, 800),
        (FULL[:4], 0, 800, 800),
        (FULL[:2] + SHORT[:1], 250, 1000, 300),
        (EMPTY[:2], 0, 800, 800),
        (FULL[:2], 0, 0, 800),
    ], ids=["six-pages", "short-and-empty", "one-page", "offset", "empty", "count-0"])
    def test_pages_join_in_time_order(self, sim, pool, indexes, start, count, page):
        table = pool.bars([SECURITIES[i] for i in indexes], 9, offset=start, count=count,
                          page=page)
        assert table.columns == pelqo.symbols.BAR_COLUMNS
        assert table_rows(table) == expected_bars(indexes, 9, start, count)
        assert table.failures == []

    def test_a_short_page_ends_the_security(self, sim, pool):
        short, full = SHORT[0], FULL[0]
        pool.bars([SECURITIES[short], SECURITIES[full]], 9, count=2000, page=800)
        sent = sorted(bar_requests(sim))
        m, code = SECURITIES[short]
        assert [r for r in sent if r[:2] == (m, code)] == [(m, code, 0, 800)]
        m, code = SECURITIES[full]
        assert [r for r in sent if r[:2] == (m, code)] == [
            (m, code, 0, 800), (m, code, 800, 800), (m, code, 1600, 400)]

    def test_values_match_the_dict_api(self, sim, pool):
        m, code = SECURITIES[FULL[1]]
        table = pool.bars([(m, code)], "5m", offset=10, count=50)
        client = ZelClient()
        client.connect(sim.address, sim.port)
        dicts = client.get_security_bars(0, m, code, 10, 50)
        client.disconnect()
        frame = table.to_pandas()
        assert frame["datetime"].dt.strftime("%Y-%m-%d %H:%M").tolist() == [
            d["datetime"] for d in dicts]
        for key in ("open", "high", "low", "close", "volume", "amount"):
            assert frame[key].tolist() == [d["vol" if key == "volume" else key] for d in dicts]
        assert set(frame["market"]) == {m} and set(frame["code"]) == {code}

    def test_order_follows_the_securities_given_each_once(self, sim, pool):
        wanted = [SECURITIES[i] for i in (FULL[5], FULL[0], FULL[5], FULL[0])]
        table = pool.bars(wanted, 4, count=3)
        assert [(int(a), str(b)) for a, b in zip(table["market"], table["code"])] == [
            s for s in wanted[:2] for _ in range(3)]
        assert len(bar_requests(sim)) == 2


class TestArguments:
    @pytest.mark.parametrize("call, error, message", [
        (lambda p: p.bars([(0, "0000001")], 9), ValueError, "code is six"),
        (lambda p: p.bars([(0, "\u00e9\u00e9\u00e9")], 9), ValueError, "code is six"),
        (lambda p: p.bars(["sh600000", "600036"], 9), ValueError, "'600036'.*no market"),
        (lambda p: p.bars(["sh600000", "xx600036"], 9), ValueError, "'xx600036'"),
        (lambda p: p.bars([(256, "000001")], 9), ValueError, "market must be in 0..255, not 256"),
        (lambda p: p.bars([(0, b"000001")], 9), TypeError, "code is a str"),
        (lambda p: p.bars([(0.0, "000001")], 9), TypeError, "market must be an int, not float"),
        (lambda p: p.bars("sz000001", 9), TypeError, "not one"),
        (lambda p: p.bars(["sz000001"], "2d"), ValueError, "unknown interval '2d'.*1m, 5m"),
        (lambda p: p.bars(["sz000001"], 9, start=5), TypeError, "offset="),
        (lambda p: p.bars(["sz000001"], 9, start="15/03/2024"), ValueError, "not a date"),
        (lambda p: p.bars(["sz000001"], 9, start={"sz000001": "2024-01-01", "x": None}),
         ValueError, "'x'"),
        (lambda p: p.bars([(0, "000001")], 9, page=0), ValueError, "page"),
        (lambda p: p.bars([(0, "000001")], 9, offset=65000, count=800), ValueError, "count"),
        (lambda p: p.bars([(0, "000001")], 9, errors="ignore"), ValueError, "errors"),
        (lambda p: p.bars([(0, "000001")], 9, progress="yes"), TypeError, "progress"),
    ])
    def test_refused_before_anything_is_sent(self, sim, pool, call, error, message):
        with pytest.raises(error, match=message):
            call(pool)
        assert sim.request_packets() == [] and pool.open_connections == 0

    @pytest.mark.parametrize("servers, options, error", [
        ([], {}, ValueError),
        ([("127.0.0.1", "7709")], {}, TypeError),
        ([("127.0.0.1", 7709)], {"connections": 0}, ValueError),
        ([("127.0.0.1", 7709)], {"retries": -1}, ValueError),
    ])
    def test_bad_pool(self, servers, options, error):
        with pytest.raises(error):
            Pool(servers, **options)


BODY = b"\x05\x00" + bytes(40)
FAULTS = [
    Close(),
    Reply(BODY, close_after=10),
    Reply(BODY, close_after=20),
    Reply(b"not zlib", clen=8, ulen=100),
    Reply(BODY, pieces=3, close_after=25),
]


class TestFaults:
    @pytest.mark.parametrize("fault", FAULTS, ids=["close", "cut-header", "cut-body", "zlib",
                                                   "pieces-then-cut"])
    def test_one_broken_connection_is_retried_and_the_result_is_complete(self, sim, pool, fault):
        indexes = FULL[:20]
        sim.script(fault)
        table = pool.bars([SECURITIES[i] for i in indexes], 9, count=100)
        assert table_rows(table) == expected_bars(indexes, 9, 0, 100)
        assert table.failures == []
        assert len(bar_requests(sim)) == len(indexes) + 1

    @pytest.mark.slow
    def test_a_silent_server_times_out_and_is_retried(self, sim, pool):
        indexes = FULL[:8]
        sim.script(Silent())
        table = pool.bars([SECURITIES[i] for i in indexes], 9, count=10)
        assert table_rows(table) == expected_bars(indexes, 9, 0, 10)

    @pytest.mark.slow
    def test_a_time_out_says_so(self, sim):
        sim.script(Silent())
        with Pool([(sim.address, sim.port)], connections=1, retries=0) as pool:
            table = pool.bars(SECURITIES[:2], 9, count=5, errors="collect")
        (failure,) = table.failures
        assert failure.error == f"timed out after 10 s ({sim.address}:{sim.port})"
        assert len(table) == 5  # the other security, on a fresh connection

    @pytest.mark.parametrize("retries", [0, 2])
    def test_a_security_that_fails_every_retry(self, sim, retries):
        bad = SECURITIES[FULL[3]]
        good = [SECURITIES[i] for i in FULL[:6] if SECURITIES[i] != bad]
        sim.fail([bad])
        with Pool([(sim.address, sim.port)], connections=3, retries=retries) as pool:
            table = pool.bars([SECURITIES[i] for i in FULL[:6]], 9, count=20, errors="collect")
            assert [tuple(f[:2]) for f in table.failures] == [bad]
            failure = table.failures[0]
            assert isinstance(failure, Failure) and "failed to fill whole buffer" in failure.error
            assert table_rows(table) == expected_bars([i for i in FULL[:6] if SECURITIES[i] != bad],
                                                      9, 0, 20)
            assert sum(1 for r in bar_requests(sim) if r[:2] == bad) == retries + 1

            with pytest.raises(DownloadError) as info:
                pool.bars([bad] + good[:2], 9, count=5)
            err = info.value
            assert [tuple(f[:2]) for f in err.failures] == [bad] and str(bad[1]) in str(err)
            assert table_rows(err.table) == table_rows(pool.bars(good[:2], 9, count=5))
            again = pickle.loads(pickle.dumps(err))
            assert again.failures == err.failures and len(again.table) == len(err.table)

    def test_a_failed_request_moves_to_the_next_server(self, sim):
        bad = SECURITIES[FULL[2]]
        with QuoteSimulator(universe=SIZE, life=None) as second:
            sim.fail([bad])
            servers = [(sim.address, sim.port), (second.address, second.port)]
            with Pool(servers, connections=1, retries=1) as pool:
                table = pool.bars([bad], 9, count=30)
            assert table_rows(table) == expected_bars([FULL[2]], 9, 0, 30)
            assert len(bar_requests(second)) == 1

    def test_refused_connections_are_failures(self, closed_port):
        with Pool([("127.0.0.1", closed_port())], connections=2, retries=1) as pool:
            table = pool.bars(SECURITIES[:3], 9, errors="collect")
        assert len(table) == 0 and [tuple(f[:2]) for f in table.failures] == SECURITIES[:3]
        assert all("Connect failed" in f.error for f in table.failures)


class TestWaiting:
    def test_other_threads_run_while_a_call_waits(self):
        with QuoteSimulator(universe=64, delay=20, life=None) as sim:
            ticks = 0
            stop = threading.Event()

            def spin():
                nonlocal ticks
                while not stop.is_set():
                    ticks += 1
                    time.sleep(0.001)

            with Pool([(sim.address, sim.port)], connections=2) as pool:
                thread = threading.Thread(target=spin)
                thread.start()
                start = time.monotonic()
                pool.bars(sim.securities, 9, count=10)
                elapsed = time.monotonic() - start
                stop.set()
                thread.join()
            # 32 requests in a row per connection of 20 ms each: about 0.7 s
            # during which the spinning thread kept going.
            # (A busy machine stretches each 1 ms sleep, never to 0.1 s.)
            assert elapsed > 0.5 and ticks > elapsed * 10

    def test_ctrl_c_cancels_the_call_and_closes_busy_connections(self, ctrl_c):
        with QuoteSimulator(universe=200, delay=300, life=None) as sim:
            with Pool([(sim.address, sim.port)], connections=4) as pool:
                pool.bars(sim.securities[:4], 9, count=1)  # connections open, then idle
                assert pool.open_connections == 4
                timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
                timer.start()
                start = time.monotonic()
                with pytest.raises(KeyboardInterrupt):
                    pool.bars(sim.securities, 9, count=1)
                cancelled = time.monotonic() - start
                timer.join()
                # Every connection was mid-request: each is closed.
                assert pool.open_connections == 0
                assert cancelled < 0.5 + 1.0
                # The pool goes on with fresh connections.
                assert len(pool.bars(sim.securities[:2], 9, count=1)) == 2

    def test_ctrl_c_also_ends_a_connect_that_hangs(self, stalled, ctrl_c):
        with Pool([(stalled.address, stalled.port)], connections=2) as pool:
            timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
            timer.start()
            start = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                pool.bars(SECURITIES[:4], 9)
            timer.join()
            # Well before the 5 s connect limit.
            assert time.monotonic() - start < 2.0
            assert pool.open_connections == 0

    def test_a_second_thread_waits_for_the_call_that_runs(self):
        with QuoteSimulator(universe=16, delay=100, life=None) as sim:
            with Pool([(sim.address, sim.port)], connections=2) as pool:
                results = []
                worker = threading.Thread(
                    target=lambda: results.append(len(pool.bars(sim.securities, 9, count=1))))
                worker.start()
                time.sleep(0.2)
                # Waits for the worker's call, then runs: both complete.
                assert len(pool.bars(sim.securities[:2], 9, count=1)) == 2
                assert results == [16]
                worker.join()
                # close() from another thread waits too.
                worker = threading.Thread(target=lambda: pool.bars(sim.securities, 9, count=1))
                worker.start()
                time.sleep(0.2)
                pool.close()
                worker.join()
                assert pool.closed

    def test_a_waiting_thread_runs_signal_handlers(self, ctrl_c):
        with QuoteSimulator(universe=10, delay=200, life=None) as sim:
            with Pool([(sim.address, sim.port)], connections=1) as pool:
                worker = threading.Thread(target=lambda: pool.bars(sim.securities, 9, count=1))
                worker.start()
                time.sleep(0.3)
                timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
                timer.start()
                start = time.monotonic()
                with pytest.raises(KeyboardInterrupt):
                    pool.bars(sim.securities[:1], 9, count=1)
                assert time.monotonic() - start < 2.0
                timer.join()
                worker.join()

    def test_a_callback_that_calls_its_own_pool_is_refused(self, sim, pool):
        errors = []

        def again(done, total):
            try:
                pool.bars(SECURITIES[:1], 9)
            except RuntimeError as exc:
                errors.append(str(exc))

        pool.bars(SECURITIES[:2], 9, count=1, progress=again)
        assert errors and set(errors) == {"the pool is in use by another call"}

    def test_progress(self, sim, pool):
        seen = []
        pool.bars(SECURITIES[:50], 9, count=1, progress=lambda d, t: seen.append((d, t)))
        assert seen[0] == (0, 50) and seen[-1] == (50, 50)
        assert [d for d, _ in seen] == sorted({d for d, _ in seen})

    def test_progress_without_tqdm_is_a_counter(self, sim, pool, monkeypatch, capsys):
        monkeypatch.setitem(sys.modules, "tqdm", None)
        pool.bars(SECURITIES[:5], 9, count=1, progress=True)
        err = capsys.readouterr().err
        assert err.endswith("bars: 5/5 securities\n") and err.startswith("\rbars: 0/5")

    def test_a_progress_callback_that_raises_cancels(self, sim, pool):
        def boom(done, total):
            if done:
                raise LookupError("stop")

        with pytest.raises(LookupError):
            pool.bars(SECURITIES[:100], 9, count=1, progress=boom)
        assert len(pool.bars(SECURITIES[:3], 9, count=1)) == 3


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def native_threads():
    return set(os.listdir("/proc/self/task"))


def new_threads(before, timeout=5.0):
    """The threads started since `before` that are still there after up to
    `timeout` s: a joined thread leaves /proc a moment after its join
    returned (longer on a busy machine), a leaked one never does. A thread
    of an earlier test that ends meanwhile is no concern of this one."""
    end = time.monotonic() + timeout
    while (started := native_threads() - before) and time.monotonic() < end:
        time.sleep(0.01)
    return started


class TestLifecycle:
    def test_close_leaves_no_fd_and_no_thread(self, sim):
        fds, threads = open_fds(), native_threads()
        pool = Pool([(sim.address, sim.port)], connections=6)
        pool.bars(SECURITIES[:30], 9, count=5)
        # A worker that starts after the others took every job opens nothing.
        opened = pool.open_connections
        assert 1 <= opened <= 6 and len(open_fds() - fds) == opened
        assert new_threads(threads) == set()  # workers live for one call
        pool.close()
        assert open_fds() == fds and pool.open_connections == 0
        with pytest.raises(RuntimeError, match="closed"):
            pool.bars(SECURITIES[:1], 9)
        assert sim.wait_connections(0) == 0

    def test_garbage_collection_closes(self, sim):
        fds = open_fds()
        pool = Pool([(sim.address, sim.port)], connections=2)
        pool.bars(SECURITIES[:4], 9, count=1)
        del pool
        assert open_fds() == fds

    def test_connections_are_reused_across_calls(self, sim, pool):
        # A worker that starts after the others took every job opens no
        # connection, so the count open is up to 4; none is set up twice.
        pool.bars(SECURITIES[:8], 9, count=1)
        pool.bars(SECURITIES[8:16], 9, count=1)
        setups = len(sim.requests()) - len(sim.request_packets())
        assert setups == 3 * pool.open_connections

    def test_repr(self, sim, pool):
        assert repr(pool) == (f"Pool(servers=[('{sim.address}', {sim.port})], connections=4, "
                              "retries=2, 0 open)")
        pool.close()
        assert repr(pool).endswith("closed)")

    def test_download_bars_uses_a_temporary_pool(self, sim):
        fds = open_fds()
        table = pelqo.download_bars([(sim.address, sim.port)], SECURITIES[:5], 9, count=7,
                                    connections=2, retries=0)
        assert table_rows(table) == expected_bars(range(5), 9, 0, 7)
        assert open_fds() == fds


QUOTES = 0x053E


def dict_client(sim):
    client = ZelClient()
    client.connect(sim.address, sim.port)
    return client


def rows_as_dicts(table, *leave_out):
    frame = table.to_pandas().drop(columns=list(leave_out))
    return [{k: (None if isinstance(v, float) and v != v else v) for k, v in row.items()}
            for row in frame.to_dict("records")]


class TestOtherRequests:
    @pytest.mark.parametrize("count, batch, sizes", [
        (300, 80, [80, 80, 80, 60]), (80, 80, [80]), (3, 1, [1, 1, 1]), (0, 80, []),
    ])
    def test_quotes_in_batches(self, sim, pool, count, batch, sizes):
        wanted = SECURITIES[:count]
        table = pool.quotes(wanted, batch=batch)
        sent = [struct.unpack_from("<H", p, 20)[0] for p in sim.request_packets()]
        assert sorted(sent) == sorted(sizes)
        client = dict_client(sim)
        dicts = [d for i in range(0, count, 80)
                 for d in client.get_security_quotes(wanted[i:i + 80])]
        client.disconnect()
        assert rows_as_dicts(table, "symbol") == dicts
        assert list(table["symbol"]) == [symbol_of(d["market"], d["code"]) for d in dicts]
        assert table.columns == ("symbol", *dicts[0]) if dicts else len(table) == 0

    @pytest.mark.parametrize("bad", [[5], [0, 7, 299], list(range(80, 84))])
    def test_a_failing_quote_fails_only_its_own_security(self, sim, pool, bad):
        sim.fail([SECURITIES[i] for i in bad])
        table = pool.quotes(SECURITIES, errors="collect")
        assert [tuple(f[:2]) for f in table.failures] == [SECURITIES[i] for i in bad]
        assert all("failed to fill whole buffer" in f.error for f in table.failures)
        assert [(int(m), str(c)) for m, c in zip(table["market"], table["code"])] == [
            s for i, s in enumerate(SECURITIES) if i not in bad]

    def test_quotes_retry_a_broken_connection(self, sim, pool):
        sim.script(Close())
        # A security the server does not know has no row, and is no failure.
        table = pool.quotes(SECURITIES[:40] + [(0, "999999")], batch=10)
        assert len(table) == 40 and table.failures == []

    @pytest.mark.parametrize("index, start, count, page", [
        (FULL[0], 0, 5000, 2000), (FULL[1], 100, 300, 2000), (SHORT[0], 0, 2000, 2000),
        (EMPTY[0], 0, 2000, 2000),
    ])
    def test_transactions_pages(self, sim, pool, index, start, count, page):
        m, code = SECURITIES[index]
        table = pool.transactions([(m, code)], start=start, count=count, page=page)
        ticks = UNIVERSE.transactions(m, code)
        want = ticks[max(len(ticks) - start - count, 0):max(len(ticks) - start, 0)]
        frame = table.to_pandas()
        assert [(t.hour * 60 + t.minute, p, v, n, b) for t, p, v, n, b in zip(
            frame["time"], frame["price"], frame["vol"], frame["num"], frame["buyorsell"])] == want
        assert table.columns == ("symbol", "market", "code", "time", "price", "vol", "num",
                                 "buyorsell")

    def test_xdxr_and_finance_match_the_dict_api(self, sim, pool):
        wanted = SECURITIES[:16] + [(0, "999999")]
        client = dict_client(sim)
        events = [dict(market=m, code=c, **e) for m, c in wanted for e in client.get_xdxr_info(m, c)]
        summaries = [client.get_finance_info(m, c) for m, c in wanted]
        client.disconnect()
        table = pool.xdxr(wanted)
        got = rows_as_dicts(table, "symbol")
        for row in got:
            day = row.pop("date")
            row.update(year=day.year, month=day.month, day=day.day)
        assert [{k: v for k, v in row.items() if v is not None} for row in got] == [
            {k: e[k] for k in got[0] if k in e} for e in events]
        assert table.columns[:5] == ("symbol", "market", "code", "date", "category")
        assert len(table.columns) == 3 + 1 + 13 and len(events) > 16
        assert list(table["symbol"]) == [symbol_of(e["market"], e["code"]) for e in events]
        summaries = [s for s in summaries if s]
        finance = pool.finance(wanted)
        assert rows_as_dicts(finance, "symbol") == summaries and len(summaries) == 16
        assert finance.columns[:3] == ("symbol", "market", "code")

    def test_download_conveniences(self, sim):
        servers = [(sim.address, sim.port)]
        assert len(pelqo.download_quotes(servers, SECURITIES[:5], batch=2)) == 5
        assert len(pelqo.download_finance(servers, SECURITIES[:5], connections=1)) == 5
        assert len(pelqo.download_xdxr(servers, SECURITIES[:8])) == sum(i % 8 for i in range(8))
        assert len(pelqo.download_transactions(servers, SECURITIES[:2], count=10)) == 20
