"""get_security_quotes: the request packet, argument handling, and the
snapshot records decoded from bodies built by an independent encoder."""

from __future__ import annotations

import collections
import math
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pelqo import ZelClient
from pelqo.testing import Reply
from pelqo.testing.encode_quotes import Quote, amount_offset, encode_quote, encode_quotes_body
from pelqo.testing.wire import encode_varint, u16

LADDER = [f"{p}{lvl}" for lvl in range(1, 6) for p in ("bid", "ask", "bid_vol", "ask_vol")]
KEYS = ["market", "code", "price", "last_close", "open", "high", "low", "servertime",
        "vol", "cur_vol", "amount", "s_vol", "b_vol"] + LADDER
TINY = 5.877471754111438e-39  # the packed volume word 0 (2^-127)
ONE = [(0, "000001")]

fixture_settings = settings(
    max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)


def single(word: int) -> float:
    return struct.unpack("<f", struct.pack("<I", word))[0]


def expected(q: Quote) -> dict:
    """The dict a quote record stands for (amount words here are IEEE singles
    of 128.0 and more, where the packed word reads as the single)."""
    d = {
        "market": q.market, "code": q.code, "price": q.price / 100.0,
        "last_close": q.last_close / 100.0, "open": q.open / 100.0, "high": q.high / 100.0,
        "low": q.low / 100.0, "servertime": q.servertime, "vol": q.vol, "cur_vol": q.cur_vol,
        "amount": single(q.amount), "s_vol": q.s_vol, "b_vol": q.b_vol,
    }
    for lvl in range(5):
        d[f"bid{lvl + 1}"] = q.bids[lvl] / 100.0
        d[f"ask{lvl + 1}"] = q.asks[lvl] / 100.0
        d[f"bid_vol{lvl + 1}"] = q.bid_vols[lvl]
        d[f"ask_vol{lvl + 1}"] = q.ask_vols[lvl]
    return d


def ask(client, sim, body: bytes, stocks=ONE):
    sim.script(Reply(body))
    return client.get_security_quotes(stocks)


def sample(i: int = 0) -> Quote:
    return Quote(
        market=1, code=f"60000{i}", price=1234 + i, last_close=1200, open=1230, high=1250,
        low=1199, servertime=14_999_123, vol=123_456, cur_vol=-7, amount=0x4B189680,
        s_vol=61_000, b_vol=62_456,
        bids=(1233, 1232, 1231, 1230, 1229), asks=(1234, 1235, 1236, 1237, 1238),
        bid_vols=(1, 20, 300, 4000, 50000), ask_vols=(5, 6, 7, 8, -9),
    )


