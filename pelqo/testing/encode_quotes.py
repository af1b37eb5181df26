"""Bodies of the security-quotes response, built from record values.

Prices are integers in hundredths and absolute: the encoder turns every price
but the first into its delta against the record's price, as the server does.
"""

from __future__ import annotations

from dataclasses import dataclass

from .wire import code_field, encode_varint, u16, u32


@dataclass
class Quote:
    market: int = 0
    # str: its first six UTF-8 bytes, zero-filled; bytes: the raw 6-byte field.
    code: str | bytes = "000001"
    price: int = 0
    last_close: int = 0
    open: int = 0
    high: int = 0
    low: int = 0
    servertime: int = 0
    vol: int = 0
    cur_vol: int = 0
    amount: int = 0  # the raw 4-byte word
    s_vol: int = 0
    b_vol: int = 0
    bids: tuple[int, ...] = (0, 0, 0, 0, 0)
    asks: tuple[int, ...] = (0, 0, 0, 0, 0)
    bid_vols: tuple[int, ...] = (0, 0, 0, 0, 0)
    ask_vols: tuple[int, ...] = (0, 0, 0, 0, 0)
    # Fields the client steps over; non-zero defaults so that a parser that
    # reads them as data shows it.
    reserved: bytes = b"\x07\x09"
    skipped: tuple[int, int, int] = (-3, 1000, 77)  # after servertime, after b_vol (two)
    tail: bytes = b"\x01\x02"
    tail_varints: tuple[int, int, int, int] = (5, -70000, 0, 123456789)
    trailer: bytes = b"\xaa\xbb\xcc\xdd"


def code_bytes(code: str | bytes) -> bytes:
    if isinstance(code, bytes):
        if len(code) != 6:
            raise ValueError("a raw code field is 6 bytes")
        return code
    return code_field(code)


def encode_quote(q: Quote) -> bytes:
    """One record, every field present, in wire order."""
    v = encode_varint
    out = bytearray()
    out += bytes([q.market]) + code_bytes(q.code) + q.reserved
    out += v(q.price)
    for absolute in (q.last_close, q.open, q.high, q.low):
        out += v(absolute - q.price)
    out += v(q.servertime) + v(q.skipped[0]) + v(q.vol) + v(q.cur_vol)
    out += u32(q.amount)
    out += v(q.s_vol) + v(q.b_vol) + v(q.skipped[1]) + v(q.skipped[2])
    for level in range(5):
        out += v(q.bids[level] - q.price) + v(q.asks[level] - q.price)
        out += v(q.bid_vols[level]) + v(q.ask_vols[level])
    out += q.tail
    for t in q.tail_varints:
        out += v(t)
    out += q.trailer
    return bytes(out)


def encode_quotes_body(quotes, count: int | None = None, head: bytes = b"\x00\x00") -> bytes:
    """The 2 bytes not interpreted, the u16 record count (the number of
    records unless given) and the records."""
    n = len(quotes) if count is None else count
    return head + u16(n) + b"".join(encode_quote(q) for q in quotes)


def amount_offset(q: Quote) -> int:
    """Offset of the amount word inside the encoded record."""
    v = encode_varint
    n = 9 + len(v(q.price))
    for absolute in (q.last_close, q.open, q.high, q.low):
        n += len(v(absolute - q.price))
    n += len(v(q.servertime) + v(q.skipped[0]) + v(q.vol) + v(q.cur_vol))
    return n
