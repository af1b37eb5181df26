"""Adjusted prices: bars made comparable across dividends, bonus shares,
rights issues and splits, from the securities' ex-rights events.

The work is native (``pelqo._bulk``): tables arrive as a ``pelqo.Table`` or
through the Arrow C stream interface, and the adjustment runs on native
threads with the interpreter lock released.
"""

from __future__ import annotations

from typing import Any, Literal

from pelqo._bulk import Table, _choice, adjust_bars, adjustment_factors
from pelqo.symbols import parse_time

__all__ = ["adjust", "adjust_factors"]

Kind = Literal["qfq", "hfq"]
Method = Literal["ratio", "price"]


def _pyarrow() -> Any:
    try:
        import pyarrow  # type: ignore[import-untyped]
    except ImportError:
        return None
    return pyarrow


def _fitted(pa: Any, table: Any) -> Any:
    """``table`` with the column types a pelqo.Table does not hold cast to
    ones it does: text views as string, the bar time as timestamp[s], the market
    as uint8, other numbers as int32, int64 or float64 (refused where a value
    would change)."""
    types = pa.types
    fields = []
    for field in table.schema:
        t = field.type
        if types.is_string_view(t):
            t = pa.string()
        elif types.is_timestamp(t) and (t.unit != "s" or t.tz is not None) and \
                field.name == "datetime":
            t = pa.timestamp("s")
        elif field.name == "market" and types.is_integer(t):
            t = pa.uint8()
        elif types.is_null(t) or types.is_floating(t):
            t = pa.float64()
        elif types.is_int8(t) or types.is_int16(t):
            t = pa.int32()
        elif types.is_uint64(t):
            t = pa.int64()
        fields.append(pa.field(field.name, t))
    schema = pa.schema(fields)
    return table if schema == table.schema else table.cast(schema)


def _decoded(pa: Any, table: Any) -> Any:
    """``table`` with dictionary-encoded text (polars' categoricals) as the
    text itself; pyarrow casts no dictionary of string_view values."""
    types = pa.types
    for i, field in enumerate(table.schema):
        t = field.type
        if types.is_dictionary(t) and (types.is_string(t.value_type) or
                                       types.is_large_string(t.value_type) or
                                       types.is_string_view(t.value_type)):
            chunks = [pa.DictionaryArray.from_arrays(c.indices, c.dictionary.cast(pa.string()))
                      .dictionary_decode() for c in table.column(i).chunks]
            table = table.set_column(i, field.name, pa.chunked_array(chunks, pa.string()))
    return table


def _stream(obj: object, what: str) -> object:
    """A pelqo.Table as it is, else an Arrow C stream capsule of ``obj``."""
    if isinstance(obj, Table):
        return obj
    if not hasattr(obj, "__arrow_c_stream__"):
        raise TypeError(f"{what} must be a pelqo.Table or an object with __arrow_c_stream__ "
                        f"(pyarrow, polars), not {type(obj).__name__}")
    pa = _pyarrow()
    if pa is not None:
        obj = _fitted(pa, _decoded(pa, pa.table(obj)))
    stream: object = getattr(obj, "__arrow_c_stream__")()
    return stream


def adjust(bars: object, events: object, *, kind: Kind = "qfq", method: Method = "ratio",
           anchor: object = None) -> Table:
    """``bars`` with prices and volume adjusted for the ex-rights ``events``.

    ``bars``: a bars table (``market``, ``code``, ``date`` or ``datetime``,
    ``open``, ``high``, ``low``, ``close``, ``volume``; grouped by security,
    in time order). ``events``: an ex-rights table (``pool.xdxr``:
    ``market``, ``code``, ``date`` or ``year``/``month``/``day``,
    ``category``, ``fenhong``, ``peigujia``, ``songzhuangu``, ``peigu``,
    ``suogu``). Either is a ``pelqo.Table`` or any object with
    ``__arrow_c_stream__``.

    ``kind="qfq"`` (forward): the anchor bar keeps its prices and earlier
    bars move; ``anchor`` is that date (default: each security's last bar),
    so pieces fetched apart join up under one anchor. ``kind="hfq"``
    (backward): each security's first bar keeps its prices.
    ``method="ratio"`` scales prices by each event's ratio (daily returns stay
    exact, prices stay positive); ``method="price"`` subtracts the cash and
    divides by the share multiplier, as the terminal displays them.

    Returns a new Table: the same rows, order and columns; open, high, low,
    close and volume adjusted, every other column (``amount`` too) unchanged,
    and the ``failures`` of a downloaded ``bars``.
    Raises ``ValueError`` for bars out of order, a missing column, or an
    event whose price ratio is not positive (naming the symbol and date).
    """
    _choice(kind, "kind", ("qfq", "hfq"))
    anchor_day = None
    if anchor is not None:
        if kind == "hfq":
            raise ValueError("anchor is for kind='qfq': backward adjustment keeps the first bar")
        anchor_day = parse_time(anchor) // 86400
    # A download's failures stay with its bars.
    failures = bars.failures if isinstance(bars, Table) else None
    result: Table = adjust_bars(_stream(bars, "bars"), _stream(events, "events"),
                                kind == "qfq", method, anchor_day, None, failures)
    return result


def adjust_factors(events: object, bars: object) -> Table:
    """One row per event that applies to ``bars``: ``symbol``, ``market``,
    ``code``, ``ex_date``, ``date`` (the day of the bar it applies at),
    ``prev_close``, ``ref_price``, ``ratio`` (ref_price / prev_close) and
    ``factor``, the cumulative backward factor from that date on (a
    backward-adjusted price is the raw price times the factor of the last
    event on or before its date). Store these, not adjusted prices."""
    result: Table = adjustment_factors(_stream(events, "events"), _stream(bars, "bars"))
    return result
