"""A local market store that stays current: ``pelqo.Store`` and ``store.sync``.

    import pelqo
    store = pelqo.Store("market")
    store.sync([("127.0.0.1", 7709)], ["sh600036", "sz000001"], "1d", start="2015-01-01")
    daily = store.bars(["sh600036"], start="2024-01-01")       # a pelqo.Table
    duckdb.sql("select symbol, max(close) from ds group by symbol")  # ds = store.dataset("1d")

The store is a folder of immutable Arrow IPC files and one manifest that
lists them (docs/store.md): readers map the files of one generation and
never wait; writers take a lock, write new files and replace the manifest
atomically. Needs pyarrow (``pip install 'pelqo[store]'``).
"""

from __future__ import annotations

import functools
import os
from collections.abc import Callable, Iterable, Mapping
from typing import Any, NamedTuple

from pelqo.errors import StoreError, SyncError
from pelqo.pool import Failure
from pelqo.store import _manifest
from pelqo.store._files import Mapped, open_file, read_events, new_name, write_file
from pelqo.store._schema import bars_schema, fit_bars, interval_of, time_column
from pelqo.symbols import INTERVALS, is_intraday, parse_security, parse_time, symbol_of
from pelqo.table import Table

__all__ = ["Store", "StoreError", "SyncReport", "SyncError"]


class SyncReport(NamedTuple):
    """What a sync did: bars added, stored bars replaced because the server's
    differ, and the securities that did not arrive."""

    added: int
    replaced: int
    failures: list[Failure]


def _arrow() -> tuple[Any, Any]:
    try:
        import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
        import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]
        import pyarrow.ipc  # type: ignore[import-untyped,unused-ignore]  # noqa: F401
    except ImportError as e:
        raise ImportError("pelqo.Store needs pyarrow: pip install 'pelqo[store]'",
                          name="pyarrow") from e
    return pa, pc


def _symbol(item: object) -> str:
    """The symbol of a security in any spelling."""
    market, code = parse_security(item)
    return symbol_of(market, code)


def _symbols(items: object) -> list[str]:
    if isinstance(items, str):
        return [_symbol(items)]
    if not isinstance(items, Iterable):
        raise TypeError(f"symbols is an iterable of securities, not {type(items).__name__}")
    return [_symbol(s) for s in items]


def _raw_bound(interval: str, value: object, end: bool) -> int | None:
    """A start or end as the time column's numbers (days or seconds)."""
    if value is None:
        return None
    seconds = parse_time(value, end=end)
    return seconds if time_column(interval) == "datetime" else seconds // 86400


