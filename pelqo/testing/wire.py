"""Encoders for the quote server's field formats, written independently of the
C++ decoders so that tests can state values instead of bytes."""

from __future__ import annotations

import struct


def encode_varint(value: int) -> bytes:
    """Signed variable-length integer: first byte carries the sign (bit 6) and
    six magnitude bits, each further byte seven more; bit 7 means "more"."""
    negative = value < 0
    magnitude = -value if negative else value
    first = magnitude & 0x3F
    if negative:
        first |= 0x40
    magnitude >>= 6
    out = bytearray()
    if magnitude:
        first |= 0x80
    out.append(first)
    while magnitude:
        byte = magnitude & 0x7F
        magnitude >>= 7
        if magnitude:
            byte |= 0x80
        out.append(byte)
    return bytes(out)


def volume_word(value: float) -> int:
    """The packed word for a volume or amount. For values of 128.0 and more the
    server's word is the IEEE single-precision encoding of the value."""
    if not value >= 128.0:
        raise ValueError("volume_word encodes values of 128.0 and more")
    return struct.unpack("<I", struct.pack("<f", value))[0]


def u8(v: int) -> bytes:
    return struct.pack("<B", v)


def u16(v: int) -> bytes:
    return struct.pack("<H", v)


def u32(v: int) -> bytes:
    return struct.pack("<I", v)


def f32(v: float) -> bytes:
    return struct.pack("<f", v)


def code_field(code: str, width: int = 6) -> bytes:
    """A fixed text field: the first `width` UTF-8 bytes, zero-filled."""
    raw = code.encode("utf-8")[:width]
    return raw + b"\0" * (width - len(raw))
