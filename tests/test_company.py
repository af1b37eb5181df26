"""get_company_info_category and get_company_info_content."""

import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pelqo import ZelClient
from pelqo.testing import Reply
from pelqo.testing.encode_company import (encode_category_body, encode_category_entry,
                                          encode_content_body)

fixture_settings = settings(max_examples=50, deadline=None,
                            suppress_health_check=[HealthCheck.function_scoped_fixture])
# Common characters, on which the 'gbk' codec and the client's GBK index agree.
COMMON = "公司概况财务分析股东研究最新提示行业经营中国平安银行招商有限责任"


def entry(name="x", filename="f.txt", start=0, length=0):
    return {"name": name, "filename": filename, "start": start, "length": length}


def category(client, sim, body, market=0, code="000001"):
    sim.script(Reply(body))
    return client.get_company_info_category(market, code)


def content(client, sim, body, *args):
    sim.script(Reply(body))
    return client.get_company_info_content(*(args or (0, "000001", "f.txt", 0, 100)))


class TestPackets:
    def test_category_vector(self, client, sim):
        category(client, sim, b"", 0, "000001")
        assert sim.request_packets()[-1] == bytes.fromhex(
            "0C 0F 10 9B 00 01 0E 00 0E 00 CF 02 00 00 30 30 30 30 30 31 00 00 00 00")

    @pytest.mark.parametrize("market, code, field", [
        (65535, "600036", "FF FF 36 30 30 30 33 36"),
        (1, "60003612", "01 00 36 30 30 30 33 36"),
        (258, "1", "02 01 31 00 00 00 00 00"),
    ])
    def test_category_market_and_code(self, client, sim, market, code, field):
        category(client, sim, b"", market, code)
        packet = sim.request_packets()[-1]
        assert len(packet) == 24 and packet[12:20] == bytes.fromhex(field)

    def test_content_vector(self, client, sim):
        content(client, sim, b"", 0, "000001", "000001.txt", 0, 1000)
        assert sim.request_packets()[-1] == (
            bytes.fromhex("0C 07 10 9C 00 01 68 00 68 00 D0 02 00 00 30 30 30 30 30 31 00 00")
            + b"000001.txt" + bytes(70) + bytes.fromhex("00 00 00 00 E8 03 00 00 00 00 00 00"))

    @pytest.mark.parametrize("filename, field", [
        ("", bytes(80)),
        ("n" * 80, b"n" * 80),
        ("n" * 95, b"n" * 80),
        ("n" * 79 + "\u4e2d", b"n" * 79 + b"\xe4"),
    ])
    def test_content_filename_field(self, client, sim, filename, field):
        content(client, sim, b"", 7, "600036", filename, 4294967295, 65536)
        packet = sim.request_packets()[-1]
        assert len(packet) == 114
        assert packet[12:22] == bytes.fromhex("07 00 36 30 30 30 33 36 00 00")
        assert packet[22:102] == field
        assert packet[102:] == bytes.fromhex("FF FF FF FF 00 00 01 00 00 00 00 00")


