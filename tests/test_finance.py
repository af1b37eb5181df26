"""get_finance_info: the request packet and the 36-entry summary dict."""

import math
import struct
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pelqo.testing import Reply
from pelqo.testing.encode_finance import FINANCE_LAYOUT, encode_finance_body

KEYS = [
    "market", "code", "liutongguben", "province", "industry", "updated_date", "ipo_date",
    "zongguben", "guojiagu", "faqirenfarengu", "farengu", "bgu", "hgu", "zhigonggu",
    "zongzichan", "liudongzichan", "gudingzichan", "wuxingzichan", "gudongrenshu",
    "liudongfuzhai", "changqifuzhai", "zibengongjijin", "jingzichan", "zhuyingshouru",
    "zhuyinglirun", "yingshouzhangkuan", "yingyelirun", "touzishouyu", "jingyingxianjinliu",
    "zongxianjinliu", "cunhuo", "lirunzonghe", "shuihoulirun", "jinglirun", "weifenpeilirun",
    "meigujingzichan",
]
INT_KEYS = {"province", "industry", "updated_date", "ipo_date"}
UNSCALED = {"gudongrenshu", "meigujingzichan"}
fixture_settings = settings(max_examples=60, deadline=None,
                            suppress_health_check=[HealthCheck.function_scoped_fixture])


def single(x):
    """The f32 nearest to x, widened back to double."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def expected(wire, market, code):
    out = {"market": market, "code": code}
    for key in KEYS[2:]:
        v = wire.get(key, 0)
        if key in INT_KEYS:
            out[key] = v
        else:
            out[key] = single(v) if key in UNSCALED else single(v) * 10000.0
    return out


def fetch(client, sim, body, market=1, code="600036"):
    sim.script(Reply(body))
    return client.get_finance_info(market, code)


def same(a, b):
    """Dict equality that counts NaN equal to NaN."""
    return list(a) == list(b) and all(
        x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y))
        for x, y in zip(a.values(), b.values()))


class TestPacket:
    def test_vector(self, client, sim):
        fetch(client, sim, b"", 1, "600036")
        assert sim.request_packets()[-1] == bytes.fromhex(
            "0C 1F 18 76 00 01 0B 00 0B 00 10 00 01 00 01 36 30 30 30 33 36")

    @pytest.mark.parametrize("market, code, tail", [
        (0, "1234", "00 31 32 33 34 00 00"),
        (255, "60003612", "FF 36 30 30 30 33 36"),
        (7, "", "07 00 00 00 00 00 00"),
        (2, "12345\u00e9", "02 31 32 33 34 35 C3"),
    ])
    def test_market_and_code_field(self, client, sim, market, code, tail):
        fetch(client, sim, b"", market, code)
        packet = sim.request_packets()[-1]
        assert len(packet) == 21 and packet[14:] == bytes.fromhex(tail)


class TestRecord:
    def test_full_record(self, client, sim):
        wire = {key: (i + 1) * (1.25 if fmt == "f" else 3) for i, (key, fmt) in enumerate(FINANCE_LAYOUT)}
        wire.update(updated_date=20240331, ipo_date=19990101, province=65535)
        # the skipped head must not leak into "market" or "code"
        result = fetch(client, sim, encode_finance_body(wire, head=b"\x09" * 9), 3, "60003612")
        assert list(result) == KEYS
        assert result == expected(wire, 3, "60003612")
        assert all(type(result[k]) is (int if k in INT_KEYS | {"market"} else
                                       str if k == "code" else float) for k in KEYS)

    @pytest.mark.parametrize("key, value, want", [
        ("zongguben", 1.5, 15000.0),
        ("gudongrenshu", 1.5, 1.5),
        ("bgu", 0.1, 1000.0000149011612),
        ("meigujingzichan", 0.1, 0.10000000149011612),
        ("liutongguben", 0.1, 1000.0000149011612),
        ("weifenpeilirun", -2.5, -25000.0),
        ("hgu", math.inf, math.inf),
        ("gudongrenshu", -math.inf, -math.inf),
        # the largest f32 scaled in double, not overflowing to infinity
        ("zongzichan", 3.4028234663852886e38, 3.4028234663852886e42),
    ])
    def test_typed_values(self, client, sim, key, value, want):
        assert fetch(client, sim, encode_finance_body({key: value}))[key] == want

    @pytest.mark.parametrize("key", ["jinglirun", "gudongrenshu"])
    def test_nan_passes_through(self, client, sim, key):
        assert math.isnan(fetch(client, sim, encode_finance_body({key: math.nan}))[key])

    @pytest.mark.parametrize("size, full", [(0, False), (1, False), (140, False), (141, True), (400, True)])
    def test_body_size(self, client, sim, size, full):
        body = (encode_finance_body({"bgu": 2.0}) + bytes(300))[:size]
        result = fetch(client, sim, body)
        assert result == ({} if not full else expected({"bgu": 2.0}, 1, "600036"))

    def test_compressed_body(self, client, sim):
        body = encode_finance_body({"jingzichan": 12.5}, extra=bytes(1000))
        sim.script(Reply(body, compress=True))
        assert client.get_finance_info(0, "000001")["jingzichan"] == 125000.0

    @fixture_settings
    @given(st.fixed_dictionaries({
        key: (st.floats(width=32) if fmt == "f" else
              st.integers(0, 0xFFFF) if fmt == "H" else st.integers(0, 0xFFFFFFFF))
        for key, fmt in FINANCE_LAYOUT}))
    def test_random_records(self, client, sim, wire):
        assert same(fetch(client, sim, encode_finance_body(wire)), expected(wire, 1, "600036"))

    @fixture_settings
    @given(st.binary(max_size=200))
    def test_any_body(self, client, sim, body):
        result = fetch(client, sim, body)
        assert list(result) == (KEYS if len(body) >= 141 else [])


class TestCodeObject:
    def test_str_subclass_comes_back_as_str(self, client, sim):
        class Code(str):
            pass

        result = fetch(client, sim, encode_finance_body(), 1, Code("600036"))
        assert type(result["code"]) is str and result["code"] == "600036"

    def test_code_reference_count(self, client, sim):
        code = "".join(["6000", "36"])  # a fresh object of its own
        before = sys.getrefcount(code)
        for _ in range(20):
            result = fetch(client, sim, encode_finance_body(), 1, code)
            assert result["code"] is code
        del result
        assert sys.getrefcount(code) == before


class TestArguments:
    def test_keywords_and_bool(self, client, sim):
        sim.script(Reply(encode_finance_body()))
        result = client.get_finance_info(code="000001", market=True)
        assert sim.request_packets()[-1][14:] == b"\x01000001"
        assert result["market"] == 1 and type(result["market"]) is int
