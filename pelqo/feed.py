"""A polling quote feed on a fixed schedule: ``pelqo.watch``.

    with pelqo.watch(servers, ["sh600036", "000001.SZ"], every=3) as feed:
        for snap in feed:                      # or: async for snap in feed
            print(snap.time, len(snap.table), snap.failures, snap.lag, snap.skipped)

Tick k is due at t0 + k * every on the monotonic clock, t0 being the moment
the first snapshot was asked for. A tick that cannot start in time (the
request before it, or the consumer, took too long) is skipped and counted in
the next snapshot's ``skipped``, never queued. Each tick is one
``Pool.quotes`` call with ``errors="collect"``: a security that does not
arrive is named in that snapshot's ``failures`` and the others arrive.

In a plain loop the request runs on the calling thread, which waits with the
interpreter lock released; Ctrl-C ends it within one wait slice. With
``async for`` the request runs on the feed's own thread while the event loop
keeps running; a consumer that is cancelled, or a feed closed meanwhile,
stops the request at once.
"""

from __future__ import annotations

import asyncio
import datetime
import math
import queue
import threading
import time
import weakref
from collections.abc import Callable, Iterable, Iterator
from typing import TYPE_CHECKING, Any, NamedTuple

from pelqo import _bulk
from pelqo.pool import Failure, Pool
from pelqo.symbols import Security, SecurityLike, parse_securities

if TYPE_CHECKING:
    from pelqo.table import Table

__all__ = ["watch", "Feed", "Snapshot"]

# The quote field that changes on every answer without the market moving.
_SERVER_STAMP = "servertime"
# How long a cancelled consumer holds up its event loop, at most, to stop
# its request and see the request's thread end.
_LOOP_PATIENCE = 0.05


class Snapshot(NamedTuple):
    """One tick of a feed.

    ``time``: the local wall-clock time the tick was due. ``table``: a quotes
    Table (with ``only_changed``, only the rows that changed). ``failures``:
    the securities that did not arrive this tick. ``lag``: seconds from the
    tick's due time until its quotes had arrived. ``skipped``: the ticks
    left out since the previous snapshot because it could not start in
    time."""

    time: datetime.datetime
    table: Table
    failures: list[Failure]
    lag: float
    skipped: int


class _Closed(Exception):
    """The feed was closed while a tick waited or ran."""


class _Ticket:
    """One request handed to the feed's thread: given up before it started,
    and when it ended."""

    def __init__(self) -> None:
        self.abandoned = False
        self.ended = threading.Event()


class _Grid:
    """Due times of the ticks: t0 + k * every on the monotonic clock."""

    def __init__(self, every: float) -> None:
        self.every = every
        self.t0: float | None = None
        self.wall0 = 0.0
        self.last = -1

    def plan(self, now: float) -> tuple[int, float, int]:
        """(tick, its due time, ticks skipped before it) of the next tick
        that can still start in time."""
        if self.t0 is None:
            self.t0, self.wall0 = now, time.time()
        tick = self.last + 1
        due = self.t0 + tick * self.every
        if now > due:
            tick = math.floor((now - self.t0) / self.every) + 1
            due = self.t0 + tick * self.every
        skipped = tick - self.last - 1
        self.last = tick
        return tick, due, skipped

    def wall(self, tick: int) -> datetime.datetime:
        return datetime.datetime.fromtimestamp(self.wall0 + tick * self.every)


class _Changes:
    """The rows of each table whose quote differs from the one last seen of
    the same security, in any field but the server's time stamp.

    A table of the same securities in the same order as the one before (the
    usual tick) is compared column by column, and a column whose bytes are
    those of the last one costs no row at all; any other table row by row,
    each against the last row seen of its security."""

    def __init__(self) -> None:
        self.table: Table | None = None
        self.keys: list[tuple[int, str]] = []
        self.older: dict[tuple[int, str], tuple[Any, ...]] = {}  # not in self.table

    def __call__(self, table: Table) -> Table:
        names = [n for n in table.columns if n != _SERVER_STAMP]
        keys = list(zip(table["market"].to_list(), table["code"].to_list()))
        last = self.table
        if last is not None and keys == self.keys:
            changed: set[int] = set()
            for n in names:
                if _raw(table[n]) != _raw(last[n]):
                    changed.update(i for i, (a, b) in
                                   enumerate(zip(table[n].to_list(), last[n].to_list())) if a != b)
            rows = sorted(changed)
        else:
            seen = dict(zip(self.keys, _rows(last, names))) if last is not None else {}
            for key, row in seen.items():
                self.older[key] = row
            rows = []
            for i, (key, row) in enumerate(zip(keys, _rows(table, names))):
                if self.older.pop(key, None) != row:
                    rows.append(i)
        self.table, self.keys = table, keys
        return table if len(rows) == len(table) else table._take(rows)


def _raw(column: Any) -> Any:
    """A column's values as bytes where it has a buffer (compared bit for
    bit, with its validity), else as a list."""
    try:
        values = memoryview(column).tobytes()
    except BufferError:  # text
        return column.to_list()
    validity = column.validity
    return values, None if validity is None else validity.tobytes()


