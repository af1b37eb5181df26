"""A candlestick chart with volume bars, from Python (needs pelqo[chart]).

    python examples/chart.py                                   # the simulator's 600036
    python examples/chart.py --server IP:PORT 1:600036 --from 2023-10-01 -o chart.png

Without --server it starts the simulator of pelqo.testing with its built-in
data set. It downloads the daily bars of one security within --from and
--to with pelqo.download_bars (which pages back, 800 bars a request, only as
far as --from) and draws them with pelqo.chart. The command `pelqo chart`
does the same.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from pelqo import DownloadError, download_bars
from pelqo.chart import plot_bars
from pelqo.testing import QuoteSimulator


def draw(ip: str, port: int, market: int, code: str, first: str, last: str | None,
         output: str) -> int:
    bars = download_bars([(ip, port)], [(market, code)], "1d", start=first, end=last)
    if len(bars):
        plot_bars(bars, output, title=f"{market}:{code} daily, {first} to {bars['date'][-1]}",
                  size=(1200, 700))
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
    except (OSError, ValueError, ImportError, DownloadError) as exc:
        print(f"chart: {type(exc).__name__}: {exc}", file=sys.stderr)
        return 1
    if not count:
        print("chart: no bars in that range", file=sys.stderr)
        return 1
    print(f"{count} daily bars drawn in {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
