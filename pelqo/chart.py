"""Candlestick charts with volume bars, on matplotlib (the `pelqo[chart]` extra).

    from pelqo.chart import between, plot_bars

    bars = client.get_security_bars(9, 1, "600036", 0, 800)
    plot_bars(between(bars, "2024-01-01", "2024-03-15"), "600036.png", title="1:600036 daily")

`plot_bars` takes the bars of one security in time order: the dicts of
`ZelClient.get_security_bars` (`datetime`, `vol`), of `read_daily_bars`
(`date`, `volume`) or `read_minute_bars`, or a `pelqo.Table` with those
columns. It draws one candle per bar, evenly spaced (days without trading
leave no gap), with a volume bar under each, and returns the matplotlib
`Figure`; with a path it also saves it there (PNG, SVG or PDF by the suffix)
at exactly `size` pixels.
"""

from __future__ import annotations

import datetime
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, TypeVar

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["plot_bars", "between"]

# Rising candles red and falling ones green, as quote screens of the
# exchanges these servers cover draw them; pass up= and down= for others.
Bar = TypeVar("Bar", bound=Mapping[str, object])

UP_COLOR = "#d62728"
DOWN_COLOR = "#2ca02c"


def _time_text(value: Any) -> str:
    if isinstance(value, datetime.datetime):
        return value.strftime("%Y-%m-%d %H:%M")
    if isinstance(value, datetime.date):
        return value.isoformat()
    return str(value)


def _columns(bars: Any) -> dict[str, list[Any]]:
    """Time, open, high, low, close and volume as lists, whatever the source."""
    if hasattr(bars, "columns") and not isinstance(bars, Mapping):
        from pelqo._export import column_values

        names = list(bars.columns)
        key = "symbol" if "symbol" in names else "code"
        if key in names and len(set(column_values(bars[key]))) > 1:
            raise ValueError("a chart shows one security; this table holds several")
        source = {name: column_values(bars[name]) for name in names}
    else:
        records = list(bars)
        if not records:
            source = {}
        else:
            source = {name: [r[name] for r in records] for name in records[0]}
    time_key = next((k for k in ("datetime", "date") if k in source), None)
    volume_key = next((k for k in ("vol", "volume") if k in source), None)
    if not source:
        raise ValueError("there are no bars to draw")
    missing = [k for k in ("open", "high", "low", "close") if k not in source]
    if time_key is None or volume_key is None or missing:
        raise ValueError("bars need a date or datetime, open, high, low, close and a volume "
                         "(vol or volume)")
    if not source[time_key]:
        raise ValueError("there are no bars to draw")
    return {"time": [_time_text(t) for t in source[time_key]],
            **{k: [float(v) for v in source[k]] for k in ("open", "high", "low", "close")},
            "volume": [float(v) for v in source[volume_key]]}


def between(bars: Iterable[Bar], first: str | None = None, last: str | None = None) -> list[Bar]:
    """The bars whose date (or time) lies within first and last, both
    included: "YYYY-MM-DD", or "YYYY-MM-DD hh:mm" for minute bars."""
    chosen = []
    for bar in bars:
        when = _time_text(bar["datetime"] if "datetime" in bar else bar["date"])
        if first is not None and when[: len(first)] < first:
            continue
        if last is not None and when[: len(last)] > last:
            continue
        chosen.append(bar)
    return chosen


def _labels(times: Sequence[str], ticks: int) -> tuple[list[int], list[str]]:
    count = len(times)
    step = max(1, -(-count // ticks))
    positions = list(range(0, count, step))
    # Daily bars from a server carry 15:00; a label shows the date alone
    # unless the bars of one day differ by their time.
    dates = [t[:10] for t in times]
    intraday = len(set(dates)) < count
    labels = [times[i][5:16] if intraday else dates[i] for i in positions]
    return positions, labels


def plot_bars(bars: Any, path: str | None = None, *, title: str | None = None,
              size: tuple[int, int] = (1200, 700), dpi: int = 100, up: str = UP_COLOR,
              down: str = DOWN_COLOR) -> Figure:
    """Draw candlesticks over volume bars; save to path when one is given."""
    try:
        from matplotlib.figure import Figure
        from matplotlib.ticker import EngFormatter
    except ImportError:
        raise ImportError("charts need matplotlib: pip install 'pelqo[chart]'") from None
    data = _columns(bars)
    width, height = size
    if width < 100 or height < 100:
        raise ValueError(f"a chart needs at least 100x100 pixels, not {width}x{height}")
    count = len(data["time"])
    x = list(range(count))
    opens, highs, lows, closes = data["open"], data["high"], data["low"], data["close"]
    colors = [up if c >= o else down for o, c in zip(opens, closes)]
    # A body of open == close still shows, as a thin line.
    span = (max(highs) - min(lows)) or 1.0
    bottoms = [min(o, c) for o, c in zip(opens, closes)]
    heights = [max(abs(c - o), span * 0.002) for o, c in zip(opens, closes)]
    body_width = 0.7 if count < 400 else 0.9

    figure = Figure(figsize=(width / dpi, height / dpi), dpi=dpi)
    grid = figure.add_gridspec(2, 1, height_ratios=(3, 1), hspace=0.04, left=0.07, right=0.98,
                               top=0.93 if title else 0.97, bottom=0.09)
    price = figure.add_subplot(grid[0])
    volume = figure.add_subplot(grid[1], sharex=price)
    price.vlines(x, lows, highs, colors=colors, linewidth=0.8)
    price.bar(x, heights, bottom=bottoms, width=body_width, color=colors, linewidth=0)
    volume.bar(x, data["volume"], width=body_width, color=colors, linewidth=0)
    volume.yaxis.set_major_formatter(EngFormatter())
    price.set_xlim(-1, count)
    positions, labels = _labels(data["time"], max(2, width // 150))
    volume.set_xticks(positions, labels)
    price.tick_params(labelbottom=False)
    price.grid(True, color="#e0e0e0", linewidth=0.6)
    volume.grid(True, color="#e0e0e0", linewidth=0.6)
    price.set_ylabel("price")
    volume.set_ylabel("volume")
    if title:
        figure.suptitle(title)
    if path is not None:
        figure.savefig(path, dpi=dpi)
    return figure
