"""Finance, company information and report chunks: the cost of the parse per
record next to a plain-Python parse of the same bodies, and a loopback round
trip of get_report_file next to the same exchange over a raw Python socket.

    cmake -S . -B build -G Ninja && ninja -C build
    PYTHONPATH=. python bench/bench_finance_company_report.py

The parse is timed through the answers helper (bench/helpers/answers.cpp,
built on first use) that runs the client methods' own answer code on a body
held in memory. Every figure is a
ratio of two timings taken side by side in one run.
"""

from __future__ import annotations

import pathlib
import socket
import statistics
import struct
import sys
import time
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from pelqo import ZelClient  # noqa: E402
from pelqo.testing import QuoteSimulator, dataset  # noqa: E402
from pelqo.testing.encode_company import encode_category_body, encode_content_body  # noqa: E402
from pelqo.testing.encode_finance import FINANCE_LAYOUT, encode_finance_body  # noqa: E402
from pelqo.testing.encode_report import encode_report_body  # noqa: E402


def build_extension():
    sys.path.insert(0, str(ROOT / "bench"))
    from helpers import load

    answers = load("answers")

    class Answers:
        @staticmethod
        def finance(body, market, code):
            return answers.answer("get_finance_info", body, market, code)

        @staticmethod
        def category(body):
            return answers.answer("get_company_info_category", body, 0, "600036")

        @staticmethod
        def content(body):
            return answers.answer("get_company_info_content", body, 0, "600036", "x.txt", 0, 0)

        @staticmethod
        def report(body):
            return answers.answer("get_report_file", body, "x", 0)

    return Answers


# --- plain-Python parses of the same bodies -------------------------------

FINANCE = struct.Struct("<9xfHHII29f")
FIGURE_KEYS = [key for key, _ in FINANCE_LAYOUT[5:]]
UNSCALED = {"gudongrenshu", "meigujingzichan"}
ENTRY_TAIL = struct.Struct("<II")


def py_finance(body, market, code):
    if len(body) < 141:
        return {}
    v = FINANCE.unpack_from(body)
    d = {"market": market, "code": code, "liutongguben": v[0] * 10000.0, "province": v[1],
         "industry": v[2], "updated_date": v[3], "ipo_date": v[4]}
    for key, x in zip(FIGURE_KEYS, v[5:]):
        d[key] = x if key in UNSCALED else x * 10000.0
    return d


