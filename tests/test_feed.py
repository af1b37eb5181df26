"""pelqo.watch: a quote feed on a fixed grid, as an iterator and an async
iterator, against the simulator (a server in its own process)."""

from __future__ import annotations

import asyncio
import gc
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import pelqo
from pelqo.feed import Feed, Snapshot
from pelqo.testing import QuoteSimulator, Reply, Silent
from pelqo.testing.encode_quotes import Quote, encode_quotes_body


def threads() -> set[str]:
    return set(os.listdir("/proc/self/task"))


def sockets() -> int:
    found = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            found += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return found


def fastest(attempt, bound: float, tries: int = 3) -> None:
    """Runs `attempt()`, which checks what it did and returns the seconds it
    measured, until one try comes in under `bound`. A loaded machine can keep
    a process off its core past the bound once; a feed that misses it by
    design (a wait that runs on to a tick or a time limit) misses it every
    time."""
    took = []
    for _ in range(tries):
        took.append(attempt())
        if took[-1] < bound:
            return
    pytest.fail(f"over {bound} s in each of {tries} tries: {took}")


def wait_for(predicate, timeout: float = 5.0) -> None:
    end = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.005)


@pytest.fixture(scope="module")
def market():
    """A still market of 300 securities, 20 ms before every answer."""
    with QuoteSimulator(universe=300, delay=20) as sim:
        yield sim


def servers(sim) -> list[tuple[str, int]]:
    return [(sim.address, sim.port)]


# --- the grid -------------------------------------------------------------------------


def test_six_snapshots_at_a_quarter_second_keep_the_grid(market):
    def six() -> float:
        with pelqo.watch(servers(market), market.securities, 0.25, count=6) as feed:
            snaps = list(feed)
            elapsed = time.monotonic() - feed.t0
        assert elapsed >= 1.25
        assert len(snaps) == 6 and all(isinstance(s, Snapshot) for s in snaps)
        assert all(len(s.table) == 300 and s.failures == [] and s.lag >= 0.02 for s in snaps)
        # Every snapshot's time lies on the grid, skipped ticks included.
        ticks = [round((s.time - snaps[0].time).total_seconds() / 0.25, 6) for s in snaps]
        assert ticks == sorted(ticks) and all(t.is_integer() for t in ticks)
        assert ticks[-1] == 5 + sum(s.skipped for s in snaps)
        return elapsed

    fastest(six, 1.65)


def test_a_slow_request_skips_ticks_instead_of_queueing_them():
    with QuoteSimulator(universe=3) as sim:
        body = encode_quotes_body([Quote(code="000001", price=100)])
        with pelqo.watch(servers(sim), sim.securities, 0.2, count=3, connections=1) as feed:
            first = next(feed)
            sim.script(Reply(body, delay=0.65))  # tick 1 ends at 0.85 s and a little
            second = next(feed)
            third = next(feed)
    assert [first.skipped, second.skipped, third.skipped] == [0, 0, 3]
    assert second.lag >= 0.65 and len(second.table) == 1
    assert (third.time - first.time).total_seconds() == pytest.approx(1.0, abs=1e-6)


# --- only what changed ---------------------------------------------------------------


def test_only_changed_is_empty_on_a_still_market(market):
    with pelqo.watch(servers(market), market.securities, 0.1, count=3, only_changed=True) as feed:
        sizes = [len(s.table) for s in feed]
    assert sizes == [300, 0, 0]


def test_only_changed_compares_every_field_but_the_server_time():
    a, b, c = (Quote(market=0, code=code, price=1000 + i, servertime=1, ask_vols=(1, 2, 3, 4, 5))
               for i, code in enumerate(("000001", "000002", "000003")))
    d = Quote(market=1, code="600000", price=500)

    def moved(q: Quote, **fields: object) -> Quote:
        return Quote(**{**vars(q), **fields})

    a2, b2 = moved(a, ask_vols=(1, 2, 3, 4, 6)), moved(b, price=2001)
    ticks = [
        ([a, b, c], ["000001", "000002", "000003"]),
        ([moved(a, servertime=2), b2, c], ["000002"]),      # the same securities as before
        ([a2, b2, c, d], ["000001", "600000"]),             # one more
        ([a2, c], []),                                     # two without a row
        ([a2, b2, c, moved(d, servertime=9)], []),         # back, as they were
        ([a2, moved(b2, price=2002), c, d], ["000002"]),
        ([d, c, b2, a], ["000002", "000001"]),             # in another order
    ]
    with QuoteSimulator() as sim:
        sim.script(*(Reply(encode_quotes_body(quotes)) for quotes, _ in ticks))
        wanted = ["sz000001", "000002.SZ", (0, "000003"), "1:600000"]
        with pelqo.watch(servers(sim), wanted, 0.05, count=len(ticks), only_changed=True,
                         connections=1) as feed:
            tables = [s.table for s in feed]
    assert [t["code"].to_list() for t in tables] == [codes for _, codes in ticks]
    assert tables[1]["price"].to_list() == [20.01]
    assert tables[2]["ask_vol5"].to_list() == [6, 0]
    assert all(t.columns == tables[0].columns for t in tables)


