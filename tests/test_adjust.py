"""pelqo.adjust and pelqo.adjust_factors against exact fractions.

The expected prices are derived from what each method promises, not from the
formulas the kernel uses: the ratio method keeps every daily return, with the
return across an ex-date taken against the event's reference price; the
price method applies the terminal's per-event rule to each bar, one event at
a time. Events are given as float32 values, as the server sends them.
"""

import datetime as dt
from fractions import Fraction as F

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pelqo
from pelqo import adjust, adjust_factors

D = dt.date
PRICES = ("open", "high", "low", "close")


def f32(x):
    """The value the server sends for the decimal x."""
    return float(np.float32(x))


def make_bars(securities, *, intraday=False):
    """securities: [(market, code, [(date or datetime, close text), ...])].
    open/high/low are fixed offsets of the close; volume 100 + row; amount
    a marker that must pass through."""
    cols = {k: [] for k in ("symbol", "market", "code", "time", "open", "high", "low", "close",
                            "volume", "amount")}
    for market, code, rows in securities:
        for when, close in rows:
            c = float(close)
            cols["symbol"].append(("sz", "sh", "bj")[market] + code)
            cols["market"].append(market)
            cols["code"].append(code)
            cols["time"].append(when)
            cols["open"].append(c - 0.05)
            cols["high"].append(c + 0.25)
            cols["low"].append(c - 0.25)
            cols["close"].append(c)
            cols["volume"].append(100.0 + len(cols["volume"]))
            cols["amount"].append(1e6 + len(cols["amount"]))
    time = cols.pop("time")
    table = {"symbol": cols.pop("symbol"), "market": pa.array(cols.pop("market"), pa.uint8()),
             "code": cols.pop("code")}
    table["datetime" if intraday else "date"] = (
        pa.array(time, pa.timestamp("s")) if intraday else pa.array(time, pa.date32()))
    table.update(cols)
    return pa.table(table)


def make_events(rows, *, ymd=False):
    """rows: dicts with market, code, date, category and the event fields as
    decimal text; every field arrives as float32, absent ones as 0/null."""
    out = {k: [] for k in ("market", "code", "date", "category", "fenhong", "peigujia",
                           "songzhuangu", "peigu", "suogu")}
    for r in rows:
        out["market"].append(r.get("market", 0))
        out["code"].append(r.get("code", "000001"))
        out["date"].append(r["date"])
        out["category"].append(r.get("category", 1))
        for k in ("fenhong", "peigujia", "songzhuangu", "peigu"):
            out[k].append(f32(r[k]) if k in r else 0.0)
        out["suogu"].append(f32(r["suogu"]) if "suogu" in r else None)
    cols = {"market": pa.array(out["market"], pa.uint8()), "code": pa.array(out["code"], pa.string())}
    if ymd:
        cols["year"] = pa.array([d.year for d in out["date"]], pa.uint32())
        cols["month"] = pa.array([d.month for d in out["date"]], pa.uint32())
        cols["day"] = pa.array([d.day for d in out["date"]], pa.uint32())
    else:
        cols["date"] = pa.array(out["date"], pa.date32())
    cols["category"] = pa.array(out["category"], pa.uint8())
    for k in ("fenhong", "peigujia", "songzhuangu", "peigu"):
        cols[k] = pa.array(out[k], pa.float64())
    cols["suogu"] = pa.array(out["suogu"], pa.float64())
    return pa.table(cols)


# The example: 2024-01-04 cash 2.0 and 3 bonus shares per 10;
# 2024-01-07 (a Sunday) 2 rights shares per 10 at 5.00.
ORACLE_DAYS = [D(2024, 1, 2), D(2024, 1, 3), D(2024, 1, 4), D(2024, 1, 5), D(2024, 1, 8),
               D(2024, 1, 9)]
ORACLE_CLOSES = ["10.00", "10.20", "7.80", "7.90", "7.40", "7.50"]
ORACLE_EVENTS = [dict(date=D(2024, 1, 4), fenhong="2.0", songzhuangu="3"),
                 dict(date=D(2024, 1, 7), peigu="2", peigujia="5.00")]


def oracle_bars():
    return make_bars([(0, "000001", list(zip(ORACLE_DAYS, ORACLE_CLOSES)))])


# ---- the independent oracle ----------------------------------------------


