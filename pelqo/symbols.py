"""Securities as symbols, bar intervals by name, and times as the bulk layer takes them.

A security is written ``"sh600036"`` (the market prefix of the terminal's
file names, any case), ``"600036.SH"`` (suffix form, any case),
``"1:600036"`` (market number and code), or a ``(market, code)`` pair whose
market is any integer-like. Its symbol, the name every table of the bulk
layer carries, is the prefix form where the market has a prefix and
``"<market>:<code>"`` where it has none.
"""

from __future__ import annotations

import datetime as _dt
import operator
from collections.abc import Iterable, Mapping
from typing import Any, Union

from pelqo import _bulk

__all__ = [
    "MARKET_PREFIXES", "INTERVALS", "Security", "SecurityLike", "parse_security",
    "parse_securities", "symbol_of", "parse_interval", "is_intraday", "interval_name",
    "parse_time", "BAR_COLUMNS", "market_number",
]

#: Market prefixes of the terminal's file names and their market numbers.
MARKET_PREFIXES: Mapping[str, int] = {"sz": 0, "sh": 1, "bj": 2}
_PREFIX_OF_MARKET = {m: p for p, m in MARKET_PREFIXES.items()}

#: Interval names and the categories the server knows them by.
INTERVALS: Mapping[str, int] = {
    "1m": 8, "5m": 0, "15m": 1, "30m": 2, "60m": 3,
    "1d": 9, "1w": 5, "1M": 6, "1q": 10, "1y": 11,
}
_NAME_OF_CATEGORY = {c: n for n, c in INTERVALS.items()}
# Categories whose bars carry a time of day; every other one carries a date.
_INTRADAY = frozenset((0, 1, 2, 3, 7, 8))

#: The columns of every bars table of several securities, in order; the
#: time column is ``date`` (date32) for daily and longer intervals and
#: ``datetime`` (timestamp[s]) for intraday ones.
BAR_COLUMNS = ("symbol", "market", "code", "date", "open", "high", "low", "close",
               "volume", "amount")

Security = tuple[int, str]
SecurityLike = Union[str, tuple[Any, str]]

_SPELLINGS = "write 'sh600036', '600036.SH', '1:600036' or a (market, code) pair"


def _code(code: str, item: object) -> str:
    if len(code) != 6 or not code.isascii() or not code.isalnum():
        raise ValueError(f"{item!r} is not a security: the code is six letters or digits; "
                         f"{_SPELLINGS}")
    return code


def market_number(value: object) -> int:
    """A market number: any integer-like (not bool) in 0..255."""
    market: int = _bulk._integer(value, "market", 0, _bulk.MAX_MARKET)
    return market


def _market(value: object, item: object) -> int:
    try:
        return market_number(value)
    except (TypeError, ValueError) as exc:
        raise type(exc)(f"{item!r} is not a security: {exc}") from None


def parse_security(item: object) -> Security:
    """``(market, code)`` of one security in any accepted spelling; ``ValueError``
    (or ``TypeError`` for a value of the wrong type) naming it otherwise."""
    if isinstance(item, str):
        text = item.strip()
        if ":" in text:
            market, _, code = text.partition(":")
            if not market.isdigit():
                raise ValueError(f"{item!r} is not a security: {_SPELLINGS}")
            return _market(int(market), item), _code(code, item)
        if "." in text:
            code, _, suffix = text.partition(".")
            number = MARKET_PREFIXES.get(suffix.lower())
        else:
            number = MARKET_PREFIXES.get(text[:2].lower())
            code = text[2:]
        if number is None:
            known = ", ".join(MARKET_PREFIXES)
            raise ValueError(f"{item!r} is not a security: no market prefix ({known}); "
                             f"{_SPELLINGS}")
        return number, _code(code, item)
    if isinstance(item, (bytes, bytearray)):
        raise TypeError(f"{item!r} is not a security: {_SPELLINGS} (text, not bytes)")
    try:
        market, code = item  # type: ignore[misc]
    except (TypeError, ValueError):
        raise TypeError(f"{item!r} is not a security: {_SPELLINGS}") from None
    if not isinstance(code, str):
        raise TypeError(f"{item!r} is not a security: its code is a str, "
                        f"not {type(code).__name__}")
    return _market(market, item), _code(code, item)


