"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Seeds are built with the test encoders of pelqo.testing (independent of the
C++ decoders), so each target starts from well-formed bodies and the fuzzer
mutates from there. Run from the repository root:
    python fuzz/make_corpus.py
"""

from __future__ import annotations

import hashlib
import pathlib
import types
import random
import struct
import sys
import zlib

ROOT = pathlib.Path(__file__).resolve().parent
# The encoders are plain Python: load pelqo.testing without the extension.
_package = types.ModuleType("pelqo")
_package.__path__ = [str(ROOT.parent / "pelqo")]
sys.modules["pelqo"] = _package

from pelqo.testing.wire import encode_varint, f32, u16, u32  # noqa: E402


def frame(body: bytes, compress: bool = False) -> bytes:
    payload = zlib.compress(body) if compress else body
    return bytes(12) + u16(len(payload)) + u16(len(body)) + payload


def seeds_inflate():
    text = b"quote server body " * 40
    packed = zlib.compress(text)
    yield u16(len(text)) + packed
    yield u16(len(text) // 2) + packed                  # asks for fewer bytes
    yield u16(len(text) + 1) + packed                   # stream too short
    yield u16(len(text)) + packed[: len(packed) // 2]   # cut stream
    yield u16(5) + zlib.compress(b"hello", 0)           # stored block
    yield u16(len(text)) + b"\x78\x9c" + bytes(20)      # corrupt deflate data
    yield u16(3) + b"abc"                               # equal lengths: raw


def seeds_inflate_roundtrip():
    rng = random.Random(7)
    # The first byte picks the encoder: 0-9 the levels, 10-13 strategies,
    # 14 the rest taken as a raw deflate stream, 15 long stored blocks.
    yield b"\x06\x00" + b"bars quotes ticks " * 20
    yield b"\x00\x05" + bytes(rng.randrange(256) for _ in range(300))
    yield b"\x19\x02" + b"bars quotes ticks " * 50      # small hash table
    yield b"\x0b\x01" + bytes(rng.randrange(4) for _ in range(500))
    raw = zlib.compressobj(9, zlib.DEFLATED, -15)
    yield b"\x0e\x04" + raw.compress(b"quote server body " * 30) + raw.flush()
    # Stored blocks of the text repeated past the 32 KiB input window.
    yield b"\x0f\x03" + bytes(rng.randrange(256) for _ in range(1000))


def seeds_frame():
    body = u16(2) + encode_varint(1234) + encode_varint(-5) + bytes(20)
    yield frame(body)
    yield frame(body, compress=True)
    yield frame(body, compress=True) + frame(b"")        # two frames
    yield frame(body)[:20]                              # peer closed mid-body
    yield bytes(12) + u16(4) + u16(0) + b"drop"          # U = 0 drops the bytes
    yield bytes(12) + u16(0) + u16(0)


def seeds_address():
    yield b"127.0.0.1:7709"
    yield b"[::1]:7709"
    yield b"[fe80::1%eth0]:1"
    yield b"01.2.3.4:80"
    yield b"[::ffff:1.2.3.4]:65535"
    yield b"1.2.3.4:65536"


def seeds_codecs():
    yield b"".join(encode_varint(v) for v in (0, 5, -5, 65, -65, 8192, 2**62, -(2**63)))
    yield b"\x80\x80\x80"                               # cut by the end
    yield u32(0x43000000) + u32(0x3F800000) + u32(0x7F7FFFFF) + u32(0)
    yield b"\x00\x00\x00" + bytes.fromhex("3BA13F02") + bytes.fromhex("BBD73401")
    yield b"\x01\x04\x00" + bytes.fromhex("BBD73401")


def seeds_text():
    yield "你好，世界".encode("gbk")
    yield b"\xef\xbb\xbf" + "公司概况".encode("utf-8")
    yield b"\xff\xfe" + "A\U0001F600".encode("utf-16-le")
    yield b"\xfe\xff" + "B".encode("utf-16-be") + b"\xd8\x00"   # lone surrogate
    yield b"\x81\x30\x81\x30\x84\x31\xa4\x39\xe3\x32\x9a\x35"   # four-byte forms
    yield b"\x80\xff\x81\x7f\xa1\xa1plain"
    yield b"ascii only\r\n\x00 kept"


def seeds_bars():
    from pelqo.testing.encode_bars import Bar, bars_body

    day_bars = [Bar((2024, 3, 14, 15, 0), 10450, 10600, 10300, 10500, 123400.0, 1290000.0),
                Bar((2024, 3, 15, 15, 0), 10500, 10700, 10400, 10650, 98000.0, 1040000.0)]
    yield u16(4) + bars_body(4, day_bars)
    minute = [Bar((2024, 3, 15, 9, 35 + i), 32150 + i, 32200, 32100, 32160 - i, 300.0, 9600.0)
              for i in range(3)]
    yield u16(0) + bars_body(0, minute)
    yield u16(8) + bars_body(8, minute, count=5)        # fewer records than announced
    yield u16(11) + bars_body(11, day_bars)[:-3]        # last record cut


def seeds_quotes():
    from pelqo.testing.encode_quotes import Quote, encode_quotes_body

    q = Quote(market=1, code="600036", price=3215, last_close=3200, open=3190, high=3230,
              low=3180, servertime=14300000, vol=123456, cur_vol=30, amount=0x4B000000,
              s_vol=600, b_vol=700, bids=(3214, 3213, 3212, 3211, 3210),
              asks=(3216, 3217, 3218, 3219, 3220), bid_vols=(1, 2, 3, 4, 5),
              ask_vols=(5, 4, 3, 2, 1))
    yield encode_quotes_body([q, Quote()])
    yield encode_quotes_body([q], count=3)
    yield encode_quotes_body([Quote(code=b"\xff\xfe00\x00\x00")])


def seeds_transactions():
    from pelqo.testing.encode_transactions import Tick, encode_transactions_body

    ticks = [Tick(570 + i, 1045 + i, 100 * i, i, i % 3) for i in range(4)]
    yield encode_transactions_body(ticks)
    yield encode_transactions_body(ticks, count=9)
    yield encode_transactions_body(ticks)[:-2]


def seeds_xdxr():
    from pelqo.testing.encode_xdxr import Event, encode_xdxr_body

    events = [Event(20230615, 1, 1.5, 0.0, 0.3, 0.1), Event(20220101, 2, 0x4B000000, 0, 0, 0),
              Event(20210101, 11, 0, 0, 2.0, 0), Event(20200101, 13, 1.0, 0, 3.0, 0),
              Event(20190101, 99)]
    yield encode_xdxr_body(events)
    yield encode_xdxr_body(events, count=2)
    yield encode_xdxr_body(events)[:-7]


def seeds_finance():
    from pelqo.testing.encode_finance import encode_finance_body

    yield encode_finance_body({"zongguben": 1.5e5, "gudongrenshu": 32000.0})
    yield encode_finance_body(extra=b"tail")
    yield encode_finance_body()[:-1]


def seeds_company():
    from pelqo.testing.encode_company import encode_category_body

    entries = [{"name": "公司概况", "filename": "600036.txt", "start": 0, "length": 4000},
               {"name": "财务分析", "filename": "600036.txt", "start": 4000, "length": 9000}]
    yield encode_category_body(entries)
    yield encode_category_body(entries, count=5)


def seeds_company_text():
    from pelqo.testing.encode_company import encode_content_body

    yield encode_content_body("公司名称：招商银行\r\n")


def seeds_report():
    from pelqo.testing.encode_report import encode_report_body

    yield encode_report_body(4096, b"report data " * 30)
    yield encode_report_body(0)
    yield b"\x01\x02"


def seeds_bar_files():
    day = struct.pack("<IIIIIfII", 20240315, 1234, 1300, 1200, 1250, 1.5e6, 123400, 0)
    minute = struct.pack("<HHfffffII", 0xA13B, 575, 10.5, 10.6, 10.4, 10.55, 2e5, 1800, 0)
    yield day + day + b"\x00" * 6
    yield minute * 3
    yield b"\xff" * 32


TARGETS = {
    "fuzz_inflate": seeds_inflate,
    "fuzz_inflate_roundtrip": seeds_inflate_roundtrip,
    "fuzz_frame": seeds_frame,
    "fuzz_address": seeds_address,
    "fuzz_codecs": seeds_codecs,
    "fuzz_text": seeds_text,
    "fuzz_bars": seeds_bars,
    "fuzz_quotes": seeds_quotes,
    "fuzz_transactions": seeds_transactions,
    "fuzz_xdxr": seeds_xdxr,
    "fuzz_finance": seeds_finance,
    "fuzz_company": seeds_company,
    "fuzz_company_text": seeds_company_text,
    "fuzz_report": seeds_report,
    "fuzz_bar_files": seeds_bar_files,
}


def main() -> int:
    for name, make in TARGETS.items():
        try:
            seeds = [s for s in make() if s]
        except ImportError as e:
            print(f"{name}: skipped ({e})")
            continue
        out = ROOT / "corpus" / name
        out.mkdir(parents=True, exist_ok=True)
        for seed in seeds:
            (out / hashlib.sha1(seed).hexdigest()[:16]).write_bytes(seed)
        print(f"{name}: {len(seeds)} seeds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
