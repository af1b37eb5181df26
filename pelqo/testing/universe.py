"""A synthetic market of any size, for load tests and benchmarks.

``Universe(size)`` holds ``size`` securities, alternating between market 0
(codes 000001, 000002, ...) and market 1 (600000, 600001, ...), each with
bars of every category, a quote, a day of ticks, ex-rights events and a
finance summary. Everything follows from the security's index, so two
universes of the same size serve the same bytes, in any process.

Answers are assembled from pieces encoded once: a security's bars are the
category's date fields interleaved with records of one shared random walk,
entered at an offset of the security's own, so that a page of 800 bars costs
a join of 1,600 byte strings rather than 800 encodings. Only the first
record of an answer is encoded on the spot, since the server sends its open
as an absolute price rather than as a step from the bar before.

Histories differ so that paging meets its edges: most securities have
``HISTORY`` daily bars (six pages of 800), every eleventh a shorter history
of 1 to 2,399, and every ninety-seventh none at all (no bars, no ticks).
The other categories shrink in proportion.

``answer(packet)`` returns the response body for a bars, quotes, ticks,
events or finance request, or None for any other command.
"""

from __future__ import annotations

import bisect
import datetime
import functools
import random
import struct
from collections.abc import Iterable

from .dataset import (BARS_COMMAND, QUOTES_COMMAND, TRANSACTIONS_COMMAND, XDXR_COMMAND,
                      _trading_days)
from .encode_bars import PACKED_CATEGORIES
from .encode_finance import FINANCE_COMMAND, encode_finance_body
from .encode_quotes import Quote, encode_quote
from .encode_xdxr import Event, encode_event
from .wire import encode_varint, u16, u32, volume_word

HISTORY = 4800
TICKS = 4800
MAX_BARS = 800
MAX_TICKS = 2000

# A .day file's record: date, open, high, low, close, amount, volume.
_DAY_RECORD = struct.Struct("<5IfI4x")
# A .lc1/.lc5 file's record: date word, minutes since midnight, open, high,
# low, close, amount, volume.
_MINUTE_RECORD = struct.Struct("<HH5fI4x")
_WALK = 16384  # entries of the shared walk; securities enter it at offsets below this
_SEED = 20240315


def securities(size: int) -> list[tuple[int, str]]:
    """The (market, code) of every security of a universe of `size`, in index order."""
    return [security(i) for i in range(size)]


def security(index: int) -> tuple[int, str]:
    half = index // 2
    return (0, f"{half + 1:06d}") if index % 2 == 0 else (1, f"{600000 + half:06d}")


def history_days(index: int) -> int:
    """Daily bars of the security: HISTORY, a short history, or none."""
    if index % 97 == 96:
        return 0
    if index % 11 == 10:
        return 1 + (index * 7919) % 2399
    return HISTORY


# --- calendars ----------------------------------------------------------------

def _session_minutes() -> list[int]:
    """Minutes of the day of the 240 one-minute bars: 09:31-11:30, 13:01-15:00."""
    return list(range(9 * 60 + 31, 11 * 60 + 31)) + list(range(13 * 60 + 1, 15 * 60 + 1))


def _last_of_groups(days: list[datetime.date], key) -> list[datetime.date]:
    out: list[datetime.date] = []
    for day in days:
        if out and key(out[-1]) == key(day):
            out[-1] = day
        else:
            out.append(day)
    return out


