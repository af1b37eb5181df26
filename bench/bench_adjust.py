"""pelqo.adjust side by side, in one run with interleaved rounds (the
machine's speed drifts): the median of the per-round ratios.

Daily bars of S securities x 2,500 days (default 5,000 x 2,500 = 12.5 M rows)
with about 8 ex-rights events each, some on weekends, forward-adjusted by
ratio:

  1. against a straightforward pandas implementation (groupby, merge_asof of
     the events onto the bars, a cumulative product): target >= 20x;
  2. against one vectorised numpy multiply of the four price columns by a
     prepared factor column, the memory-bandwidth floor: target <= 2x;
  3. pelqo on one thread, for the record.

The pandas contender needs several times the table's memory; --pandas-securities
(default 1,000) runs it on the first securities only, and its ratio is taken
against pelqo on the same rows.

    PYTHONPATH=. python bench/bench_adjust.py [--securities N] [--pandas-securities N] [--rounds N]
"""

import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pyarrow as pa  # noqa: E402

import pelqo  # noqa: E402
from pelqo import _bulk  # noqa: E402
from timing import interleaved, ratio  # noqa: E402

DAYS = 2500
EVENTS = 8


def text_column(values, width):
    """A string array of fixed-width ASCII values, built from buffers."""
    n = len(values)
    offsets = np.arange(0, (n + 1) * width, width, dtype=np.int32)
    return pa.StringArray.from_buffers(n, pa.py_buffer(offsets), pa.py_buffer(values.tobytes()))


def make_data(securities, rng):
    days = np.busday_offset("2014-01-02", np.arange(DAYS), roll="forward")
    codes = np.array([f"{i:06d}".encode() for i in range(securities)], dtype="S6")
    markets = (np.arange(securities) % 2).astype(np.uint8)
    prefix = np.where(markets == 0, b"sz", b"sh").astype("S2")
    symbols = np.char.add(prefix, codes)
    steps = rng.normal(0, 0.01, (securities, DAYS))
    close = (rng.uniform(5, 50, (securities, 1)) * np.exp(np.cumsum(steps, axis=1))).ravel()
    close = np.round(close, 2)
    n = securities * DAYS
    bars = pa.table({
        "symbol": text_column(np.repeat(symbols, DAYS), 8),
        "market": np.repeat(markets, DAYS),
        "code": text_column(np.repeat(codes, DAYS), 6),
        "date": pa.array(np.tile(days, securities).astype("datetime64[D]"), pa.date32()),
        "open": np.round(close * 0.995, 2), "high": np.round(close * 1.01, 2),
        "low": np.round(close * 0.99, 2), "close": close,
        "volume": rng.integers(1, 10**7, n).astype(np.float64),
        "amount": rng.uniform(1e5, 1e9, n),
    })
    # ~8 events per security at random bars, a third of them moved to the
    # weekend before (they apply at the Monday).
    # (Distinct bars: two ex-dates that apply at one bar chain, the second
    # starting from the first's reference price, which the pandas version
    # does not do.)
    at = np.sort(np.argsort(rng.random((securities, DAYS - 1)), axis=1)[:, :EVENTS] + 1,
                 axis=1).ravel()
    sec = np.repeat(np.arange(securities), EVENTS)
    ex = days[at].astype("datetime64[D]")
    weekend = (rng.random(len(at)) < 0.33) & (np.is_busday(ex - 1) == False)  # noqa: E712
    ex = np.where(weekend, ex - 1, ex)
    f32 = lambda a: a.astype(np.float32).astype(np.float64)  # noqa: E731
    events = pa.table({
        "market": markets[sec], "code": text_column(codes[sec], 6),
        "date": pa.array(ex, pa.date32()), "category": np.ones(len(sec), np.uint8),
        "fenhong": f32(np.round(rng.uniform(0, 3, len(sec)), 2)),
        "peigujia": f32(np.round(rng.uniform(2, 4, len(sec)), 2) * (rng.random(len(sec)) < 0.1)),
        "songzhuangu": f32(np.round(rng.uniform(0, 5, len(sec)), 1) * (rng.random(len(sec)) < 0.3)),
        "peigu": f32(np.round(rng.uniform(0, 3, len(sec)), 1) * (rng.random(len(sec)) < 0.1)),
        "suogu": np.zeros(len(sec)),
    })
    return bars, events


