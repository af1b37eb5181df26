"""Whole-market downloads on many connections, into one pelqo.Table.

    import pelqo
    servers = pelqo.ping_servers([("127.0.0.1", 7709)])
    with pelqo.Pool([(ip, port) for ip, port, ms in servers if ms != 9999], connections=8) as pool:
        daily = pool.bars(["sh600036", "000001.SZ"], "1d", start="2020-01-01")

A ``Pool`` owns up to ``connections`` connections spread over its servers,
each driven by a native worker thread that touches no Python object. The
calling thread waits with the interpreter lock released, so other threads
run meanwhile, and a signal handler that raises (Ctrl-C) cancels the call.
Connections open when first needed and are kept for the next call.

Nothing is lost silently: a request whose connection fails, or whose answer
holds fewer records than it announces, is retried on a fresh connection (to
the next server, where there are several) up to ``retries`` times with a
short back-off; a connect that fails sends nothing, leaves that server alone
for a while and spends no retry while another server may answer. A quotes
batch that still fails is asked again in halves. A security that still fails is
listed in ``.failures`` as a ``Failure(market, code, error)``; with
``errors="raise"`` (the default) the call then raises ``DownloadError``,
whose ``.table`` holds every security that did arrive whole, and with
``errors="collect"`` it returns that table, whose ``.failures`` is empty
when everything arrived.
"""

from __future__ import annotations

import importlib
import operator
import sys
from collections.abc import Callable, Iterable, Mapping
from typing import TYPE_CHECKING, Any, Literal, NamedTuple, Union

from pelqo import _bulk
from pelqo.errors import DownloadError as DownloadError
from pelqo.symbols import (
    Security, SecurityLike, parse_interval, parse_securities, parse_security, parse_time,
    symbol_of,
)
from pelqo.table import check_errors

if TYPE_CHECKING:
    from pelqo.table import Table

ProgressArg = bool | Callable[[int, int], object] | None
Errors = Literal["raise", "collect"]
#: Adjusted prices: "qfq" forward, "hfq" backward (pelqo.adjust).
Adjust = Literal["qfq", "hfq"]
#: An interval name ("1d", "5m", ...; pelqo.INTERVALS) or a category number.
Interval = Union[str, int]
#: A date or time: datetime.date, datetime.datetime (pandas.Timestamp is
#: one), an ISO string or a numpy.datetime64 (none of whose libraries a
#: type check should need); pelqo.symbols.parse_time reads it.
TimeLike = object

# Bars when neither a start nor a count is given.
_DEFAULT_BARS = 800


class Failure(NamedTuple):
    """A security that did not arrive: its market, code and the last error."""

    market: int
    code: str
    error: str

    @property
    def symbol(self) -> str:
        """The security's symbol, as the tables name it ("sh600036")."""
        return symbol_of(self.market, self.code)


def failure_summary(failures: list[Failure], total: int | None = None) -> str:
    """The one line that reports securities that did not arrive: how many
    (of how many asked for), then the first three with their errors."""
    asked = f" of {total}" if total is not None else ""
    shown = "; ".join(f"{f.symbol}: {f.error}" for f in failures[:3])
    more = f"; and {len(failures) - 3} more" if len(failures) > 3 else ""
    return f"{len(failures)}{asked} securities did not arrive: {shown}{more}"


def _native() -> Any:
    return _bulk


def _servers(servers: Iterable[tuple[str, int]]) -> list[tuple[str, int]]:
    """The (ip, port) pairs as a list; the native pool takes the port."""
    out = []
    for item in servers:
        try:
            ip, port = item
        except (TypeError, ValueError):
            raise TypeError(f"a server is an (ip, port) pair, not {item!r}") from None
        if not isinstance(ip, str):
            raise TypeError(f"a server's ip is a str, not {type(ip).__name__}: {item!r}")
        out.append((ip, port))
    if not out:
        raise ValueError("a Pool needs at least one server")
    return out


def _securities(securities: Iterable[SecurityLike]) -> list[Security]:
    """(market, code) of every security, in any spelling, all checked before
    anything is sent (pelqo.symbols). A security named twice, in any two
    spellings, is asked for (and returned) once."""
    return list(dict.fromkeys(parse_securities(securities)))