def py_category(body):
    if len(body) < 2:
        return []
    count = struct.unpack_from("<H", body)[0]
    out = []
    for k in range(min(count, (len(body) - 2) // 152)):
        at = 2 + 152 * k
        start, length = ENTRY_TAIL.unpack_from(body, at + 144)
        out.append({"name": body[at:at + 64].split(b"\0", 1)[0].decode("gbk", "replace"),
                    "filename": body[at + 64:at + 144].split(b"\0", 1)[0].decode("utf-8", "replace"),
                    "start": start, "length": length})
    return out


def py_content(body):
    if len(body) < 12:
        return ""
    n = struct.unpack_from("<H", body, 10)[0]
    return body[12:12 + n].decode("gbk", "replace")


def py_report(body):
    return (struct.unpack_from("<I", body)[0], body[4:]) if len(body) >= 4 else (0, b"")


# --- timing ----------------------------------------------------------------

def per_call(fn, args, calls, repeats=7):
    """Median seconds per call over `repeats` runs of `calls` calls."""
    runs = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn(*args)
        runs.append((time.perf_counter() - t0) / calls)
    return statistics.median(runs)


def side_by_side(name, native, python, args, records, calls):
    assert native(*args) == python(*args) or name.startswith("content"), name
    t_native = per_call(native, args, calls)
    t_python = per_call(python, args, calls)
    print(f"{name:34s} {t_native / records * 1e9:10.1f} {t_python / records * 1e9:10.1f}"
          f" {t_python / t_native:8.2f}x")


def parse_benchmarks(ext):
    print(f"{'parse, ns per record':34s} {'native':>10s} {'python':>10s} {'python/native':>9s}")
    wire = {key: float(i) * 1.25 for i, (key, fmt) in enumerate(FINANCE_LAYOUT) if fmt == "f"}
    finance = encode_finance_body(wire)
    side_by_side("finance (1 record)", ext.finance, py_finance, (finance, 1, "600036"), 1, 20000)

    names = ["公司概况", "财务分析", "股东研究", "最新提示"]
    entries = [{"name": names[i % 4] + str(i), "filename": f"600036_{i}.txt", "start": i * 1000,
                "length": 1000} for i in range(431)]
    toc = encode_category_body(entries)
    side_by_side("company category (431 entries)", ext.category, py_category, (toc,), 431, 200)
    short = encode_category_body(entries[:8])
    side_by_side("company category (8 entries)", ext.category, py_category, (short,), 8, 5000)

    text = ("第一节 公司概况\r\n经营范围：吸收公众存款。\r\n" * 2000).encode("gbk")[:65000]
    content = encode_content_body(text)
    # Python's gbk codec is not the client's gb18030 decoder; the timing still
    # compares like with like (one C decoder each), per text byte.
    side_by_side("content (ns per KiB of text)", ext.content, py_content, (content,),
                 len(text) / 1024, 300)

    chunk = encode_report_body(60000, bytes(range(256)) * 234)
    side_by_side("report chunk (1 chunk, 60 KB)", ext.report, py_report, (chunk,), 1, 20000)


def raw_session(sim):
    """A plain socket that has done the connect set-up exchange by hand."""
    s = socket.create_connection((sim.host, sim.port))
    setup = [bytes.fromhex("0C 02 18 93 00 01 03 00 03 00 0D 00 01"),
             bytes.fromhex("0C 02 18 94 00 01 03 00 03 00 0D 00 02"),
             bytes.fromhex("0C 03 18 99 00 01 20 00 20 00 DB 0F D5 D0 C9 CC D6 A4 A8 AF 00 00 00"
                           " 8F C2 25 40 13 00 00 D5 00 C9 CC BD F0 D7 EA 00 00 00 02")]
    for packet in setup:
        s.sendall(packet)
        read_frame(s)
    return s


def recv_exact(s, n):
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        k = s.recv_into(view[got:])
        if not k:
            raise ConnectionError("closed")
        got += k
    return bytes(buf)


def read_frame(s):
    head = recv_exact(s, 16)
    clen, ulen = struct.unpack_from("<HH", head, 12)
    body = recv_exact(s, clen) if clen else b""
    return body if clen == ulen else zlib.decompress(body)[:ulen]


def report_packet(filename, offset):
    name = filename.encode()[:100]
    return (bytes.fromhex("0C 12 34 00 00 00 6E 00 6E 00 B9 06") + struct.pack("<II", offset, 30000)
            + name + bytes(100 - len(name)))


def round_trip_benchmarks():
    print()
    print(f"{'get_report_file round trip, us':34s} {'client':>10s} {'raw sock':>10s} {'client/raw':>9s}")
    with QuoteSimulator(dataset=True) as sim:
        client = ZelClient()
        client.connect(sim.address, sim.port)
        raw = raw_session(sim)
        for name, label in (("block_index.cfg", "4 KiB chunk, compressed"), ("finance_pack.zip", "4 KiB chunk, raw")):
            def via_client():
                return client.get_report_file(name, 0)

            def via_raw():
                raw.sendall(report_packet(name, 0))
                return py_report(read_frame(raw))

            assert via_client() == via_raw() == dataset.report_chunk(name, 0)
            t_client, t_raw = [], []
            for _ in range(9):  # interleaved, so drift in the server hits both
                t_client.append(per_call(via_client, (), 200, repeats=1))
                t_raw.append(per_call(via_raw, (), 200, repeats=1))
            c, r = statistics.median(t_client), statistics.median(t_raw)
            print(f"{label:34s} {c * 1e6:10.1f} {r * 1e6:10.1f} {c / r:8.2f}x")
        raw.close()
        client.disconnect()


if __name__ == "__main__":
    parse_benchmarks(build_extension())
    round_trip_benchmarks()