def parse_securities(items: Iterable[object]) -> list[Security]:
    """Every security of ``items`` as ``(market, code)``, in order, all checked
    before any is used."""
    if isinstance(items, (str, bytes, bytearray)) or isinstance(items, tuple) and \
            len(items) == 2 and isinstance(items[1], str) and not isinstance(items[0], str):
        raise TypeError(f"securities is an iterable of securities, not one: {items!r}")
    return [parse_security(item) for item in items]


def symbol_of(market: int, code: str) -> str:
    """The symbol of a security: ``"sh600036"``, or ``"7:600036"`` for a market
    without a prefix."""
    prefix = _PREFIX_OF_MARKET.get(market)
    return f"{prefix}{code}" if prefix is not None else f"{market}:{code}"


def parse_interval(value: object) -> int:
    """The category of an interval name (``"1d"``) or number; ``ValueError``
    listing the names otherwise."""
    if isinstance(value, str):
        if value in INTERVALS:
            return INTERVALS[value]
    elif not isinstance(value, bool):
        try:
            number = operator.index(value)  # type: ignore[arg-type]
        except TypeError:
            pass
        else:
            if 0 <= number <= _bulk.MAX_CATEGORY:
                return number
    names = ", ".join(INTERVALS)
    raise ValueError(f"unknown interval {value!r}: use one of {names} or a category number "
                     f"0..{_bulk.MAX_CATEGORY}")


def interval_name(category: int) -> str:
    """The name of a category where it has one, else its number as text."""
    return _NAME_OF_CATEGORY.get(category, str(category))


def is_intraday(category: int) -> bool:
    """Whether bars of this category carry a time of day (a ``datetime``
    column) rather than a date (a ``date`` column)."""
    return category in _INTRADAY


_EPOCH = _dt.datetime(1970, 1, 1)


def parse_time(value: object, *, end: bool = False) -> int:
    """Seconds since 1970-01-01 of a date or time, as the tables hold them
    (wall-clock time, no zone). Takes ``datetime.date``, ``datetime.datetime``
    (``pandas.Timestamp`` is one), ISO text ("2024-03-15", "2024-03-15 09:35",
    "2024-03-15T09:35:00") and ``numpy.datetime64``. With ``end=True`` a bare
    date means the last second of that day, so that an inclusive end keeps
    the day's intraday bars."""
    if isinstance(value, str):
        text = value.strip()
        try:
            # Any ISO date ("2024-03-15", "20240315") is a date, so that as an
            # end it takes in its whole day; anything else must be a time.
            value = _dt.date.fromisoformat(text)
        except ValueError:
            try:
                value = _dt.datetime.fromisoformat(text)
            except ValueError:
                raise ValueError(f"{value!r} is not a date or time: write '2024-03-15' "
                                 f"or '2024-03-15 09:35'") from None
    elif type(value).__name__ == "datetime64":
        unit = str(getattr(value, "dtype", ""))
        if "NaT" in str(value):
            raise ValueError("NaT is not a date or time")
        seconds = int(value.astype("datetime64[s]").astype("int64"))  # type: ignore[attr-defined]
        if end and unit in ("datetime64[D]", "datetime64[W]", "datetime64[M]", "datetime64[Y]"):
            seconds += 86399
        return seconds
    if isinstance(value, _dt.datetime):
        if value != value:  # pandas.NaT: a datetime equal to nothing
            raise ValueError("NaT is not a date or time")
        naive = value.replace(tzinfo=None)
        return (naive - _EPOCH) // _dt.timedelta(seconds=1)
    if isinstance(value, _dt.date):
        days = (value - _EPOCH.date()).days
        return days * 86400 + (86399 if end else 0)
    raise TypeError(f"a date or time is a date, datetime, ISO string or numpy.datetime64, "
                    f"not {type(value).__name__}")
