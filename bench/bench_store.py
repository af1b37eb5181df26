"""pelqo.Store side by side with the two stores researchers use today, on
2,000 symbols x 2,500 trading days (5 M daily bars), in interleaved rounds
(the machine's speed drifts): the median of the per-round ratios.

  - a DuckDB database file, one table, rows inserted sorted by (symbol, date);
  - a pyarrow dataset of one Parquet file per year, sorted by (symbol, date);
  - the store, written once and compacted.

Each round times, for each of the three:
  1. appending one new day for every symbol (target: no slower than the
     faster of the other two; and like for like, the store without syncs
     no slower than the Parquet files, which nobody syncs, the store that
     syncs every commit no slower than DuckDB, which syncs its log);
  2. one symbol's whole history (target: >= 2x faster than the faster);
  3. one closed year's day cross-section: every symbol on one date
     (target: >= 2x faster);
  4. a full scan to a table (target: no slower than the faster): the store
     to a pelqo.Table sorted by symbol then date, the others to a
     pyarrow.Table in their own order (no sort: their fastest scan);
  5. one symbol's closed year and 6. a closed year of every symbol (one
     run of one year file: the reads the store lends out of the mapped
     file rather than copy).
and reports each store's size on disk. The reads are also timed with the
store copying every read ("copied reads", the read path before it lent
runs of one file), beside the lending store in the same rounds.

    PYTHONPATH=. python bench/bench_store.py [--quick]
"""

from __future__ import annotations

import datetime as dt
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as ds
import pyarrow.parquet as pq

import pelqo
from pelqo import _bulk
from pelqo.store import Store

QUICK = "--quick" in sys.argv
SYMBOLS = 200 if QUICK else 2000
DAYS = 250 if QUICK else 2500
ROUNDS = 3 if QUICK else 7
FIRST_DAY = np.datetime64("2015-01-05")


def trading_days(count: int, first=FIRST_DAY):
    return np.busday_offset(first, np.arange(count), roll="forward").astype("datetime64[D]")


def securities(n: int):
    out = []
    for i in range(n):
        market, code = (0, f"{i // 2 + 1:06d}") if i % 2 == 0 else (1, f"{600000 + i // 2:06d}")
        out.append((("sz" if market == 0 else "sh") + code, market, code))
    return sorted(out)


def bars(secs, days, seed):
    rng = np.random.default_rng(seed)
    n = len(secs) * len(days)
    index = np.repeat(np.arange(len(secs)), len(days))
    close = 10 + np.abs(rng.standard_normal(n).cumsum() * 0.01)
    return pa.table({
        "symbol": pa.array([s for s, _, _ in secs], pa.string()).take(index),
        "market": pa.array(np.array([m for _, m, _ in secs], np.uint8)[index]),
        "code": pa.array([c for _, _, c in secs], pa.string()).take(index),
        "date": pa.array(np.tile(days, len(secs))),
        "open": close * 1.001, "high": close * 1.01, "low": close * 0.99, "close": close,
        "volume": rng.integers(1000, 10**7, n).astype(np.float64),
        "amount": rng.uniform(1e5, 1e9, n),
    })


def folder_bytes(path: str) -> int:
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(a, f)) for a, _, fs in os.walk(path) for f in fs)


class DuckDB:
    name = "DuckDB file"

    def __init__(self, root, history):
        import duckdb

        self.path = os.path.join(root, "bars.duckdb")
        self.con = duckdb.connect(self.path)
        self.con.register("history", history)
        self.con.execute("create table bars as select * from history")
        self.con.unregister("history")
        self.con.execute("checkpoint")

    def append(self, day):
        self.con.register("day", day)
        self.con.execute("insert into bars select * from day")
        self.con.unregister("day")

    def symbol(self, symbol):
        return self.con.sql("select * from bars where symbol = $1 order by date",
                            params=[symbol]).to_arrow_table()

    def cross_section(self, day):
        return self.con.sql("select * from bars where date = $1 order by symbol",
                            params=[day]).to_arrow_table()

    def scan(self):
        return self.con.sql("select * from bars").to_arrow_table()

    def symbol_year(self, symbol, year):
        return self.con.sql("select * from bars where symbol = $1 and date between $2 and $3 "
                            "order by date", params=[symbol, *year_bounds(year)]).to_arrow_table()

    def year(self, year):
        return self.con.sql("select * from bars where date between $1 and $2 "
                            "order by symbol, date", params=[*year_bounds(year)]).to_arrow_table()