def _split(securities: list[Security]) -> tuple[bytes, list[str]]:
    """The markets (one byte each) and the codes, as the native pool takes them."""
    return bytes(m for m, _ in securities), [c for _, c in securities]


class _Counter:
    """A one-line counter on stderr, for progress=True without tqdm."""

    def __init__(self, what: str) -> None:
        self.what = what
        self.open = False

    def __call__(self, done: int, total: int) -> None:
        sys.stderr.write(f"\r{self.what}: {done}/{total} securities")
        sys.stderr.flush()
        self.open = True

    def close(self) -> None:
        if self.open:
            sys.stderr.write("\n")
            sys.stderr.flush()


class _Tqdm:
    def __init__(self, tqdm: Any, what: str) -> None:
        self.bar: Any = None
        self.tqdm = tqdm
        self.what = what
        self.last = 0

    def __call__(self, done: int, total: int) -> None:
        if self.bar is None:
            self.bar = self.tqdm(total=total, desc=self.what, unit="security", file=sys.stderr)
        self.bar.update(done - self.last)
        self.last = done

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _progress(progress: ProgressArg, what: str) -> tuple[Callable[[int, int], object] | None,
                                                       Callable[[], None]]:
    """The callable the native wait reports to, and what ends it."""
    if progress is None or progress is False:
        return None, lambda: None
    if progress is True:
        try:
            tqdm = importlib.import_module("tqdm").tqdm
        except ImportError:
            counter = _Counter(what)
            return counter, counter.close
        bar = _Tqdm(tqdm, what)
        return bar, bar.close
    if callable(progress):
        return progress, lambda: None
    raise TypeError(f"progress must be a bool or a callable (done, total), not {progress!r}")


