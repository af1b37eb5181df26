"""Bodies of the ex-rights and ex-dividend events response, built from event
values."""

from __future__ import annotations

import struct
from dataclasses import dataclass

from .wire import u16, u32

RECORD_SIZE = 29
HEADER_SIZE = 11


def field_bytes(value) -> bytes:
    """A 4-byte field: a float is sent as IEEE single precision, an int as the
    raw little-endian word, bytes as given."""
    if isinstance(value, bytes):
        if len(value) != 4:
            raise ValueError("a raw field is 4 bytes")
        return value
    if isinstance(value, float):
        return struct.pack("<f", value)
    return u32(value)


@dataclass
class Event:
    date: int = 20240315  # YYYYMMDD
    category: int = 1
    a: float | int | bytes = 0
    b: float | int | bytes = 0
    c: float | int | bytes = 0
    d: float | int | bytes = 0
    reserved: bytes = b"\x01\x00\x36\x30\x30\x30\x33\x36"  # 8 bytes not interpreted


def encode_event(e: Event) -> bytes:
    if len(e.reserved) != 8:
        raise ValueError("the reserved prefix is 8 bytes")
    out = e.reserved + u32(e.date) + bytes([e.category])
    out += b"".join(field_bytes(x) for x in (e.a, e.b, e.c, e.d))
    assert len(out) == RECORD_SIZE
    return out


def encode_xdxr_body(events, count: int | None = None, head: bytes = b"\x00" * 9) -> bytes:
    """9 bytes not interpreted, the u16 record count (the number of events
    unless given) and the 29-byte records."""
    if len(head) != 9:
        raise ValueError("the head is 9 bytes")
    n = len(events) if count is None else count
    return head + u16(n) + b"".join(encode_event(e) for e in events)