# --- failures --------------------------------------------------------------------------


def test_a_security_that_always_fails_is_in_every_snapshots_failures():
    with QuoteSimulator(universe=200) as sim:
        broken = sim.securities[37]
        sim.fail([broken])
        with pelqo.watch(servers(sim), sim.securities, 0.1, count=3) as feed:
            snaps = list(feed)
    for snap in snaps:
        assert [(f.market, f.code) for f in snap.failures] == [broken]
        assert len(snap.table) == 199


def test_a_closed_pool_ends_the_feed_with_its_error(market):
    pool = pelqo.Pool(servers(market))
    pool.close()
    feed = pelqo.watch(pool, market.securities, 0.1)
    with pytest.raises(RuntimeError, match="the pool is closed"):
        next(feed)
    assert feed.closed
    with pytest.raises(StopIteration):
        next(feed)


# --- pools, closing, threads and sockets -----------------------------------------------


def test_a_given_pool_is_left_open_and_an_own_pool_is_closed(market):
    before = sockets()
    with pelqo.Pool(servers(market), connections=2) as pool:
        with pelqo.watch(pool, market.securities, 0.05, count=2) as feed:
            assert len(list(feed)) == 2
        assert not pool.closed and pool.open_connections == 2
    with pelqo.watch(servers(market), market.securities, 0.05, count=2) as feed:
        assert len(list(feed)) == 2
    assert sockets() == before
    for _ in pelqo.watch(servers(market), market.securities, 0.05):
        break  # the feed, and the pool it opened, go with the loop
    assert sockets() == before


def test_close_from_another_thread_ends_a_request_at_once():
    def close_in_a_request() -> float:
        with QuoteSimulator(universe=3) as sim:
            feed = pelqo.watch(servers(sim), sim.securities, 0.05, connections=1)
            next(feed)
            base = threads()
            sim.script(Silent())
            closed: list[float] = []
            closer = threading.Timer(0.3, lambda: (closed.append(time.monotonic()), feed.close()))
            closer.start()
            with pytest.raises(StopIteration):
                next(feed)
            took = time.monotonic() - closed[0]
            closer.join()
        # No thread started since base is left (the timer's too). A joined
        # thread leaves the task list a moment after its join, later on a
        # busy machine; a thread of an earlier test may end meanwhile.
        wait_for(lambda: not threads() - base)
        assert feed.closed
        return took

    fastest(close_in_a_request, 0.2)


def test_close_wakes_a_wait_for_the_next_tick(market):
    feed = pelqo.watch(servers(market), market.securities, 30)
    next(feed)
    threading.Timer(0.1, feed.close).start()
    start = time.monotonic()
    assert list(feed) == []
    assert time.monotonic() - start < 1


CHILD = textwrap.dedent("""
    import json, os, sys, time
    import pelqo

    def sockets():
        return sum(os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
                   for fd in os.listdir("/proc/self/fd") if os.path.exists(f"/proc/self/fd/{fd}"))

    ip, port, every, wanted = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), json.loads(sys.argv[4])
    threads = len(os.listdir("/proc/self/task"))
    try:
        for snap in pelqo.watch([(ip, port)], wanted, every, connections=2):
            print("tick", flush=True)
    except KeyboardInterrupt:
        caught = time.monotonic()
        print(json.dumps({"caught": caught, "threads": len(os.listdir("/proc/self/task")) - threads,
                          "sockets": sockets()}), flush=True)
""")


@pytest.mark.parametrize("moment", ["waiting for the next tick", "in a request"])
def test_ctrl_c_ends_a_feed_within_a_fifth_of_a_second_and_leaves_nothing(moment):
    fastest(lambda: ctrl_c_in_a_feed(moment), 0.2)


def ctrl_c_in_a_feed(moment: str) -> float:
    """Seconds from a SIGINT sent to a child in a feed loop to its
    KeyboardInterrupt; the child leaves no thread or socket behind."""
    with QuoteSimulator(universe=20) as sim:
        every = 1.0 if moment == "waiting for the next tick" else 0.2
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, sim.address, str(sim.port), str(every),
             json.dumps(sim.securities)], stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "tick\n"
            if moment == "in a request":
                seen = len(sim.request_packets())
                sim.script(Silent())
                wait_for(lambda: len(sim.request_packets()) > seen)
                time.sleep(0.05)  # the child waits on the silent answer
            else:
                time.sleep(0.2)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            report = json.loads(child.stdout.readline())
            assert child.wait(10) == 0
        finally:
            child.kill()
            child.wait()
    assert report["threads"] == 0 and report["sockets"] == 0
    return report["caught"] - sent


# --- async for -------------------------------------------------------------------------


