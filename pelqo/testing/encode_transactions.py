"""Bodies of the transaction-data response, built from tick values.

Prices are integers in hundredths and absolute; the encoder sends each as its
difference against the previous tick's price (the first against 0).
"""

from __future__ import annotations

from dataclasses import dataclass

from .wire import encode_varint, u16


@dataclass
class Tick:
    time: int = 570  # minutes since midnight
    price: int = 0
    vol: int = 0
    num: int = 0
    buyorsell: int = 0
    skipped: int = 12345  # the trailing varint the client steps over


def encode_ticks(ticks, base: int = 0) -> bytes:
    out = bytearray()
    prev = base
    for t in ticks:
        out += u16(t.time)
        out += encode_varint(t.price - prev)
        out += encode_varint(t.vol) + encode_varint(t.num) + encode_varint(t.buyorsell)
        out += encode_varint(t.skipped)
        prev = t.price
    return bytes(out)


def encode_transactions_body(ticks, count: int | None = None) -> bytes:
    """The u16 record count (the number of ticks unless given) and the ticks."""
    n = len(ticks) if count is None else count
    return u16(n) + encode_ticks(ticks)
