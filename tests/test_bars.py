"""ZelClient.get_security_bars: the request packet, the records decoded from
bodies built by the simulator's encoder, and where decoding stops."""

from __future__ import annotations

import struct
import sys

import pytest

from pelqo.testing import Close, Reply
from pelqo.testing.encode_bars import Bar, bars_body, encode_bar, datetime_field, datetime_text
from pelqo.testing.wire import code_field, encode_varint, u16, u32, volume_word

KEYS = ["datetime", "open", "high", "low", "close", "vol", "amount"]
ZERO_WORD_VALUE = 5.877471754111438e-39  # the packed float of the word 0 is 2**-127

BARS = [
    Bar((2024, 3, 15, 9, 35), 12345, 12400, 12300, 12300, 1000.0, 1234567.5),
    Bar((2024, 3, 15, 9, 40), 12310, 12350, 12290, 12330, 200.0, 246600.0),
    Bar((2024, 3, 15, 9, 45), 12330, 12330, 12001, 12100, 0x43000000, 0x7F7FFFFF),
]


def ieee_single(v: int | float) -> float:
    """What a word of 128.0 or more means: its IEEE single-precision value."""
    word = v if isinstance(v, int) else volume_word(v)
    assert word >= 0x43000000
    return struct.unpack("<f", u32(word))[0]


def expected(category: int, bars: list[Bar]) -> list[dict]:
    value = ieee_single

    return [
        {
            "datetime": datetime_text(category, b),
            "open": b.open / 1000.0,
            "high": b.high / 1000.0,
            "low": b.low / 1000.0,
            "close": b.close / 1000.0,
            "vol": value(b.vol),
            "amount": value(b.amount),
        }
        for b in bars
    ]


def fetch(client, sim, body: bytes, category: int = 0, **reply) -> list[dict]:
    sim.script(Reply(body, **reply))
    return client.get_security_bars(category, 1, "600036", 0, 800)


@pytest.mark.parametrize(
    "args, fields",
    [
        ((9, 1, "600036", 0, 800), "0100 363030303336 0900 0100 0000 2003"),
        ((0, 0, "000001", 100, 1), "0000 303030303031 0000 0100 6400 0100"),
        ((65535, 65535, "", 65535, 65535), "FFFF 000000000000 FFFF 0100 FFFF FFFF"),
        # seven characters: only the first six bytes travel
        ((4, 1, "1234567", 1, 2), "0100 313233343536 0400 0100 0100 0200"),
        # five characters: five bytes and one zero byte
        ((4, 1, "12345", 1, 2), "0100 313233343500 0400 0100 0100 0200"),
        # the sixth byte falls inside a three-byte character and cuts it
        ((12, 2, "60003\u4e2d", 7, 8), "0200 3630303033E4 0C00 0100 0700 0800"),
    ],
)
def test_request_packet(client, sim, args, fields):
    sim.script(Reply(b""))
    client.get_security_bars(*args)
    want = bytes.fromhex("0C 01 08 64 01 01 1C 00 1C 00 2D 05" + fields) + bytes(10)
    assert sim.request_packets() == [want]
    assert len(want) == 38
    assert want[14:20] == code_field(args[2])


def test_records_keys_types_and_values(client, sim):
    bars = fetch(client, sim, bars_body(0, BARS))
    assert bars == expected(0, BARS)
    assert [list(d) for d in bars] == [KEYS] * 3
    assert all(type(v) is float for d in bars for v in list(d.values())[1:])


def test_prices_are_differences_in_thousandths(client, sim):
    # open from the previous record's close; close, high, low from this open
    body = u16(2)
    body += datetime_field(0, 2024, 3, 15, 9, 35) + encode_varint(12345) + encode_varint(-45)
    body += encode_varint(100) + encode_varint(-100) + u32(0) + u32(0)
    body += datetime_field(0, 2024, 3, 15, 9, 40) + encode_varint(10) + encode_varint(0)
    body += encode_varint(0) + encode_varint(0) + u32(0) + u32(0)
    first, second = fetch(client, sim, body)
    assert (first["open"], first["close"], first["high"], first["low"]) == (
        12.345, 12.3, 12.445, 12.245)
    assert second["open"] == 12.31
    assert first["vol"] == first["amount"] == ZERO_WORD_VALUE


