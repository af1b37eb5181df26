"""Bodies of the security bars response, built from plain values.

Prices are given as absolute integers in thousandths; the encoder works out
the differences the server sends (open from the previous close, close, high
and low from this open). Volumes and amounts are either a raw 32-bit word
(int) or a value of 128.0 or more (float), which is sent as its word.
"""

from __future__ import annotations

import dataclasses

from pelqo.testing.wire import encode_varint, u16, u32, volume_word

# Categories whose date/time field packs the date and the minute of the day.
PACKED_CATEGORIES = frozenset({0, 1, 2, 3, 7, 8})


@dataclasses.dataclass(frozen=True)
class Bar:
    datetime: tuple[int, int, int, int, int]  # year, month, day, hour, minute
    open: int
    high: int
    low: int
    close: int
    vol: int | float
    amount: int | float


def datetime_field(category: int, year: int, month: int, day: int, hour: int = 15,
                   minute: int = 0) -> bytes:
    """The 4-byte date/time field as the server writes it for `category`.
    The date-only form carries no time: it always reads back as 15:00."""
    if category in PACKED_CATEGORIES:
        if not 2004 <= year < 2004 + 32 or not 0 <= month * 100 + day < 2048:
            raise ValueError("date does not fit the packed form")
        packed_date = ((year - 2004) << 11) | (month * 100 + day)
        return u16(packed_date) + u16(hour * 60 + minute)
    return u32(year * 10000 + month * 100 + day)


def _word(v: int | float) -> int:
    return v if isinstance(v, int) else volume_word(v)


def encode_bar(category: int, bar: Bar, previous_close: int) -> bytes:
    """One record; `previous_close` is 0 for the first record of a body."""
    return (
        datetime_field(category, *bar.datetime)
        + encode_varint(bar.open - previous_close)
        + encode_varint(bar.close - bar.open)
        + encode_varint(bar.high - bar.open)
        + encode_varint(bar.low - bar.open)
        + u32(_word(bar.vol))
        + u32(_word(bar.amount))
    )


def bars_body(category: int, bars: list[Bar], count: int | None = None) -> bytes:
    """The whole body: the record count (len(bars) unless given) and the records."""
    out = bytearray(u16(len(bars) if count is None else count))
    close = 0
    for bar in bars:
        out += encode_bar(category, bar, close)
        close = bar.close
    return bytes(out)


def datetime_text(category: int, bar: Bar) -> str:
    """The "datetime" value a client shows for the bar."""
    year, month, day, hour, minute = bar.datetime
    if category not in PACKED_CATEGORIES:
        hour, minute = 15, 0
    return f"{year}-{month:02d}-{day:02d} {hour:02d}:{minute:02d}"