def exact_events(rows, code="000001", market=0):
    """{date: (c, s, r, q*r, k)} summed per date, from the decimal texts."""
    out = {}
    for r in rows:
        if r.get("market", 0) != market or r.get("code", "000001") != code:
            continue
        c, s, rr, qr, k = out.get(r["date"], (F(0), F(0), F(0), F(0), F(1)))
        if r.get("category", 1) == 1:
            c += F(r.get("fenhong", "0")) / 10
            s += F(r.get("songzhuangu", "0")) / 10
            rr += F(r.get("peigu", "0")) / 10
            qr += F(r.get("peigujia", "0")) * F(r.get("peigu", "0")) / 10
        elif r.get("category") == 11:
            k *= F(r["suogu"])
        out[r["date"]] = (c, s, rr, qr, k)
    return out


def day_of(when):
    return when.date() if isinstance(when, dt.datetime) else when


def events_at_bars(days, events):
    """[(bar index, (c, s, r, qr, k)), ...]: each event at the first bar on
    or after its date, dropped when no bar is before or none after."""
    out = []
    for when in sorted(events):
        idx = next((i for i, d in enumerate(days) if day_of(d) >= when), None)
        if idx is None or idx == 0:
            continue
        out.append((idx, events[when]))
    return out


def expected(days, closes, events, kind, method, anchor=None):
    """Exact adjusted closes and volume multipliers of one security."""
    raw = [F(c) for c in closes]
    applied = events_at_bars(days, events)
    n = len(raw)
    if kind == "hfq":
        a = 0
    elif anchor is None:
        a = n - 1
    else:
        # An anchor before the first bar keeps no bar: as backward from it.
        a = max([i for i, d in enumerate(days) if day_of(d) <= anchor] or [0])
    if method == "ratio":
        # Walk from the anchor keeping every return; an ex-date's return is
        # against the reference price.
        ref = {}
        for idx, (c, s, r, qr, k) in applied:
            before = ref.get(idx, raw[idx - 1])
            ref[idx] = (before - c + qr) / ((1 + s + r) * k)
        adj = [None] * n
        adj[a] = raw[a]
        for i in range(a + 1, n):
            adj[i] = adj[i - 1] * raw[i] / ref.get(i, raw[i - 1])
        for i in range(a - 1, -1, -1):
            adj[i] = adj[i + 1] * ref.get(i + 1, raw[i]) / raw[i + 1]
    else:
        adj = []
        for i in range(n):
            p = raw[i]
            if i < a:
                for idx, (c, s, r, qr, k) in applied:
                    if i < idx <= a:
                        p = (p - c + qr) / ((1 + s + r) * k)
            else:
                for idx, (c, s, r, qr, k) in reversed(applied):
                    if a < idx <= i:
                        p = p * ((1 + s + r) * k) + c - qr
            adj.append(p)
    vol = []
    for i in range(n):
        m = F(1)
        for idx, (c, s, r, qr, k) in applied:
            if i < idx <= a:
                m *= (1 + s + r) * k
            elif a < idx <= i:
                m /= (1 + s + r) * k
        vol.append(m)
    return adj, vol


def assert_close(got, want, rel=F(1, 10**13)):
    for i, (g, w) in enumerate(zip(got, want)):
        assert abs(F(g) - w) <= abs(w) * rel, (i, g, float(w))


def check_security(out, rows, days, closes, events, kind, method, anchor=None):
    """The adjusted rows of one security against the exact oracle; open, high
    and low move as the close of their bar does."""
    adj, vol = expected(days, closes, events, kind, method, anchor)
    got = {k: out[k].to_list() for k in PRICES + ("volume",)}
    raw_close = [F(c) for c in closes]
    assert_close([got["close"][i] for i in rows], adj)
    for name, offset in (("open", F("-0.05")), ("high", F("0.25")), ("low", F("-0.25"))):
        if method == "ratio":
            want = [(raw_close[j] + offset) * adj[j] / raw_close[j] for j in range(len(rows))]
        else:
            want = [adj[j] + offset * exact_slope(days, events, kind, j, anchor)
                    for j in range(len(rows))]
        # The raw open is the nearest double to close - 0.05, not the decimal.
        assert_close([got[name][i] for i in rows], want, rel=F(1, 10**12))
    assert_close([got["volume"][i] / (100 + i) for i in rows], vol)


