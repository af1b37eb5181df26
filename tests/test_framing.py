"""Response framing seen through a request: the 16-byte header, raw and zlib
bodies, the announced lengths, and a server that stops or stalls mid-answer.

get_report_file returns the body's leading u32 and the bytes after it, so it
shows the whole body the client took from the frame."""

from __future__ import annotations

import random
import time
import zlib

import pytest

from pelqo.testing import Close, Reply
from pelqo.testing.wire import u32

BODY = u32(0xDEADBEEF) + bytes(range(256)) * 4
ZBODY = zlib.compress(BODY)
MAX_BODY = bytes((i * 7919) % 253 for i in range(65535))
# Incompressible: its zlib stream is longer than the decompressor's 32 KiB input buffer.
NOISE = random.Random(7).randbytes(40000)


def flipped_stored() -> bytes:
    """A stored zlib block of `BODY` with one bit flipped in its data, so that
    only the Adler-32 trailer tells."""
    stream = bytearray(zlib.compress(BODY, 0))
    stream[stream.index(BODY[4:8])] ^= 0x01
    return bytes(stream)


def split(body: bytes) -> tuple[int, bytes]:
    return (0, b"") if len(body) < 4 else (int.from_bytes(body[:4], "little"), body[4:])


def fetch(client):
    return client.get_report_file("f", 0)


def in_step(client, sim) -> bool:
    """The next response is read from where the last one ended."""
    sim.script(Reply(u32(42) + b"next"))
    return fetch(client) == (42, b"next")


@pytest.mark.parametrize(
    "reply, body",
    [
        (Reply(BODY), BODY),
        # Equal lengths mean raw, whatever the bytes look like.
        (Reply(ZBODY), ZBODY),
        (Reply(), b""),
        # An inflated length of 0 drops the received bytes.
        (Reply(b"dropped bytes", ulen=0), b""),
        (Reply(BODY, compress=True, ulen=0), b""),
        (Reply(BODY, compress=True), BODY),
        (Reply(zlib.compress(BODY, 0), ulen=len(BODY)), BODY),
        (Reply(zlib.compress(BODY, 9), ulen=len(BODY)), BODY),
        # Only the announced number of bytes is taken from a longer stream.
        (Reply(BODY, compress=True, ulen=10), BODY[:10]),
        (Reply(ZBODY + b"junk after the stream", ulen=len(BODY)), BODY),
        # The checksum is verified only where the stream ends within the body.
        (Reply(ZBODY[:-4], ulen=len(BODY)), BODY),
        (Reply(NOISE, compress=True), NOISE),
        (Reply(MAX_BODY), MAX_BODY),
        (Reply(MAX_BODY, compress=True), MAX_BODY),
        (Reply(BODY, header=b"\xff" * 12), BODY),
        (Reply(BODY, compress=True, delay=0.5), BODY),
        # The frame arrives a few bytes at a time, the header included.
        (Reply(BODY[:40], pieces=3), BODY[:40]),
        (Reply(BODY, compress=True, pieces=5), BODY),
    ],
    ids=[
        "raw", "raw-zlib-bytes", "empty", "u0-raw", "u0-zlib", "zlib", "zlib-stored", "zlib-best",
        "zlib-more", "zlib-trailing-junk", "zlib-no-trailer", "zlib-over-32k", "raw-max", "zlib-max", "header-ignored",
        "late", "raw-in-pieces", "zlib-in-pieces",
    ],
)
def test_body_taken_from_frame(client, sim, reply, body):
    sim.script(reply)
    assert fetch(client) == split(body)
    assert len(sim.request_packets()) == 1
    assert in_step(client, sim)


@pytest.mark.parametrize(
    "reply, message",
    [
        (Reply(b"definitely not a zlib stream", ulen=100), "corrupt deflate stream"),
        (Reply(b"\x78\x9c" + b"\xff" * 20, ulen=100), "corrupt deflate stream"),
        (Reply(flipped_stored(), ulen=len(BODY)), "corrupt deflate stream"),
        (Reply(zlib.compress(BODY)[:-1] + bytes([zlib.compress(BODY)[-1] ^ 1]), ulen=len(BODY)),
         "corrupt deflate stream"),
        (Reply(BODY, compress=True, ulen=len(BODY) + 1), "failed to fill whole buffer"),
        (Reply(ZBODY[: len(ZBODY) // 2], ulen=len(BODY)), "failed to fill whole buffer"),
        (Reply(b"", ulen=10), "failed to fill whole buffer"),
    ],
    ids=["not-zlib", "bad-deflate-block", "bad-checksum-stored", "bad-checksum", "inflates-to-fewer",
         "stream-cut", "c0-u10"],
)
def test_bad_compressed_body(client, sim, reply, message):
    sim.script(reply)
    with pytest.raises(BaseException) as info:
        fetch(client)
    assert type(info.value) is OSError
    assert str(info.value) == message
    assert info.value.errno is None
    # Every announced byte was read, so the connection stays usable.
    assert in_step(client, sim)


@pytest.mark.parametrize(
    "action",
    [Close(), Reply(BODY, close_after=8), Reply(BODY, close_after=16), Reply(BODY, close_after=100),
     Reply(BODY, compress=True, close_after=30)],
    ids=["before-header", "mid-header", "after-header", "mid-body", "mid-zlib-body"],
)
def test_peer_closes_mid_response(client, sim, action):
    sim.script(action)
    with pytest.raises(BaseException) as info:
        fetch(client)
    assert type(info.value) is OSError
    assert str(info.value) == "failed to fill whole buffer"
    # The answer was cut: the client dropped the connection.
    with pytest.raises(ConnectionError, match="^Not connected$"):
        fetch(client)
    assert sim.wait_connections(0) == 0


@pytest.mark.slow
def test_receive_time_out(client, sim):
    # The answer comes after the client's 10 s limit: the connection is
    # dropped, so that late answer is never read as the next one.
    sim.script(Reply(u32(1) + b"late", delay=10.5))
    start = time.monotonic()
    with pytest.raises(BaseException) as info:
        fetch(client)
    elapsed = time.monotonic() - start
    error = info.value
    assert type(error) is BlockingIOError
    assert error.errno is None
    assert str(error).endswith("(os error 11)")
    assert elapsed >= 9.9
    with pytest.raises(ConnectionError, match="^Not connected$"):
        fetch(client)
