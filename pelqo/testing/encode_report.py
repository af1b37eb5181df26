"""Report file chunks as the server sends them, and the chunk request."""

from __future__ import annotations

import struct

REPORT_COMMAND = 0x06B9


def encode_report_body(leading: int, data: bytes = b"") -> bytes:
    """A chunk body: the leading u32, then the data bytes."""
    return struct.pack("<I", leading) + bytes(data)


def decode_report_request(packet: bytes) -> tuple[str, int, int]:
    """(filename, offset, requested length) of a chunk request; the file
    name is the request's name field up to its first zero byte."""
    offset, requested = struct.unpack_from("<II", packet, 12)
    name = packet[20:120].split(b"\0", 1)[0].decode("utf-8", "replace")
    return name, offset, requested