def exact_slope(days, events, kind, j, anchor):
    """d(adjusted)/d(raw) of the price method at bar j."""
    adj1, _ = expected(days, ["1"] * len(days), events, kind, "price", anchor)
    adj0, _ = expected(days, ["0"] * len(days), events, kind, "price", anchor)
    return adj1[j] - adj0[j]


# ---- the example --------------------------------------------------


@pytest.mark.parametrize("kind, method, closes", [
    ("qfq", "ratio", [7.080080, 7.221681, 7.322785, 7.416667, 7.400000, 7.500000]),
    ("hfq", "price", [10.00, 10.20, 10.34, 10.47, 10.444, 10.60]),
    ("qfq", "price", None),
    ("hfq", "ratio", None),
])
def test_the_example_for_both_kinds_and_methods(kind, method, closes):
    out = adjust(oracle_bars(), make_events(ORACLE_EVENTS), kind=kind, method=method)
    if closes is not None:
        assert out["close"].to_list() == pytest.approx(closes, abs=5e-7)
    check_security(out, range(6), ORACLE_DAYS, ORACLE_CLOSES, exact_events(ORACLE_EVENTS),
                   kind, method)
    if kind == "qfq":
        assert [v / (100 + i) for i, v in enumerate(out["volume"].to_list())] == \
            pytest.approx([1.56, 1.56, 1.20, 1.20, 1.00, 1.00], rel=1e-15)


def test_the_example_factors():
    f = adjust_factors(make_events(ORACLE_EVENTS), oracle_bars())
    assert f.columns == ("symbol", "market", "code", "ex_date", "date", "prev_close",
                         "ref_price", "ratio", "factor")
    assert f["symbol"].to_list() == ["sz000001"] * 2
    assert f["ex_date"].to_list() == [D(2024, 1, 4), D(2024, 1, 7)]
    assert f["date"].to_list() == [D(2024, 1, 4), D(2024, 1, 8)]
    assert f["prev_close"].to_list() == [10.2, 7.9]
    assert f["factor"].to_list() == pytest.approx([1.326, 1.412413483146], rel=1e-12)
    x1 = (F("10.2") - F("0.2")) / F("1.3")
    x2 = (F("7.9") + F("1.0")) / F("1.2")
    assert_close(f["ref_price"].to_list(), [x1, x2])
    assert_close(f["ratio"].to_list(), [x1 / F("10.2"), x2 / F("7.9")])
    # A stored factor gives the backward-adjusted bars bit for bit.
    hfq = adjust(oracle_bars(), make_events(ORACLE_EVENTS), kind="hfq")
    raw = oracle_bars()["close"].to_pylist()
    factor = [1, 1] + [f["factor"][0]] * 2 + [f["factor"][1]] * 2
    assert hfq["close"].to_list() == [r * k for r, k in zip(raw, factor)]


# ---- edge cases -----------------------------------------------------------

WEEK = [D(2024, 3, d) for d in (4, 5, 6, 7, 8, 18, 19, 20)]  # 9..17 suspended
WEEK_CLOSES = ["20.00", "20.40", "20.10", "19.80", "19.90", "18.00", "18.30", "18.20"]

EDGE_CASES = {
    "holiday ex-date": [dict(date=D(2024, 3, 9), fenhong="5")],
    "inside a suspension": [dict(date=D(2024, 3, 12), fenhong="3", songzhuangu="10")],
    "two events in one suspension": [dict(date=D(2024, 3, 11), fenhong="3"),
                                     dict(date=D(2024, 3, 14), songzhuangu="5")],
    "before the first bar": [dict(date=D(2024, 2, 1), fenhong="5")],
    "on the first bar": [dict(date=D(2024, 3, 4), fenhong="5")],
    "after the last bar": [dict(date=D(2024, 3, 21), fenhong="5")],
    "several on one date": [dict(date=D(2024, 3, 6), fenhong="1.5"),
                            dict(date=D(2024, 3, 6), songzhuangu="2", peigu="1",
                                 peigujia="9.8"),
                            dict(date=D(2024, 3, 6), fenhong="0.7", peigu="0.5",
                                 peigujia="10.25")],
    "float32 fields": [dict(date=D(2024, 3, 5), fenhong="9.8", peigu="1.3", peigujia="3.7")],
    "a split": [dict(date=D(2024, 3, 7), category=11, suogu="2")],
    "a consolidation and a dividend": [dict(date=D(2024, 3, 7), category=11, suogu="0.25"),
                                       dict(date=D(2024, 3, 19), fenhong="4.1")],
    "other categories": [dict(date=D(2024, 3, 6), category=c, fenhong="3000", songzhuangu="9",
                              peigu="8", peigujia="1", suogu="7") for c in (2, 3, 5, 12, 13)],
}