def _rows(table: Table, names: list[str]) -> Iterator[tuple[Any, ...]]:
    return zip(*(table[n].to_list() for n in names))


class Feed:
    """Snapshots of quotes on a fixed schedule; made by :func:`watch`.

    An iterator and an async iterator of :class:`Snapshot`, and a context
    manager (sync or async) that closes it. It ends after ``count``
    snapshots or once closed; a pool it opened itself is closed with it, a
    pool it was given is left open."""

    def __init__(self, pool: Pool, owns_pool: bool, securities: list[Security], every: float,
                 only_changed: bool, count: int | None) -> None:
        self._pool = pool
        self._owns_pool = owns_pool
        self._securities = securities
        self._grid = _Grid(every)
        self._changes = _Changes() if only_changed else None
        self._count = count
        self._delivered = 0
        self._closed = False
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._caller: int | None = None  # the thread making the request now
        self._sleepers: set[tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]] = set()
        self._worker: threading.Thread | None = None
        self._jobs: queue.SimpleQueue[Callable[[], None] | None] = queue.SimpleQueue()

    @property
    def every(self) -> float:
        return self._grid.every

    @property
    def t0(self) -> float | None:
        """The monotonic time of tick 0 (``time.monotonic()``), once it began."""
        return self._grid.t0

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """End the feed: a request in flight is stopped, a wait for the next
        tick ends, and the feed's own pool is closed. Any thread may call it."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            sleepers = list(self._sleepers)
        self._stop.set()
        for loop, sleeper in sleepers:
            try:
                loop.call_soon_threadsafe(_wake, sleeper)
            except RuntimeError:  # that loop is closed already
                pass
        stopped = self._cancel_request()
        if self._worker is not None:
            self._jobs.put(None)
            if stopped and self._worker is not threading.current_thread():
                self._worker.join(_LOOP_PATIENCE)
        if self._owns_pool:
            self._close_pool()

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"{self._delivered} snapshots"
        return (f"Feed({len(self._securities)} securities, every={self.every}, "
                f"only_changed={self._changes is not None}, count={self._count}, {state})")

    # --- sync ---------------------------------------------------------------

    def __enter__(self) -> Feed:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __iter__(self) -> Iterator[Snapshot]:
        return self

    def __next__(self) -> Snapshot:
        if self._finished():
            raise StopIteration
        try:
            tick, due, skipped = self._grid.plan(time.monotonic())
            wait = due - time.monotonic()
            if wait > 0 and self._stop.wait(wait):
                raise _Closed
            table = self._fetch()
        except _Closed:
            raise StopIteration from None
        except BaseException:
            # Ctrl-C, or a pool that cannot be used: the feed is over.
            self.close()
            raise
        return self._snapshot(tick, due, skipped, table)

    # --- async --------------------------------------------------------------

    async def __aenter__(self) -> Feed:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        self.close()

    def __aiter__(self) -> Feed:
        return self

    async def __anext__(self) -> Snapshot:
        if self._finished():
            raise StopAsyncIteration
        loop = asyncio.get_running_loop()
        tick, due, skipped = self._grid.plan(time.monotonic())
        try:
            await self._sleep_until(loop, due)
            table = await self._fetch_on_thread(loop)
        except _Closed:
            raise StopAsyncIteration from None
        except asyncio.CancelledError:
            raise  # the tick is given up; the feed goes on
        except BaseException:
            self.close()
            raise
        return self._snapshot(tick, due, skipped, table)

    async def _sleep_until(self, loop: asyncio.AbstractEventLoop, due: float) -> None:
        wait = due - time.monotonic()
        if wait <= 0:
            return
        sleeper: asyncio.Future[None] = loop.create_future()
        entry = (loop, sleeper)
        with self._lock:
            if self._closed:
                raise _Closed
            self._sleepers.add(entry)
        timer = loop.call_later(wait, _wake, sleeper)
        try:
            await sleeper
        finally:
            timer.cancel()
            with self._lock:
                self._sleepers.discard(entry)
        if self._closed:
            raise _Closed

    async def _fetch_on_thread(self, loop: asyncio.AbstractEventLoop) -> Table:
        """The request on the feed's thread; the pool waits without the
        interpreter lock, so the loop runs meanwhile."""
        answer: asyncio.Future[Table] = loop.create_future()
        ticket = _Ticket()

        def run() -> None:
            try:
                table = self._fetch(ticket)
            except BaseException as exc:  # noqa: BLE001 - handed to the awaiting task
                _settle(loop, answer, None, exc)
            else:
                _settle(loop, answer, table, None)
            finally:
                ticket.ended.set()

        self._requests().put(run)
        try:
            # Shielded: a cancelled consumer stops the request itself below,
            # rather than leaving it running behind a cancelled future.
            return await asyncio.shield(answer)
        except asyncio.CancelledError:
            answer.cancel()  # what the thread hands over now goes nowhere
            with self._lock:
                ticket.abandoned = True  # not started yet: it never starts
            # The loop waits a few milliseconds at most: a request queued
            # behind another thread's call on the pool ends by itself.
            if self._cancel_request(patience=_LOOP_PATIENCE):
                ticket.ended.wait(_LOOP_PATIENCE)
            raise

    def _requests(self) -> queue.SimpleQueue[Callable[[], None] | None]:
        """The queue of the feed's request thread, which starts with the
        first request under ``async for`` and ends with the feed: starting a
        thread per tick costs milliseconds on a busy machine, handing a
        request to a waiting one a few microseconds."""
        with self._lock:  # close() sees the thread, or this sees the feed closed
            if self._closed:
                raise _Closed
            if self._worker is None:
                jobs: queue.SimpleQueue[Callable[[], None] | None] = queue.SimpleQueue()
                self._worker = threading.Thread(target=_serve, args=(jobs,),
                                                name="pelqo-watch", daemon=True)
                self._worker.start()
                self._jobs = jobs
                # A feed dropped without close() lets its thread go too.
                weakref.finalize(self, jobs.put, None)
        return self._jobs

    # --- one tick -----------------------------------------------------------

    def _finished(self) -> bool:
        if self._closed:
            return True
        if self._count is not None and self._delivered >= self._count:
            self.close()
            return True
        return False

    def _fetch(self, ticket: _Ticket | None = None) -> Table:
        me = threading.get_ident()
        with self._lock:
            if self._closed or (ticket is not None and ticket.abandoned):
                raise _Closed
            self._caller = me
        try:
            return self._pool.quotes(self._securities, errors="collect")
        except RuntimeError:
            if self._closed:  # close() stopped the request
                raise _Closed from None
            raise
        finally:
            with self._lock:
                self._caller = None

    def _cancel_request(self, patience: float = 0.5) -> bool:
        """Stops the request the feed makes now, waiting up to `patience`
        seconds for it to reach the pool (it may be waiting for another
        thread's call to end). True when no request is left running."""
        give_up = time.monotonic() + patience
        while True:
            with self._lock:
                caller = self._caller
            if caller is None:
                return True
            if caller == threading.get_ident():
                return False  # close() from inside the request itself
            if self._pool._cancel(caller):
                return True
            if time.monotonic() > give_up:
                return False
            time.sleep(0.001)

    def _close_pool(self) -> None:
        try:
            self._pool.close()
        except RuntimeError:
            # Still in use by a request that could not be stopped: the
            # pool closes its connections when it is collected.
            pass

    def _snapshot(self, tick: int, due: float, skipped: int, table: Table) -> Snapshot:
        lag = max(0.0, time.monotonic() - due)
        failures: list[Failure] = list(table.failures or [])
        if self._changes is not None:
            table = self._changes(table)
        self._delivered += 1
        return Snapshot(self._grid.wall(tick), table, failures, lag, skipped)


def _serve(jobs: queue.SimpleQueue[Callable[[], None] | None]) -> None:
    """The feed's request thread; it holds no reference to the feed between
    requests, so that a dropped feed can be collected."""
    while True:
        job = jobs.get()
        if job is None:
            return
        job()
        del job


def _wake(sleeper: asyncio.Future[None]) -> None:
    if not sleeper.done():
        sleeper.set_result(None)


def _settle(loop: asyncio.AbstractEventLoop, answer: asyncio.Future[Table],
            table: Table | None, exc: BaseException | None) -> None:
    def settle() -> None:
        if answer.done():
            return
        if exc is not None:
            answer.set_exception(exc)
        else:
            answer.set_result(table)  # type: ignore[arg-type]

    try:
        loop.call_soon_threadsafe(settle)
    except RuntimeError:  # the loop is closed: nobody waits any more
        pass


def watch(source: Pool | Iterable[tuple[str, int]], symbols: Iterable[SecurityLike],
          every: float = 3.0, *, only_changed: bool = False, count: int | None = None,
          connections: int = 4) -> Feed:
    """Quotes of ``symbols`` every ``every`` seconds, as a :class:`Feed`.

    ``source`` is a :class:`Pool` (used as it is, and left open) or a list of
    ``(ip, port)`` servers (the feed opens a pool of ``connections``
    connections and closes it when it ends). ``symbols`` takes every
    spelling of :mod:`pelqo.symbols`. With ``only_changed``, the first
    snapshot holds every security and later ones only the rows whose quote
    changed in any field but the server's time stamp. ``count``: how many
    snapshots, or None for no end."""
    securities = parse_securities(symbols)
    if isinstance(every, bool) or not isinstance(every, (int, float)):
        raise TypeError(f"every is a number of seconds, not {type(every).__name__}")
    if not math.isfinite(every) or every <= 0:
        raise ValueError(f"every must be a positive number of seconds, not {every!r}")
    if count is not None:
        count = _bulk._integer(count, "count", 0)
    if isinstance(source, Pool):
        return Feed(source, False, securities, float(every), bool(only_changed), count)
    pool = Pool(source, connections=connections)
    return Feed(pool, True, securities, float(every), bool(only_changed), count)
