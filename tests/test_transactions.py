"""get_transaction_data: the request packet, argument handling, and the tick
records decoded from bodies built by an independent encoder."""

from __future__ import annotations

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pelqo.testing import Reply
from pelqo.testing.encode_transactions import Tick, encode_ticks, encode_transactions_body
from pelqo.testing.wire import encode_varint, u16

KEYS = ["time", "price", "vol", "num", "buyorsell"]

fixture_settings = settings(
    max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)


def hhmm(minutes: int) -> str:
    return f"{minutes // 60:02d}:{minutes % 60:02d}"


def expected(t: Tick) -> dict:
    return {"time": hhmm(t.time), "price": t.price / 100.0, "vol": t.vol, "num": t.num,
            "buyorsell": t.buyorsell}


def ask(client, sim, body: bytes):
    sim.script(Reply(body))
    return client.get_transaction_data(0, "000001", 0, 100)


TICKS = [Tick(570, 1234, 100, 3, 0), Tick(571, 1235, 5, 1, 1), Tick(572, 1233, 70, 2, 2)]


class TestRequest:
    @pytest.mark.parametrize("args, packet", [
        ((1, "600036", 10, 2000), "0c17 0801 0101 0e00 0e00 c50f 0100 363030303336 0a00 d007"),
        ((0, "60000", 0, 0), "0c17 0801 0101 0e00 0e00 c50f 0000 363030303000 0000 0000"),
        ((65535, "6000001", 65535, 65535),
         "0c17 0801 0101 0e00 0e00 c50f ffff 363030303030 ffff ffff"),
        ((2, "60\u00e9\u00e9", 1, 2), "0c17 0801 0101 0e00 0e00 c50f 0200 3630c3a9c3a9 0100 0200"),
    ])
    def test_packet(self, client, sim, args, packet):
        sim.script(Reply(b""))
        assert client.get_transaction_data(*args) == []
        assert sim.request_packets() == [bytes.fromhex(packet)]

    def test_keywords_in_any_order(self, client, sim):
        sim.script(Reply(b""))
        client.get_transaction_data(count=3, start=2, code="000001", market=1)
        assert sim.request_packets()[0][12:] == bytes.fromhex("0100 303030303031 0200 0300")

    def test_cut_response_raises(self, client, sim):
        body = encode_transactions_body(TICKS)
        sim.script(Reply(body, close_after=16 + len(body) - 1))
        with pytest.raises(OSError, match="^failed to fill whole buffer$"):
            client.get_transaction_data(0, "000001", 0, 3)


class TestRecords:
    def test_keys_types_and_running_price(self, client, sim):
        got = ask(client, sim, encode_transactions_body(TICKS))
        assert got == [
            {"time": "09:30", "price": 12.34, "vol": 100, "num": 3, "buyorsell": 0},
            {"time": "09:31", "price": 12.35, "vol": 5, "num": 1, "buyorsell": 1},
            {"time": "09:32", "price": 12.33, "vol": 70, "num": 2, "buyorsell": 2},
        ]
        assert [list(d) for d in got] == [KEYS] * 3
        assert [type(v) for v in got[0].values()] == [str, float, int, int, int]

    @pytest.mark.parametrize("minutes, text", [
        (0, "00:00"), (570, "09:30"), (1439, "23:59"), (1500, "25:00"), (65535, "1092:15"),
    ])
    def test_time_is_not_range_checked(self, client, sim, minutes, text):
        (d,) = ask(client, sim, encode_transactions_body([Tick(time=minutes)]))
        assert d["time"] == text

    def test_signed_values_and_division(self, client, sim):
        ticks = [Tick(price=35, vol=-100, num=-1, buyorsell=-(2**40)), Tick(price=-5), Tick(price=0)]
        got = ask(client, sim, encode_transactions_body(ticks))
        assert [d["price"] for d in got] == [0.35, -0.05, 0.0]  # 35 * 0.01 is 0.35000000000000003
        assert (got[0]["vol"], got[0]["num"], got[0]["buyorsell"]) == (-100, -1, -(2**40))

    def test_price_sum_wraps_in_64_bits(self, client, sim):
        body = u16(2) + u16(0) + encode_varint(2**63 - 1) + b"\0\0\0\0" + u16(0) + encode_varint(1) + b"\0\0\0\0"
        got = ask(client, sim, body)
        assert [d["price"] for d in got] == [(2**63 - 1) / 100.0, -(2**63) / 100.0]

    def test_compressed_body(self, client, sim):
        sim.script(Reply(encode_transactions_body(TICKS * 300), compress=True))
        got = client.get_transaction_data(0, "000001", 0, 900)
        assert got == [expected(t) for t in TICKS] * 300