@pytest.mark.parametrize("kind, method", [("qfq", "ratio"), ("qfq", "price"),
                                          ("hfq", "ratio"), ("hfq", "price")])
@pytest.mark.parametrize("case", list(EDGE_CASES))
def test_edge_cases_for_both_kinds_and_methods(case, kind, method):
    events = EDGE_CASES[case]
    out = adjust(make_bars([(0, "000001", list(zip(WEEK, WEEK_CLOSES)))]), make_events(events),
                 kind=kind, method=method)
    check_security(out, range(len(WEEK)), WEEK, WEEK_CLOSES, exact_events(events), kind, method)


@pytest.mark.parametrize("case, applied", [
    ("holiday ex-date", [(D(2024, 3, 9), D(2024, 3, 18), "19.90")]),
    ("two events in one suspension", [(D(2024, 3, 11), D(2024, 3, 18), "19.90"),
                                      (D(2024, 3, 14), D(2024, 3, 18), None)]),
    ("before the first bar", []), ("on the first bar", []), ("after the last bar", []),
    ("other categories", []),
])
def test_which_events_apply_where(case, applied):
    f = adjust_factors(make_events(EDGE_CASES[case]),
                       make_bars([(0, "000001", list(zip(WEEK, WEEK_CLOSES)))]))
    assert list(zip(f["ex_date"].to_list(), f["date"].to_list())) == [a[:2] for a in applied]
    # The second event at one bar follows the first's reference price.
    if len(applied) == 2:
        assert f["prev_close"][1] == f["ref_price"][0]
    if applied:
        assert f["prev_close"][0] == float(applied[0][2])


def test_events_summed_on_a_date_equal_one_event():
    split = [dict(date=D(2024, 3, 6), fenhong="1.5"), dict(date=D(2024, 3, 6), songzhuangu="2")]
    bars = make_bars([(0, "000001", list(zip(WEEK, WEEK_CLOSES)))])
    a = adjust(bars, make_events(split))
    b = adjust(bars, make_events([dict(date=D(2024, 3, 6), fenhong="1.5", songzhuangu="2")]))
    assert a["close"].to_list() == b["close"].to_list()
    assert len(adjust_factors(make_events(split), bars)) == 1


def test_float32_fields_read_as_their_decimal():
    # 9.8 as a float32 is 9.800000190734863; adjusted as 9.8 the reference
    # price of a close of 10.98 is exactly 10.00.
    bars = make_bars([(0, "000001", [(D(2024, 3, 4), "10.98"), (D(2024, 3, 5), "10.00")])])
    events = make_events([dict(date=D(2024, 3, 5), fenhong="9.8")])
    assert events["fenhong"][0].as_py() == 9.800000190734863
    f = adjust_factors(events, bars)
    assert f["ref_price"][0] == 10.98 - 0.98


def test_intraday_bars_apply_at_the_first_bar_of_the_ex_date():
    times = [dt.datetime(2024, 3, d, h, m) for d in (5, 6, 7) for h, m in ((9, 35), (15, 0))]
    closes = ["10.0", "10.4", "10.2", "10.6", "9.1", "9.3"]
    events = [dict(date=D(2024, 3, 7), fenhong="12", market=1, code="600000")]
    bars = make_bars([(1, "600000", list(zip(times, closes)))], intraday=True)
    ev = make_events(events)
    f = adjust_factors(ev, bars)
    assert f["date"].to_list() == [D(2024, 3, 7)] and f["prev_close"][0] == 10.6
    for kind in ("qfq", "hfq"):
        for method in ("ratio", "price"):
            out = adjust(bars, ev, kind=kind, method=method)
            assert out["datetime"].to_list() == times
            check_security(out, range(6), times, closes,
                           exact_events(events, "600000", 1), kind, method)
    # An anchor day keeps all of its bars.
    for anchor, kept in ((D(2024, 3, 6), range(0, 4)), (D(2024, 3, 7), range(4, 6))):
        out = adjust(bars, ev, anchor=anchor)
        assert [out["close"][i] for i in kept] == [float(closes[i]) for i in kept]
        check_security(out, range(6), times, closes, exact_events(events, "600000", 1), "qfq",
                       "ratio", anchor)