class Dataset:
    name = "pyarrow dataset"

    def __init__(self, root, history):
        self.root = os.path.join(root, "parquet")
        years = pc.year(history["date"])
        for year in pc.unique(years).to_pylist():
            part = history.filter(pc.equal(years, year))
            folder = os.path.join(self.root, f"year={year}")
            os.makedirs(folder)
            pq.write_table(part, os.path.join(folder, "part-0.parquet"))
        self.appended = 0

    def _dataset(self):
        return ds.dataset(self.root, format="parquet", partitioning="hive")

    def append(self, day):
        year = day["date"][0].as_py().year
        folder = os.path.join(self.root, f"year={year}")
        os.makedirs(folder, exist_ok=True)
        self.appended += 1
        pq.write_table(day, os.path.join(folder, f"append-{self.appended}.parquet"))

    def symbol(self, symbol):
        return self._dataset().to_table(filter=pc.field("symbol") == symbol)

    def cross_section(self, day):
        return self._dataset().to_table(filter=(pc.field("year") == day.year)
                                        & (pc.field("date") == pa.scalar(day)))

    def scan(self):
        return self._dataset().to_table()

    def symbol_year(self, symbol, year):
        return self._dataset().to_table(filter=(pc.field("year") == year)
                                        & (pc.field("symbol") == symbol))

    def year(self, year):
        return self._dataset().to_table(filter=pc.field("year") == year)


class PelqoStore:
    name = "pelqo.Store"

    def __init__(self, root, history, durable=True):
        if not durable:
            self.name = "Store, no sync"
        self.store = Store(os.path.join(root, "store" if durable else "store-nosync"),
                           durable=durable)
        self.store.write(history)
        self.store.compact()
        self.store.vacuum()

    def append(self, day):
        self.store.write(day)

    def symbol(self, symbol):
        return self.store.bars([symbol])

    def cross_section(self, day):
        return self.store.bars(start=day, end=day)

    def scan(self):
        return self.store.bars()

    def symbol_year(self, symbol, year):
        return self.store.bars([symbol], start=year_bounds(year)[0], end=year_bounds(year)[1])

    def year(self, year):
        return self.store.bars(start=year_bounds(year)[0], end=year_bounds(year)[1])


class CopiedReads(PelqoStore):
    """The synced store read with every read copied: the gather is told
    never to lend a file's memory."""

    name = "copied reads"

    def __init__(self, lending):
        self.store = lending.store

    def append(self, day):
        pass

    def _copied(method):
        def read(self, *args):
            lending = _bulk.gather_batches
            _bulk.gather_batches = lambda batches, ranges, lend=False: lending(batches, ranges, False)
            try:
                return method(self, *args)
            finally:
                _bulk.gather_batches = lending
        return read

    symbol = _copied(PelqoStore.symbol)
    cross_section = _copied(PelqoStore.cross_section)
    scan = _copied(PelqoStore.scan)
    symbol_year = _copied(PelqoStore.symbol_year)
    year = _copied(PelqoStore.year)


