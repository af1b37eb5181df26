"""A small built-in market: a few securities with bars, quotes, ticks,
ex-rights events, a finance summary, company information texts and report
files, served by command code.

`answer(packet)` returns the response body for one request packet, or None
for a command the data set does not know. Everything is generated from fixed
seeds, so every run serves the same data. Bodies of the bar, quote, tick and
event requests are built by their own encoders, imported when first needed.
"""

from __future__ import annotations

import datetime
import functools
import random
import struct
from dataclasses import dataclass

from .encode_company import (CATEGORY_COMMAND, CONTENT_COMMAND, decode_category_request,
                             decode_content_request, encode_category_body, encode_content_body)
from .encode_finance import FINANCE_COMMAND, decode_finance_request, encode_finance_body
from .encode_report import REPORT_COMMAND, decode_report_request, encode_report_body
from .wire import volume_word

BARS_COMMAND = 0x052D
QUOTES_COMMAND = 0x053E
TRANSACTIONS_COMMAND = 0x0FC5
XDXR_COMMAND = 0x000F

# The most bars or ticks one answer holds, as a real server caps a request.
MAX_BARS = 800
MAX_TICKS = 2000
# Report files are served in chunks of this many bytes (the request asks for
# more); the last chunk is short, and one past the end is empty.
REPORT_CHUNK = 4096
# Largest text slice one content answer holds: the body is 12 + n bytes.
MAX_CONTENT = 65535 - 12

LAST_DAY = datetime.date(2024, 3, 15)
TRADING_DAYS = 260
MINUTE_DAYS = 4


@dataclass(frozen=True)
class Security:
    market: int
    code: str
    name: str
    price: int  # last close, in thousandths
    seed: int


SECURITIES = {
    (0, "000001"): Security(0, "000001", "平安银行", 10450, 1),
    (1, "600036"): Security(1, "600036", "招商银行", 32150, 2),
    (1, "600000"): Security(1, "600000", "浦发银行", 7120, 3),
    (0, "300750"): Security(0, "300750", "宁德时代", 178300, 4),
}


def find(market: int, code: str) -> Security | None:
    return SECURITIES.get((market, code))


# --- bars ------------------------------------------------------------------

@dataclass(frozen=True)
class Bar:
    """One bar in thousandths, stamped (year, month, day, hour, minute)."""
    stamp: tuple[int, int, int, int, int]
    open: int
    high: int
    low: int
    close: int
    vol: float
    amount: float


def _trading_days(count: int) -> list[datetime.date]:
    days = []
    day = LAST_DAY
    while len(days) < count:
        if day.weekday() < 5:
            days.append(day)
        day -= datetime.timedelta(days=1)
    return days[::-1]


