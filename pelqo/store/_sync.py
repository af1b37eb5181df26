"""store.sync(): what is new on the quote servers, downloaded through a Pool
and committed a batch of securities at a time."""

from __future__ import annotations

import datetime as dt
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from pelqo import _bulk
from pelqo.store._schema import PRICE_COLUMNS, fit_bars, interval_of, time_column

if TYPE_CHECKING:
    from pelqo.store import Store, SyncReport

_EPOCH = dt.datetime(1970, 1, 1)


def _time_value(raw: int, intraday: bool) -> dt.date | dt.datetime:
    """A stored time (days or seconds) as the Pool takes a start."""
    if intraday:
        return _EPOCH + dt.timedelta(seconds=raw)
    return (_EPOCH + dt.timedelta(days=raw)).date()


def sync(store: Store, servers: Iterable[tuple[str, int]], symbols: Iterable[object],
         interval: object, *, start: object, connections: int, retries: int, progress: object,
         xdxr: bool, errors: str, batch: int) -> SyncReport:
    from pelqo.pool import Failure, Pool, _progress
    from pelqo.errors import SyncError
    from pelqo.store import SyncReport, _arrow, _symbols
    from pelqo.symbols import parse_time, symbol_of
    from pelqo.table import check_errors

    def lost_symbols(found: list[Failure]) -> set[str]:
        return {symbol_of(f.market, f.code) for f in found}

    name = interval_of(interval)
    check_errors(errors)
    batch = _bulk._integer(batch, "batch", 1)
    parse_time(start)  # a bad start fails before anything is asked
    wanted = list(dict.fromkeys(_symbols(symbols)))
    servers = list(servers)
    pa, pc = _arrow()
    intraday = time_column(name) == "datetime"
    report, finish = _progress(progress, "sync")  # type: ignore[arg-type]
    added = replaced = 0
    failures: list[Failure] = []
    try:
        opened: Any = Pool(servers, connections=connections, retries=retries)
        with opened as pool:
            for first in range(0, len(wanted), batch):
                chunk = wanted[first:first + batch]

                def step(done: int, total: int, first: int = first) -> None:
                    if report is not None:
                        report(first + done, len(wanted))

                lasts = _stored_lasts(store, name, chunk)
                starts = {s: (_time_value(lasts[s][0], intraday) if s in lasts else start)
                          for s in chunk}
                got = pool.bars(chunk, name, start=starts, errors="collect",
                                progress=step if report is not None else False)
                failures += got.failures or []
                table = fit_bars(pa, pc, got, name)
                rows, cut, new, changed = _new_rows(pa, pc, table, lasts)
                store._put(name, rows, cut)
                added += new
                replaced += changed
                if xdxr:
                    lost = lost_symbols(got.failures or [])
                    arrived = [s for s in chunk if s not in lost]
                    if arrived:
                        events = pool.xdxr(arrived, errors="collect")
                        failed = lost_symbols(events.failures or [])
                        failures += [f for f in events.failures or []
                                     if symbol_of(f.market, f.code) not in lost]
                        kept = [s for s in arrived if s not in failed]
                        if kept:
                            frame = pa.table(events)
                            frame = frame.filter(pc.is_in(frame["symbol"],
                                                          pa.array(kept, pa.string())))
                            store._put_events(frame, kept)
    finally:
        finish()
    result = SyncReport(added, replaced, failures)
    if failures and errors == "raise":
        shown = "; ".join(f"{symbol_of(f.market, f.code)}: {f.error}" for f in failures[:3])
        more = f"; and {len(failures) - 3} more" if len(failures) > 3 else ""
        raise SyncError(f"{len(failures)} securities did not arrive (the others are "
                        f"committed): {shown}{more}", result)
    return result


def _stored_lasts(store: Store, interval: str, symbols: list[str]
                  ) -> dict[str, tuple[int, tuple[float, ...]]]:
    """symbol -> (time, prices) of its latest stored bar."""
    from pelqo.store._files import raw_times

    import numpy as np

    last = store._last_bars(interval, symbols)
    times = raw_times(np, last.column(3)).tolist()
    values = list(zip(*(last[c].to_pylist() for c in PRICE_COLUMNS)))
    return {s: (t, v) for s, t, v in zip(last["symbol"].to_pylist(), times, values)}


def _new_rows(pa: Any, pc: Any, table: Any, lasts: dict[str, tuple[int, tuple[float, ...]]]
              ) -> tuple[Any, dict[str, int], int, int]:
    """(rows to write, cut, bars added, bars replaced): the server's rows
    from each symbol's last stored bar on, less that bar where the server's
    is the same; where it differs (or the server has none at that time) the
    stored one is cut and counted as replaced."""
    import numpy as np

    from pelqo.store._files import raw_times

    if not lasts or not len(table):
        return table, {}, len(table), 0
    stored = pc.is_in(table["symbol"], pa.array(sorted(lasts), pa.string()))
    at = np.flatnonzero(np.asarray(stored.to_numpy(zero_copy_only=False), dtype=bool))
    sub = table.take(pa.array(at, pa.int64()))
    times = raw_times(np, sub.column(3)).tolist()
    values = list(zip(*(sub[c].to_pylist() for c in PRICE_COLUMNS)))
    drop = np.zeros(len(table), dtype=bool)
    seen_at_last: dict[str, bool] = {}
    for position, symbol, t, v in zip(at, sub["symbol"].to_pylist(), times, values):
        last_time, last_values = lasts[symbol]
        if t == last_time:
            same = v == last_values
            seen_at_last[symbol] = same
            drop[position] = same
    cut = {s: lasts[s][0] for s in {str(x) for x in sub["symbol"].to_pylist()}
           if not seen_at_last.get(s, False)}
    rows = table.filter(pa.array(~drop)) if drop.any() else table
    return rows, cut, len(table) - int(drop.sum()) - sum(
        1 for s in cut if s in seen_at_last), len(cut)
