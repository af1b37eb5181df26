"""A candlestick chart with volume bars, from Python (needs pelqo[chart]).

    python examples/chart.py                                   # the simulator's 600036
    python examples/chart.py --server IP:PORT 1:600036 --from 2023-10-01 -o chart.png

Without --server it starts the simulator of pelqo.testing with its built-in
data set. It fetches the daily bars of one security, 800 at a time back to
the first day asked for (a server answers at most 800 bars per request),
keeps those within --from and --to, and draws them with pelqo.chart. The
command `pelqo chart` does the same.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING

from pelqo import ZelClient
from pelqo.chart import between, plot_bars
from pelqo.testing import QuoteSimulator

if TYPE_CHECKING:
    from pelqo._core import SecurityBar

DAILY = 9  # the bar category of daily bars
PAGE = 800  # the most bars one request returns


def daily_bars(ip: str, port: int, market: int, code: str, first: str) -> list[SecurityBar]:
    """Daily bars from `first` (YYYY-MM-DD) to the latest, oldest first."""
    client = ZelClient()
    client.connect(ip, port)
    try:
        bars: list[SecurityBar] = []
        start = 0
        while start <= 65535:
            # `start` counts back from the latest bar: each page is older.
            page = client.get_security_bars(DAILY, market, code, start, PAGE)
            bars[:0] = page
            if len(page) < PAGE or page[0]["datetime"] < first:
                break
            start += PAGE
        return bars
    finally:
        client.disconnect()


def draw(ip: str, port: int, market: int, code: str, first: str, last: str | None,
         output: str) -> int:
    bars = between(daily_bars(ip, port, market, code, first), first, last)
    if bars:
        plot_bars(bars, output, title=f"{market}:{code} daily, {first} to "
                                      f"{bars[-1]['datetime'][:10]}", size=(1200, 700))
    return len(bars)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Draw daily bars as candlesticks.")
    parser.add_argument("security", nargs="?", default="1:600036", help="MARKET:CODE")
    parser.add_argument("--server", metavar="IP:PORT", help="default: the built-in simulator")
    parser.add_argument("--from", dest="first", default="2023-10-01", metavar="YYYY-MM-DD")
    parser.add_argument("--to", dest="last", metavar="YYYY-MM-DD")
    parser.add_argument("-o", "--output", default="chart.png", metavar="FILE")
    args = parser.parse_args(argv)
    market_text, _, code = args.security.partition(":")
    market = int(market_text)
    try:
        if args.server:
            ip, _, port = args.server.rpartition(":")
            count = draw(ip, int(port), market, code, args.first, args.last, args.output)
        else:
            with QuoteSimulator(dataset=True) as sim:
                assert sim.port is not None
                count = draw(sim.address, sim.port, market, code, args.first, args.last,
                             args.output)
    except (OSError, ValueError, ImportError) as exc:
        print(f"chart: {type(exc).__name__}: {exc}", file=sys.stderr)
        return 1
    if not count:
        print("chart: no bars in that range", file=sys.stderr)
        return 1
    print(f"{count} daily bars drawn in {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
