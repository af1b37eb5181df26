"""get_xdxr_info: the request packet, argument handling, and the event
records decoded from bodies built by an independent encoder."""

from __future__ import annotations

import math
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pelqo.testing import Reply
from pelqo.testing.encode_xdxr import Event, encode_xdxr_body

HEAD = ["year", "month", "day", "category", "name"]
DIVIDEND = ["fenhong", "peigujia", "songzhuangu", "peigu"]
SHARES = ["panqianliutong", "qianzongguben", "panhouliutong", "houzongguben"]
UNKNOWN = "\u672a\u77e5"
NAMES = {
    1: "\u9664\u6743\u9664\u606f",
    2: "\u9001\u914d\u80a1\u4e0a\u5e02",
    3: "\u975e\u6d41\u901a\u80a1\u4e0a\u5e02",
    4: "\u672a\u77e5\u80a1\u672c\u53d8\u52a8",
    5: "\u80a1\u672c\u53d8\u5316",
    6: "\u589e\u53d1\u65b0\u80a1",
    7: "\u80a1\u4efd\u56de\u8d2d",
    8: "\u589e\u53d1\u65b0\u80a1\u4e0a\u5e02",
    9: "\u8f6c\u914d\u80a1\u4e0a\u5e02",
    10: "\u53ef\u8f6c\u503a\u4e0a\u5e02",
    11: "\u6269\u7f29\u80a1",
    12: "\u975e\u6d41\u901a\u80a1\u7f29\u80a1",
    13: "\u9001\u8ba4\u8d2d\u6743\u8bc1",
    14: "\u9001\u8ba4\u6cbd\u6743\u8bc1",
}
TINY = 5.877471754111438e-39

fixture_settings = settings(
    max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)


def f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def word(x: float) -> int:
    return struct.unpack("<I", struct.pack("<f", x))[0]


def ask(client, sim, body: bytes, market=1, code="600036"):
    sim.script(Reply(body))
    return client.get_xdxr_info(market, code)


def group_keys(category: int) -> list[str]:
    if category == 1:
        return DIVIDEND
    if category in (11, 12):
        return ["suogu"]
    if category in (13, 14):
        return ["xingquanjia", "fenshu"]
    return SHARES


class TestRequest:
    @pytest.mark.parametrize("market, code, tail", [
        (1, "600036", b"\x01600036"),
        (0, "60003", b"\x0060003\x00"),
        (255, "6000361", b"\xff600036"),
        (2, "", b"\x02" + b"\x00" * 6),
        (3, "6000\u00e9", b"\x036000\xc3\xa9"),
    ])
    def test_packet(self, client, sim, market, code, tail):
        assert ask(client, sim, b"", market, code) == []
        assert sim.request_packets() == [bytes.fromhex("0c1f18760001 0b00 0b00 0f00 0100") + tail]

    def test_cut_response_raises(self, client, sim):
        body = encode_xdxr_body([Event(), Event()])
        sim.script(Reply(body, compress=True, close_after=20))
        with pytest.raises(OSError, match="^failed to fill whole buffer$"):
            client.get_xdxr_info(0, "000001")


class TestRecords:
    @pytest.mark.parametrize("category", [0, *range(1, 16), 100, 255])
    def test_name_and_keys_by_category(self, client, sim, category):
        (d,) = ask(client, sim, encode_xdxr_body([Event(category=category)]))
        assert list(d) == HEAD + group_keys(category)
        assert d["name"] == NAMES.get(category, UNKNOWN)
        assert d["category"] == category

    def test_dividend_fields_are_singles(self, client, sim):
        e = Event(category=1, a=0.1, b=12.0, c=-0.0, d=3.5)
        (d,) = ask(client, sim, encode_xdxr_body([e]))
        assert d == {"year": 2024, "month": 3, "day": 15, "category": 1, "name": NAMES[1],
                     "fenhong": 0.10000000149011612, "peigujia": 12.0, "songzhuangu": -0.0,
                     "peigu": 3.5}
        assert [type(v) for v in d.values()] == [int, int, int, int, str] + [float] * 4
        assert math.copysign(1.0, d["songzhuangu"]) == -1.0

    @pytest.mark.parametrize("category", [1, 11, 12, 13, 14])
    def test_nan_and_infinity_pass_through(self, client, sim, category):
        e = Event(category=category, a=float("inf"), b=float("-inf"), c=float("nan"), d=1e-45)
        (d,) = ask(client, sim, encode_xdxr_body([e]))
        values = dict(zip(["a", "b", "c", "d"], [d.get(k) for k in DIVIDEND]))
        if category == 1:
            assert values["a"] == math.inf and values["b"] == -math.inf
            assert math.isnan(values["c"]) and values["d"] == f32(1e-45)
        elif category in (11, 12):
            assert math.isnan(d["suogu"])
        else:
            assert d["xingquanjia"] == math.inf and math.isnan(d["fenshu"])

    def test_fields_a_and_c_of_warrants_b_and_d_unread(self, client, sim):
        e = Event(category=13, a=2.5, b=b"\xff\xff\xff\xff", c=1000.0, d=b"\xff\xff\xff\xff")
        (d,) = ask(client, sim, encode_xdxr_body([e]))
        assert (d["xingquanjia"], d["fenshu"]) == (2.5, 1000.0)
        (d,) = ask(client, sim, encode_xdxr_body([Event(category=11, a=1.0, c=0.5)]))
        assert d["suogu"] == 0.5

    @pytest.mark.parametrize("raw, value", [
        (0, 0.0),                               # a zero word is exactly 0, unlike the codec's 2^-127
        (word(1_000_000.0), 1_000_000.0),
        (word(128.0), 128.0),
        (word(1.0), 32768.5),                   # below 128.0 the packed word is not a single
        (word(40.0), 160.0),
        (1, TINY + 2.0**-150),
    ])
    def test_share_counts(self, client, sim, raw, value):
        (d,) = ask(client, sim, encode_xdxr_body([Event(category=5, a=raw, b=raw, c=raw, d=raw)]))
        assert [d[k] for k in SHARES] == [value] * 4
        assert all(type(d[k]) is float for k in SHARES)

    @pytest.mark.parametrize("date, ymd", [
        (20230615, (2023, 6, 15)),
        (20231399, (2023, 13, 99)),
        (0, (0, 0, 0)),
        (0xFFFFFFFF, (429496, 72, 95)),
    ])
    def test_date_is_split_without_checks(self, client, sim, date, ymd):
        (d,) = ask(client, sim, encode_xdxr_body([Event(date=date)]))
        assert (d["year"], d["month"], d["day"]) == ymd

    def test_reserved_bytes_are_ignored(self, client, sim):
        body = encode_xdxr_body([Event(category=1, a=1.5, reserved=b"\xff" * 8)], head=b"\xee" * 9)
        (d,) = ask(client, sim, body)
        assert d["fenhong"] == 1.5

    def test_compressed_body(self, client, sim):
        events = [Event(date=20000101 + i, category=i % 16, a=float(i)) for i in range(200)]
        sim.script(Reply(encode_xdxr_body(events), compress=True))
        got = client.get_xdxr_info(0, "000001")
        assert [d["category"] for d in got] == [i % 16 for i in range(200)]


