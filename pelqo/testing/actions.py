"""What the fake quote server does with one request packet: answer it with a
frame, stay silent, or close the connection."""

from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass

HEADER_SIZE = 16
_U16_MAX = 0xFFFF


@dataclass(frozen=True)
class Reply:
    """Answer one request with a response frame.

    The frame is 12 header bytes (``header``, or zeros), the u16 compressed
    length C, the u16 inflated length U, the payload and then ``extra``. The
    payload is ``zlib.compress(body)`` when ``compress`` is true, else
    ``body``. C and U default to the payload's and the body's length; give
    ``clen`` or ``ulen`` to announce any other value, which is how every
    framing rule of the client can be exercised.

    ``delay`` waits that many seconds before sending. ``close_after=k``
    sends only the first k bytes of the whole frame (header included) and
    then closes the connection. ``pieces=n`` sends the frame in writes of n
    bytes with a short pause after each (``pause`` seconds, 5 ms by default),
    so that the client receives it piecemeal, the header included.
    """

    body: bytes = b""
    compress: bool = False
    clen: int | None = None
    ulen: int | None = None
    header: bytes | None = None
    delay: float = 0.0
    close_after: int | None = None
    extra: bytes = b""
    pieces: int | None = None
    pause: float = 0.005

    def __post_init__(self) -> None:
        for name in ("body", "extra"):
            if not isinstance(getattr(self, name), (bytes, bytearray, memoryview)):
                raise TypeError(f"Reply.{name} must be bytes")
        if self.header is not None and len(self.header) != 12:
            raise ValueError(f"Reply.header must be 12 bytes, not {len(self.header)}")
        for name in ("clen", "ulen"):
            value = getattr(self, name)
            if value is not None and not 0 <= value <= _U16_MAX:
                raise ValueError(f"Reply.{name} must be in 0..65535, not {value}")
        if self.delay < 0:
            raise ValueError("Reply.delay must not be negative")
        if self.close_after is not None and self.close_after < 0:
            raise ValueError("Reply.close_after must not be negative")
        if self.pieces is not None and self.pieces < 1:
            raise ValueError("Reply.pieces must be at least 1")
        if self.pause < 0:
            raise ValueError("Reply.pause must not be negative")

    def payload(self) -> bytes:
        """The bytes that follow the 16-byte header (before ``extra``)."""
        body = bytes(self.body)
        return zlib.compress(body) if self.compress else body

    def frame(self) -> bytes:
        """The whole frame as the server sends it, before ``close_after`` cuts it."""
        payload = self.payload()
        clen = len(payload) if self.clen is None else self.clen
        ulen = len(self.body) if self.ulen is None else self.ulen
        if clen > _U16_MAX or ulen > _U16_MAX:
            raise ValueError(
                f"a body of {len(self.body)} bytes (payload {len(payload)}) does not fit "
                "the 16-bit length fields; give clen and ulen"
            )
        header = bytes(self.header) if self.header is not None else bytes(12)
        return header + struct.pack("<HH", clen, ulen) + payload + bytes(self.extra)

    def to_wire(self) -> dict:
        frame = self.frame()
        if self.close_after is not None:
            frame = frame[: self.close_after]
        return {
            "kind": "reply",
            "frame": frame.hex(),
            "delay": float(self.delay),
            "close": self.close_after is not None,
            "pieces": self.pieces,
            "pause": float(self.pause),
        }


@dataclass(frozen=True)
class Silent:
    """Read the request and never answer it. The connection stays open (and
    later packets on it are served as usual) until the client closes it or
    the connection's ``life`` (if the simulator was given one) ends."""

    def to_wire(self) -> dict:
        return {"kind": "silent"}


@dataclass(frozen=True)
class Close:
    """Close the connection at once, without answering the request."""

    def to_wire(self) -> dict:
        return {"kind": "close"}


def body_frame(body: bytes) -> bytes:
    """A frame for a body as a real server sends it: zlib-compressed when that
    is shorter, else raw (the two lengths are then equal)."""
    packed = zlib.compress(body)
    if len(packed) < len(body):
        return Reply(packed, clen=len(packed), ulen=len(body)).frame()
    return Reply(body).frame()