class TestRequest:
    def test_one_entry_packet(self, client, sim):
        ask(client, sim, b"")
        assert sim.request_packets() == [bytes.fromhex(
            "0c01 2063 0002 1300 1300 3e05 0500 00000000 0000 0100 00 303030303031")]

    def test_codes_are_cut_or_filled_to_six_bytes(self, client, sim):
        stocks = [(0, "60000"), (1, "6000001"), (255, "60\u00e9\u00e9"), (7, "")]
        ask(client, sim, b"", stocks)
        (packet,) = sim.request_packets()
        assert len(packet) == 22 + 7 * 4
        assert packet[6:10] == u16(40) + u16(40) and packet[20:22] == u16(4)
        assert packet[22:] == (b"\x00" + b"60000\x00" + b"\x01" + b"600000"
                               + b"\xff" + b"60\xc3\xa9\xc3\xa9" + b"\x07" + b"\x00" * 6)

    def test_multibyte_code_is_cut_inside_a_character(self, client, sim):
        ask(client, sim, b"", [(0, "6000\u00e9x")])  # 6000 C3 A9 'x': cut after C3 A9
        ask(client, sim, b"", [(0, "60000\u00e9")])  # 60000 C3: cut after C3
        assert [p[23:29] for p in sim.request_packets()] == [b"6000\xc3\xa9", b"60000\xc3"]

    def test_empty_list_sends_nothing(self, client, sim):
        assert client.get_security_quotes([]) == []
        assert client.get_security_quotes(()) == []
        assert sim.request_packets() == []

    def test_largest_list_that_fits_is_sent_whole(self, client, sim):
        stocks = [(i % 256, f"{i:06d}") for i in range(9360)]
        ask(client, sim, b"", stocks)
        (packet,) = sim.request_packets()
        assert len(packet) == 22 + 7 * 9360
        assert packet[6:10] == u16(65532) * 2 and packet[20:22] == u16(9360)
        assert packet[-7:] == bytes([9359 % 256]) + b"009359"

    def test_longer_list_is_refused_before_sending(self, client, sim):
        with pytest.raises(ValueError) as info:
            client.get_security_quotes([(0, "000001")] * 9361)
        assert str(info.value) == (
            "stock_list has 9361 entries, more than the 9360 that fit in one request")
        assert sim.request_packets() == []
        # The connection is untouched and the next request goes out whole.
        assert ask(client, sim, encode_quotes_body([sample()])) == [expected(sample())]

    def test_keyword_and_named_tuples(self, client, sim):
        Stock = collections.namedtuple("Stock", "market code")
        body = encode_quotes_body([sample()])
        sim.script(Reply(body))
        assert client.get_security_quotes(stock_list=[Stock(1, "600000")]) == [expected(sample())]
        assert sim.request_packets()[0][22:] == b"\x01600000"


    def test_cut_response_raises_and_keeps_connection(self, client, sim):
        body = encode_quotes_body([sample(0), sample(1)])
        sim.script(Reply(body, close_after=16 + len(body) // 2))
        with pytest.raises(OSError, match="^failed to fill whole buffer$"):
            client.get_security_quotes(ONE)
        with pytest.raises(OSError):  # still counts as connected: the send or receive fails
            client.get_security_quotes(ONE)


class TestArguments:
    @pytest.mark.parametrize("stock_list, exc, message", [
        ("600000", TypeError, "argument 'stock_list': Can't extract `str` to `Vec`"),
        (5, TypeError, "argument 'stock_list': 'int' object cannot be cast as 'Sequence'"),
        ({(0, "a")}, TypeError, "argument 'stock_list': 'set' object cannot be cast as 'Sequence'"),
        ([[0, "000001"]], TypeError, "argument 'stock_list': 'list' object cannot be cast as 'tuple'"),
        ([(0, "000001", 1)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([(0,)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ([(256, "000001")], OverflowError, "out of range integral type conversion attempted"),
        ([(-1, "000001")], OverflowError, "out of range integral type conversion attempted"),
        ([(0, b"000001")], TypeError, "argument 'stock_list': 'bytes' object cannot be cast as 'str'"),
        ([(0, "a"), ("0", "b")], TypeError,
         "argument 'stock_list': 'str' object cannot be interpreted as an integer"),
        ([(0, "\ud800")], UnicodeEncodeError, None),
    ])
    def test_conversion_errors_win_over_the_connection_check(self, stock_list, exc, message):
        with pytest.raises(exc) as info:
            ZelClient().get_security_quotes(stock_list)
        assert type(info.value) is exc
        if message is not None:
            assert str(info.value) == message

    @pytest.mark.parametrize("stock_list", [[], ONE, [(0, "000001")] * 9361])
    def test_without_connection(self, stock_list):
        # Not connected comes before the empty-list short cut and the size limit.
        with pytest.raises(ConnectionError, match="^Not connected$"):
            ZelClient().get_security_quotes(stock_list)

    def test_conversion_error_sends_nothing(self, client, sim):
        with pytest.raises(OverflowError):
            client.get_security_quotes([(0, "000001"), (300, "000002")])
        assert sim.request_packets() == []


class TestRecords:
    def test_record_keys_types_and_values(self, client, sim):
        (d,) = ask(client, sim, encode_quotes_body([sample()]))
        assert list(d) == KEYS
        assert d == expected(sample())
        assert d["amount"] == 10_000_000.0 and d["cur_vol"] == -7
        for key in KEYS:
            want = float if key in ("price", "last_close", "open", "high", "low", "amount") \
                or key.startswith(("bid", "ask")) and "vol" not in key else int
            if key == "code":
                want = str
            assert type(d[key]) is want, key

    @pytest.mark.parametrize("price, last_close, want_price, want_close", [
        (1234, 1200, 12.34, 12.0),
        (35, 35, 0.35, 0.35),            # 35 * 0.01 would be 0.35000000000000003
        (-5, -105, -0.05, -1.05),
        (2**62, 2**62, 2**62 / 100.0, 2**62 / 100.0),
    ])
    def test_prices_are_hundredths_divided(self, client, sim, price, last_close, want_price, want_close):
        q = Quote(price=price, last_close=last_close, amount=0,
                  bids=(price,) * 5, asks=(price,) * 5)
        (d,) = ask(client, sim, encode_quotes_body([q]))
        assert (d["price"], d["last_close"]) == (want_price, want_close)
        assert d["bid1"] == d["ask5"] == want_price  # zero deltas
        assert d["amount"] == TINY

    @pytest.mark.parametrize("field, code", [
        (b"600000", "600000"),
        (b"6000\x00\x00", "6000"),
        (b"60\x000\x00\x00", "60\x000"),          # only trailing NULs go
        (b"\x00" * 6, ""),
        (b"60\xc3\xa9\x00\x00", "60\u00e9"),
        (b"6000\xc3\x00", ""),                    # not UTF-8
        (b"\xff00000", ""),
        (b"60\xed\xa0\x80\x00", ""),              # encoded surrogate
        (b"\xe4\xbd\xa0\xe5\xa5\xbd", "\u4f60\u597d"),
    ])
    def test_code_field(self, client, sim, field, code):
        (d,) = ask(client, sim, encode_quotes_body([Quote(code=field)]))
        assert d["code"] == code

    def test_records_in_server_order_regardless_of_request(self, client, sim):
        quotes = [sample(i) for i in (3, 1, 2)]
        got = ask(client, sim, encode_quotes_body(quotes), [(0, "000009")])
        assert [d["code"] for d in got] == ["600003", "600001", "600002"]

    def test_compressed_body(self, client, sim):
        sim.script(Reply(encode_quotes_body([sample(0), sample(1)]), compress=True))
        assert client.get_security_quotes(ONE) == [expected(sample(0)), expected(sample(1))]


def cut_body(n_records: int, keep: int) -> bytes:
    body = encode_quotes_body([sample(i) for i in range(n_records)])
    return body[:keep]


class TestEarlyStop:
    @pytest.mark.parametrize("body, n", [
        (b"", 0),
        (b"\x00\x00\x01", 0),
        (encode_quotes_body([sample()], count=0), 0),
        (encode_quotes_body([sample(i) for i in range(3)], count=2), 2),   # count wins
        (encode_quotes_body([sample(i) for i in range(2)], count=5), 2),   # data ends first
        (encode_quotes_body([sample(i) for i in range(2)], count=2) + b"\xff" * 40, 2),
        (encode_quotes_body([], count=1) + b"\x01600000\x00", 0),          # 8 of 9 leading bytes
    ])
    def test_record_count(self, client, sim, body, n):
        assert len(ask(client, sim, body)) == n

    def test_cut_before_amount_drops_the_record(self, client, sim):
        q = sample(1)
        head = encode_quotes_body([sample(0), q], count=2)
        start = len(head) - len(encode_quote(q))
        for keep in range(start, start + amount_offset(q) + 4):
            got = ask(client, sim, head[:keep])
            assert got == [expected(sample(0))], keep

    def test_cut_right_after_amount_keeps_record_with_zeros(self, client, sim):
        q = sample(0)
        body = encode_quotes_body([q, sample(1)])
        (d,) = ask(client, sim, body[: 4 + amount_offset(q) + 4])
        assert d["amount"] == expected(q)["amount"] and d["vol"] == q.vol
        assert d["s_vol"] == d["b_vol"] == 0
        for lvl in range(1, 6):
            assert d[f"bid{lvl}"] == d[f"ask{lvl}"] == q.price / 100.0
            assert d[f"bid_vol{lvl}"] == d[f"ask_vol{lvl}"] == 0

    def test_cut_inside_ladder(self, client, sim):
        # The varint bytes of the first two levels are there, the rest is missing.
        q = Quote(price=100, amount=0x43000000, bids=(101, 102, 0, 0, 0), asks=(99, 98, 0, 0, 0),
                  bid_vols=(1, 2, 0, 0, 0), ask_vols=(3, 4, 0, 0, 0), s_vol=5, b_vol=6,
                  skipped=(0, 0, 0))
        rec = encode_quote(q)
        keep = amount_offset(q) + 4 + 4 + 8  # s_vol, b_vol, two skipped; two levels
        (d,) = ask(client, sim, encode_quotes_body([], count=1) + rec[:keep])
        assert [d[k] for k in LADDER[:8]] == [1.01, 0.99, 1, 3, 1.02, 0.98, 2, 4]
        assert [d[k] for k in LADDER[8:]] == [1.0, 1.0, 0, 0] * 3

    def test_every_cut(self, client, sim):
        quotes = [sample(i) for i in range(3)]
        body = encode_quotes_body(quotes)
        ends, pos = [], 4
        for q in quotes:
            ends.append(pos + amount_offset(q) + 4)
            pos += len(encode_quote(q))
        for keep in range(len(body) + 1):
            got = ask(client, sim, body[:keep])
            whole = sum(1 for e in ends if e <= keep)
            assert len(got) == whole, keep
            # Records finished before the cut are exact.
            full = [i for i in range(len(quotes)) if 4 + sum(len(encode_quote(x)) for x in quotes[:i + 1]) <= keep]
            assert got[: len(full)] == [expected(quotes[i]) for i in full]


# Raw values: hundredths within a range where the deltas stay small enough
# that every sum is exact in 64 bits.
i62 = st.integers(-(2**61), 2**61)
small = st.integers(-(2**40), 2**40)
ieee_amount = st.floats(min_value=128.0, allow_infinity=False, width=32).map(
    lambda f: struct.unpack("<I", struct.pack("<f", f))[0])
quote_st = st.builds(
    Quote,
    market=st.integers(0, 255),
    code=st.text(st.characters(min_codepoint=0x21, max_codepoint=0x7E), min_size=1, max_size=6),
    price=small, last_close=small, open=small, high=small, low=small,
    servertime=i62, vol=i62, cur_vol=i62, amount=ieee_amount, s_vol=i62, b_vol=i62,
    bids=st.tuples(*[small] * 5), asks=st.tuples(*[small] * 5),
    bid_vols=st.tuples(*[i62] * 5), ask_vols=st.tuples(*[i62] * 5),
    skipped=st.tuples(i62, i62, i62), tail=st.binary(min_size=2, max_size=2),
    tail_varints=st.tuples(i62, i62, i62, i62), trailer=st.binary(min_size=4, max_size=4),
)


class TestProperties:
    @fixture_settings
    @given(quotes=st.lists(quote_st, max_size=6))
    def test_encoded_records_decode_to_their_values(self, client, sim, quotes):
        got = ask(client, sim, encode_quotes_body(quotes))
        assert got == [expected(q) for q in quotes]

    @fixture_settings
    @given(body=st.binary(max_size=600) | st.binary(max_size=600).map(lambda b: b"\x00\x00\xff\xff" + b))
    def test_random_bodies_never_raise(self, client, sim, body):
        got = ask(client, sim, body)
        assert isinstance(got, list) and len(got) <= (len(body) - 4) // 13 + 1
        for d in got:
            assert list(d) == KEYS
            assert all(not isinstance(v, float) or not math.isnan(v) for v in d.values())