class TestEarlyStop:
    @pytest.mark.parametrize("body, n", [
        (b"", 0),
        (b"\x05", 0),
        (encode_transactions_body(TICKS, count=0), 0),
        (encode_transactions_body(TICKS, count=2), 2),
        (encode_transactions_body(TICKS, count=9), 3),
        (encode_transactions_body(TICKS) + b"\xff" * 20, 3),
        (encode_transactions_body(TICKS, count=4) + b"\x3c", 3),  # one byte of a time left
    ])
    def test_record_count(self, client, sim, body, n):
        assert len(ask(client, sim, body)) == n

    def test_body_ends_inside_third_record(self, client, sim):
        full = encode_transactions_body(TICKS, count=5)
        third = encode_ticks(TICKS[2:], base=TICKS[1].price)
        # The time and the price difference of the third record are there.
        body = full[: len(full) - len(third) + 2 + len(encode_varint(TICKS[2].price - TICKS[1].price))]
        got = ask(client, sim, body)
        assert got[:2] == [expected(t) for t in TICKS[:2]]
        assert got[2] == {"time": "09:32", "price": 12.33, "vol": 0, "num": 0, "buyorsell": 0}

    def test_only_time_left(self, client, sim):
        body = encode_transactions_body(TICKS[:2], count=3) + u16(600)
        got = ask(client, sim, body)
        assert got[2] == {"time": "10:00", "price": 12.35, "vol": 0, "num": 0, "buyorsell": 0}

    def test_varint_cut_by_the_end(self, client, sim):
        # A price difference whose last byte still says "more": the bits so far count.
        body = u16(2) + u16(1) + bytes([0x85])
        assert ask(client, sim, body) == [
            {"time": "00:01", "price": 0.05, "vol": 0, "num": 0, "buyorsell": 0}]

    def test_every_cut(self, client, sim):
        body = encode_transactions_body(TICKS)
        starts = [2 + len(encode_ticks(TICKS[:i])) for i in range(len(TICKS))]
        for keep in range(len(body) + 1):
            got = ask(client, sim, body[:keep])
            assert len(got) == sum(1 for s in starts if s + 2 <= keep), keep
            whole = sum(1 for i in range(len(TICKS)) if 2 + len(encode_ticks(TICKS[: i + 1])) <= keep)
            assert got[:whole] == [expected(t) for t in TICKS[:whole]]


i62 = st.integers(-(2**61), 2**61)
tick_st = st.builds(Tick, time=st.integers(0, 65535), price=st.integers(-(2**50), 2**50),
                    vol=i62, num=i62, buyorsell=i62, skipped=i62)


class TestProperties:
    @fixture_settings
    @given(ticks=st.lists(tick_st, max_size=40))
    def test_encoded_ticks_decode_to_their_values(self, client, sim, ticks):
        assert ask(client, sim, encode_transactions_body(ticks)) == [expected(t) for t in ticks]

    @fixture_settings
    @given(body=st.binary(max_size=400) | st.binary(max_size=400).map(lambda b: b"\xff\xff" + b))
    def test_random_bodies_never_raise(self, client, sim, body):
        got = ask(client, sim, body)
        assert len(got) <= max(0, (len(body) - 2) // 2)
        assert all(list(d) == KEYS for d in got)