class TestCategory:
    def test_entries(self, client, sim):
        entries = [entry("公司概况", "600036.txt", 0, 3000),
                   entry("财务分析", "600036.txt", 3000, 4294967295)]
        result = category(client, sim, encode_category_body(entries))
        assert result == entries
        assert all(list(d) == ["name", "filename", "start", "length"] for d in result)

    @pytest.mark.parametrize("body, count", [
        (b"", 0),
        (b"\x01", 0),
        (encode_category_body([entry()] * 3, count=0), 0),
        (encode_category_body([entry()])[:153], 0),
        (encode_category_body([entry()]), 1),
        (encode_category_body([entry()] * 2, count=1), 1),
        (encode_category_body([entry()] * 2, count=3), 2),
        (encode_category_body([entry()] * 2, count=3) + bytes(151), 2),
        (encode_category_body([entry()] * 2, count=65535) + bytes(152), 3),
    ], ids=['empty', '1 byte', 'count 0', '153 bytes', 'one', 'surplus entry', 'count beyond', 'partial third', 'count 65535'])
    def test_complete_entries_only(self, client, sim, body, count):
        result = category(client, sim, body)
        assert len(result) == count
        assert result[:2] == [entry()] * len(result[:2])

    def test_cut_at_every_offset(self, client, sim):
        entries = [entry("公司概况", "a.txt", 1, 2), entry("b", "b.txt", 3, 4), entry("c", "c", 5, 6)]
        body = encode_category_body(entries)
        for cut in range(len(body) + 1):
            assert category(client, sim, body[:cut]) == entries[:max(cut - 2, 0) // 152], cut

    @pytest.mark.parametrize("name, filename, want_name, want_filename", [
        (b"A" * 64, b"B" * 80, "A" * 64, "B" * 80),
        (b"\0abc", b"\0x", "", ""),
        (b"abc\0def", b"a.txt\0junk", "abc", "a.txt"),
        ("最新提示".encode("gbk"), "资料/600036.txt".encode(), "最新提示", "资料/600036.txt"),
        (b"ok", b"bad\xffname", "ok", "bad\ufffdname"),
        (b"ok", b"x" * 79 + b"\xe4", "ok", "x" * 79 + "\ufffd"),
        (b"\x81", b"f", "\ufffd", "f"),
    ], ids=['full 64 and 80', 'leading nul', 'cut at nul', 'gbk and utf8', 'invalid utf8', 'cut character', 'invalid gbk'])
    def test_text_fields(self, client, sim, name, filename, want_name, want_filename):
        body = b"\x01\x00" + encode_category_entry(name, filename, 5, 6)
        assert category(client, sim, body) == [entry(want_name, want_filename, 5, 6)]

    @fixture_settings
    @given(st.lists(st.fixed_dictionaries({
        "name": st.text(COMMON + "ABCxyz019 -", max_size=32),
        "filename": st.text(st.characters(blacklist_characters="\0", blacklist_categories=("Cs",)),
                            max_size=20),
        "start": st.integers(0, 2**32 - 1),
        "length": st.integers(0, 2**32 - 1),
    }), max_size=8))
    def test_random_entries(self, client, sim, entries):
        assert category(client, sim, encode_category_body(entries)) == entries

    @fixture_settings
    @given(st.binary(max_size=700))
    def test_any_body(self, client, sim, body):
        result = category(client, sim, body)
        count = struct.unpack_from("<H", body)[0] if len(body) >= 2 else 0
        assert len(result) == min(count, max(len(body) - 2, 0) // 152)
        assert all(isinstance(d["name"], str) and isinstance(d["filename"], str) for d in result)


class TestContent:
    @pytest.mark.parametrize("body, text", [
        (b"", ""),
        (bytes(11), ""),
        (bytes(12), ""),
        (encode_content_body(b"abcdefgh", n=100), "abcdefgh"),
        (encode_content_body(b"abcdefgh", n=3), "abc"),
        (encode_content_body(b"ab\0cd\0"), "ab\0cd\0"),
        (encode_content_body(b"\0"), "\0"),
        (encode_content_body("公司概况\r\n经营范围".encode("gbk")), "公司概况\r\n经营范围"),
        (encode_content_body(b"\xef\xbb\xbf" + "中".encode()), "中"),
        (encode_content_body(b"\xff\xfeA\x00"), "A"),
        (encode_content_body(b"\x81"), "\ufffd"),
        (encode_content_body(b"x", head=b"\xff" * 10), "x"),
    ], ids=['empty', '11 bytes', '12 bytes', 'n beyond body', 'n short', 'nul kept', 'lone nul', 'gbk', 'utf8 bom', 'utf16le bom', 'invalid gbk', 'head ignored'])
    def test_bodies(self, client, sim, body, text):
        assert content(client, sim, body) == text

    def test_large_compressed_text(self, client, sim):
        text = ("第一节 公司概况\r\n" * 3000)[:30000]
        body = encode_content_body(text) + b"tail"
        assert len(body) <= 65535
        sim.script(Reply(body, compress=True))
        assert client.get_company_info_content(0, "000001", "f.txt", 0, 100) == text

    @fixture_settings
    @given(st.text(COMMON + "abc 123\r\n\0", max_size=200))
    def test_random_text(self, client, sim, text):
        assert content(client, sim, encode_content_body(text)) == text

    @fixture_settings
    @given(st.binary(max_size=300))
    def test_any_body(self, client, sim, body):
        assert isinstance(content(client, sim, body), str)


class TestArguments:
    def test_keywords(self, client, sim):
        sim.script(Reply(encode_content_body("ok")))
        assert client.get_company_info_content(length=9, start=8, filename="f", code="c", market=3) == "ok"
        assert sim.request_packets()[-1][102:110] == struct.pack("<II", 8, 9)
