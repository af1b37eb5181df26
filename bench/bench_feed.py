"""One tick of pelqo.watch side by side with one pool.quotes call of the same
securities on the same pool, rounds interleaved (the machine's speed
drifts), the median of the per-round ratios reported.

    PYTHONPATH=. python bench/bench_feed.py [--securities 300] [--rounds 15] [--delay 20]

sync     next() of a feed on the pool, a tick after the first.
async    the same awaited with `async for`: the request runs on the feed's
         thread while the loop waits on a future.
changed  a tick of an only_changed feed after the first (every row compared
         with the last one of its security; none changed).
Goal for each: at most 1.2x the pool.quotes call.
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import time

import pelqo
from pelqo.testing import QuoteSimulator

CONNECTIONS = 4


def report(name: str, pairs: list[tuple[float, float]]) -> None:
    ratio = statistics.median(b / a for a, b in pairs)
    quotes = statistics.median(a for a, _ in pairs) * 1000
    tick = statistics.median(b for _, b in pairs) * 1000
    print(f"{name:8} pool.quotes {quotes:7.2f} ms   tick {tick:7.2f} ms   ratio {ratio:.3f}x "
          f"(goal: at most 1.2x)")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--securities", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--delay", type=float, default=20, help="ms before every answer")
    args = parser.parse_args()
    with QuoteSimulator(universe=args.securities, delay=args.delay) as sim:
        wanted = sim.securities
        with pelqo.Pool([(sim.address, sim.port)], connections=CONNECTIONS) as pool:

            def quotes() -> float:
                start = time.perf_counter()
                table = pool.quotes(wanted, errors="collect")
                took = time.perf_counter() - start
                assert len(table) == len(wanted)
                return took

            # A grid step of a microsecond: every tick after the first is due
            # at once (the ones in between skipped), so that a tick's own time
            # is measured, with the feed's thread already running.
            step = 1e-6

            def timed_sync(feed: pelqo.Feed, rows: int) -> float:
                start = time.perf_counter()
                snap = next(feed)
                took = time.perf_counter() - start
                assert len(snap.table) == rows
                return took

            async def timed_async(feed: pelqo.Feed) -> float:
                start = time.perf_counter()
                snap = await feed.__anext__()
                took = time.perf_counter() - start
                assert len(snap.table) == len(wanted)
                return took

            for _ in range(3):  # connections open, the server frames its answers
                quotes()
            print(f"{len(wanted)} securities on {CONNECTIONS} connections, "
                  f"{args.delay:g} ms before every answer, {args.rounds} rounds")
            with pelqo.watch(pool, wanted, step) as feed:
                next(feed)
                report("sync", [(quotes(), timed_sync(feed, len(wanted))) for _ in range(args.rounds)])

            async def async_rounds() -> list[tuple[float, float]]:
                async with pelqo.watch(pool, wanted, step) as feed:
                    await feed.__anext__()
                    return [(quotes(), await timed_async(feed)) for _ in range(args.rounds)]

            report("async", asyncio.run(async_rounds()))

            with pelqo.watch(pool, wanted, step, only_changed=True) as changed:
                next(changed)
                report("changed", [(quotes(), timed_sync(changed, 0))
                                   for _ in range(args.rounds)])


if __name__ == "__main__":
    main()
