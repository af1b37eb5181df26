"""Reads planned over mapped files: which rows of which file, in the order
of the result (symbol, then time), and the Table of those rows: lent out of
the mapped file when they are one run of it, else gathered."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from pelqo.store._files import KEY_SHIFT, Mapped
from pelqo.table import Table


def gather(pa: Any, schema: Any, files: list[Mapped], ranges: Any, ordered: bool,
           columns: list[str] | None = None) -> Table:
    """The rows of `ranges` as one Table (of `columns` only, when given and
    the rows are in order). Rows that are one run of one file are the
    file's own memory, which the Table keeps mapped while it lives (a file
    that vacuum removes meanwhile included)."""
    import numpy as np

    from pelqo._bulk import gather_batches

    # Only the files that hold rows of the read are handed over.
    used = np.unique(ranges[:, 0]) if len(ranges) else np.zeros(0, dtype=np.int64)
    if len(used) < len(files):
        files = [files[int(k)] for k in used]
        ranges = ranges.copy()
        ranges[:, 0] = np.searchsorted(used, ranges[:, 0])
    batches = [m.batch for m in files] or [pa.RecordBatch.from_pylist([], schema=schema)]
    if columns is not None:
        batches = [b.select(columns) for b in batches]
    table: Table = gather_batches(batches, ranges.reshape(-1), True)
    if not ordered:
        # Files whose times interleave for a symbol (a history written
        # around stored bars): sort the gathered rows.
        rows = pa.table(table).sort_by([("symbol", "ascending"),
                                        (schema.names[3], "ascending")])
        table = gather_batches(rows.combine_chunks().to_batches() or batches[:1], None)
    return table


def plan_ranges(files: Sequence[Mapped], symbols: Sequence[str] | None, lo: int | None,
                hi: int | None) -> tuple[Any, bool]:
    """(ranges, ordered): int64 triples (file, start, stop) of every run of
    rows to read, by symbol and then by the time the run starts, and whether
    the runs of each symbol follow each other in time (else the caller sorts
    the rows: files whose times interleave)."""
    import numpy as np

    if symbols is not None:
        wanted = sorted(set(symbols))
        rank = {s: i for i, s in enumerate(wanted)}
    else:
        lists = [m.symbols for m in files]
        # Files of one period after another mostly hold the same symbols.
        if all(other == lists[0] for other in lists[1:]):
            wanted = lists[0] if lists else []
        else:
            wanted = sorted(set().union(*lists))
    ranked: list[tuple[list[str], Any]] = []  # symbol lists met, with their ranks
    file_ids, global_ids, starts, stops, begins, ends = [], [], [], [], [], []
    for k, m in enumerate(files):
        ranks: Any
        if symbols is None:
            local = np.arange(len(m.symbols), dtype=np.int64)
            ranks = local if m.symbols == wanted else next(
                (r for listed, r in ranked if listed == m.symbols), None)
            if ranks is None:
                # Every file's symbols are sorted and among the wanted ones:
                # their ranks are where they sort in.
                ranks = np.searchsorted(np.array(wanted), np.array(m.symbols)).astype(np.int64)
                ranked.append((m.symbols, ranks))
        else:
            pairs = [(p, rank[s]) for s in wanted if (p := m.find(s)) is not None]
            if not pairs:
                continue
            local = np.fromiter((p for p, _ in pairs), dtype=np.int64, count=len(pairs))
            ranks = np.fromiter((r for _, r in pairs), dtype=np.int64, count=len(pairs))
        first, last = m.starts[local], m.starts[local + 1]
        if lo is not None or hi is not None:
            keys, base = m.keys(), local << KEY_SHIFT
            if lo is not None:
                first = np.searchsorted(keys, base + lo, side="left")
            if hi is not None:
                last = np.searchsorted(keys, base + hi, side="right")
        keep = last > first
        file_ids.append(np.full(int(keep.sum()), k, dtype=np.int64))
        global_ids.append(ranks[keep])
        starts.append(first[keep])
        stops.append(last[keep])
        begins.append(m.times[first[keep]].astype(np.int64))
        ends.append(m.times[last[keep] - 1].astype(np.int64))
    if not file_ids:
        return np.zeros((0, 3), dtype=np.int64), True
    fid, gid = np.concatenate(file_ids), np.concatenate(global_ids)
    start, stop = np.concatenate(starts), np.concatenate(stops)
    begin, end = np.concatenate(begins), np.concatenate(ends)
    if len(files) > 1:
        order = np.lexsort((begin, gid))
        fid, gid, start, stop = fid[order], gid[order], start[order], stop[order]
        begin, end = begin[order], end[order]
    same = gid[1:] == gid[:-1]
    ordered = not bool(np.any(same & (end[:-1] >= begin[1:])))
    return np.stack([fid, start, stop], axis=1).astype(np.int64), ordered


def last_rows(files: Sequence[Mapped], symbols: Sequence[str]) -> dict[str, tuple[int, int]]:
    """For each symbol stored, (file index, row) of its latest bar."""
    best: dict[str, tuple[int, int, int]] = {}
    for k, m in enumerate(files):
        for s in symbols:
            p = m.find(s)
            if p is None:
                continue
            row = int(m.starts[p + 1]) - 1
            t = int(m.times[row])
            if s not in best or t > best[s][0]:
                best[s] = (t, k, row)
    return {s: (k, row) for s, (_, k, row) in best.items()}


def coverage_arrays(files: Sequence[Mapped]) -> tuple[list[str], Any, Any, Any]:
    """Every symbol stored (sorted) with its first and last time and rows."""
    import numpy as np

    everything: set[str] = set()
    for m in files:
        everything.update(m.symbols)
    symbols = sorted(everything)
    rank = {s: i for i, s in enumerate(symbols)}
    n = len(symbols)
    first = np.full(n, np.iinfo(np.int64).max, dtype=np.int64)
    last = np.full(n, np.iinfo(np.int64).min, dtype=np.int64)
    rows = np.zeros(n, dtype=np.int64)
    for m in files:
        ids = np.fromiter((rank[s] for s in m.symbols), dtype=np.int64, count=len(m.symbols))
        np.minimum.at(first, ids, m.times[m.starts[:-1]].astype(np.int64))
        np.maximum.at(last, ids, m.times[m.starts[1:] - 1].astype(np.int64))
        np.add.at(rows, ids, np.diff(m.starts))
    return symbols, first, last, rows