EVENTS = [Event(category=1, a=0.5), Event(category=2, a=word(200.0)), Event(category=11, c=2.0)]


class TestEarlyStop:
    @pytest.mark.parametrize("body, n", [
        (b"", 0),
        (b"\x00" * 10, 0),
        (encode_xdxr_body(EVENTS, count=0), 0),
        (encode_xdxr_body([], count=1), 0),
        (encode_xdxr_body(EVENTS[:2], count=3), 2),
        (encode_xdxr_body(EVENTS, count=3)[:-1], 2),
        (encode_xdxr_body(EVENTS, count=2), 2),
        (encode_xdxr_body(EVENTS) + b"\x01" * 28, 3),
    ])
    def test_record_count(self, client, sim, body, n):
        assert len(ask(client, sim, body)) == n

    def test_every_cut(self, client, sim):
        body = encode_xdxr_body(EVENTS)
        full = ask(client, sim, body)
        for keep in range(len(body) + 1):
            whole = max(0, (keep - 11) // 29)
            assert ask(client, sim, body[:keep]) == full[:whole], keep


float_field = st.floats(width=32, allow_nan=False)
share_word = st.just(0) | st.floats(min_value=128.0, allow_infinity=False, width=32).map(word)
event_st = st.builds(
    Event, date=st.integers(0, 2**32 - 1), category=st.integers(0, 255),
    a=float_field, b=float_field, c=float_field, d=float_field,
    reserved=st.binary(min_size=8, max_size=8),
)


def expected(e: Event) -> dict:
    d = {"year": e.date // 10000, "month": e.date // 100 % 100, "day": e.date % 100,
         "category": e.category, "name": NAMES.get(e.category, UNKNOWN)}
    fields = {"a": e.a, "b": e.b, "c": e.c, "d": e.d}
    if e.category == 1:
        d.update(zip(DIVIDEND, (f32(fields[k]) for k in "abcd")))
    elif e.category in (11, 12):
        d["suogu"] = f32(e.c)
    elif e.category in (13, 14):
        d["xingquanjia"], d["fenshu"] = f32(e.a), f32(e.c)
    else:
        d.update(zip(SHARES, (0.0 if fields[k] == 0 else struct.unpack("<f", struct.pack("<I", fields[k]))[0]
                              for k in "abcd")))
    return d


@st.composite
def events(draw):
    e = draw(event_st)
    if e.category not in (1, 11, 12, 13, 14):
        e.a, e.b, e.c, e.d = (draw(share_word) for _ in range(4))
    return e


class TestProperties:
    @fixture_settings
    @given(evs=st.lists(events(), max_size=20))
    def test_encoded_events_decode_to_their_values(self, client, sim, evs):
        assert ask(client, sim, encode_xdxr_body(evs)) == [expected(e) for e in evs]

    @fixture_settings
    @given(body=st.binary(max_size=400)
           | st.tuples(st.binary(min_size=9, max_size=9), st.binary(max_size=400)).map(
               lambda t: t[0] + b"\xff\xff" + t[1]))
    def test_random_bodies_never_raise(self, client, sim, body):
        got = ask(client, sim, body)
        assert len(got) == (min(int.from_bytes(body[9:11], "little"), (len(body) - 11) // 29)
                            if len(body) >= 11 else 0)
        assert all(list(d)[:5] == HEAD for d in got)