class Store:
    """A folder holding bars of every interval and the securities' ex-rights
    events. ``Store(path)`` creates the folder when missing; a path that is a
    file raises ``NotADirectoryError``, a folder holding anything but a store
    ``StoreError``.

    Every commit is synced to disk before it counts; ``durable=False``
    skips the syncs (a few milliseconds each): a killed process still leaves
    a whole generation, a power loss may not."""

    def __init__(self, path: str | os.PathLike[str], *, durable: bool = True) -> None:
        self.path = os.path.abspath(os.fspath(path))
        self.durable = bool(durable)
        if os.path.lexists(self.path) and not os.path.isdir(self.path):
            raise NotADirectoryError(f"{self.path} is a file, not a store folder")
        os.makedirs(self.path, exist_ok=True)
        if _manifest.read(self.path) is None:
            # A writer killed while it made the store leaves its temporary.
            foreign = sorted(n for n in os.listdir(self.path)
                             if n != _manifest.LOCK and not _manifest.is_temporary(n))
            if foreign:
                shown = ", ".join(foreign[:3]) + (", ..." if len(foreign) > 3 else "")
                raise StoreError(f"{self.path} holds files that are not a pelqo store ({shown}): "
                                 f"give an empty or new folder")
            with _manifest.writer_lock(self.path):
                if _manifest.read(self.path) is None:
                    _manifest.commit(self.path, _manifest.empty(), [],
                                     _manifest.Syncs(self.durable))
        self._snapshot: _manifest.Snapshot | None = None
        self._mapped: dict[str, Mapped] = {}

    def __repr__(self) -> str:
        return f"pelqo.Store({self.path!r})"

    # --- generations and files -------------------------------------------------

    def _current(self) -> _manifest.Snapshot:
        """The current generation (read again only when the manifest changed)."""
        stamp = _manifest.manifest_stamp(self.path)
        if self._snapshot is None or stamp != self._snapshot.stamp:
            snapshot = _manifest.read(self.path)
            if snapshot is None:
                raise StoreError(f"store manifest {os.path.join(self.path, _manifest.MANIFEST)} "
                                 f"is missing")
            self._accept(snapshot)
        assert self._snapshot is not None
        return self._snapshot

    def _accept(self, snapshot: _manifest.Snapshot) -> None:
        listed = _listed(snapshot.data)
        self._mapped = {k: v for k, v in self._mapped.items() if k in listed}
        self._snapshot = snapshot

    def _open(self, interval: str, entry: dict[str, Any]) -> Mapped:
        mapped = self._mapped.get(entry["file"])
        if mapped is None:
            pa, _ = _arrow()
            mapped = open_file(pa, self.path, entry, bars_schema(pa, interval))
            self._mapped[entry["file"]] = mapped
        return mapped

    def _files(self, interval: str,
               choose: Callable[[list[dict[str, Any]]], list[dict[str, Any]]] = list,
               ) -> list[Mapped]:
        """The chosen files of the current generation, mapped. A file gone
        because a later generation was committed and vacuumed meanwhile sends
        the read to that generation; a file missing from the current one is a
        StoreError naming it."""
        while True:
            snapshot = self._current()
            try:
                return [self._open(interval, e) for e in choose(snapshot.files(interval))]
            except FileNotFoundError as e:
                if _manifest.manifest_stamp(self.path) == snapshot.stamp:
                    raise StoreError(f"store file missing: {e.filename or e}") from None

    # --- reading ------------------------------------------------------------------

    def bars(self, symbols: object = None, interval: object = "1d", *, start: object = None,
             end: object = None, columns: Iterable[str] | None = None,
             adjust: str | None = None) -> Table:
        """The stored bars of ``symbols`` (any spellings; None: every symbol)
        within ``start``..``end`` (inclusive; dates or times), sorted by
        symbol then time, as a pelqo.Table of the bars schema (``columns``:
        those columns only, in that order). ``adjust="qfq"`` or ``"hfq"``
        adjusts prices and volume with the stored events (pelqo.adjust) over
        each symbol's whole stored history, then keeps ``start``..``end``."""
        name = interval_of(interval)
        pa, _ = _arrow()
        wanted = None if symbols is None else _symbols(symbols)
        lo, hi = _raw_bound(name, start, False), _raw_bound(name, end, True)
        schema = bars_schema(pa, name)
        picked = None if columns is None else list(columns)
        if picked is not None:
            for column in picked:
                if column not in schema.names:
                    raise ValueError(f"no column {column!r} in the store's bars; there are "
                                     f"{', '.join(schema.names)}")
        if adjust not in (None, "qfq", "hfq"):
            raise ValueError(f"adjust must be None, 'qfq' or 'hfq', not {adjust!r}")

        def overlapping(entries: list[dict[str, Any]]) -> list[dict[str, Any]]:
            return [e for e in entries
                    if (lo is None or e["last"] >= lo) and (hi is None or e["first"] <= hi)]

        from pelqo.store._read import gather, plan_ranges

        if adjust is not None:
            # Adjusted prices depend on the whole history (a forward
            # adjustment on its last bar, a backward one on its first): the
            # window is cut from the whole history adjusted, so that windows
            # read apart join up.
            from pelqo.adjustment import adjust as adjust_bars

            files = self._files(name)
            table = gather(pa, schema, files, *plan_ranges(files, wanted, None, None))
            events = self.xdxr(wanted)
            if len(events):  # (bars imported from files come without events)
                table = adjust_bars(table, events, kind="qfq" if adjust == "qfq" else "hfq")
            if lo is not None or hi is not None:
                table = _within(pa, table, lo, hi)
        else:
            files = self._files(name, overlapping)
            ranges, ordered = plan_ranges(files, wanted, lo, hi)
            if ordered:
                return gather(pa, schema, files, ranges, True, picked)
            table = gather(pa, schema, files, ranges, ordered)
        if picked is not None:
            table = _select(pa, table, picked)
        return table

    def symbols(self, interval: object = "1d") -> list[str]:
        """Every symbol with bars of ``interval``, sorted."""
        files = self._files(interval_of(interval))
        return sorted(set().union(*(m.symbols for m in files)))

    def coverage(self, interval: object = "1d") -> Table:
        """One row per stored symbol: ``symbol``, ``first`` and ``last`` (the
        times of its first and last bar) and ``rows``."""
        name = interval_of(interval)
        pa, _ = _arrow()
        from pelqo.store._read import coverage_arrays

        symbols, first, last, rows = coverage_arrays(self._files(name))
        kind = bars_schema(pa, name).field(3).type
        raw = pa.int32() if kind == pa.date32() else pa.int64()
        batch = pa.record_batch([pa.array(symbols, pa.string()),
                                 pa.array(first, pa.int64()).cast(raw).cast(kind),
                                 pa.array(last, pa.int64()).cast(raw).cast(kind),
                                 pa.array(rows, pa.int64())],
                                names=["symbol", "first", "last", "rows"])
        from pelqo._bulk import gather_batches

        result: Table = gather_batches([batch], None)
        return result

    def xdxr(self, symbols: object = None) -> Table:
        """The stored ex-rights events of ``symbols`` (None: all), sorted by
        symbol and date, with the columns ``pool.xdxr`` gives."""
        pa, pc = _arrow()
        table = self._events(pa)
        if table is None:
            return _empty_events(pa)
        if symbols is not None:
            table = table.filter(pc.is_in(table["symbol"], pa.array(_symbols(symbols),
                                                                       pa.string())))
        from pelqo._bulk import gather_batches

        result: Table = gather_batches(table.combine_chunks().to_batches() or
                                       [pa.RecordBatch.from_pylist([], schema=table.schema)],
                                       None)
        return result

    def _events(self, pa: Any) -> Any:
        while True:
            snapshot = self._current()
            entry = snapshot.data.get("xdxr")
            if entry is None:
                return None
            try:
                return read_events(pa, self.path, entry)
            except FileNotFoundError as e:
                if _manifest.manifest_stamp(self.path) == snapshot.stamp:
                    raise StoreError(f"store file missing: {e.filename or e}") from None

    def dataset(self, interval: object = "1d") -> Any:
        """The current generation's bars files of ``interval`` as a
        ``pyarrow.dataset.Dataset`` (DuckDB, polars and Dask read it). Its
        rows are grouped by file, not sorted across them."""
        name = interval_of(interval)
        pa, _ = _arrow()
        import pyarrow.dataset as ds  # type: ignore[import-untyped,unused-ignore]

        files = self._files(name)
        return ds.dataset([os.path.join(self.path, m.name) for m in files],
                          schema=bars_schema(pa, name), format="ipc")

    def info(self) -> dict[str, Any]:
        """The current generation: its number, and per interval the files,
        bars, symbols, first and last time and bytes on disk."""
        snapshot = self._current()
        out: dict[str, Any] = {"path": self.path, "generation": snapshot.generation,
                               "intervals": {}}
        for name in INTERVALS:
            entries = snapshot.files(name)
            if not entries:
                continue
            cover = self.coverage(name)
            out["intervals"][name] = {
                "files": len(entries), "bars": sum(e["rows"] for e in entries),
                "symbols": len(cover), "bytes": sum(e["bytes"] for e in entries),
                "first": min(cover["first"]) if len(cover) else None,
                "last": max(cover["last"]) if len(cover) else None,
            }
        events = snapshot.data.get("xdxr")
        out["xdxr"] = 0 if events is None else events["rows"]
        return out

    # --- writing ------------------------------------------------------------------

    def write(self, table: object, interval: object = "1d") -> None:
        """Merges a bars table (a pelqo.Table or any Arrow stream) into the
        store: rows whose (symbol, time) is new are added, those stored
        already are replaced. ValueError for a missing or mistyped column or
        an unknown interval, before anything changes. A table without
        ``symbol`` (bar files: ``pelqo.read_bars(folder)``) takes it from
        ``market`` and ``code``."""
        name = interval_of(interval)
        pa, pc = _arrow()
        self._put(name, fit_bars(pa, pc, table, name))

    def _put(self, interval: str, fitted: Any, cut: Mapping[str, int] | None = None) -> int:
        """Commits `fitted` (and the cut, see Merge.put) as a new generation;
        returns the stored rows it replaced or removed."""
        if not len(fitted) and not cut:
            return 0
        pa, _ = _arrow()
        from pelqo.store._write import Merge

        with _manifest.writer_lock(self.path):
            snapshot = self._fresh()
            merge = Merge(pa, self.path, interval, is_intraday(INTERVALS[interval]),
                          snapshot.files(interval), lambda e: self._open(interval, e),
                          snapshot.generation + 1, _manifest.Syncs(self.durable))
            merge.put(fitted, cut)
            self._commit(snapshot, {interval: merge.entries}, merge.written, merge.syncs)
        return merge.replaced

    def _fresh(self) -> _manifest.Snapshot:
        """The current generation, read now (a writer holds the lock)."""
        snapshot = _manifest.read(self.path, self._snapshot)
        if snapshot is None:
            raise StoreError(f"store manifest {os.path.join(self.path, _manifest.MANIFEST)} "
                             f"is missing")
        self._accept(snapshot)
        return snapshot

    def _commit(self, snapshot: _manifest.Snapshot, bars: dict[str, list[dict[str, Any]]],
                mapped: Mapping[str, Mapped] | None = None,
                syncs: _manifest.Syncs | None = None, **changes: Any) -> None:
        """Commits `snapshot` changed by `bars` and `changes` and makes it this
        Store's current generation, with the files the writer `mapped` (and
        the `syncs` it started)."""
        data = dict(snapshot.data)
        data["bars"] = {**data["bars"], **bars}
        data["bars"] = {k: v for k, v in data["bars"].items() if v}
        data.update(changes)
        data["generation"] = snapshot.generation + 1
        written = sorted(_listed(data) - _listed(snapshot.data))
        self._accept(_manifest.commit(self.path, data, written,
                                      syncs or _manifest.Syncs(self.durable)))
        self._mapped.update(mapped or {})

    def _put_events(self, events: Any, symbols: list[str]) -> None:
        """Replaces the stored events of `symbols` by `events`."""
        pa, pc = _arrow()
        with _manifest.writer_lock(self.path):
            snapshot = self._fresh()
            stored = self._events(pa)
            parts = [events.replace_schema_metadata(None)]
            if stored is not None:
                keep = pc.invert(pc.is_in(stored["symbol"], pa.array(symbols, pa.string())))
                parts.insert(0, stored.filter(keep).replace_schema_metadata(None))
            table = pa.concat_tables(parts, promote_options="permissive")
            keys = [("symbol", "ascending")] + ([("date", "ascending")]
                                                 if "date" in table.column_names else [])
            table = table.sort_by(keys)
            entry = write_file(pa, self.path, new_name("events", "xdxr", snapshot.generation + 1),
                               table)
            self._commit(snapshot, {}, xdxr=entry)

    def compact(self, interval: object = None) -> int:
        """Folds each period's files (a year of daily bars, a month of
        intraday ones) into one, for ``interval`` or every interval; returns
        how many files fewer the store lists. ``vacuum()`` then frees the
        space of the files folded."""
        names = list(INTERVALS) if interval is None else [interval_of(interval)]
        pa, _ = _arrow()
        from pelqo.store._write import Merge

        with _manifest.writer_lock(self.path):
            snapshot = self._fresh()
            before = sum(len(snapshot.files(n)) for n in names)
            changed: dict[str, list[dict[str, Any]]] = {}
            written: dict[str, Mapped] = {}
            syncs = _manifest.Syncs(self.durable)
            for name in names:
                entries = snapshot.files(name)
                merge = Merge(pa, self.path, name, is_intraday(INTERVALS[name]), entries,
                              functools.partial(self._open, name), snapshot.generation + 1,
                              syncs)
                for period in sorted({e["period"] for e in entries}):
                    merge.fold(period)
                if len(merge.entries) != len(entries):
                    changed[name] = merge.entries
                    written.update(merge.written)
            if changed:
                self._commit(snapshot, changed, written, syncs)
            after = sum(len(changed.get(n, snapshot.files(n))) for n in names)
            return before - after

    def vacuum(self) -> list[str]:
        """Removes the files the current generation does not list (those it
        replaced, and a killed writer's leftovers); returns their names. A
        reader still on an older generation moves to the current one."""
        with _manifest.writer_lock(self.path):
            snapshot = self._fresh()
            listed = _listed(snapshot.data)
            removed = []
            for folder in ("bars", "events"):
                for parent, _, names in os.walk(os.path.join(self.path, folder)):
                    for n in names:
                        rel = os.path.relpath(os.path.join(parent, n), self.path)
                        if rel not in listed:
                            os.unlink(os.path.join(parent, n))
                            removed.append(rel)
            for n in os.listdir(self.path):
                if _manifest.is_temporary(n):
                    os.unlink(os.path.join(self.path, n))
                    removed.append(n)
            return sorted(removed)

    def check(self, servers: Iterable[tuple[str, int]] | None = None, *,
              connections: int = 8) -> list[str]:
        """Every problem found, as text naming the file or the symbol (empty
        when the store is sound): a listed file missing, of another size or
        checksum, unreadable, with rows, order or time range other than the
        manifest says, or a (symbol, time) stored twice. With ``servers``,
        also each stored symbol's bars against theirs, from their first bar
        to its last stored one: a bar they have that the store lacks (a
        gap), holds otherwise, or they do not have. That downloads every
        stored history again."""
        from pelqo.store._check import check, server_problems

        pa, pc = _arrow()
        snapshot = self._current()
        problems = check(pa, self.path, snapshot)
        if servers is not None and not problems:
            listed = list(servers)
            for name in INTERVALS:
                if snapshot.files(name):
                    problems += server_problems(pa, pc, self, name, listed, connections)
        return problems

    def sync(self, servers: Iterable[tuple[str, int]], symbols: Iterable[object],
             interval: object = "1d", *, start: object, connections: int = 8,
             retries: int = 2, progress: object = False, xdxr: bool = True,
             errors: str = "raise", batch: int = 500) -> SyncReport:
        """Brings the store up to date from quote servers through a Pool:
        for each security, from its last stored bar (read again: a bar the
        server now has otherwise is replaced and counted), or from ``start``
        when none is stored. Commits every ``batch`` securities, each only
        with its whole range, so a sync that dies keeps what it committed.
        ``xdxr``: refreshes the synced securities' events too. Securities
        that do not arrive are listed in the report; ``errors="raise"`` then
        raises ``SyncError`` (after committing the others)."""
        from pelqo.store._sync import sync

        report: SyncReport = sync(self, servers, symbols, interval, start=start,
                                  connections=connections, retries=retries, progress=progress,
                                  xdxr=xdxr, errors=errors, batch=batch)
        return report

    # --- helpers for sync -------------------------------------------------------

    def _last_bars(self, interval: str, symbols: list[str]) -> Any:
        """The latest stored bar of each of `symbols` that has one, as a
        pyarrow Table sorted by symbol."""
        pa, _ = _arrow()
        import numpy as np

        from pelqo.store._read import gather, last_rows

        files = self._files(interval)
        found = last_rows(files, symbols)

        ranges = np.array([(k, row, row + 1) for _, (k, row) in sorted(found.items())],
                          dtype=np.int64).reshape(-1, 3)
        return pa.table(gather(pa, bars_schema(pa, interval), files, ranges, True))