def _session_minutes() -> list[tuple[int, int]]:
    """The 240 one-minute bar stamps of a day: 09:31-11:30, 13:01-15:00."""
    out = []
    for start, end in ((9 * 60 + 31, 11 * 60 + 30), (13 * 60 + 1, 15 * 60)):
        out += [(t // 60, t % 60) for t in range(start, end + 1)]
    return out


def _walk(rng: random.Random, price: int, stamps, step: float, volume: float) -> list[Bar]:
    """A random walk that ends near `price`, one bar per stamp."""
    bars = []
    close = price
    for stamp in reversed(stamps):
        open_ = max(10, round(close * (1 + rng.gauss(0, step))))
        high = max(open_, close) + round(abs(rng.gauss(0, step)) * close)
        low = max(1, min(open_, close) - round(abs(rng.gauss(0, step)) * close))
        vol = float(round(volume * rng.uniform(0.5, 1.5)) * 100)
        amount = float(round(vol * (open_ + close) / 2000.0))
        bars.append(Bar(stamp, open_, high, low, close, vol, amount))
        close = open_
    return bars[::-1]


@functools.cache
def daily_bars(sec: Security) -> tuple[Bar, ...]:
    rng = random.Random(sec.seed * 1000 + 9)
    stamps = [(d.year, d.month, d.day, 15, 0) for d in _trading_days(TRADING_DAYS)]
    return tuple(_walk(rng, sec.price, stamps, 0.015, 400000))


@functools.cache
def minute_bars(sec: Security) -> tuple[Bar, ...]:
    rng = random.Random(sec.seed * 1000 + 7)
    stamps = [(d.year, d.month, d.day, h, m)
              for d in _trading_days(MINUTE_DAYS) for h, m in _session_minutes()]
    return tuple(_walk(rng, sec.price, stamps, 0.0012, 2000))


def _merge(group: list[Bar]) -> Bar:
    """Bars of one period as one bar, stamped with its last bar."""
    return Bar(group[-1].stamp, group[0].open, max(b.high for b in group),
               min(b.low for b in group), group[-1].close,
               sum(b.vol for b in group), sum(b.amount for b in group))


def _grouped(bars, key) -> tuple[Bar, ...]:
    groups: list[list[Bar]] = []
    last = object()
    for bar in bars:
        k = key(bar)
        if k != last:
            groups.append([])
            last = k
        groups[-1].append(bar)
    return tuple(_merge(g) for g in groups)


def _minutes_of_day(bar: Bar) -> int:
    """Minutes since the session opened, 1..240, counting only trading time."""
    h, m = bar.stamp[3], bar.stamp[4]
    t = h * 60 + m
    return t - (9 * 60 + 30) if t <= 11 * 60 + 30 else 120 + t - 13 * 60


def _by_minutes(size: int):
    return lambda bar: (bar.stamp[:3], (_minutes_of_day(bar) - 1) // size)


# Category -> how its bars are made from the one-minute or the daily series.
_BAR_SERIES = {
    0: ("minute", _by_minutes(5)),
    1: ("minute", _by_minutes(15)),
    2: ("minute", _by_minutes(30)),
    3: ("minute", _by_minutes(60)),
    4: ("daily", None),
    5: ("daily", lambda b: datetime.date(*b.stamp[:3]).isocalendar()[:2]),
    6: ("daily", lambda b: b.stamp[:2]),
    7: ("minute", None),
    8: ("minute", None),
    9: ("daily", None),
    10: ("daily", lambda b: (b.stamp[0], (b.stamp[1] - 1) // 3)),
    11: ("daily", lambda b: b.stamp[0]),
}


@functools.cache
def bars(sec: Security, category: int) -> tuple[Bar, ...]:
    series, key = _BAR_SERIES.get(category, ("daily", None))
    base = minute_bars(sec) if series == "minute" else daily_bars(sec)
    return base if key is None else _grouped(base, key)


def window(items, start: int, count: int):
    """`count` items ending `start` items before the latest, oldest first."""
    end = max(len(items) - start, 0)
    return items[max(end - count, 0):end]


def _bars_body(packet: bytes) -> bytes:
    from .encode_bars import Bar as WireBar, bars_body

    (market,) = struct.unpack_from("<H", packet, 12)
    code = _code(packet, 14)
    category, _, start, count = struct.unpack_from("<HHHH", packet, 20)
    sec = find(market, code)
    chosen = window(bars(sec, category), start, min(count, MAX_BARS)) if sec else ()
    return bars_body(category, [WireBar(b.stamp, b.open, b.high, b.low, b.close, b.vol, b.amount)
                                for b in chosen])


# --- quotes and ticks ------------------------------------------------------

def _hundredths(thousandths: int) -> int:
    return round(thousandths / 10)


@functools.cache
def quote_values(sec: Security) -> dict:
    """The snapshot of the last trading day's close, prices in hundredths."""
    days = daily_bars(sec)
    today, before = days[-1], days[-2]
    price = _hundredths(today.close)
    tick = max(1, price // 1000)
    rng = random.Random(sec.seed * 1000 + 53)
    return {
        "market": sec.market, "code": sec.code, "price": price,
        "last_close": _hundredths(before.close), "open": _hundredths(today.open),
        "high": _hundredths(today.high), "low": _hundredths(today.low),
        "servertime": 15000000 + sec.seed,
        "vol": int(today.vol // 100), "cur_vol": rng.randint(1, 500),
        "amount": volume_word(today.amount),
        "s_vol": int(today.vol // 250), "b_vol": int(today.vol // 100 - today.vol // 250),
        "bids": tuple(price - tick * level for level in range(5)),
        "asks": tuple(price + tick * (level + 1) for level in range(5)),
        "bid_vols": tuple(rng.randint(10, 5000) for _ in range(5)),
        "ask_vols": tuple(rng.randint(10, 5000) for _ in range(5)),
    }


def _quotes_body(packet: bytes) -> bytes:
    from .encode_quotes import Quote, encode_quotes_body

    (n,) = struct.unpack_from("<H", packet, 20)
    quotes = []
    for i in range(n):
        at = 22 + 7 * i
        if at + 7 > len(packet):
            break
        sec = find(packet[at], _code(packet, at + 1))
        if sec:
            quotes.append(Quote(**quote_values(sec)))
    return encode_quotes_body(quotes)


@functools.cache
def ticks(sec: Security) -> tuple[dict, ...]:
    """The last trading day's ticks: time in minutes, price in hundredths."""
    rng = random.Random(sec.seed * 1000 + 3)
    price = _hundredths(daily_bars(sec)[-1].close)
    tick = max(1, price // 1000)
    times = [h * 60 + m for h, m in _session_minutes()]
    out = []
    for t in reversed(times):
        for _ in range(3):
            out.append({"time": t, "price": price, "vol": rng.randint(1, 3000),
                        "num": rng.randint(1, 40), "buyorsell": rng.choice((0, 1, 2))})
            price = max(1, price + rng.choice((-tick, 0, 0, tick)))
    return tuple(out[::-1])


def _transactions_body(packet: bytes) -> bytes:
    from .encode_transactions import Tick, encode_transactions_body

    (market,) = struct.unpack_from("<H", packet, 12)
    start, count = struct.unpack_from("<HH", packet, 20)
    sec = find(market, _code(packet, 14))
    chosen = window(ticks(sec), start, min(count, MAX_TICKS)) if sec else ()
    return encode_transactions_body([Tick(**t) for t in chosen])


# --- ex-rights events ------------------------------------------------------

def events(sec: Security) -> list[dict]:
    """Events of several categories: a dividend, capital changes, a
    consolidation and a warrant distribution. Share counts are raw words."""
    s = sec.seed
    before, after = 1.0e9 * s, 1.2e9 * s
    return [
        {"date": 20190712, "category": 1, "a": 1.5, "b": 0.0, "c": 3.0, "d": 0.0},
        {"date": 20200710, "category": 1, "a": 2.0 + s / 4, "b": 8.5, "c": 0.0, "d": 1.5},
        {"date": 20200728, "category": 2, "a": volume_word(before), "b": volume_word(before * 1.5),
         "c": volume_word(after), "d": volume_word(after * 1.5)},
        {"date": 20210315, "category": 5, "a": 0, "b": volume_word(after * 1.5),
         "c": volume_word(after), "d": volume_word(after * 1.6)},
        {"date": 20220104, "category": 11, "a": 0.0, "b": 0.0, "c": 0.5, "d": 0.0},
        {"date": 20230621, "category": 13, "a": 9.8, "b": 0.0, "c": 0.25, "d": 0.0},
        {"date": 20230705, "category": 1, "a": 3.25, "b": 0.0, "c": 0.0, "d": 0.0},
    ]


def _xdxr_body(packet: bytes) -> bytes:
    from .encode_xdxr import Event, encode_xdxr_body

    sec = find(packet[14], _code(packet, 15))
    return encode_xdxr_body([Event(**e) for e in events(sec)] if sec else [])


# --- finance ----------------------------------------------------------------

def finance_values(sec: Security) -> dict:
    """Wire values of the summary: amounts in units of 10000 (shares or yuan),
    the holder count and net assets per share in plain units."""
    s = sec.seed
    return {
        "liutongguben": 1940591.8 * s, "province": 18 + s, "industry": 1 + s,
        "updated_date": 20240329, "ipo_date": 19910403 + 10000 * s,
        "zongguben": 1940591.8 * s, "guojiagu": 0.0, "faqirenfarengu": 0.0,
        "farengu": 1056.5 * s, "bgu": 0.0, "hgu": 0.0, "zhigonggu": 0.0,
        "zongzichan": 55871400.0 * s, "liudongzichan": 0.0, "gudingzichan": 1084400.0 * s,
        "wuxingzichan": 479300.0 * s, "gudongrenshu": 488346.0 + s,
        "liudongfuzhai": 0.0, "changqifuzhai": 0.0, "zibengongjijin": 8046500.0 * s,
        "jingzichan": 4704400.0 * s, "zhuyingshouru": 1646990.0 * s,
        "zhuyinglirun": 0.0, "yingshouzhangkuan": 0.0, "yingyelirun": 578100.0 * s,
        "touzishouyu": 207300.0 * s, "jingyingxianjinliu": -1095800.0 * s,
        "zongxianjinliu": 216600.0 * s, "cunhuo": 0.0, "lirunzonghe": 578300.0 * s,
        "shuihoulirun": 464550.0 * s, "jinglirun": 464550.0 * s,
        "weifenpeilirun": 2452900.0 * s, "meigujingzichan": 22.04 + s,
    }


def _finance_body(packet: bytes) -> bytes:
    sec = find(*decode_finance_request(packet))
    return encode_finance_body(finance_values(sec)) if sec else b""


# --- company information ------------------------------------------------------

def company_sections(sec: Security) -> list[tuple[str, str]]:
    """(entry name, text) of each section of the security's information file."""
    return [
        ("最新提示", f"【最新提示】\r\n{sec.name}（{sec.code}）\r\n"
                     "最新公告：公司发布年度报告，经营情况良好。\r\n"),
        ("公司概况", f"【公司概况】\r\n公司名称：{sec.name}股份有限公司\r\n"
                     "所属行业：银行\r\n经营范围：吸收公众存款，发放贷款。\r\n"),
        ("财务分析", "【财务分析】\r\n" + "".join(
            f"{year}年 营业收入增长{sec.seed + year % 7}%，净利润增长{year % 5 + 1}%。\r\n"
            for year in range(2014, 2024))),
        ("股东研究", "【股东研究】\r\n股东人数：488346\r\n前十大股东持股比例：62.5%\r\n"),
    ]


def company_file(sec: Security) -> tuple[str, bytes, list[dict]]:
    """The file name, its GBK bytes and the table-of-contents entries."""
    filename = f"{sec.code}.txt"
    data = bytearray()
    entries = []
    for name, text in company_sections(sec):
        raw = text.encode("gbk")
        entries.append({"name": name, "filename": filename, "start": len(data),
                        "length": len(raw)})
        data += raw
    return filename, bytes(data), entries


def _category_body(packet: bytes) -> bytes:
    sec = find(*decode_category_request(packet))
    return encode_category_body(company_file(sec)[2] if sec else [])


def _content_body(packet: bytes) -> bytes:
    market, code, filename, start, length = decode_content_request(packet)
    sec = find(market, code)
    text = b""
    if sec:
        name, data, _ = company_file(sec)
        if filename == name:
            text = data[start:start + min(length, MAX_CONTENT)]
    return encode_content_body(text)


# --- report files -------------------------------------------------------------

@functools.cache
def report_files() -> dict[str, bytes]:
    """Server-side files by name; their lengths are not multiples of the chunk."""
    lines = [f"{s.market}|{s.code}|{s.name}|{s.price / 1000:.2f}" for s in SECURITIES.values()]
    listing = "\r\n".join(lines * 150).encode("gbk")
    rng = random.Random(99)
    blob = bytes(rng.getrandbits(8) for _ in range(3 * REPORT_CHUNK + 1000))
    return {"block_index.cfg": listing, "finance_pack.zip": blob}


def report_chunk(filename: str, offset: int) -> tuple[int, bytes]:
    """(leading value, data) for one chunk: the value is the chunk's length."""
    data = report_files().get(filename, b"")
    chunk = data[offset:offset + REPORT_CHUNK]
    return len(chunk), chunk


def _report_body(packet: bytes) -> bytes:
    filename, offset, _ = decode_report_request(packet)
    return encode_report_body(*report_chunk(filename, offset))


# --- dispatch -----------------------------------------------------------------

def _code(packet: bytes, at: int) -> str:
    return packet[at:at + 6].rstrip(b"\0").decode("utf-8", "replace")


_ANSWERS = {
    BARS_COMMAND: _bars_body,
    QUOTES_COMMAND: _quotes_body,
    TRANSACTIONS_COMMAND: _transactions_body,
    XDXR_COMMAND: _xdxr_body,
    FINANCE_COMMAND: _finance_body,
    CATEGORY_COMMAND: _category_body,
    CONTENT_COMMAND: _content_body,
    REPORT_COMMAND: _report_body,
}


def answer(packet: bytes) -> bytes | None:
    """The response body for a request packet, chosen by its command code
    (the u16 at offset 10); None for a command the data set does not know."""
    if len(packet) < 12:
        return None
    (command,) = struct.unpack_from("<H", packet, 10)
    handler = _ANSWERS.get(command)
    return handler(packet) if handler else None
