"""Bars of many securities at once: one ZelClient per worker process.

    python examples/parallel_bars.py                                  # the built-in simulator
    python examples/parallel_bars.py --server IP:PORT 0:000001 1:600036 ...

Every pelqo call holds the interpreter lock until it returns, so threads in
one process would only take turns; worker processes run side by side. Each
worker connects once, on its first task, and keeps its client for every
security it is given.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import multiprocessing
import sys
import time
from collections.abc import Sequence
from typing import TYPE_CHECKING

from pelqo import ZelClient
from pelqo.testing import QuoteSimulator, SimulatorError

if TYPE_CHECKING:
    from pelqo._core import SecurityBar

DAILY = 9  # bar category
SECURITIES = [(0, "000001"), (1, "600036"), (1, "600000"), (0, "300750")]

# The worker process's own client, made by its first task.
_client: ZelClient | None = None


def fetch_bars(ip: str, port: int, market: int, code: str, category: int,
               count: int) -> list[SecurityBar]:
    """Runs in a worker process: bars of one security."""
    global _client
    if _client is None:
        client = ZelClient()
        client.connect(ip, port)
        _client = client
    return _client.get_security_bars(category, market, code, 0, count)


def fetch_all(ip: str, port: int, securities: Sequence[tuple[int, str]], category: int = DAILY,
              count: int = 100, workers: int = 4) -> dict[tuple[int, str], list[SecurityBar]]:
    """Bars of every security, fetched by `workers` processes; in input order."""
    # "spawn" starts clean workers that share no sockets or pipes with this
    # process, on every platform.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=context) as pool:
        futures = [pool.submit(fetch_bars, ip, port, market, code, category, count)
                   for market, code in securities]
        return {security: future.result() for security, future in zip(securities, futures)}


def security(text: str) -> tuple[int, str]:
    market, _, code = text.partition(":")
    if not market.isdigit() or not code:
        raise argparse.ArgumentTypeError(f"expected MARKET:CODE, not {text!r}")
    return int(market), code


def server_address(text: str) -> tuple[str, int]:
    ip, _, port = text.rpartition(":")
    if not ip or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"expected IP:PORT, not {text!r}")
    return ip, int(port)


def report(bars: dict[tuple[int, str], list[SecurityBar]], seconds: float, workers: int) -> None:
    print(f"{'market':>6}  {'code':<6}  {'bars':>5}  {'first':<10}  {'last':<10}  {'close':>8}")
    for (market, code), rows in bars.items():
        first = rows[0]["datetime"][:10] if rows else "-"
        last = rows[-1]["datetime"][:10] if rows else "-"
        close = f"{rows[-1]['close']:.3f}" if rows else "-"
        print(f"{market:>6}  {code:<6}  {len(rows):>5}  {first:<10}  {last:<10}  {close:>8}")
    print(f"{len(bars)} securities with {workers} worker processes in {seconds:.2f} s")


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Fetch bars of many securities in parallel.")
    parser.add_argument("securities", nargs="*", type=security, metavar="MARKET:CODE",
                        help=f"default: {' '.join(f'{m}:{c}' for m, c in SECURITIES)}")
    parser.add_argument("--server", type=server_address, metavar="IP:PORT",
                        help="a quote server; without it the built-in simulator is used")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--count", type=int, default=100, help="bars per security")
    args = parser.parse_args(argv)
    securities = args.securities or SECURITIES
    try:
        start = time.perf_counter()
        if args.server:
            ip, port = args.server
            bars = fetch_all(ip, port, securities, count=args.count, workers=args.workers)
        else:
            with QuoteSimulator(dataset=True) as sim:
                assert sim.port is not None
                bars = fetch_all(sim.address, sim.port, securities, count=args.count,
                                 workers=args.workers)
        report(bars, time.perf_counter() - start, args.workers)
        return 0
    except (OSError, ValueError, SimulatorError) as exc:
        # A worker's exception comes back here, with the worker's message.
        print(f"parallel_bars: {type(exc).__name__}: {exc}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