def pandas_adjust(df, ev):
    """Forward ratio adjustment as a pandas user writes it."""
    ev = ev[ev["category"] == 1]
    # The fields are float32 values: their shortest decimal is what was meant.
    ev = ev.assign(**{k: ev[k].to_numpy(np.float32).astype(str).astype(np.float64)
                      for k in ("fenhong", "peigujia", "songzhuangu", "peigu")})
    ev = ev.assign(c=ev.fenhong / 10, s=ev.songzhuangu / 10, r=ev.peigu / 10,
                   qr=ev.peigujia * ev.peigu / 10)
    ev = ev.groupby(["code", "date"], as_index=False)[["c", "s", "r", "qr"]].sum()
    ev = ev.sort_values("date")
    bars = df[["code", "date", "close"]].rename(columns={"date": "bar_date"})
    bars = bars.sort_values("bar_date")
    # The close of the last bar before each ex-date.
    ev = pd.merge_asof(ev, bars, left_on="date", right_on="bar_date", by="code",
                       allow_exact_matches=False)
    last = df.groupby("code")["date"].max()
    ev = ev[ev["close"].notna() & (ev["date"] <= ev["code"].map(last))]
    m = 1 + ev.s + ev.r
    ev = ev.assign(f=(ev.close - ev.c + ev.qr) / m / ev.close, m=m)
    ev = ev.sort_values(["code", "date"], ascending=[True, False])
    ev["F"] = ev.groupby("code")["f"].cumprod()
    ev["M"] = ev.groupby("code")["m"].cumprod()
    ev = ev.sort_values("date")[["code", "date", "F", "M"]].rename(columns={"date": "ex"})
    # Each bar takes the product of the events after it.
    out = pd.merge_asof(df.reset_index().sort_values("date"), ev, left_on="date", right_on="ex",
                        by="code", direction="forward", allow_exact_matches=False)
    out = out.sort_values("index").set_index("index")
    factor = out["F"].fillna(1.0)
    for p in ("open", "high", "low", "close"):
        out[p] = out[p] * factor
    out["volume"] = out["volume"] * out["M"].fillna(1.0)
    return out


def numpy_floor(columns, factor):
    return [c * factor for c in columns]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--securities", type=int, default=5000)
    ap.add_argument("--pandas-securities", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(19)
    bars_pa, events = make_data(args.securities, rng)
    n = len(bars_pa)
    no_events = events.slice(0, 0)
    bars = pelqo.adjust(bars_pa, no_events)  # a pelqo.Table, as read_bars and the pool give
    del bars_pa
    print(f"{args.securities} securities x {DAYS} days = {n / 1e6:.1f} M rows, "
          f"{len(events)} events; {os.cpu_count()} cores")

    # The floor: the factor column pelqo's own qfq factors give, prepared.
    adjusted = pelqo.adjust(bars, events)
    factor = np.asarray(adjusted["close"]) / np.asarray(bars["close"])
    del adjusted
    prices = [np.asarray(bars[p]) for p in ("open", "high", "low", "close")]
    times = interleaved(
        args.rounds,
        pelqo=lambda: pelqo.adjust(bars, events),
        one_thread=lambda: _bulk.adjust_bars(bars, events.__arrow_c_stream__(), True,
                                              "ratio", None, 1),
        numpy=lambda: numpy_floor(prices, factor))
    for k in times:
        print(f"  {k:<11} {min(times[k]) * 1e3:8.1f} ms (best of {args.rounds})")
    print(f"  pelqo / numpy floor: {ratio(times, 'pelqo', 'numpy'):.2f}x (target <= 2)")
    print(f"  one thread / numpy floor: {ratio(times, 'one_thread', 'numpy'):.2f}x")

    k = min(args.pandas_securities, args.securities)
    small = pelqo.adjust(bars.to_arrow().slice(0, k * DAYS), no_events)
    small_events = events.filter(pa.compute.less(events["code"], f"{k:06d}"))
    df = small.to_pandas()
    ev = small_events.to_pandas(date_as_object=False)
    want = pandas_adjust(df, ev)
    got = pelqo.adjust(small, small_events)
    assert np.allclose(np.asarray(got["close"]), want["close"].to_numpy(), rtol=1e-12)
    assert np.allclose(np.asarray(got["volume"]), want["volume"].to_numpy(), rtol=1e-12)
    del want
    times = interleaved(max(3, args.rounds // 2),
                        pelqo=lambda: pelqo.adjust(small, small_events),
                        pandas=lambda: pandas_adjust(df, ev))
    print(f"pandas, {k} securities ({k * DAYS / 1e6:.1f} M rows): "
          f"pandas {min(times['pandas']) * 1e3:.0f} ms, pelqo {min(times['pelqo']) * 1e3:.1f} ms")
    print(f"  pandas / pelqo: {ratio(times, 'pandas', 'pelqo'):.0f}x (target >= 20)")


if __name__ == "__main__":
    main()
