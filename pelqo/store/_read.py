"""Reads planned over mapped files: which rows of which file, in the order
of the result (symbol, then time)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any


from pelqo.store._files import KEY_SHIFT, Mapped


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
        everything = set()
        for m in files:
            everything.update(m.symbols)
        wanted = sorted(everything)
        rank = {s: i for i, s in enumerate(wanted)}
    file_ids, global_ids, starts, stops, begins, ends = [], [], [], [], [], []
    for k, m in enumerate(files):
        if symbols is None:
            local = np.arange(len(m.symbols), dtype=np.int64)
            ranks = np.fromiter((rank[s] for s in m.symbols), dtype=np.int64, count=len(m.symbols))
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