@pytest.mark.parametrize("method", ["ratio", "price"])
def test_an_anchor_keeps_its_prices_and_pieces_join_up(method):
    events = [dict(date=D(2024, 3, 6), fenhong="5"), dict(date=D(2024, 3, 19), songzhuangu="3")]
    rows = list(zip(WEEK, WEEK_CLOSES))
    anchor = D(2024, 3, 8)
    whole = adjust(make_bars([(0, "000001", rows)]), make_events(events), method=method,
                   anchor=anchor)
    check_security(whole, range(8), WEEK, WEEK_CLOSES, exact_events(events), "qfq", method,
                   anchor)
    assert whole["close"][4] == 19.90  # the anchor bar
    first = adjust(make_bars([(0, "000001", rows[:6])]), make_events(events), method=method,
                   anchor="2024-03-08")
    second = adjust(make_bars([(0, "000001", rows[3:])]), make_events(events), method=method,
                    anchor=dt.datetime(2024, 3, 8))
    joined = first["close"].to_list()[:5] + second["close"].to_list()[2:]
    assert joined == pytest.approx(whole["close"].to_list(), rel=1e-14)


@pytest.mark.parametrize("events, message", [
    ([dict(date=D(2024, 3, 6), fenhong="204")], "sz000001 2024-03-06"),  # cash 20.4 = close
    ([dict(date=D(2024, 3, 18), fenhong="250")], "sz000001 2024-03-18"),
    ([dict(date=D(2024, 3, 7), category=11, suogu="0")], "sz000001 2024-03-07"),
])
def test_a_ratio_that_is_not_positive_raises(events, message):
    bars = make_bars([(0, "000001", list(zip(WEEK, WEEK_CLOSES)))])
    for call in (lambda: adjust(bars, make_events(events), method="price"),
                 lambda: adjust(bars, make_events(events), kind="hfq"),
                 lambda: adjust_factors(make_events(events), bars)):
        with pytest.raises(ValueError, match=message):
            call()


def test_a_nan_close_before_an_event_raises():
    closes = list(WEEK_CLOSES)
    closes[1] = "nan"
    bars = make_bars([(0, "000001", list(zip(WEEK, closes)))])
    with pytest.raises(ValueError, match="sz000001 2024-03-06.*ratio nan"):
        adjust(bars, make_events([dict(date=D(2024, 3, 6), fenhong="1")]))


@pytest.mark.parametrize("securities, message", [
    ([(0, "000001", [(D(2024, 3, 5), "1"), (D(2024, 3, 4), "1")])],
     "sz000001 has 2024-03-04 after 2024-03-05 at row 1"),
    ([(0, "000001", [(D(2024, 3, 4), "1")]), (1, "000001", [(D(2024, 3, 4), "1")]),
      (0, "000001", [(D(2024, 3, 5), "1")])], "sz000001 appears again at row 2"),
])
def test_bars_out_of_order_raise(securities, message):
    with pytest.raises(ValueError, match="not grouped by security in time order: " + message):
        adjust(make_bars(securities), make_events([]))


def test_order_is_checked_deep_inside_long_runs():
    # Long runs are checked a block of rows at a time.
    days = [D(2000, 1, 1) + dt.timedelta(days=i) for i in range(9000)]
    days[7000], days[7001] = days[7001], days[7000]
    securities = [(0, "000001", [(d, "1") for d in days[:5000]]),
                  (0, "000002", [(d, "1") for d in days])]
    with pytest.raises(ValueError, match=f"sz000002 has {days[7001]} after {days[7000]} "
                                         f"at row 12001"):
        adjust(make_bars(securities), make_events([]))
    securities.append((0, "000001", [(D(2030, 1, 1), "1")]))
    with pytest.raises(ValueError, match="sz000001 appears again at row 14000"):
        adjust(make_bars(securities[:1] + [(0, "000002", [(d, "1") for d in sorted(days)])]
                         + securities[2:]), make_events([]))


