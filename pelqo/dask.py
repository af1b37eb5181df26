"""Bar folders and downloads as Dask DataFrames.

    import pelqo.dask
    frame = pelqo.dask.read_bars("vipdoc")                       # lazy; one task per 64 files
    frame.loc["sh600000":"sh600999"].close.mean().compute()       # reads only those files

    bars = pelqo.dask.download_bars(servers, securities, "1d")    # one pelqo.Pool per task

Every partition is made on a worker by the pelqo call that does the same in
one process (`pelqo.read_bars`, `pelqo.Pool.bars`, `pelqo.Pool.quotes`) and
handed over as pandas; nothing assumes that the client and the workers share
memory. A folder is listed on the client, so the workers must see the files
at the same paths (shared storage). The frames are indexed by symbol
("sh600000"); where the symbols rise along the sorted paths (a terminal's
folder, whose market folders sort as their prefixes do) or along the
securities given, the divisions are known and `.loc` on a symbol range
computes only the partitions that can hold it.

Needs the `dask` extra: pip install 'pelqo[dask]'.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Literal, NamedTuple, overload

try:
    import dask.dataframe as dd
    import pandas as pd  # type: ignore[import-untyped, unused-ignore]
    from dask.delayed import delayed
    from dask.base import tokenize
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        f"pelqo.dask needs dask, distributed and pandas: pip install 'pelqo[dask]' ({exc})"
    ) from exc

import pelqo
from pelqo import _bulk
from pelqo.pool import (Adjust, Errors, Interval, TimeLike, _securities, _servers,
                        failure_summary)
from pelqo.symbols import SecurityLike, symbol_of
from pelqo.table import (Kind, check_errors, column_positions, one_bar_file, plan_bar_files,
                         wanted_securities)

# Dask's constructors are untyped; their results are the typed collections.
_from_map: Any = dd.from_map
_from_pandas: Any = dd.from_pandas
_from_delayed: Any = dd.from_delayed

__all__ = ["read_bars", "download_bars", "download_quotes", "Collected"]

_INDEX = "symbol"
# The columns a one-file table lacks.
_SECURITY = ["market", "code"]


class Collected(NamedTuple):
    """What a download with ``errors="collect"`` returns: the data, and one
    row per security that did not arrive (market, code, error). Both come
    from the same tasks: compute them together, ``dask.compute(*collected)``,
    or persist them together, or every download runs twice."""

    data: dd.DataFrame
    failures: dd.DataFrame


# --- planning -----------------------------------------------------------------


def _partition(keys: Sequence[str], size: int) -> tuple[list[int], tuple[str, ...] | None]:
    """Split items (files or securities, in their order) into runs of about
    `size`; return the start of every run and, when `keys` never fall along
    the order, the divisions of an index on those keys.

    Divisions say that partition i holds keys in [d[i], d[i+1]) (the last
    one closed), so a key may not straddle a boundary: with rising keys a
    boundary inside a run of equal keys moves forward past the run."""
    n = len(keys)
    rising = all(keys[i] <= keys[i + 1] for i in range(n - 1))
    starts: list[int] = []
    start = 0
    while start < n:
        starts.append(start)
        start += size
        if rising:
            while 0 < start < n and keys[start - 1] == keys[start]:
                start += 1
    if not rising or n == 0:
        return starts, None
    return starts, tuple(keys[s] for s in starts) + (keys[-1],)


def _check_size(name: str, value: object) -> int:
    size: int = _bulk._integer(value, name, 1)
    return size


def _runs(items: Sequence[Any], starts: list[int]) -> list[list[Any]]:
    ends = starts[1:] + [len(items)]
    return [list(items[a:b]) for a, b in zip(starts, ends)]


class _Files(NamedTuple):
    kind: Kind
    paths: list[str]  # every file, in the order they are read
    symbols: list[str] | None  # one per path; None for a one-file source


def _plan_files(source: Any, kind: Kind | None, markets: Any, symbols: Any) -> _Files:
    """The files of `source` as pelqo.read_bars takes it, planned on the
    client: names and kinds are checked before anything is read, and only
    the files of `symbols` (None: every file) are kept."""
    one = one_bar_file(source, kind=kind)
    if one is not None:
        return _Files(one[1], [one[0]], None)
    plan = plan_bar_files(source, kind=kind, markets=markets)
    wanted = wanted_securities(symbols)
    picked = [(p, symbol_of(m, c)) for p, m, c in zip(plan.paths, plan.markets, plan.codes)
              if wanted is None or (m, c) in wanted]
    return _Files(plan.kind, [p for p, _ in picked], [s for _, s in picked])


# --- partitions -----------------------------------------------------------------


def _frame(table: Any) -> pd.DataFrame:
    """A pelqo.Table as the pandas partition of a frame indexed by symbol."""
    df = table.to_pandas()
    if _INDEX in df.columns:
        df = df.set_index(_INDEX)
    return df


def _project(df: pd.DataFrame, columns: list[str] | None) -> pd.DataFrame:
    return df if columns is None else df[list(columns)]


class _ReadFiles:
    """Reads one partition of files on a worker (picklable by reference)."""

    def __init__(self, kind: Kind, one_file: bool, options: dict[str, Any]) -> None:
        self.kind = kind
        self.one_file = one_file
        self.options = options

    def __call__(self, paths: list[str], columns: list[str] | None = None) -> pd.DataFrame:
        source = paths[0] if self.one_file else paths
        return _project(_frame(pelqo.read_bars(source, kind=self.kind, **self.options)), columns)


def read_bars(
    source: Any,
    *,
    kind: Kind | None = None,
    symbols: Iterable[SecurityLike] | SecurityLike | None = None,
    start: Any = None,
    end: Any = None,
    columns: Iterable[str] | None = None,
    files_per_partition: int = 64,
    **read_options: Any,
) -> dd.DataFrame:
    """The bar files of `source` as a Dask DataFrame.

    `source` is what `pelqo.read_bars` takes: one file, a folder or an
    iterable of paths. The files, in sorted path order, are split into
    partitions of `files_per_partition` whole files, each read on a worker
    by `pelqo.read_bars(paths, kind=kind, start=start, end=end,
    **read_options)` (`price_coeff`, `vol_coeff`, `threads`, `markets`).
    `symbols` keeps the files of those securities when the partitions are
    planned, so the others are never part of a task; `start` and `end` keep
    the rows in range as `pelqo.read_bars` does; `columns` keeps those
    columns in that order (`symbol` stays the index, asked for or not).

    The frame has the columns of `pelqo.read_bars` with `symbol` as its
    index. When the symbols rise along the sorted paths (a terminal's
    folder, or one market's) the divisions are known, so `.loc` on a symbol
    range reads only the partitions that can hold it. One file gives one
    partition with the
    one-file columns. File names are checked here, before any task runs; a
    file that fails to read raises in its task, naming the file.
    """
    files_per_partition = _check_size("files_per_partition", files_per_partition)
    if read_options.get("errors") == "collect":
        # A task hands back its frame alone: the failures would be lost.
        raise ValueError("pelqo.dask.read_bars cannot collect failures: a failing file raises "
                         "in its task (pelqo.read_bars takes errors='collect')")
    plan = _plan_files(source, kind, read_options.get("markets"), symbols)
    one_file = plan.symbols is None
    read_options = dict(read_options, start=start, end=end)
    names = None if columns is None else [columns] if isinstance(columns, str) else list(columns)
    if one_file:
        read_options["symbols"] = symbols
    elif names is not None:
        # The index comes from the symbol column, so every read keeps it.
        read_options["columns"] = [_INDEX, *(n for n in names if n != _INDEX)]
    # Checks the options here, before any task runs.
    meta = _frame(pelqo.read_bars([], kind=plan.kind, **read_options))
    if one_file:
        meta = meta.reset_index(drop=True).drop(columns=_SECURITY)
        if names is not None:
            meta = meta.iloc[:, list(column_positions(tuple(meta.columns), names))]
            read_options["columns"] = names
    if not plan.paths:
        empty: dd.DataFrame = _from_pandas(meta, npartitions=1)
        return empty
    if one_file:
        # Its frame keeps the row numbers: there are no codes to divide by.
        starts, divisions = [0], None
    else:
        starts, divisions = _partition(plan.symbols or [], files_per_partition)
    frame: dd.DataFrame = _from_map(
        _ReadFiles(plan.kind, one_file, dict(read_options)),
        _runs(plan.paths, starts),
        meta=meta,
        divisions=divisions,
        label="pelqo-read-bars",
        enforce_metadata=False,
    )
    return frame


# --- downloads ------------------------------------------------------------------


def _failures_frame(failures: Iterable[Any]) -> pd.DataFrame:
    rows = [tuple(f) for f in failures]
    return pd.DataFrame(
        {
            "market": pd.Series([r[0] for r in rows], dtype="uint8"),
            "code": pd.Series([r[1] for r in rows], dtype="str"),
            "error": pd.Series([r[2] for r in rows], dtype="str"),
        }
    )


def _download_error(failures: list[Any], table: Any, total: int) -> Exception:
    return pelqo.DownloadError(failure_summary(failures, total), table, list(failures))


class _Download:
    """Downloads one partition of securities on a worker through a pool of
    its own; returns the data, or (data, failures) when collecting."""

    def __init__(
        self,
        request: str,
        servers: list[tuple[str, int]],
        args: tuple[Any, ...],
        connections: int,
        pool_options: dict[str, Any],
        call_options: dict[str, Any],
        collect: bool,
    ) -> None:
        self.request = request
        self.servers = servers
        self.args = args
        self.connections = connections
        self.pool_options = pool_options
        self.call_options = call_options
        self.collect = collect

    def table(self, securities: list[tuple[int, str]]) -> Any:
        with pelqo.Pool(self.servers, connections=self.connections, **self.pool_options) as pool:
            call = getattr(pool, self.request)
            return call(securities, *self.args, errors="collect", **self.call_options)

    def __call__(self, securities: list[tuple[int, str]]) -> Any:
        table = self.table(securities)
        failures = list(table.failures)
        if self.collect:
            return _frame(table), _failures_frame(failures)
        if failures:
            raise _download_error(failures, table, len(securities))
        return _frame(table)


def _download(
    request: str,
    servers: Iterable[tuple[str, int]],
    securities: Iterable[Any],
    args: tuple[Any, ...],
    securities_per_partition: int,
    connections: int,
    retries: int,
    errors: str,
    options: dict[str, Any],
) -> dd.DataFrame | Collected:
    securities_per_partition = _check_size("securities_per_partition", securities_per_partition)
    check_errors(errors)
    collect = errors == "collect"
    pool_options = {"retries": retries}
    # Checked here as the pool checks them, before any task runs.
    wanted = _securities(securities)
    task = _Download(request, _servers(servers), args, connections, pool_options, options, collect)
    # The schema of an empty answer, from a pool that opens no connection;
    # the options are checked here, before any task runs.
    meta = _frame(task.table([]))
    failures_meta = _failures_frame([])
    if not wanted:
        data = _from_pandas(meta, npartitions=1)
        return Collected(data, _from_pandas(failures_meta, npartitions=1)) if collect else data
    starts, divisions = _partition([symbol_of(m, c) for m, c in wanted],
                                   securities_per_partition)
    runs = _runs(wanted, starts)
    label = f"pelqo-download-{request}"
    if not collect:
        frame: dd.DataFrame = _from_map(task, runs, meta=meta, divisions=divisions, label=label,
                                        enforce_metadata=False)
        return frame
    name = tokenize(label, task.__dict__, runs)
    parts = [
        delayed(task, pure=True)(run, dask_key_name=f"{label}-{name}-{i}")
        for i, run in enumerate(runs)
    ]
    data = _from_delayed([p[0] for p in parts], meta=meta, divisions=divisions,
                           verify_meta=False)
    failures = _from_delayed([p[1] for p in parts], meta=failures_meta, verify_meta=False)
    return Collected(data, failures)


@overload
def download_bars(
    servers: Iterable[tuple[str, int]],
    securities: Iterable[SecurityLike],
    interval: Interval,
    *,
    start: TimeLike | Mapping[Any, TimeLike | None] | None = ...,
    end: TimeLike | None = ...,
    count: int | None = ...,
    offset: int = ...,
    page: int = ...,
    adjust: Adjust | None = ...,
    securities_per_partition: int = ...,
    connections: int = ...,
    retries: int = ...,
    errors: Literal["raise"] = ...,
) -> dd.DataFrame: ...
@overload
def download_bars(
    servers: Iterable[tuple[str, int]],
    securities: Iterable[SecurityLike],
    interval: Interval,
    *,
    start: TimeLike | Mapping[Any, TimeLike | None] | None = ...,
    end: TimeLike | None = ...,
    count: int | None = ...,
    offset: int = ...,
    page: int = ...,
    adjust: Adjust | None = ...,
    securities_per_partition: int = ...,
    connections: int = ...,
    retries: int = ...,
    errors: Literal["collect"],
) -> Collected: ...


def download_bars(
    servers: Iterable[tuple[str, int]],
    securities: Iterable[SecurityLike],
    interval: Interval,
    *,
    start: TimeLike | Mapping[Any, TimeLike | None] | None = None,
    end: TimeLike | None = None,
    count: int | None = None,
    offset: int = 0,
    page: int = 800,
    adjust: Adjust | None = None,
    securities_per_partition: int = 200,
    connections: int = 4,
    retries: int = 2,
    errors: Errors = "raise",
) -> dd.DataFrame | Collected:
    """Bars of many securities as a Dask DataFrame, downloaded on the workers.

    The securities (any spelling) are split, in the order given, into
    partitions of `securities_per_partition`; each partition is downloaded
    by the worker that runs it through its own `pelqo.Pool(servers,
    connections=connections, retries=retries)`, so every worker brings its
    own connections, with `pool.bars(part, interval, start=, end=, count=,
    offset=, page=, adjust=)`: with ``adjust="qfq"`` or ``"hfq"`` each
    partition's bars come adjusted for its securities' ex-rights events (a
    forward adjustment is anchored at each security's last bar).

    The frame has the columns of `pool.bars` with `symbol` as its index;
    the divisions are known when the symbols given rise. A partition in
    which some securities did not arrive (after the pool's retries) raises
    `pelqo.DownloadError` in its task, naming every one of them with its
    error; with ``errors="collect"`` the result is a `Collected` pair
    (data, failures) instead, failures holding one row per security missing.
    """
    options = {"start": start, "end": end, "count": count, "offset": offset, "page": page,
               "adjust": adjust}
    return _download("bars", servers, securities, (interval,), securities_per_partition,
                     connections, retries, errors, options)


@overload
def download_quotes(
    servers: Iterable[tuple[str, int]],
    securities: Iterable[SecurityLike],
    *,
    batch: int = ...,
    securities_per_partition: int = ...,
    connections: int = ...,
    retries: int = ...,
    errors: Literal["raise"] = ...,
) -> dd.DataFrame: ...
@overload
def download_quotes(
    servers: Iterable[tuple[str, int]],
    securities: Iterable[SecurityLike],
    *,
    batch: int = ...,
    securities_per_partition: int = ...,
    connections: int = ...,
    retries: int = ...,
    errors: Literal["collect"],
) -> Collected: ...


def download_quotes(
    servers: Iterable[tuple[str, int]],
    securities: Iterable[SecurityLike],
    *,
    batch: int = 80,
    securities_per_partition: int = 200,
    connections: int = 4,
    retries: int = 2,
    errors: Errors = "raise",
) -> dd.DataFrame | Collected:
    """Quotes of many securities as a Dask DataFrame, downloaded on the
    workers as `download_bars` does, with `pool.quotes(part, batch=)`."""
    return _download("quotes", servers, securities, (), securities_per_partition, connections,
                     retries, errors, {"batch": batch})