def _listed(data: dict[str, Any]) -> set[str]:
    """Every file a manifest lists."""
    listed = {e["file"] for files in data["bars"].values() for e in files}
    if data.get("xdxr"):
        listed.add(data["xdxr"]["file"])
    return listed


def _select(pa: Any, table: Table, columns: list[str]) -> Table:
    from pelqo._bulk import gather_batches

    batch = pa.table(table).select(columns).combine_chunks()
    result: Table = gather_batches(batch.to_batches() or
                                   [pa.RecordBatch.from_pylist([], schema=batch.schema)], None)
    return result


def _within(pa: Any, table: Table, lo: int | None, hi: int | None) -> Table:
    """The rows of `table` whose time (days or seconds) is within lo..hi."""
    from pelqo.store._files import raw_times
    import numpy as np

    arrow = pa.table(table)
    times = raw_times(np, arrow.column(3))
    keep = np.ones(len(times), dtype=bool)
    if lo is not None:
        keep &= times >= lo
    if hi is not None:
        keep &= times <= hi
    return _select(pa, arrow.filter(pa.array(keep)), arrow.column_names)


def _empty_events(pa: Any) -> Table:
    from pelqo._bulk import gather_batches

    schema = pa.schema([("symbol", pa.string()), ("market", pa.uint8()), ("code", pa.string()),
                        ("date", pa.date32())])
    result: Table = gather_batches([pa.RecordBatch.from_pylist([], schema=schema)], None)
    return result