def test_many_securities_on_threads_match_one_at_a_time():
    rng = np.random.default_rng(7)
    days = [D(2015, 1, 1) + dt.timedelta(days=i) for i in range(700)]
    securities, events = [], []
    for s in range(400):
        code = f"{s:06d}"
        closes = [f"{c:.2f}" for c in 20 + np.cumsum(rng.normal(0, 0.1, len(days)))]
        securities.append((s % 2, code, list(zip(days, closes))))
        for e in rng.choice(len(days), 3, replace=False):
            events.append(dict(market=s % 2, code=code, date=days[e], fenhong="1.2",
                               songzhuangu="1"))
    whole = adjust(make_bars(securities), make_events(events), method="price")
    assert len(whole) == 280_000
    close = whole["close"].to_list()
    for s in (0, 137, 399):
        one = adjust(make_bars([securities[s]]), make_events(events), method="price")
        assert close[s * 700:(s + 1) * 700] == one["close"].to_list()


# ---- tables in and out ----------------------------------------------------


def test_every_column_passes_through_and_a_table_shares_its_buffers():
    bars = oracle_bars().append_column("note", pa.array(["x"] * 6))
    events = make_events(ORACLE_EVENTS)
    first = adjust(bars, make_events([]))
    assert isinstance(first, pelqo.Table) and first.columns == tuple(bars.column_names)
    assert first.to_arrow().equals(bars)
    out = adjust(first, events)
    for name in ("symbol", "code", "date", "amount", "note", "market"):
        assert out[name].to_list() == first[name].to_list()
    for name in ("amount", "date", "market"):
        assert np.asarray(out[name]).ctypes.data == np.asarray(first[name]).ctypes.data
    assert np.asarray(out["close"]).ctypes.data != np.asarray(first["close"]).ctypes.data
    del first
    assert out["amount"].to_list() == bars["amount"].to_pylist()
    assert out.to_arrow()["note"].to_pylist() == ["x"] * 6


@pytest.mark.parametrize("shape", ["one batch", "two batches", "a slice", "no rows"])
def test_arrow_inputs_of_any_shape_outlive_their_producer(shape):
    days = ORACLE_DAYS * 2
    both = make_bars([(0, "000001", list(zip(days[:6], ORACLE_CLOSES))),
                      (1, "600000", list(zip(days[6:], ORACLE_CLOSES)))])
    whole = adjust(both, make_events(ORACLE_EVENTS)).to_arrow()
    if shape == "two batches":
        bars, want = pa.concat_tables([both.slice(0, 4), both.slice(4)]), whole
    elif shape == "a slice":
        bars, want = both.slice(6), whole.slice(6)
    elif shape == "no rows":
        bars, want = both.slice(0, 0), whole.slice(0, 0)
    else:
        bars, want = both, whole
    out = adjust(bars, make_events(ORACLE_EVENTS))
    del bars, both
    import gc

    gc.collect()
    assert out.to_arrow().equals(want.combine_chunks())


def test_polars_inputs_and_nulls():
    pl = pytest.importorskip("polars")
    bars = pl.from_arrow(oracle_bars())
    bars = bars.with_columns(pl.when(pl.col("close") == 7.9).then(None).otherwise(pl.col("high"))
                             .alias("high"))
    # Codes and symbols as categoricals, as polars users keep them.
    bars = bars.with_columns(pl.col("code", "symbol").cast(pl.Categorical))
    events = pl.from_arrow(make_events(ORACLE_EVENTS, ymd=True))
    events = events.with_columns(pl.col("code").cast(pl.Categorical))
    out = adjust(bars, events, kind="hfq", method="price")
    assert out["code"].type == "string" and out["code"].to_list() == ["000001"] * 6
    assert out["close"].to_list() == pytest.approx([10.00, 10.20, 10.34, 10.47, 10.444, 10.60])
    assert out["high"].null_count == 1 and out["high"][3] is None
    assert np.asarray(out["high"])[3] == 0


def test_tables_without_pyarrow_are_read_natively(monkeypatch):
    import pelqo.adjustment as module

    monkeypatch.setattr(module, "_pyarrow", lambda: None)
    out = adjust(oracle_bars(), make_events(ORACLE_EVENTS, ymd=True), kind="hfq",
                 method="price")
    assert out["close"].to_list() == pytest.approx([10.00, 10.20, 10.34, 10.47, 10.444, 10.60])
    with pytest.raises(ValueError, match="column 'suogu' has the Arrow type 'n'"):
        adjust(oracle_bars(), make_events(ORACLE_EVENTS).set_column(
            8, "suogu", pa.nulls(2)))