def test_large_compressed_body_exact_floats(client, sim):
    # close to 4,000 records, filling the largest body the framing allows
    bars, size, close, price = [], 2, 0, 10_000_000
    while True:
        i = len(bars)
        price += (i * 7919) % 2001 - 1000
        bar = Bar((2004 + i % 32, i % 13, i % 32, i % 24, i % 60), price, price + 30,
                  price - 30, price + (i % 3) - 1, 128.0 + i, 1e9 + i * 128)
        size += len(encode_bar(0, bar, close))
        if size > 65535:
            break
        bars.append(bar)
        close = bar.close
    body = bars_body(0, bars)
    assert len(bars) > 3500 and len(body) > 65500
    assert fetch(client, sim, body, compress=True) == expected(0, bars)


@pytest.mark.parametrize("category", [0, 1, 2, 3, 7, 8])
def test_packed_categories_carry_the_time(client, sim, category):
    bars = fetch(client, sim, bars_body(category, BARS), category)
    assert [d["datetime"] for d in bars] == [
        "2024-03-15 09:35", "2024-03-15 09:40", "2024-03-15 09:45"]


@pytest.mark.parametrize("category", [4, 5, 6, 9, 10, 11, 12, 65535])
def test_date_only_categories_read_as_15_00(client, sim, category):
    bars = fetch(client, sim, bars_body(category, BARS), category)
    assert [d["datetime"] for d in bars] == ["2024-03-15 15:00"] * 3
    assert sim.request_packets()[0][20:22] == u16(category)


@pytest.mark.parametrize(
    "category, field, text",
    [
        (0, "2E 28 84 03", "2009-00-46 15:00"),  # fields are not validated
        (0, "FF FF FF FF", "2035-20-47 1092:15"),
        (0, "00 00 00 00", "2004-00-00 00:00"),
        (4, "FF FF FF FF", "429496-72-95 15:00"),
        (4, "00 00 00 00", "0-00-00 15:00"),
        (4, "09 00 00 00", "0-00-09 15:00"),
    ],
)
def test_datetime_text_formats_any_field(client, sim, category, field, text):
    body = u16(1) + bytes.fromhex(field) + bytes(4) + u32(0) + u32(0)
    assert [d["datetime"] for d in fetch(client, sim, body, category)] == [text]


def record_ends(category: int, bars: list[Bar]) -> list[int]:
    ends = []
    for i in range(1, len(bars) + 1):
        ends.append(len(bars_body(category, bars[:i])))
    return ends


def test_body_cut_at_every_offset_keeps_the_whole_records(client, sim):
    full = bars_body(0, BARS)
    want = expected(0, BARS)
    ends = record_ends(0, BARS)
    for cut in range(len(full) + 1):
        got = fetch(client, sim, full[:cut])
        assert got == want[: sum(end <= cut for end in ends)], cut


@pytest.mark.parametrize(
    "body, n",
    [
        (b"", 0),
        (b"\x03", 0),
        (u16(0) + bars_body(0, BARS)[2:], 0),  # a count of 0 ends the list at once
        (bars_body(0, BARS, count=2), 2),  # bytes after the n-th record are ignored
        (bars_body(0, BARS, count=5), 3),
        (bars_body(0, BARS) + b"\x00" * 7, 3),
        # a record whose varints are followed by only 7 bytes is dropped
        (bars_body(0, BARS)[:-1], 2),
    ],
)
def test_early_stop(client, sim, body, n):
    assert fetch(client, sim, body) == expected(0, BARS)[:n]


def test_failures_raise_and_drop_the_connection(client, sim):
    sim.script(Close())
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        client.get_security_bars(0, 1, "600036", 0, 10)
    # nothing reconnects: the connection is gone until connect is called
    with pytest.raises(ConnectionError, match="^Not connected$"):
        client.get_security_bars(0, 1, "600036", 0, 10)


def test_keywords_and_reference_counts(client, sim):
    code = "".join(["6000", "36"])
    before = sys.getrefcount(code)
    sim.script(Reply(bars_body(0, BARS)))
    bars = client.get_security_bars(count=3, start=0, code=code, market=1, category=0)
    assert sys.getrefcount(code) == before
    assert bars == expected(0, BARS)
    first = bars[0]
    assert sys.getrefcount(bars) == 2 and sys.getrefcount(first) == 3
