"""Merging a fitted bars table into a generation: the files each period
gains, and those rewritten without the rows the new ones replace."""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping
from typing import Any


from pelqo.store._files import KEY_SHIFT, Mapped, new_name, raw_times, write_bars
from pelqo.store._manifest import Syncs

# A period whose files grow past this many is folded into one file.
MAX_FILES_PER_PERIOD = 24


def period_of(times: Any, intraday: bool) -> Any:
    """The period of each time as a number: its year (daily and longer bars)
    or its month since 1970 (intraday bars)."""
    import numpy as np

    if intraday:
        return times.astype("datetime64[s]").astype("datetime64[M]").astype(np.int64)
    return times.astype("datetime64[D]").astype("datetime64[Y]").astype(np.int64) + 1970


def period_label(period: int, intraday: bool) -> str:
    """A period as the manifest and file names write it: "2024", "2024-03"."""
    if intraday:
        return f"{1970 + period // 12}-{period % 12 + 1:02d}"
    return str(period)


class Merge:
    """The files of one interval as a commit changes them."""

    def __init__(self, pa: Any, root: str, interval: str, intraday: bool,
                 entries: list[dict[str, Any]], open_file: Callable[[dict[str, Any]], Mapped],
                 generation: int, syncs: Syncs) -> None:
        self.pa, self.root, self.interval, self.intraday = pa, root, interval, intraday
        self.entries = list(entries)
        self.open_file = open_file
        self.generation = generation
        # Each file written starts its sync to disk (of a durable store) at once.
        self.syncs = syncs
        self.replaced = 0
        # The files this commit writes, mapped as written.
        self.written: dict[str, Mapped] = {}

    def _write(self, period: str, table: Any, span: tuple[int, int] | None = None
               ) -> dict[str, Any]:
        """Writes a file of `period` (its first and last time: `span`, when
        the caller knows them) and returns its entry."""
        folder = os.path.join(self.root, "bars", self.interval)
        new_folder = not os.path.isdir(folder)
        entry, mapped = write_bars(self.pa, self.root, new_name(f"bars/{self.interval}", period,
                                                                 self.generation), table)
        self.syncs.start(os.path.join(self.root, entry["file"]))
        if new_folder:
            self.syncs.start(folder)  # and "bars", which lists it
        self.written[entry["file"]] = mapped
        if span is None:
            span = int(mapped.times.min()), int(mapped.times.max())
        entry.update(period=period, first=span[0], last=span[1])
        return entry

    def put(self, table: Any, cut: Mapping[str, int] | None = None) -> None:
        """Adds the rows of `table` (fitted: sorted, one per key), replacing
        stored rows of the same keys, and removes each symbol's stored rows at
        or after its time in `cut`."""
        import numpy as np

        cut = dict(cut or {})
        times = raw_times(np, table.column(3))
        # Each period's rows: all of them (one period: a day's bars, or a
        # month's), or those of its number, taken one period at a time.
        parts: dict[str, Any] = {}
        numbers = None
        if len(times):
            lo, hi = period_of(np.array([times.min(), times.max()]), self.intraday).tolist()
            if lo == hi:
                parts[period_label(lo, self.intraday)] = table
            else:
                numbers = period_of(times, self.intraday)
                for number in np.unique(numbers).tolist():
                    parts[period_label(number, self.intraday)] = number
        if cut:
            lowest = min(cut.values())
            for e in self.entries:
                if e["last"] >= lowest:
                    parts.setdefault(e["period"], None)
        for period in sorted(parts):
            part = parts.pop(period)
            if part is table:
                self._put_period(period, table, cut, times)
            elif part is None:
                self._put_period(period, table.slice(0, 0), cut)
            else:
                self._put_period(period, table.filter(self.pa.array(numbers == part)), cut)
        self._fold_crowded()

    def _put_period(self, period: str, rows: Any, cut: dict[str, int],
                    times: Any = None) -> None:
        import numpy as np

        if times is None:
            times = raw_times(np, rows.column(3))
        lo = int(times.min()) if len(rows) else None
        hi = int(times.max()) if len(rows) else None
        lowest_cut = min(cut.values()) if cut else None
        kept = []
        for entry in self.entries:
            hit = entry["period"] == period and (
                (lo is not None and entry["first"] <= hi and entry["last"] >= lo)
                or (lowest_cut is not None and entry["last"] >= lowest_cut))
            if not hit:
                kept.append(entry)
                continue
            mapped = self.open_file(entry)
            drop = _stale_rows(mapped, rows, times, cut)
            if not drop.any():
                kept.append(entry)
                continue
            self.replaced += int(drop.sum())
            rest = self.pa.Table.from_batches([mapped.batch]).filter(self.pa.array(~drop))
            if len(rest):
                kept.append(self._write(period, rest.replace_schema_metadata(None)))
        if lo is not None and hi is not None:
            kept.append(self._write(period, rows, (lo, hi)))
        self.entries = kept

    def _fold_crowded(self) -> None:
        counts: dict[str, int] = {}
        for e in self.entries:
            counts[e["period"]] = counts.get(e["period"], 0) + 1
        for period, n in counts.items():
            if n > MAX_FILES_PER_PERIOD:
                self.fold(period, keep_large=True)

    def fold(self, period: str, *, keep_large: bool = False) -> None:
        """Merges the files of `period` into one: every file, or with
        `keep_large` all but the largest ones, each of which holds more rows
        than the files smaller than it together (a year's file beside its
        days is not written again for every few weeks of days; a fold's file
        joins those of later folds once they add up to it)."""
        mine = sorted((e for e in self.entries if e["period"] == period),
                      key=lambda e: e["rows"], reverse=True)
        if keep_large:
            smaller = sum(e["rows"] for e in mine)
            while len(mine) > 2 and mine[0]["rows"] > smaller - mine[0]["rows"]:
                smaller -= mine.pop(0)["rows"]
        if len(mine) < 2:
            return
        import numpy as np

        files = [self.open_file(e) for e in mine]
        # The rows in (symbol, time) order by numbers, not by text: each
        # row's symbol as its place among all the files' symbols, above its
        # time (the files of a day share one list of symbols).
        lists = {id(m.symbols): m.symbols for m in files}
        everything = np.array(sorted(set().union(*lists.values())))
        places = {k: np.searchsorted(everything, np.array(v)).astype(np.int64)
                  for k, v in lists.items()}
        keys = np.concatenate([(np.repeat(places[id(m.symbols)], np.diff(m.starts)) << KEY_SHIFT)
                               + m.times.astype(np.int64) for m in files])
        table = self.pa.concat_tables([self.pa.Table.from_batches([m.batch])
                                       .replace_schema_metadata(None) for m in files])
        table = table.take(self.pa.array(np.argsort(keys, kind="stable")))
        folded = {e["file"] for e in mine}
        self.entries = [e for e in self.entries if e["file"] not in folded]
        self.entries.append(self._write(period, table))


def _stale_rows(mapped: Mapped, rows: Any, times: Any, cut: dict[str, int]) -> Any:
    """A mask of the file's rows that `rows` replace or `cut` removes."""
    import numpy as np
    import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

    drop = np.zeros(mapped.batch.num_rows, dtype=bool)
    keys = mapped.keys()
    if len(rows):
        column = mapped.batch.column(0)
        distinct = column.take(mapped.starts[:-1]) if len(mapped.starts) - 1 != len(column) \
            else column
        local = pc.index_in(rows.column(0), value_set=distinct)
        local = local.fill_null(-1).to_numpy(zero_copy_only=False).astype(np.int64)
        known = local >= 0
        if known.any():
            incoming = (local[known] << KEY_SHIFT) + times[known].astype(np.int64)
            drop |= np.isin(keys, incoming)
    for symbol, after in cut.items():
        p = mapped.find(symbol)
        if p is None:
            continue
        start = int(np.searchsorted(keys, (p << KEY_SHIFT) + after, side="left"))
        drop[start:int(mapped.starts[p + 1])] = True
    return drop