class Pool:
    """Connections to quote servers for bulk downloads; see the module's docstring.

    ``Pool(servers, *, connections=4, retries=2)``: ``servers`` is a list of
    ``(ip, port)`` in order of preference (e.g. from ``ping_servers``);
    connection i starts on server i modulo their number and moves to the
    next server when a request fails on it. Servers are numeric addresses
    (IPv6 in brackets): a host name raises ``ValueError``. Use it in a
    ``with`` block, or call ``close()``; a pool that is garbage collected
    closes its connections too. A call from another thread waits for the
    one that runs; a forked child's copy opens connections of its own.
    """

    def __init__(self, servers: Iterable[tuple[str, int]], *, connections: int = 4,
                 retries: int = 2) -> None:
        self._native_pool: Any = None
        self.servers = _servers(servers)
        self._native_pool = _native().ConnectionPool(self.servers, connections, retries)
        # Taken by the native pool: the integer-likes are ints.
        self.servers = [(ip, operator.index(port)) for ip, port in self.servers]
        self.connections = operator.index(connections)
        self.retries = operator.index(retries)

    # --- lifecycle ----------------------------------------------------------

    def close(self) -> None:
        """Close every connection; the pool cannot be used afterwards."""
        if self._native_pool is not None:
            self._native_pool.close()

    @property
    def closed(self) -> bool:
        return self._native_pool is None or bool(self._native_pool.closed)

    @property
    def open_connections(self) -> int:
        """How many connections are open now."""
        return 0 if self._native_pool is None else int(self._native_pool.open_connections)

    def __enter__(self) -> Pool:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self.open_connections} open"
        return (f"Pool(servers={self.servers!r}, connections={self.connections}, "
                f"retries={self.retries}, {state})")

    # --- downloads ----------------------------------------------------------

    def bars(self, securities: Iterable[SecurityLike], interval: Interval, *,
             start: TimeLike | Mapping[Any, TimeLike | None] | None = None,
             end: TimeLike | None = None, count: int | None = None, offset: int = 0,
             page: int = 800, errors: Errors = "raise",
             progress: ProgressArg = False, adjust: Adjust | None = None) -> Table:
        """Every security's bars of ``interval`` in one Table, oldest first
        within each security, securities in the order given.

        ``start`` and ``end`` (dates or times, inclusive) keep the bars in
        that range; ``start`` may be a mapping from security (any spelling)
        to its own start, a security it lacks (or maps to None) having none.
        ``count`` keeps the latest ``count`` bars (those up to ``end`` when
        given). Neither ``start`` nor ``count``: the latest 800. The pool
        asks from ``offset`` bars before the latest, in pages of at most
        ``page`` bars, and stops at a page that reaches back to ``start``,
        holds the last of ``count`` or comes back short (the history ends).
        Columns: symbol, market, code, date (daily and longer) or datetime
        (intraday), open, high, low, close, volume, amount.

        ``adjust="qfq"`` or ``"hfq"`` downloads the securities' ex-rights
        events too and returns the bars as ``pelqo.adjust(bars, events,
        kind=adjust)`` gives them (by ratio); a security whose events do not
        arrive is a failure, and its bars are not downloaded."""
        wanted = _securities(securities)
        category = parse_interval(interval)
        if count is None and start is None:
            count = _DEFAULT_BARS  # else None: every bar from the offset back to the start
        if adjust not in (None, "qfq", "hfq"):
            raise ValueError(f"adjust must be 'qfq', 'hfq' or None, not {adjust!r}")
        starts = _starts(start, wanted)
        last = None if end is None else parse_time(end, end=True)

        def download(securities: list[Security], starts: list[int | None] | None,
                     errors: Errors) -> Table:
            return self._run("bars", errors, progress,
                             lambda report: self._use().bars(*_split(securities), category,
                                                             offset, count, page, starts, last,
                                                             report))

        if adjust is None:
            return download(wanted, starts, errors)
        # The bar arguments are checked before the events are asked for: a
        # download of no securities sends nothing.
        self._use().bars(b"", [], category, offset, count, page, None, last, None)
        events = self.xdxr(wanted, errors="collect")
        lost = {(f.market, f.code) for f in events.failures or []}
        kept = [i for i, s in enumerate(wanted) if s not in lost]
        table = download([wanted[i] for i in kept],
                         None if starts is None else [starts[i] for i in kept], "collect")
        # Failures of either download, in the order the securities were asked for.
        order = {s: i for i, s in enumerate(wanted)}
        failures = sorted((events.failures or []) + (table.failures or []),
                          key=lambda f: order[(f.market, f.code)])
        adjusted: Table = _native().adjust_bars(table, events, adjust == "qfq", "ratio", None,
                                                None, failures)
        return _checked(adjusted, errors)

    def transactions(self, securities: Iterable[SecurityLike], *, start: int = 0,
                     count: int = 2000, page: int = 2000, errors: Errors = "raise",
                     progress: ProgressArg = False) -> Table:
        """For every security, ``count`` ticks counting back from ``start``,
        oldest first, in pages of at most ``page``; a short page ends the
        day. Columns: symbol, market, code, time, price, vol, num, buyorsell."""
        wanted = _securities(securities)
        return self._run("transactions", errors, progress,
                         lambda report: self._use().transactions(*_split(wanted), start, count,
                                                                 page, report))

    def quotes(self, securities: Iterable[SecurityLike], *, batch: int = 80,
               errors: Errors = "raise", progress: ProgressArg = False) -> Table:
        """Quote snapshots, at most ``batch`` securities per request, one row
        per record the server sends (a security it does not know has none).
        Columns: symbol, then the quote record's, market and code first."""
        wanted = _securities(securities)
        return self._run("quotes", errors, progress,
                         lambda report: self._use().quotes(*_split(wanted), batch, report))

    def xdxr(self, securities: Iterable[SecurityLike], *, errors: Errors = "raise",
             progress: ProgressArg = False) -> Table:
        """Every security's ex-rights and ex-dividend events. Columns: symbol,
        market, code, date (null when the event's day is no calendar day),
        then every other key an event can have; a key its category lacks is
        null."""
        wanted = _securities(securities)
        return self._run("xdxr", errors, progress,
                         lambda report: self._use().xdxr(*_split(wanted), report))

    def finance(self, securities: Iterable[SecurityLike], *, errors: Errors = "raise",
                progress: ProgressArg = False) -> Table:
        """Every security's finance summary, one row each (none for a security
        the server has no summary of). Columns: symbol, market, code, then
        the summary's."""
        wanted = _securities(securities)
        return self._run("finance", errors, progress,
                         lambda report: self._use().finance(*_split(wanted), report))

    # --- internals ----------------------------------------------------------

    def _cancel(self, thread_id: int) -> bool:
        """Stops the call that thread makes on this pool now, as Ctrl-C would
        (the call raises RuntimeError); False when it makes none."""
        native = self._native_pool
        return native is not None and bool(native.cancel(thread_id))

    def _use(self) -> Any:
        if self.closed:
            raise RuntimeError("the pool is closed")
        return self._native_pool

    def _run(self, what: str, errors: Errors, progress: ProgressArg,
             call: Callable[[Callable[[int, int], object] | None], Table]) -> Table:
        check_errors(errors)
        self._use()
        report, finish = _progress(progress, what)
        try:
            table = call(report)
        finally:
            finish()
        return _checked(table, errors)