@pytest.mark.parametrize("call, error, message", [
    (lambda b, e: adjust(b, e, kind="forward"), ValueError, "kind must be 'qfq' or 'hfq'"),
    (lambda b, e: adjust(b, e, method="ratios"), ValueError, "method must be 'ratio' or 'price'"),
    (lambda b, e: adjust(b, e, kind="hfq", anchor="2024-01-05"), ValueError, "anchor is for"),
    (lambda b, e: adjust(b, e, anchor="soon"), ValueError, "is not a date"),
    (lambda b, e: adjust([1], e), TypeError, "bars must be a pelqo.Table or an object"),
    (lambda b, e: adjust(b.drop_columns(["volume"]), e), ValueError, "no column 'volume'"),
    (lambda b, e: adjust(b.drop_columns(["date"]), e), ValueError, "no column 'date' or"),
    (lambda b, e: adjust(b.set_column(3, "date", pa.array(range(6), pa.int32())), e),
     ValueError, "column 'date' is int32, not date32"),
    (lambda b, e: adjust(b, e.drop_columns(["peigu"])), ValueError,
     "events have no column 'peigu'"),
    (lambda b, e: adjust(b, e.drop_columns(["date"])), ValueError, "no column 'date' \\(or"),
    (lambda b, e: adjust(b.set_column(4, "open", pa.array(["1"] * 6)), e), ValueError,
     "column 'open' is string, not double"),
])
def test_argument_and_table_errors(call, error, message):
    with pytest.raises(error, match=message):
        call(oracle_bars(), make_events(ORACLE_EVENTS))


# ---- random cases against the oracle --------------------------------------


@st.composite
def security_case(draw, market, code):
    start = D(2024, 1, 1) + dt.timedelta(days=draw(st.integers(0, 30)))
    gaps = draw(st.lists(st.integers(1, 6), min_size=2, max_size=25))
    days = [start]
    for g in gaps:
        days.append(days[-1] + dt.timedelta(days=g))
    closes = [f"{draw(st.integers(500, 5000)) / 100:.2f}" for _ in days]
    events = []
    for _ in range(draw(st.integers(0, 5))):
        when = days[0] + dt.timedelta(days=draw(st.integers(-3, (days[-1] - days[0]).days + 3)))
        category = draw(st.sampled_from([1, 1, 1, 11, 2, 5]))
        event = dict(market=market, code=code, date=when, category=category)
        if category == 11:
            event["suogu"] = draw(st.sampled_from(["0.5", "2", "1.5", "10"]))
        else:
            event["fenhong"] = f"{draw(st.integers(0, 30)) / 10}"  # at most 0.3 per share
            event["songzhuangu"] = f"{draw(st.integers(0, 10))}"
            if draw(st.booleans()):
                event["peigu"] = f"{draw(st.integers(1, 30)) / 10}"
                event["peigujia"] = f"{draw(st.integers(100, 900)) / 100}"
        events.append(event)
    return days, closes, events


@settings(max_examples=150, deadline=None)
@given(st.data(), st.sampled_from(["qfq", "hfq"]), st.sampled_from(["ratio", "price"]),
       st.integers(1, 3), st.booleans())
def test_random_securities_match_the_oracle(data, kind, method, count, anchored):
    cases = [(m, c, data.draw(security_case(m, c)))
             for m, c in [(0, "000001"), (1, "600000"), (0, "300750")][:count]]
    events = [e for _, _, (_, _, ev) in cases for e in ev]
    anchor = None
    if anchored and kind == "qfq":
        first = cases[0][2][0]
        anchor = data.draw(st.sampled_from(first))
    bars = make_bars([(m, c, list(zip(days, closes))) for m, c, (days, closes, _) in cases])
    out = adjust(bars, make_events(events), kind=kind, method=method, anchor=anchor)
    row = 0
    for m, c, (days, closes, ev) in cases:
        rows = range(row, row + len(days))
        adj, vol = expected(days, closes, exact_events(ev, c, m), kind, method, anchor)
        got = out["close"].to_list()
        assert_close([got[i] for i in rows], adj, rel=F(1, 10**12))
        assert_close([out["volume"][i] / (100 + i) for i in rows], vol)
        row += len(days)