_MINUTES_PER_BAR = {7: 1, 8: 1, 0: 5, 1: 15, 2: 30, 3: 60}
_DAY_GROUPS = {
    5: lambda d: d.isocalendar()[:2],
    6: lambda d: (d.year, d.month),
    10: lambda d: (d.year, (d.month - 1) // 3),
    11: lambda d: d.year,
}


@functools.cache
def stamps(category: int) -> tuple[tuple[int, int, int, int, int], ...]:
    """(year, month, day, hour, minute) of every bar of a full history in
    `category`, oldest first. Categories beyond 11 are daily."""
    if category in _MINUTES_PER_BAR:
        size = _MINUTES_PER_BAR[category]
        minutes = _session_minutes()[size - 1::size]
        days = _trading_days(-(-HISTORY // len(minutes)))
        out = [(d.year, d.month, d.day, t // 60, t % 60) for d in days for t in minutes]
        return tuple(out[-HISTORY:])
    days = _trading_days(HISTORY)
    if category in _DAY_GROUPS:
        days = _last_of_groups(days, _DAY_GROUPS[category])
    return tuple((d.year, d.month, d.day, 15, 0) for d in days)


def _date_word(year: int, month: int, day: int) -> int:
    """The 16-bit date of intraday bars, on the wire and in minute files."""
    return (year - 2004) * 2048 + month * 100 + day


@functools.cache
def _date_fields(category: int) -> tuple[bytes, ...]:
    packed = category in PACKED_CATEGORIES
    out = []
    for year, month, day, hour, minute in stamps(category):
        if packed:
            out.append(u16(_date_word(year, month, day)) + u16(hour * 60 + minute))
        else:
            out.append(u32(year * 10000 + month * 100 + day))
    return tuple(out)


@functools.cache
def _tick_minutes() -> tuple[bytes, ...]:
    """The time field of every tick slot of a full day: TICKS / 240 ticks in
    each minute, stamped with the minute they began in."""
    minutes = _session_minutes()
    return tuple(u16(minutes[slot * 240 // TICKS] - 1) for slot in range(TICKS))


def _tick_minute(slot: int) -> int:
    return _session_minutes()[slot * 240 // TICKS] - 1


# --- the shared walks ---------------------------------------------------------

class _Walk:
    """Steps of a mean-reverting walk, each encoded once.

    Entry k holds the step from the previous close to this open, and the
    record bytes as they follow that step on the wire. ``level[k]`` is the sum
    of the steps before entry k, so a security entering at offset s with base
    price b has the absolute close ``b + level[k]`` before entry k.
    """

    def __init__(self, size: int, seed: int, make) -> None:
        rng = random.Random(seed)
        self.gap: list[int] = []
        self.tail: list[bytes] = []
        self.full: list[bytes] = []
        self.values: list[tuple] = []
        self.level = [0]
        for _ in range(size):
            gap, move, tail, values = make(rng, self.level[-1])
            self.gap.append(gap)
            self.tail.append(tail)
            self.full.append(encode_varint(gap) + tail)
            self.values.append(values)
            self.level.append(self.level[-1] + gap + move)
        self.lowest = min(min(self.level), 0)


def _bar_step(rng: random.Random, level: int):
    gap = round(rng.gauss(0, 8))
    move = round(rng.gauss(-level * 0.02, 60))
    high = max(0, move) + round(abs(rng.gauss(0, 25)))
    low = min(0, move) - round(abs(rng.gauss(0, 25)))
    vol = float(round(rng.uniform(2000, 9000)) * 100)
    amount = float(round(vol * rng.uniform(8.0, 12.0)))
    tail = (encode_varint(move) + encode_varint(high) + encode_varint(low)
            + u32(volume_word(vol)) + u32(volume_word(amount)))
    return gap, move, tail, (move, high, low, vol, amount)


def _tick_step(rng: random.Random, level: int):
    move = rng.choice((-1, 0, 0, 1)) - (1 if level > 300 else -1 if level < -300 else 0)
    vol, num, side = rng.randint(1, 3000), rng.randint(1, 40), rng.choice((0, 1, 2))
    tail = encode_varint(vol) + encode_varint(num) + encode_varint(side) + encode_varint(vol % 977)
    return move, 0, tail, (vol, num, side)


@functools.cache
def _bar_walk() -> _Walk:
    return _Walk(_WALK + HISTORY, _SEED, _bar_step)


@functools.cache
def _tick_walk() -> _Walk:
    return _Walk(_WALK + TICKS, _SEED + 1, _tick_step)


def warm() -> None:
    """Encode the shared pieces now (about half a second) rather than on the
    first request."""
    _bar_walk()
    _tick_walk()
    _tick_minutes()
    for category in range(13):
        _date_fields(category)


def _float32(value: float) -> float:
    return struct.unpack("<f", struct.pack("<f", value))[0]


# --- the universe ---------------------------------------------------------------

class Universe:
    """``size`` synthetic securities; see the module's docstring."""

    def __init__(self, size: int, lag: int = 0) -> None:
        if not 0 <= size <= 200000:
            raise ValueError(f"a universe holds 0 to 200000 securities, not {size!r}")
        if not 0 <= lag < HISTORY:
            raise ValueError(f"lag is 0 to {HISTORY - 1} trading days, not {lag!r}")
        self.size = size
        self.lag = lag
        self._quotes: dict[int, bytes] = {}

    @functools.cache
    def _lag_bars(self, category: int) -> int:
        """Bars of the category after the universe's last day when it lags:
        those of the last `lag` trading days (a week or month that ends in
        them included), which the server does not have yet."""
        if not self.lag:
            return 0
        cutoff = _trading_days(HISTORY)[-1 - self.lag]
        when = stamps(category)
        return len(when) - bisect.bisect_right(when, (cutoff.year, cutoff.month, cutoff.day, 24, 0))

    def securities(self) -> list[tuple[int, str]]:
        return securities(self.size)

    def index(self, market: int, code: str) -> int | None:
        """The security's index, or None when it is not in the universe."""
        if len(code) != 6 or not code.isdigit() or not code.isascii():
            return None
        number = int(code)
        if market == 0 and number >= 1:
            index = 2 * (number - 1)
        elif market == 1 and number >= 600000:
            index = 2 * (number - 600000) + 1
        else:
            return None
        return index if index < self.size else None

    # --- bars -------------------------------------------------------------

    @staticmethod
    def bar_count(index: int, category: int) -> int:
        return len(stamps(category)) * history_days(index) // HISTORY

    @staticmethod
    def _bar_entry(index: int, category: int) -> int:
        return (index * 7919 + (category % 64) * 104729) % _WALK

    @staticmethod
    def _bar_base(index: int) -> int:
        return 5000 - _bar_walk().lowest + (index * 7919) % 95000

    def _bar_window(self, index: int, category: int, start: int, count: int) -> tuple[int, int]:
        """Positions [first, end) of the answer in the category's full history."""
        full = len(stamps(category))
        have = self.bar_count(index, category)
        end = have - start - self._lag_bars(category)
        if end <= 0 or count <= 0:
            return full, full
        return full - have + max(end - count, 0), full - have + end

    def bars_body(self, market: int, code: str, category: int, start: int, count: int) -> bytes:
        index = self.index(market, code)
        if index is None:
            return u16(0)
        first, end = self._bar_window(index, category, start, min(count, MAX_BARS))
        if first == end:
            return u16(0)
        walk, dates = _bar_walk(), _date_fields(category)
        entry = self._bar_entry(index, category)
        k = entry + first
        opening = self._bar_base(index) + walk.level[k] + walk.gap[k]
        parts = [u16(end - first), dates[first], encode_varint(opening), walk.tail[k]]
        full = walk.full
        for position in range(first + 1, end):
            parts.append(dates[position])
            parts.append(full[entry + position])
        return b"".join(parts)

    def bars(self, market: int, code: str, category: int, start: int = 0,
             count: int = HISTORY) -> list[tuple]:
        """`count` bars of the security in `category` ending `start` bars
        before the latest (the whole history by default), oldest first, as the
        client shows them: (stamp, open, high, low, close, vol, amount), prices
        in units (thousandths / 1000), volumes as the 32-bit word reads."""
        index = self.index(market, code)
        if index is None:
            return []
        first, end = self._bar_window(index, category, start, count)
        walk, when = _bar_walk(), stamps(category)
        entry = self._bar_entry(index, category)
        base = self._bar_base(index)
        out = []
        for position in range(first, end):
            k = entry + position
            opening = base + walk.level[k] + walk.gap[k]
            move, high, low, vol, amount = walk.values[k]
            out.append((when[position], opening / 1000.0, (opening + high) / 1000.0,
                        (opening + low) / 1000.0, (opening + move) / 1000.0,
                        _float32(vol), _float32(amount)))
        return out

    def day_file(self, market: int, code: str) -> bytes:
        """The security's daily bars (category 9) as a terminal's ``.day``
        file: prices in thousandths (read them with ``price_coeff=0.001``),
        volume in shares, amount as float32, so that a read of the file
        gives the values a download does."""
        return b"".join(
            _DAY_RECORD.pack(y * 10000 + m * 100 + d, *(round(p * 1000) for p in prices),
                             amount, round(vol))
            for (y, m, d, _, _), *prices, vol, amount in self.bars(market, code, 9))

    def minute_file(self, market: int, code: str, minutes: int = 1) -> bytes:
        """The security's 1- or 5-minute bars (categories 8 and 0) as a
        terminal's ``.lc1`` or ``.lc5`` file: the date word packed as the
        server sends it, prices and amount as float32, volume in shares."""
        category = {1: 8, 5: 0}[minutes]
        return b"".join(
            _MINUTE_RECORD.pack(_date_word(y, m, d), hh * 60 + mm, *prices, amount, round(vol))
            for (y, m, d, hh, mm), *prices, vol, amount in self.bars(market, code, category))

    # --- ticks ------------------------------------------------------------

    @staticmethod
    def tick_count(index: int) -> int:
        return TICKS * history_days(index) // HISTORY

    @staticmethod
    def _tick_entry(index: int) -> int:
        return (index * 104729) % _WALK

    @staticmethod
    def _tick_base(index: int) -> int:
        return 400 - _tick_walk().lowest + Universe._bar_base(index) // 10

    def transactions_body(self, market: int, code: str, start: int, count: int) -> bytes:
        index = self.index(market, code)
        if index is None:
            return u16(0)
        have = self.tick_count(index)
        end = have - start
        if end <= 0 or count <= 0:
            return u16(0)
        first = max(end - min(count, MAX_TICKS), 0)
        walk = _tick_walk()
        offset = TICKS - have  # a short day starts late
        entry = self._tick_entry(index)
        k = entry + first
        times = _tick_minutes()
        parts = [u16(end - first), times[offset + first],
                 encode_varint(self._tick_base(index) + walk.level[k] + walk.gap[k]), walk.tail[k]]
        full = walk.full
        for position in range(first + 1, end):
            parts.append(times[offset + position])
            parts.append(full[entry + position])
        return b"".join(parts)

    def transactions(self, market: int, code: str) -> list[tuple]:
        """The security's ticks, oldest first: (minute of day, price in units,
        vol, num, buyorsell)."""
        index = self.index(market, code)
        if index is None:
            return []
        have, walk = self.tick_count(index), _tick_walk()
        entry, base, offset = self._tick_entry(index), self._tick_base(index), TICKS - have
        out = []
        for position in range(have):
            k = entry + position
            out.append((_tick_minute(offset + position), (base + walk.level[k] + walk.gap[k]) / 100.0)
                       + walk.values[k])
        return out

    # --- quotes -----------------------------------------------------------

    def quote(self, index: int) -> Quote:
        market, code = security(index)
        bars = self.bars(market, code, 4, 0, 2)
        if bars:
            close = round(bars[-1][4] * 100)
            last_close = round(bars[0][4] * 100) if len(bars) == 2 else close
            opening, high, low = (round(v * 100) for v in bars[-1][1:4])
            vol = int(bars[-1][5] // 100)
        else:  # never traded: a quote of the listing price
            close = last_close = opening = high = low = self._bar_base(index) // 10
            vol = 0
        tick = max(1, close // 1000)
        rng = random.Random(index)
        return Quote(
            market=market, code=code, price=close, last_close=last_close, open=opening,
            high=high, low=low, servertime=15000000 + index % 1000, vol=vol,
            cur_vol=rng.randint(1, 500), amount=volume_word(128.0 + vol * close),
            s_vol=vol // 3, b_vol=vol - vol // 3,
            bids=tuple(close - tick * level for level in range(5)),
            asks=tuple(close + tick * (level + 1) for level in range(5)),
            bid_vols=tuple(rng.randint(10, 5000) for _ in range(5)),
            ask_vols=tuple(rng.randint(10, 5000) for _ in range(5)),
        )

    def quotes_body(self, wanted: Iterable[tuple[int, str]]) -> bytes:
        records = []
        for market, code in wanted:
            index = self.index(market, code)
            if index is None:
                continue
            record = self._quotes.get(index)
            if record is None:
                record = self._quotes[index] = encode_quote(self.quote(index))
            records.append(record)
        return b"\x00\x00" + u16(len(records)) + b"".join(records)

    # --- events and finance -----------------------------------------------

    @staticmethod
    def events(index: int) -> list[Event]:
        """index % 8 events, one per year back from 2023, of several kinds."""
        out = []
        s = index + 1
        for n in range(index % 8):
            date = (2023 - n) * 10000 + 600 + 10 + n
            kind = (1, 1, 2, 11, 1, 13, 5, 1)[n]
            if kind == 1:
                values = (0.5 + n * 0.25, 0.0, 1.0 * (n % 3), 0.0)
            elif kind in (2, 5):
                values = (volume_word(1.0e6 * s), volume_word(2.0e6 * s),
                          volume_word(1.1e6 * s), volume_word(2.2e6 * s))
            elif kind == 11:
                values = (0.0, 0.0, 0.5, 0.0)
            else:
                values = (9.5, 0.0, 0.25, 0.0)
            out.append(Event(date, kind, *values))
        return out[::-1]

    def xdxr_body(self, market: int, code: str) -> bytes:
        index = self.index(market, code)
        events = self.events(index) if index is not None else []
        return bytes(9) + u16(len(events)) + b"".join(encode_event(e) for e in events)

    @staticmethod
    def finance_values(index: int) -> dict:
        s = 1 + index % 500
        return {
            "liutongguben": 19405.75 * s, "province": 1 + index % 31, "industry": 1 + index % 60,
            "updated_date": 20240329, "ipo_date": 19910403 + 10000 * (index % 30),
            "zongguben": 25000.5 * s, "farengu": 1056.5 * s, "zongzichan": 558714.0 * s,
            "gudingzichan": 10844.0 * s, "wuxingzichan": 4793.0 * s,
            "gudongrenshu": 48834.0 + s, "zibengongjijin": 80465.0 * s,
            "jingzichan": 47044.0 * s, "zhuyingshouru": 16469.9 * s, "yingyelirun": 5781.0 * s,
            "touzishouyu": 2073.0 * s, "jingyingxianjinliu": -10958.0 * s,
            "zongxianjinliu": 2166.0 * s, "lirunzonghe": 5783.0 * s,
            "shuihoulirun": 4645.5 * s, "jinglirun": 4645.5 * s,
            "weifenpeilirun": 24529.0 * s, "meigujingzichan": 2.25 + s / 100,
        }

    def finance_body(self, market: int, code: str) -> bytes:
        index = self.index(market, code)
        return b"" if index is None else encode_finance_body(self.finance_values(index))

    # --- dispatch ---------------------------------------------------------

    def answer(self, packet: bytes) -> bytes | None:
        if len(packet) < 12:
            return None
        (command,) = struct.unpack_from("<H", packet, 10)
        if command == BARS_COMMAND and len(packet) >= 28:
            (market,) = struct.unpack_from("<H", packet, 12)
            category, _, start, count = struct.unpack_from("<HHHH", packet, 20)
            return self.bars_body(market, _code(packet, 14), category, start, count)
        if command == TRANSACTIONS_COMMAND and len(packet) >= 24:
            (market,) = struct.unpack_from("<H", packet, 12)
            start, count = struct.unpack_from("<HH", packet, 20)
            return self.transactions_body(market, _code(packet, 14), start, count)
        if command == QUOTES_COMMAND and len(packet) >= 22:
            (n,) = struct.unpack_from("<H", packet, 20)
            n = min(n, (len(packet) - 22) // 7)
            return self.quotes_body((packet[at], _code(packet, at + 1))
                                    for at in range(22, 22 + 7 * n, 7))
        if command == XDXR_COMMAND and len(packet) >= 21:
            return self.xdxr_body(packet[14], _code(packet, 15))
        if command == FINANCE_COMMAND and len(packet) >= 21:
            return self.finance_body(packet[14], _code(packet, 15))
        return None


def _code(packet: bytes, at: int) -> str:
    return packet[at:at + 6].rstrip(b"\0").decode("utf-8", "replace")