def _checked(table: Table, errors: Errors) -> Table:
    """The table, or with errors="raise" a DownloadError for its failures."""
    failures: list[Failure] = table.failures or []
    if failures and errors == "raise":
        raise DownloadError(failure_summary(failures), table, failures)
    return table


def _starts(start: object, wanted: list[Security]) -> list[int | None] | None:
    """The start (seconds) of every security, or None for no start at all."""
    if start is None:
        return None
    if isinstance(start, int):
        raise TypeError(f"start is a date or time, not {start!r}: the bar offset is offset=")
    if isinstance(start, Mapping):
        by_security: dict[Security, int | None] = {}
        for key, value in start.items():
            by_security[parse_security(key)] = None if value is None else parse_time(value)
        return [by_security.get(s) for s in wanted]
    seconds = parse_time(start)
    return [seconds] * len(wanted)


def download_bars(servers: Iterable[tuple[str, int]], securities: Iterable[SecurityLike],
                  interval: Interval, *,
                  start: TimeLike | Mapping[Any, TimeLike | None] | None = None,
                  end: TimeLike | None = None, count: int | None = None, offset: int = 0,
                  page: int = 800, errors: Errors = "raise", progress: ProgressArg = False,
                  adjust: Adjust | None = None, connections: int = 4,
                  retries: int = 2) -> Table:
    """``Pool(servers, connections=, retries=).bars(securities, interval, ...)``
    on a pool that is closed before returning."""
    with Pool(servers, connections=connections, retries=retries) as pool:
        return pool.bars(securities, interval, start=start, end=end, count=count,
                         offset=offset, page=page, errors=errors, progress=progress,
                         adjust=adjust)


def download_quotes(servers: Iterable[tuple[str, int]], securities: Iterable[SecurityLike], *,
                    batch: int = 80, errors: Errors = "raise", progress: ProgressArg = False,
                    connections: int = 4, retries: int = 2) -> Table:
    """``Pool(servers, ...).quotes(securities, ...)`` on a temporary pool."""
    with Pool(servers, connections=connections, retries=retries) as pool:
        return pool.quotes(securities, batch=batch, errors=errors, progress=progress)


def download_transactions(servers: Iterable[tuple[str, int]],
                          securities: Iterable[SecurityLike], *, start: int = 0,
                          count: int = 2000, page: int = 2000, errors: Errors = "raise",
                          progress: ProgressArg = False, connections: int = 4,
                          retries: int = 2) -> Table:
    """``Pool(servers, ...).transactions(securities, ...)`` on a temporary pool."""
    with Pool(servers, connections=connections, retries=retries) as pool:
        return pool.transactions(securities, start=start, count=count, page=page,
                                 errors=errors, progress=progress)


def download_xdxr(servers: Iterable[tuple[str, int]], securities: Iterable[SecurityLike], *,
                  errors: Errors = "raise", progress: ProgressArg = False,
                  connections: int = 4, retries: int = 2) -> Table:
    """``Pool(servers, ...).xdxr(securities, ...)`` on a temporary pool."""
    with Pool(servers, connections=connections, retries=retries) as pool:
        return pool.xdxr(securities, errors=errors, progress=progress)


def download_finance(servers: Iterable[tuple[str, int]], securities: Iterable[SecurityLike], *,
                     errors: Errors = "raise", progress: ProgressArg = False,
                     connections: int = 4, retries: int = 2) -> Table:
    """``Pool(servers, ...).finance(securities, ...)`` on a temporary pool."""
    with Pool(servers, connections=connections, retries=retries) as pool:
        return pool.finance(securities, errors=errors, progress=progress)
