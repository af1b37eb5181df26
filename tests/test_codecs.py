"""The field codecs of bar records, reached through get_security_bars with
bodies from the simulator's encoders: the signed varint, the packed volume
float and the date/time field."""

from __future__ import annotations

import random
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pelqo.testing import Reply
from pelqo.testing.encode_bars import Bar, PACKED_CATEGORIES, bars_body, datetime_text
from pelqo.testing.wire import u16, u32

def ieee_word(x: float) -> int:
    return struct.unpack("<I", struct.pack("<f", x))[0]


DT = bytes.fromhex("3B A1 3F 02")  # 2024-03-15 09:35 in the packed form


def one_record(client, sim, record: bytes, category: int = 0) -> list[dict]:
    sim.script(Reply(u16(1) + record))
    return client.get_security_bars(category, 1, "600036", 0, 1)


@pytest.mark.parametrize(
    "varint, value",
    [
        ("05", 5),
        ("45", -5),
        ("81 01", 65),
        ("C1 01", -65),
        ("3F", 63),
        ("80 80 01", 8192),
        ("40", 0),  # the sign bit on a zero magnitude
        ("7F", -63),
        ("BF 7F", 8191),
        ("FF FF FF FF FF FF FF FF 7F", -(2**62 - 1)),
        # continuation bytes are not limited; shifts past 63 wrap to the low bits
        ("80 80 80 80 80 80 80 80 80 80 01", 1 << (69 % 64)),
    ],
)
def test_price_varint(client, sim, varint, value):
    # the first record's open difference is its open price; the next three
    # varints (1, 2, 3) show exactly how many bytes the first one took
    record = DT + bytes.fromhex(varint) + bytes.fromhex("01 02 03") + u32(0) + u32(0)
    (bar,) = one_record(client, sim, record)
    assert bar["open"] == value / 1000.0
    assert (bar["close"], bar["high"], bar["low"]) == (
        (value + 1) / 1000.0, (value + 2) / 1000.0, (value + 3) / 1000.0)


def test_price_varint_wraps_in_64_bits(client, sim):
    # open = -2**63 (magnitude 2**63, negated), close = open - 1 wraps to 2**63 - 1
    big = "C0 80 80 80 80 80 80 80 80 02"
    record = DT + bytes.fromhex(big) + bytes.fromhex("41 00 00") + u32(0) + u32(0)
    (bar,) = one_record(client, sim, record)
    assert bar["open"] == float(-(2**63)) / 1000.0
    assert bar["close"] == float(2**63 - 1) / 1000.0


@pytest.mark.parametrize(
    "word, value",
    [
        (ieee_word(100.0), 100.0),  # b2 above 128, so the table agrees
        (ieee_word(1000.0), 1000.0),
        (0x3FC00000, 1.5),  # IEEE 1.5: b2 above 128, so the table agrees
        (0x43000000, 128.0),
        (0x7F7FFFFF, 3.4028234663852886e38),
        (0x00000000, 5.877471754111438e-39),  # 2**-127, not 0
        (0x3F800000, 32768.5),  # IEEE 1.0
        (0x42200000, 160.0),  # IEEE 40.0: the reversed exponent
        (0x42800000, 544.0),  # IEEE 64.0: b2 is exactly 128, still reversed
        (0x80000000, 2.0**129),  # no sign bit
        (0x7F800000, 2.0**128),  # no infinity
        (0xFF800000, 2.0**384),
        (0xFFFFFFFF, 7.880400769570379e115),
        (0x3F800101, 32768.5 + 2.0**-15 + 2.0**-23),  # bit 23 doubles the low bytes
    ],
)
def test_volume_float_table(client, sim, word, value):
    (bar,) = one_record(client, sim, DT + bytes(4) + u32(word) + u32(word))
    assert bar["vol"] == value and bar["amount"] == value


def ieee_consistent_words(rng: random.Random, n: int) -> list[int]:
    words = [0x43000000, 0x43000001, 0x7F7FFFFE, 0x7F7FFFFF, 0x00810000, 0x42FFFFFF]
    while len(words) < n:
        if rng.random() < 0.7:
            words.append(rng.randint(0x43000000, 0x7F7FFFFF))
        else:  # below 128.0 the table agrees only where b2 exceeds 128
            words.append((rng.randint(0, 0x42) << 24) | (rng.randint(129, 255) << 16)
                         | rng.randint(0, 0xFFFF))
    return words


def test_volume_float_matches_ieee_single_where_it_should(client, sim):
    words = ieee_consistent_words(random.Random(20240315), 4000)
    body = bytearray(u16(len(words) // 2))
    for vol, amount in zip(words[::2], words[1::2]):
        body += DT + bytes(4) + u32(vol) + u32(amount)
    sim.script(Reply(bytes(body), compress=True))
    bars = client.get_security_bars(0, 1, "600036", 0, 2000)
    got = [v for b in bars for v in (b["vol"], b["amount"])]
    assert got == [struct.unpack("<f", u32(w))[0] for w in words]


@pytest.mark.parametrize(
    "category, field, text",
    [
        (0, "3B A1 3F 02", "2024-03-15 09:35"),
        (0, "2E 28 84 03", "2009-00-46 15:00"),
        (4, "BB D7 34 01", "2024-03-15 15:00"),
        (8, "3B A1 3F 02", "2024-03-15 09:35"),
        (9, "BB D7 34 01", "2024-03-15 15:00"),
        (65535, "BB D7 34 01", "2024-03-15 15:00"),
    ],
)
def test_bar_datetime(client, sim, category, field, text):
    (bar,) = one_record(client, sim, bytes.fromhex(field) + bytes(4) + u32(0) + u32(0), category)
    assert bar["datetime"] == text


@pytest.mark.parametrize("category", [0, 4])
def test_bar_datetime_with_three_bytes_left_is_absent(client, sim, category):
    assert one_record(client, sim, b"\x3b\xa1\x3f", category) == []


# Bars the packed date form can carry, with prices and words of any size the
# fields allow.
price = st.integers(-(2**40), 2**40)
word = st.integers(0x43000000, 0x7F7FFFFF)
bar_strategy = st.builds(
    lambda dt, o, h, l, c, v, a: Bar(dt, o, h, l, c, v, a),
    st.tuples(st.integers(2004, 2035), st.integers(0, 20), st.integers(0, 47),
              st.integers(0, 23), st.integers(0, 59)),
    price, price, price, price, word, word,
)


@settings(max_examples=60, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(category=st.sampled_from([0, 1, 4, 9, 12]), bars=st.lists(bar_strategy, max_size=40))
def test_encoded_bars_decode_to_their_values(client, sim, category, bars):
    bars = [b for b in bars if b.datetime[1] * 100 + b.datetime[2] < 2048]
    sim.script(Reply(bars_body(category, bars)))
    got = client.get_security_bars(category, 1, "600036", 0, len(bars))
    assert got == [
        {
            "datetime": datetime_text(category, b),
            "open": b.open / 1000.0,
            "high": b.high / 1000.0,
            "low": b.low / 1000.0,
            "close": b.close / 1000.0,
            "vol": struct.unpack("<f", u32(b.vol))[0],
            "amount": struct.unpack("<f", u32(b.amount))[0],
        }
        for b in bars
    ]
    assert PACKED_CATEGORIES == {0, 1, 2, 3, 7, 8}