def year_bounds(year):
    return dt.date(year, 1, 1), dt.date(year, 12, 31)


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def main() -> None:
    secs = securities(SYMBOLS)
    days = trading_days(DAYS)
    history = bars(secs, days, 1)
    new_days = trading_days(ROUNDS, first=days[-1] + np.timedelta64(1, "D"))
    closed_year = int(str(days[len(days) // 2].astype("datetime64[Y]")))
    in_year = [d for d in days if d.astype("datetime64[Y]").astype(int) + 1970 == closed_year]
    root = tempfile.mkdtemp(prefix="bench-store-")
    try:
        print(f"{SYMBOLS} symbols x {DAYS} days = {len(history):,} bars; {ROUNDS} rounds")
        started = time.perf_counter()
        stores = [DuckDB(root, history), Dataset(root, history), PelqoStore(root, history),
                  PelqoStore(root, history, durable=False)]
        stores.append(CopiedReads(stores[2]))
        print(f"built in {time.perf_counter() - started:.1f} s")
        # The build's writes reach the disk first, so that no round waits
        # on writing back what the build left dirty.
        os.sync()
        del history
        rng = np.random.default_rng(7)
        reads = ("symbol", "cross", "scan", "symbol_year", "year")
        times = {(s.name, what): [] for s in stores for what in ("append",) + reads}
        for r in range(ROUNDS):
            day = bars(secs, new_days[r:r + 1], 100 + r)
            symbol = secs[int(rng.integers(len(secs)))][0]
            date = in_year[int(rng.integers(len(in_year)))].astype(dt.date)
            # The copied reads run next to the lending store they compare
            # with, after it one round and before it the next.
            order = stores[:4] if r % 2 == 0 else stores[3::-1]
            order.insert(order.index(stores[2]) + (r % 2 == 0), stores[4])
            for s in order:
                times[s.name, "append"].append(timed(s.append, day))
            for s in order:
                times[s.name, "symbol"].append(timed(s.symbol, symbol))
            for s in order:
                times[s.name, "cross"].append(timed(s.cross_section, date))
            for s in order:
                times[s.name, "scan"].append(timed(s.scan))
            for s in order:
                times[s.name, "symbol_year"].append(timed(s.symbol_year, symbol, closed_year))
            for s in order:
                times[s.name, "year"].append(timed(s.year, closed_year))
        check = [len(s.symbol(secs[0][0])) for s in stores]
        assert len(set(check)) == 1, check
        print()
        print(f"{'':38}" + "".join(f"{s.name:>17}" for s in stores)
              + "   ratio (synced, no sync)  target   lent/copied")
        goals = {"append": ("append one day for every symbol", 1.0),
                 "symbol": ("one symbol's whole history", 2.0),
                 "cross": ("one day's cross-section (closed year)", 2.0),
                 "scan": ("full scan to a table", 1.0),
                 "symbol_year": ("one symbol's closed year", None),
                 "year": ("a closed year, every symbol", None)}

        def ratio(theirs, mine, what):
            return statistics.median(min(times[o.name, what][r] for o in theirs)
                                     / times[mine.name, what][r] for r in range(ROUNDS))

        for what, (label, target) in goals.items():
            medians = [statistics.median(times[s.name, what]) * 1e3 for s in stores]
            ratios = [ratio(stores[:2], mine, what) for mine in stores[2:4]]
            marks = ("" if target is None else
                     f">={target:g}x " + "/".join("ok" if x >= target else "missed" for x in ratios))
            shown = medians if what in reads else medians[:4]
            lent = f"{ratio(stores[4:], stores[2], what):>10.2f}x" if what in reads else ""
            print(f"{label:38}" + "".join(f"{m:>14.2f} ms" for m in shown)
                  + ("" if what in reads else f"{'-':>17}")
                  + f"   {ratios[0]:>6.2f}x {ratios[1]:>6.2f}x   {marks:<14}{lent}")
        # Appends like for like: the Parquet files are synced by no one, the
        # DuckDB file syncs its log on every commit.
        print("append one day, like for like:")
        for mine, theirs, why in ((stores[3], stores[1], "neither syncs"),
                                  (stores[2], stores[0], "both sync"),
                                  (stores[2], stores[1], "the syncs' cost")):
            x = ratio([theirs], mine, "append")
            mark = "" if why == "the syncs' cost" else (">=1x ok" if x >= 1 else ">=1x missed")
            print(f"  {mine.name} against {theirs.name} ({why}):".ljust(60)
                  + f"{x:>6.2f}x   {mark}")
        for s in stores[:4]:
            print(f"  {s.name}, each round:".ljust(40)
                  + " ".join(f"{t * 1e3:6.2f}" for t in times[s.name, "append"]) + " ms")
        sizes = [folder_bytes(stores[0].path), folder_bytes(stores[1].root)] + [
            folder_bytes(s.store.path) for s in stores[2:4]]
        print(f"{'size on disk':38}" + "".join(f"{b / 1e6:>14.1f} MB" for b in sizes))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
