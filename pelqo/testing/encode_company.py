"""Company information bodies: the table of contents and text slices."""

from __future__ import annotations

import struct

CATEGORY_COMMAND = 0x02CF
CONTENT_COMMAND = 0x02D0
ENTRY_SIZE = 152


def text_field(text: str | bytes, width: int, codec: str) -> bytes:
    """A fixed text field: `text` encoded (bytes are taken as they are), cut to
    `width` bytes, zero-filled."""
    raw = text if isinstance(text, bytes) else text.encode(codec)
    raw = raw[:width]
    return raw + bytes(width - len(raw))


def encode_category_entry(name: str | bytes, filename: str | bytes, start: int,
                          length: int) -> bytes:
    """One 152-byte entry: a GBK name field of 64 bytes, a UTF-8 file-name
    field of 80 bytes, then start and length."""
    return (text_field(name, 64, "gbk") + text_field(filename, 80, "utf-8")
            + struct.pack("<II", start, length))


def encode_category_body(entries, count: int | None = None) -> bytes:
    """A table of contents from dicts with "name", "filename", "start" and
    "length"; `count` overrides the announced number of entries."""
    blocks = [encode_category_entry(e["name"], e["filename"], e["start"], e["length"])
              for e in entries]
    announced = len(blocks) if count is None else count
    return struct.pack("<H", announced) + b"".join(blocks)


def encode_content_body(text: str | bytes, n: int | None = None, *,
                        head: bytes = bytes(10)) -> bytes:
    """A text slice: ten bytes the client skips, u16 n, then the GBK text
    (bytes are sent as they are). `n` overrides the announced length."""
    raw = text if isinstance(text, bytes) else text.encode("gbk")
    if len(head) != 10:
        raise ValueError("head is ten bytes")
    return bytes(head) + struct.pack("<H", len(raw) if n is None else n) + raw


def decode_category_request(packet: bytes) -> tuple[int, str]:
    """(market, code) of a table-of-contents request."""
    (market,) = struct.unpack_from("<H", packet, 12)
    return market, packet[14:20].rstrip(b"\0").decode("utf-8", "replace")


def decode_content_request(packet: bytes) -> tuple[int, str, str, int, int]:
    """(market, code, filename, start, length) of a text-slice request."""
    (market,) = struct.unpack_from("<H", packet, 12)
    code = packet[14:20].rstrip(b"\0").decode("utf-8", "replace")
    filename = packet[22:102].split(b"\0", 1)[0].decode("utf-8", "replace")
    start, length = struct.unpack_from("<II", packet, 102)
    return market, code, filename, start, length
