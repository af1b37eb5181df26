"""Columnar tables, and whole folders of bar files read in one call.

``pelqo.Table`` is native (``pelqo._bulk``); this module plans folder reads
and holds the conversions to other libraries, each of which is imported only
when its conversion is called.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from typing import Any, Literal, NamedTuple, Union

from pelqo import _bulk
from pelqo._bulk import Column, Table, read_bar_files
from pelqo.symbols import (
    MARKET_PREFIXES, SecurityLike, market_number, parse_securities, parse_time,
)

__all__ = [
    "Table", "Column", "read_bars", "plan_bar_files", "one_bar_file", "BarPlan", "FileFailure",
    "DEFAULT_MARKETS",
]

PathLike = Union[str, "os.PathLike[str]"]
Kind = Literal["day", "minute"]

#: Exchange prefixes of bar file names and their market numbers.
DEFAULT_MARKETS: Mapping[str, int] = MARKET_PREFIXES

_KIND_OF_SUFFIX: dict[str, Kind] = {".day": "day", ".lc1": "minute", ".lc5": "minute"}


class FileFailure(NamedTuple):
    """A bar file that a read with ``errors="collect"`` could not read: its
    path and the exception a read of it alone raises (``FileNotFoundError``,
    ``OSError``, ...)."""

    path: str
    error: Exception


class BarPlan(NamedTuple):
    """What a read of several bar files will read, decided before any file is."""

    kind: Kind
    paths: list[str]
    markets: list[int]
    codes: list[str]


def _kind_of(path: str) -> Kind | None:
    return _KIND_OF_SUFFIX.get(os.path.splitext(path)[1].lower())


def _check_kind(kind: object) -> Kind | None:
    if kind is None:
        return None
    checked: Kind = _bulk._choice(kind, "kind", ("day", "minute"))
    return checked


def check_errors(errors: object) -> Literal["raise", "collect"]:
    """The errors= of a bulk call: "raise" or "collect"."""
    checked: Literal["raise", "collect"] = _bulk._choice(errors, "errors", ("raise", "collect"))
    return checked


def _prefix_map(markets: Mapping[str, int] | None) -> dict[str, int]:
    table = DEFAULT_MARKETS if markets is None else markets
    out: dict[str, int] = {}
    for prefix, number in table.items():
        if not isinstance(prefix, str) or len(prefix) != 2:
            raise ValueError(f"markets: a prefix is two letters, not {prefix!r}")
        try:
            number = market_number(number)
        except (TypeError, ValueError) as exc:
            raise type(exc)(f"markets: {prefix!r}: {exc}") from None
        # Prefixes are matched without case: two spellings of one are one prefix.
        if prefix.lower() in out:
            raise ValueError(f"markets: {prefix!r} names the same prefix as another key")
        out[prefix.lower()] = number
    return out


def _security_of(path: str, prefixes: dict[str, int]) -> tuple[int, str]:
    """(market, code) from a name such as ``sz000001.day``; ValueError naming the file."""
    stem = os.path.splitext(os.path.basename(path))[0]
    market = prefixes.get(stem[:2].lower())
    code = stem[2:]
    if market is None or not code or not (code.isascii() and code.isalnum()):
        known = ", ".join(sorted(prefixes))
        raise ValueError(
            f"bar file name does not fit '<exchange><code>.<suffix>' "
            f"(exchange one of {known}): {path}"
        )
    return market, code


def _raise(error: OSError) -> None:
    raise error


def _walk(folder: str) -> list[str]:
    found: list[str] = []
    # A folder that cannot be listed is an error, never a silent gap.
    for root, dirs, files in os.walk(folder, onerror=_raise):
        dirs.sort()
        found.extend(os.path.join(root, f) for f in files if _kind_of(f) is not None)
    found.sort()
    return found


def plan_bar_files(
    source: PathLike | Iterable[PathLike],
    *,
    kind: Kind | None = None,
    markets: Mapping[str, int] | None = None,
) -> BarPlan:
    """The files a read of ``source`` as several files takes, in order, with
    their kind and each file's market and code; nothing is read.

    A folder gives every bar file below it (recursively, sorted by path), of
    ``kind`` when given; an iterable gives its paths in sorted order. Raises
    ``ValueError`` for a folder or list that holds both kinds without
    ``kind``, and for a file name that does not fit, naming the file.
    """
    kind = _check_kind(kind)
    prefixes = _prefix_map(markets)
    if isinstance(source, (str, os.PathLike)):
        folder = os.fspath(source)
        if not os.path.isdir(folder):
            paths = [folder]
        else:
            paths = _walk(folder)
            if kind is not None:
                found = paths
                paths = [p for p in paths if _kind_of(p) == kind]
                if found and not paths:
                    other = "minute" if kind == "day" else "daily"
                    raise ValueError(
                        f"{folder!r} holds {len(found)} {other} bar files and no "
                        f"{'daily' if kind == 'day' else 'minute'} ones: pass "
                        f"kind='{'minute' if kind == 'day' else 'day'}'"
                    )
    elif isinstance(source, bytes):
        raise TypeError("read_bars: a path is str or os.PathLike, not bytes")
    else:
        paths = sorted(_fspath(p) for p in source)
    if kind is None:
        kinds = {_kind_of(p) for p in paths}
        if None in kinds:
            bad = next(p for p in paths if _kind_of(p) is None)
            raise ValueError(f"cannot tell the kind of bar file from its suffix: pass kind=: {bad}")
        if len(kinds) > 1:
            raise ValueError(
                "the files hold both daily and minute bars: pass kind='day' or kind='minute'"
            )
        if not kinds:
            raise ValueError(f"no bar files to read in {source!r}: pass kind= for an empty table")
        kind = kinds.pop()
    assert kind is not None
    securities = [_security_of(p, prefixes) for p in paths]
    return BarPlan(kind, paths, [m for m, _ in securities], [c for _, c in securities])


def one_bar_file(
    source: PathLike | Iterable[PathLike], *, kind: Kind | None = None
) -> tuple[str, Kind] | None:
    """The path and kind when ``source`` is one file (its table has the
    record columns only), or None for a folder or an iterable of paths.
    Raises ``ValueError`` when the kind of an existing file cannot be told
    from its suffix; a missing file is left to the read, which reports it as
    the dict readers do."""
    kind = _check_kind(kind)
    if not isinstance(source, (str, os.PathLike)) or os.path.isdir(source):
        return None
    path = os.fspath(source)
    file_kind = kind or _kind_of(path)
    if file_kind is None and not os.path.lexists(path):
        file_kind = "day"
    if file_kind is None:
        raise ValueError(f"cannot tell the kind of bar file from its suffix: pass kind=: {path}")
    return path, file_kind


def _fspath(p: object) -> str:
    if isinstance(p, (str, os.PathLike)):
        path = os.fspath(p)
        if isinstance(path, str):
            return path
    raise TypeError(f"read_bars: a path is str or os.PathLike, not {type(p).__name__}")


_NO_TIME = (-(2**63), 2**63 - 1)


def _time_range(start: object, end: object) -> tuple[int, int] | None:
    if start is None and end is None:
        return None
    first = _NO_TIME[0] if start is None else parse_time(start)
    last = _NO_TIME[1] if end is None else parse_time(end, end=True)
    return first, last


def wanted_securities(symbols: object) -> set[tuple[int, str]] | None:
    """The securities of a ``symbols=`` selection: one security in any
    spelling (a ``(market, code)`` pair too) or an iterable of them; None
    for no selection."""
    if symbols is None:
        return None
    if isinstance(symbols, str) or (isinstance(symbols, tuple) and len(symbols) == 2 and
                                    isinstance(symbols[1], str) and
                                    not isinstance(symbols[0], str)):
        symbols = [symbols]
    return set(parse_securities(symbols))  # type: ignore[arg-type]


def read_bars(
    source: PathLike | Iterable[PathLike],
    *,
    kind: Kind | None = None,
    symbols: Iterable[SecurityLike] | SecurityLike | None = None,
    start: object = None,
    end: object = None,
    columns: Iterable[str] | None = None,
    errors: Literal["raise", "collect"] = "raise",
    price_coeff: float = 0.01,
    vol_coeff: float = 1.0,
    threads: int | None = None,
    markets: Mapping[str, int] | None = None,
) -> Table:
    """Bar files (``.day``, ``.lc1``, ``.lc5``) as one Table.

    ``source`` is one file, a folder (every file of the kind below it,
    sorted by path) or an iterable of paths. The last two give the columns
    of every bars table of several securities: ``symbol`` ("sz000001"),
    ``market`` (uint8) and ``code`` (string), taken from each file name
    (``sz000001.day``: market 0, code "000001"; the prefixes are
    ``markets``, by default ``DEFAULT_MARKETS``), then ``date`` (date32;
    daily files) or ``datetime`` (timestamp[s]; minute files), then open,
    high, low, close, volume and amount as float64. One file gives the same
    columns without symbol, market and code. A date or time that is no
    calendar value is null. A daily file's prices are integers in units of
    ``price_coeff`` and its volume an integer number of shares, scaled by
    ``vol_coeff`` (1.0: shares).

    Selection, all decided before any file is read: ``symbols`` (any
    spelling ``pelqo.symbols.parse_security`` takes, one or an iterable)
    keeps the files of those securities, by their names, and the others are
    never opened; ``start`` and ``end`` (dates or times as
    ``pelqo.symbols.parse_time`` takes them; inclusive, a bare date as
    ``end`` covering its whole day; a daily bar counts as its date's
    midnight) keep the rows in range, rows without a calendar time
    dropped; ``columns`` keeps those columns in that order (an unknown name
    raises ``ValueError`` listing the columns).

    The files are read in parallel on ``threads`` native threads (default:
    the machine's cores) with the interpreter lock released, while the
    calling thread runs the signal handlers every 20 ms: one that raises
    (Ctrl-C's KeyboardInterrupt) stops the read and propagates. With
    ``errors="raise"`` the first failing file in path order raises the dict
    readers' exception with its path and nothing half-read is returned;
    with ``errors="collect"`` the table holds the files that read whole and
    ``table.failures`` lists a ``FileFailure(path, error)`` for each other
    one, in path order (empty when every file read).
    """
    check_errors(errors)
    wanted = wanted_securities(symbols)
    time_range = _time_range(start, end)
    one = one_bar_file(source, kind=kind)
    if one is not None:
        paths, file_kind = [one[0]], one[1]
        if wanted is not None and _security_of(one[0], _prefix_map(markets)) not in wanted:
            paths = []
        found: tuple[bytes | None, list[str] | None] = (None, None)
    else:
        plan = plan_bar_files(source, kind=kind, markets=markets)
        picked = [i for i in range(len(plan.paths))
                  if wanted is None or (plan.markets[i], plan.codes[i]) in wanted]
        paths, file_kind = [plan.paths[i] for i in picked], plan.kind
        found = bytes(plan.markets[i] for i in picked), [plan.codes[i] for i in picked]
    keep = None
    if columns is not None:
        schema = read_bar_files([], file_kind, 1.0, 1.0, 1, b"" if found[0] is not None else None,
                                [] if found[1] is not None else None).columns
        keep = column_positions(schema, columns)
    return read_bar_files(paths, file_kind, price_coeff, vol_coeff, threads, found[0], found[1],
                          time_range, keep, errors == "collect")


# ---- conversions (called by the native Table's methods) --------------------


def _need(module: str, extra: str, what: str) -> Any:
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise ImportError(
            f"{what} needs {module}: pip install 'pelqo[{extra}]'", name=module
        ) from e


def _table_to_arrow(t: Table) -> Any:
    pa = _need("pyarrow", "arrow", "Table.to_arrow()")
    return pa.table(t)


def _table_to_polars(t: Table) -> Any:
    pl = _need("polars", "polars", "Table.to_polars()")
    return pl.DataFrame(t)


def _table_to_pandas(t: Table) -> Any:
    _need("pandas", "pandas", "Table.to_pandas()")
    pa = _need("pyarrow", "pandas", "Table.to_pandas()")
    # Daily dates become datetime64 rather than objects of datetime.date;
    # one block per column lets the number columns share the table's memory
    # instead of being copied into one two-dimensional block.
    return pa.table(t).to_pandas(date_as_object=False, split_blocks=True)


def _column_to_numpy(c: Column) -> Any:
    np = _need("numpy", "numpy", "Column.to_numpy()")
    kind = c.type
    if kind in ("string", "large_string"):
        return np.array(c.to_list(), dtype=object)
    values = np.asarray(c)
    if kind == "timestamp[s]":
        # Null slots already hold NaT's bit pattern: a view, no copy.
        return values.view("datetime64[s]")
    if kind == "date32[day]":
        out = values.astype("int64").view("datetime64[D]")
    elif kind == "time32[s]":
        # A time of day as the time since midnight.
        out = values.astype("int64").view("timedelta64[s]")
    elif c.null_count:
        # Numbers with nulls become float64 with NaN there, as Arrow's own
        # conversion does; a null slot holds 0, which is no value.
        out = values.astype("float64")
    else:
        return values
    if c.null_count:
        out[~_valid_mask(np, c)] = np.nan if out.dtype.kind == "f" else out.dtype.type("NaT")
    return out


def _valid_mask(np: Any, c: Column) -> Any:
    bits = np.frombuffer(c.validity, dtype=np.uint8)
    return np.unpackbits(bits, bitorder="little")[: len(c)].astype(bool)


def _table_to_numpy(t: Table) -> dict[str, Any]:
    return {name: _column_to_numpy(t[name]) for name in t.columns}


# ---- views and the table at a glance ---------------------------------------


def _row_count(n: object) -> int:
    count: int = _bulk._integer(n, "n", 0)
    return count


def _all_columns(t: Table) -> tuple[int, ...]:
    return tuple(range(len(t.columns)))


def _table_head(t: Table, n: int = 5) -> Table:
    count = min(_row_count(n), len(t))
    return _bulk._share_rows(t, _all_columns(t), 0, count)


def _table_tail(t: Table, n: int = 5) -> Table:
    count = min(_row_count(n), len(t))
    return _bulk._share_rows(t, _all_columns(t), len(t) - count, count)


def column_positions(available: tuple[str, ...], columns: object) -> tuple[int, ...]:
    """Where each named column is in ``available``, in the order asked for;
    ``ValueError`` for an unknown or repeated name, listing the columns."""
    if isinstance(columns, str):
        columns = [columns]
    elif not isinstance(columns, Iterable):
        raise TypeError(f"columns is a list of column names, not {type(columns).__name__}")
    where = {name: i for i, name in reversed(list(enumerate(available)))}
    out: list[int] = []
    for name in columns:
        if not isinstance(name, str):
            raise TypeError(f"a column name is a str, not {type(name).__name__}")
        if name not in where:
            raise ValueError(f"no column {name!r}: the columns are {', '.join(available)}")
        if where[name] in out:
            raise ValueError(f"column {name!r} is selected twice")
        out.append(where[name])
    return tuple(out)


def _table_select(t: Table, columns: Iterable[str]) -> Table:
    return _bulk._share_rows(t, column_positions(t.columns, columns), 0, len(t))


_GLANCE_ROWS = 3  # rows shown at each end


def _shown_rows(n: int) -> list[int | None]:
    """The rows a glance shows: all of a short table, else both ends with a
    gap (None) between."""
    if n <= 2 * _GLANCE_ROWS:
        return list(range(n))
    return [*range(_GLANCE_ROWS), None, *range(n - _GLANCE_ROWS, n)]


def _cell(c: Column, i: int) -> str:
    v = c[i]
    if v is None:
        return "null"
    if isinstance(v, float):
        return repr(v)
    return str(v)


def _table_repr(t: Table) -> str:
    n = len(t)
    head = f"pelqo.Table: {n} rows x {len(t.columns)} columns"
    if not t.columns:
        return head
    cols = [t[name] for name in t.columns]
    shown = _shown_rows(n)
    grid = [[name for name in t.columns], [c.type for c in cols]]
    for i in shown:
        grid.append(["..." if i is None else _cell(c, i) for c in cols])
    widths = [max(len(row[j]) for row in grid) for j in range(len(cols))]
    lines = [head]
    for row in grid:
        lines.append("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
    return "\n".join(lines)


def _table_repr_html(t: Table) -> str:
    """The glance of ``repr`` as an HTML table for notebooks: names and types
    in the head, both ends of the rows, the shape below."""
    from html import escape

    n = len(t)
    cols = [t[name] for name in t.columns]
    head = "".join(f"<th>{escape(c.name)}<br><small>{escape(c.type)}</small></th>" for c in cols)
    body = []
    for i in _shown_rows(n):
        cells = ("<td>&hellip;</td>" * len(cols) if i is None else
                 "".join(f"<td>{escape(_cell(c, i))}</td>" for c in cols))
        body.append(f"<tr>{cells}</tr>")
    return (f"<table><thead><tr>{head}</tr></thead><tbody>{''.join(body)}</tbody></table>"
            f"<p>pelqo.Table: {n} rows &times; {len(cols)} columns</p>")
