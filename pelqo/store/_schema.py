"""The bars schema the store keeps, and incoming tables fitted to it."""

from __future__ import annotations

import functools
from typing import Any

from pelqo.store._files import symbol_runs
from pelqo.symbols import INTERVALS, interval_name, is_intraday, parse_interval, symbol_of

PRICE_COLUMNS = ("open", "high", "low", "close", "volume", "amount")


def interval_of(value: object) -> str:
    """The store's name of an interval ("1d"); ValueError for one it does not keep."""
    name = interval_name(parse_interval(value))
    if name not in INTERVALS:
        raise ValueError(f"the store keeps the intervals {', '.join(INTERVALS)}, not {value!r}")
    return name


def time_column(interval: str) -> str:
    return "datetime" if is_intraday(INTERVALS[interval]) else "date"


@functools.lru_cache(maxsize=None)
def bars_schema(pa: Any, interval: str) -> Any:
    time = pa.timestamp("s") if time_column(interval) == "datetime" else pa.date32()
    return pa.schema([("symbol", pa.string()), ("market", pa.uint8()), ("code", pa.string()),
                      (time_column(interval), time)]
                     + [(name, pa.float64()) for name in PRICE_COLUMNS])


def _fits(pa: Any, have: Any, want: Any) -> bool:
    """Whether a column of type `have` may stand for `want` without a value
    changing: text as text, integers as integers, numbers as float64, dates
    as dates and times as times."""
    t = pa.types
    if have == want:
        return True
    if t.is_string(want):
        fits = t.is_string(have) or t.is_large_string(have) or t.is_string_view(have)
    elif t.is_uint8(want):
        fits = t.is_integer(have)
    elif t.is_floating(want):
        fits = t.is_integer(have) or t.is_floating(have)
    elif t.is_date32(want):
        fits = t.is_date(have)
    elif t.is_timestamp(want):
        fits = t.is_timestamp(have) and have.tz is None
    else:
        fits = False
    return bool(fits)


def fit_bars(pa: Any, pc: Any, data: object, interval: str) -> Any:
    """`data` (a pelqo.Table or any Arrow stream) as a pyarrow Table of the
    store's schema, sorted by (symbol, time), one row per key (the last
    given wins). ValueError for a missing or mistyped column, a null key or
    a value that does not fit its column; nothing is written before this."""
    if not hasattr(data, "__arrow_c_stream__"):
        raise TypeError(f"write takes a pelqo.Table or an Arrow stream (pyarrow, polars), "
                        f"not {type(data).__name__}")
    # (pa.table of a pyarrow Table exports and imports it whole.)
    table = data if isinstance(data, pa.Table) else pa.table(data)
    schema = bars_schema(pa, interval)
    time = time_column(interval)
    names = set(table.column_names)
    if "symbol" not in names and {"market", "code"} <= names:
        # A table of bar files or of an older download: the symbol follows
        # from the market and the code.
        symbols = [symbol_of(m, c) for m, c in zip(table["market"].to_pylist(),
                                                    table["code"].to_pylist())]
        table = table.append_column("symbol", pa.array(symbols, pa.string()))
    if table.schema.equals(schema, check_metadata=False):
        # Already the store's columns (a pelqo.Table, a table read back): no cast.
        if table.schema.metadata:
            table = table.replace_schema_metadata(None)
    else:
        table = _fitted_columns(pa, table, schema, interval)
    for key in ("symbol", time):
        nulls = table[key].null_count
        if nulls:
            raise ValueError(f"{nulls} rows have no {key}: every bar needs a symbol and a {time}")
    _check_symbols(pa, pc, table)
    if _in_key_order(pa, pc, table, time):
        return table.combine_chunks()
    table = table.append_column("_row", pa.array(range(len(table)), pa.int64()))
    table = table.sort_by([("symbol", "ascending"), (time, "ascending"), ("_row", "descending")])
    if len(table) > 1:
        same = pc.and_(pc.equal(table["symbol"][1:], table["symbol"][:-1]),
                       pc.equal(table[time][1:], table[time][:-1]))
        if pc.any(same).as_py():
            keep = pc.invert(pa.concat_arrays([pa.array([False]), same.combine_chunks()]))
            table = table.filter(keep)
    return table.drop_columns(["_row"]).combine_chunks()


def _fitted_columns(pa: Any, table: Any, schema: Any, interval: str) -> Any:
    """`table`'s columns cast to the store's `schema`; ValueError for a
    column missing or of a type that does not stand for the store's."""
    time = time_column(interval)
    columns = []
    for field in schema:
        if field.name not in table.column_names:
            other = "datetime" if time == "date" else "date"
            hint = (f" (interval {interval} keeps '{time}', the table has '{other}')"
                    if field.name == time and other in table.column_names else "")
            raise ValueError(f"the bars table has no column '{field.name}'{hint}; a bars "
                             f"table has {', '.join(schema.names)}")
        column = table[field.name]
        if not _fits(pa, column.type, field.type):
            raise ValueError(f"column '{field.name}' is {column.type}, not {field.type}")
        try:
            column = column.cast(field.type, safe=True)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as e:
            raise ValueError(f"column '{field.name}' does not fit {field.type}: {e}") from None
        columns.append(column)
    return pa.Table.from_arrays(columns, schema=schema)


@functools.lru_cache(maxsize=None)
def _prefixes(pa: Any) -> Any:
    """The symbol's prefix of each market number (uint8): "sh", or "7:"."""
    return pa.array([symbol_of(m, "") for m in range(256)], pa.string())


def _check_symbols(pa: Any, pc: Any, table: Any) -> None:
    """ValueError for a row whose symbol is not the one its market and code
    spell: reads find bars by symbol, adjustment by market and code, so such
    a row could not be read back by its name."""
    spelled = pc.binary_join_element_wise(pc.take(_prefixes(pa), table["market"]),
                                          table["code"], "")
    same = pc.fill_null(pc.equal(spelled, table["symbol"]), False)
    if pc.all(same).as_py():
        return
    row = pc.index(same, False).as_py()
    market, code = table["market"][row].as_py(), table["code"][row].as_py()
    raise ValueError(f"row {row}: symbol {table['symbol'][row].as_py()!r} is not market "
                     f"{market} code {code!r} ({spelled[row].as_py()!r})")


def _in_key_order(pa: Any, pc: Any, table: Any, time: str) -> bool:
    """Whether every row's (symbol, time) is above the one before: sorted
    and one row per key already (a day's bars, a history), so no sort."""
    if len(table) < 2:
        return True
    symbol, times = table["symbol"], table[time]
    if symbol_runs(pa, symbol).increasing():
        return True  # one row per symbol, in order: a day's bars
    after, before = symbol[1:], symbol[:-1]
    later = pc.or_(pc.greater(after, before),
                   pc.and_(pc.equal(after, before), pc.greater(times[1:], times[:-1])))
    return bool(pc.all(later).as_py())
