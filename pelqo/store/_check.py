"""store.check(): every listed file whole and as the manifest says, and no
(symbol, time) stored twice."""

from __future__ import annotations

import os
from typing import Any


from pelqo.errors import StoreError
from pelqo.store._files import checksum, open_file, read_events
from pelqo.store._manifest import Snapshot
from pelqo.store._schema import bars_schema
from pelqo.store._write import period_label, period_of


def _file_problems(pa: Any, root: str, entry: dict[str, Any]) -> list[str]:
    name = entry["file"]
    path = os.path.join(root, name)
    if not os.path.exists(path):
        return [f"{name}: missing"]
    size = os.path.getsize(path)
    if size != entry["bytes"]:
        return [f"{name}: {size} bytes, the manifest lists {entry['bytes']}"]
    if checksum(path) != entry["crc32"]:
        return [f"{name}: checksum differs from the manifest's (the file is damaged)"]
    return []


def check(pa: Any, root: str, snapshot: Snapshot) -> list[str]:
    import numpy as np

    problems: list[str] = []
    for interval, entries in sorted(snapshot.data["bars"].items()):
        schema = bars_schema(pa, interval)
        intraday = schema.names[3] == "datetime"
        by_period: dict[str, list[Any]] = {}
        for entry in entries:
            found = _file_problems(pa, root, entry)
            if found:
                problems += found
                continue
            try:
                m = open_file(pa, root, entry, schema)
                m.batch.validate(full=True)
            except (StoreError, pa.ArrowException) as e:
                problems.append(f"{entry['file']}: {e}")
                continue
            name = entry["file"]
            symbols = m.batch.column(0).to_pylist()
            if symbols != [s for s, n in zip(m.symbols, np.diff(m.starts)) for _ in range(n)]:
                problems.append(f"{name}: the symbol index disagrees with the symbol column")
                continue
            if m.symbols != sorted(m.symbols):
                problems.append(f"{name}: symbols out of order")
            keys = m.keys()
            if len(keys) > 1 and not bool(np.all(np.diff(keys) > 0)):
                problems.append(f"{name}: bars out of time order or stored twice")
            times = m.times.astype(np.int64)
            if len(times) and (int(times.min()) != entry["first"] or
                               int(times.max()) != entry["last"]):
                problems.append(f"{name}: times {int(times.min())}..{int(times.max())}, the "
                                f"manifest lists {entry['first']}..{entry['last']}")
            periods = {period_label(int(p), intraday)
                       for p in np.unique(period_of(m.times, intraday))}
            if periods != {entry["period"]}:
                problems.append(f"{name}: bars outside its period {entry['period']}")
            by_period.setdefault(entry["period"], []).append(m)
        for period, files in sorted(by_period.items()):
            if len(files) < 2:
                continue
            stamped = np.concatenate([
                np.asarray(f.batch.column(0).to_pylist(), dtype=object).astype(str).astype(object)
                + "|" + f.times.astype(str).astype(object) for f in files])
            unique, counts = np.unique(stamped, return_counts=True)
            for key in unique[counts > 1][:5]:
                problems.append(f"{interval} {period}: bar {key} stored in more than one file")
    events = snapshot.data.get("xdxr")
    if events is not None:
        found = _file_problems(pa, root, events)
        if not found:
            try:
                read_events(pa, root, events).validate(full=True)
            except (StoreError, pa.ArrowException) as e:
                found = [f"{events['file']}: {e}"]
        problems += found
    return problems


def server_problems(pa: Any, pc: Any, store: Any, interval: str, servers: list[tuple[str, int]],
                    connections: int) -> list[str]:
    """The bars the servers have inside each stored symbol's range that the
    store lacks or holds otherwise, and the stored bars they do not have."""
    from pelqo.pool import Pool
    from pelqo.store._schema import PRICE_COLUMNS, fit_bars, time_column
    from pelqo.symbols import symbol_of

    cover = pa.table(store.coverage(interval))
    if not len(cover):
        return []
    time = time_column(interval)
    starts = dict(zip(cover["symbol"].to_pylist(), cover["first"].to_pylist()))
    opened: Any = Pool(servers, connections=connections)
    with opened as pool:
        got = pool.bars(list(starts), interval, start=starts, errors="collect")
    problems = [f"{interval} {symbol_of(f.market, f.code)}: not checked, the servers failed: "
                f"{f.error}" for f in got.failures or []]
    lost = {symbol_of(f.market, f.code) for f in got.failures or []}
    server = fit_bars(pa, pc, got, interval).join(
        cover.select(["symbol", "last"]), "symbol", join_type="inner")
    server = server.filter(pc.less_equal(server[time], server["last"])).drop_columns(["last"])
    # The comparison starts at each symbol's first bar on the servers: one
    # whose history reaches back less far is no gap of the store's.
    floors = server.group_by("symbol").aggregate([(time, "min")]).rename_columns(
        ["symbol", "floor"])
    for symbol in sorted(set(starts) - lost - set(floors["symbol"].to_pylist())):
        problems.append(f"{interval} {symbol}: the servers have none of its stored bars")
    stored = pa.table(store.bars(interval=interval))
    mine = stored.rename_columns([c if c in ("symbol", time) else f"stored_{c}"
                                  for c in stored.column_names])
    mine = mine.join(floors, "symbol", join_type="inner")
    mine = mine.filter(pc.greater_equal(mine[time], mine["floor"])).drop_columns(["floor"])
    both = server.join(mine, ["symbol", time], join_type="full outer")
    missing = pc.is_null(both["stored_close"])
    extra = pc.is_null(both["close"])
    unequal = pa.array([False] * len(both))
    for c in PRICE_COLUMNS:
        unequal = pc.or_(unequal, pc.fill_null(pc.not_equal(both[c], both[f"stored_{c}"]),
                                               False))
    differs = pc.and_(pc.invert(pc.or_(missing, extra)), unequal)
    for kind, mask in (("bars the servers have are missing", missing),
                       ("bars differ from the servers'", differs),
                       ("bars the servers do not have", extra)):
        rows = both.filter(mask).select(["symbol", time])
        if not len(rows):
            continue
        firsts = rows.group_by("symbol").aggregate([(time, "min"), (time, "count")])
        for symbol, first, count in zip(firsts["symbol"].to_pylist(),
                                        firsts[f"{time}_min"].to_pylist(),
                                        firsts[f"{time}_count"].to_pylist()):
            if symbol not in lost:
                problems.append(f"{interval} {symbol}: {count} {kind} (the first at {first})")
    return sorted(problems)
