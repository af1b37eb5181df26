"""get_report_file: the chunk request, the (leading value, data) result."""

import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pelqo.testing import Reply
from pelqo.testing.encode_report import encode_report_body

NAME_FIELD = 100
fixture_settings = settings(max_examples=60, deadline=None,
                            suppress_health_check=[HealthCheck.function_scoped_fixture])


def sent(sim):
    return sim.request_packets()[-1]


def request(client, sim, body, *args, **reply):
    sim.script(Reply(body, **reply))
    return client.get_report_file(*args)


class TestPacket:
    def test_offset_zero(self, client, sim):
        request(client, sim, b"", "block_index.cfg", 0)
        assert sent(sim) == (bytes.fromhex("0C 12 34 00 00 00 6E 00 6E 00 B9 06 00 00 00 00 30 75 00 00")
                             + b"block_index.cfg" + bytes(NAME_FIELD - 15))

    @pytest.mark.parametrize("filename, field", [
        ("", bytes(NAME_FIELD)),
        ("a" * 100, b"a" * 100),
        ("b" * 130, b"b" * 100),
        # the cut falls inside the two-byte character at bytes 99-100
        ("x" * 99 + "\u00e9z", b"x" * 99 + b"\xc3"),
    ])
    def test_filename_field(self, client, sim, filename, field):
        request(client, sim, b"", filename, 7)
        packet = sent(sim)
        assert len(packet) == 120
        assert packet[20:] == field

    @pytest.mark.parametrize("offset", [1, 30000, 0x12345678, 4294967295])
    def test_offset_and_constant(self, client, sim, offset):
        request(client, sim, b"", "f", offset)
        assert struct.unpack_from("<II", sent(sim), 12) == (offset, 30000)

    def test_one_request_per_call(self, client, sim):
        sim.script(Reply(encode_report_body(5, b"hello")), Reply(encode_report_body(0)))
        client.get_report_file("f", 0)
        client.get_report_file(filename="f", offset=5)
        assert [struct.unpack_from("<I", p, 12)[0] for p in sim.request_packets()] == [0, 5]


class TestBody:
    @pytest.mark.parametrize("body, expected", [
        (b"", (0, b"")),
        (b"\x01\x02\x03", (0, b"")),
        (b"\x10\x27\x00\x00", (10000, b"")),
        (struct.pack("<I", 1000) + b"abcdef", (1000, b"abcdef")),
        (b"\xff\xff\xff\xff\x00\x00", (4294967295, b"\x00\x00")),
    ])
    def test_bodies(self, client, sim, body, expected):
        result = request(client, sim, body, "f", 0)
        assert type(result) is tuple and type(result[1]) is bytes
        assert result == expected

    def test_large_compressed_chunk(self, client, sim):
        data = bytes(range(256)) * 250
        assert request(client, sim, encode_report_body(len(data), data), "f", 0,
                       compress=True) == (len(data), data)

    @fixture_settings
    @given(st.binary(max_size=300))
    def test_any_body(self, client, sim, body):
        leading, data = request(client, sim, body, "f", 0)
        assert (leading, data) == ((struct.unpack_from("<I", body)[0], body[4:])
                                   if len(body) >= 4 else (0, b""))


class TestArguments:
    def test_bad_argument_sends_nothing(self, client, sim):
        with pytest.raises(OverflowError):
            client.get_report_file("f", 2**32)
        assert sim.request_packets() == []