def test_async_for_keeps_a_10ms_heartbeat_beating():
    async def main(sim) -> tuple[list[Snapshot], list[float]]:
        beats: list[float] = []

        async def heartbeat() -> None:
            while True:
                beats.append(time.monotonic())
                await asyncio.sleep(0.01)

        beating = asyncio.create_task(heartbeat())
        async with pelqo.watch(servers(sim), sim.securities, 0.1, count=4) as feed:
            snaps = [snap async for snap in feed]
        beating.cancel()
        return snaps, beats

    with QuoteSimulator(universe=100, delay=300) as sim:  # every answer waits 0.3 s
        snaps, beats = asyncio.run(main(sim))
    assert [len(s.table) for s in snaps] == [100] * 4
    gaps = [b - a for a, b in zip(beats, beats[1:])]
    assert max(gaps) < 0.15
    assert len(beats) > (beats[-1] - beats[0]) / 0.01 / 3


async def seconds_to_cancel(feed) -> float:
    """How long a consumer cancelled 0.2 s into waiting for the next snapshot
    takes to end."""
    waiting = asyncio.create_task(feed.__anext__())
    await asyncio.sleep(0.2)
    start = time.monotonic()
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    return time.monotonic() - start


def test_a_cancelled_consumer_stops_the_request_and_the_feed_goes_on():
    async def main(sim) -> tuple[float, Snapshot]:
        before = threads()
        feed = pelqo.watch(servers(sim), sim.securities, 0.05, connections=1)
        await feed.__anext__()
        base = threads()  # and the feed's request thread
        sim.script(Silent())
        took = await seconds_to_cancel(feed)
        # A joined thread leaves the process's task list a moment after.
        wait_for(lambda: not threads() - base)
        after = await asyncio.wait_for(feed.__anext__(), 5)
        feed.close()
        wait_for(lambda: not threads() - before)
        return took, after

    def cancel_in_a_request() -> float:
        with QuoteSimulator(universe=3) as sim:
            took, after = asyncio.run(main(sim))
        assert len(after.table) == 3 and after.skipped >= 1
        return took

    fastest(cancel_in_a_request, 0.2)


def test_a_request_queued_behind_another_threads_call_does_not_hold_up_the_loop():
    async def main(sim, pool) -> float:
        feed = pelqo.watch(pool, sim.securities, 0.05)
        took = await seconds_to_cancel(feed)  # its request waits for the pool
        feed.close()
        return took

    def cancel_while_queued() -> float:
        with QuoteSimulator(universe=3) as sim, pelqo.Pool(servers(sim), connections=1) as pool:
            pool.quotes(sim.securities)
            sim.script(Reply(encode_quotes_body([]), delay=1.0))
            other = threading.Thread(target=pool.quotes, args=(sim.securities,))
            other.start()
            wait_for(lambda: len(sim.request_packets()) == 2)
            took = asyncio.run(main(sim, pool))
            other.join()
            wait_for(lambda: not any(t.name == "pelqo-watch" for t in threading.enumerate()))
        return took

    fastest(cancel_while_queued, 0.15)


def test_an_async_feed_left_without_close_lets_its_thread_go(market):
    async def main() -> None:
        async for _ in pelqo.watch(servers(market), market.securities, 0.05):
            break

    def feed_threads() -> list[threading.Thread]:
        return [t for t in threading.enumerate() if t.name == "pelqo-watch"]

    asyncio.run(main())
    gc.collect()
    wait_for(lambda: feed_threads() == [], timeout=1)


@pytest.mark.parametrize("moment", [0.05, 0.3])  # while waiting for a tick, in a request
def test_closing_ends_an_async_for(moment):
    async def main(sim) -> tuple[int, float]:
        feed = pelqo.watch(servers(sim), sim.securities, 0.25, connections=1)
        got = 0
        async for _ in feed:
            got += 1
            sim.script(Silent())
            asyncio.get_running_loop().call_later(moment, feed.close)
            start = time.monotonic()
        return got, time.monotonic() - start

    def close_after_the_first() -> float:
        with QuoteSimulator(universe=3) as sim:
            got, took = asyncio.run(main(sim))
        assert got == 1
        return took

    fastest(close_after_the_first, moment + 0.15)


# --- arguments -------------------------------------------------------------------------


@pytest.mark.parametrize("options, error, message", [
    ({"every": 0}, ValueError, "every must be a positive number of seconds"),
    ({"every": float("nan")}, ValueError, "every must be a positive"),
    ({"every": "3"}, TypeError, "every is a number of seconds, not str"),
    ({"count": -1}, ValueError, "count must be at least 0, not -1"),
    ({"count": 2.0}, TypeError, "count must be an int, not float"),
    ({"symbols": ["sh60003"]}, ValueError, "'sh60003' is not a security"),
    ({"symbols": "sh600036"}, TypeError, "securities is an iterable of securities"),
    ({"source": []}, ValueError, "a Pool needs at least one server"),
])
def test_bad_arguments_are_refused_before_anything_is_sent(options, error, message):
    call = {"source": [("127.0.0.1", 1)], "symbols": ["sh600036"], **options}
    with pytest.raises(error, match=message):
        pelqo.watch(call.pop("source"), call.pop("symbols"), **call)


def test_count_zero_and_repr(market):
    feed = pelqo.watch(servers(market), ["sh600000"], 2, count=0)
    assert isinstance(feed, Feed)
    assert repr(feed) == "Feed(1 securities, every=2.0, only_changed=False, count=0, 0 snapshots)"
    assert list(feed) == [] and feed.closed
