"""Quotes, transactions and ex-rights events: parse cost per record and the
loopback round trip, each reported as ratios measured side by side in one run.

Parse per record: the product's parser and dict builder (through the answers
helper, which runs the methods' own answer code on a body), a floor
that builds the same dicts from values decoded beforehand, and a pure-Python
parser. Round trip: a ZelClient call against the simulator, against the same
exchange done with a raw socket plus zlib.decompress and no parsing, plus
the parse time alone (medians of calls that alternate one by one).

Build first (the helpers are built on first use, see bench/helpers):
    cmake -S . -B build -G Ninja && ninja -C build
Run: PYTHONPATH=. python bench/bench_quotes_transactions_xdxr.py
"""

from __future__ import annotations

import gc
import os
import socket
import statistics
import struct
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

import array  # noqa: E402

import pyparse_requests as pyp  # noqa: E402
from helpers import load  # noqa: E402

from pelqo import ZelClient  # noqa: E402
from pelqo.testing import QuoteSimulator, Reply  # noqa: E402
from pelqo.testing.encode_quotes import Quote, encode_quotes_body  # noqa: E402
from pelqo.testing.encode_transactions import Tick, encode_transactions_body  # noqa: E402
from pelqo.testing.encode_xdxr import Event, encode_xdxr_body  # noqa: E402
from pelqo.testing.wire import volume_word  # noqa: E402

fr = load("floor_requests")
answers = load("answers")

SETUP = [
    bytes.fromhex("0c0218930001030003000d0001"),
    bytes.fromhex("0c0218940001030003000d0002"),
    bytes.fromhex("0c031899000120002000db0f"
                  "d5d0c9ccd6a4a8af0000008fc22540130000d500c9ccbdf0d7ea00000002"),
]


def quotes_body(n: int) -> bytes:
    quotes = []
    for i in range(n):
        p = 1000 + 37 * i
        quotes.append(Quote(
            market=i % 2, code=f"{600000 + i:06d}", price=p, last_close=p - 12, open=p - 5,
            high=p + 20, low=p - 30, servertime=14_590_000 + i, vol=1_234_567 + i, cur_vol=300 + i,
            amount=volume_word(123_456_789.0 + i), s_vol=600_000 + i, b_vol=634_567 + i,
            bids=tuple(p - k for k in range(1, 6)), asks=tuple(p + k for k in range(5)),
            bid_vols=tuple(100 * k + i for k in range(1, 6)),
            ask_vols=tuple(90 * k + i for k in range(1, 6))))
    return encode_quotes_body(quotes)


def ticks_body(n: int) -> bytes:
    ticks, price = [], 1234
    for i in range(n):
        price += (i * 7919) % 5 - 2
        ticks.append(Tick(time=570 + i // 20, price=price, vol=(i * 31) % 3000 + 1,
                          num=(i % 9) + 1, buyorsell=i % 3, skipped=0))
    return encode_transactions_body(ticks)


def xdxr_body(n: int) -> bytes:
    events = []
    for i in range(n):
        cat = (1, 1, 2, 3, 5, 11, 13)[i % 7]
        if cat in (1, 11, 13):
            events.append(Event(date=19900101 + i, category=cat, a=0.5 + i, b=3.25, c=1.5, d=0.0))
        else:
            w = volume_word(1e6 + i)
            events.append(Event(date=19900101 + i, category=cat, a=w, b=w, c=w, d=0))
    return encode_xdxr_body(events)


def per_call(fn, arg, inner: int, repeats: int = 7) -> float:
    """Best of `repeats` runs of `inner` calls, in seconds per call."""
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        t0 = time.perf_counter()
        for _ in range(inner):
            fn(arg)
        best = min(best, (time.perf_counter() - t0) / inner)
    return best


def parse_table(kinds) -> dict:
    print(f"{'parse, ns/record':<22}{'pelqo':>9}{'floor':>9}{'python':>10}"
          f"{'pelqo/floor':>13}{'python/pelqo':>14}")
    parse_time = {}
    for name, body, parse, decode, pyparse in kinds:
        got = parse(body)
        n = len(got)
        assert got == pyparse(body) == fr.floor_new(decode(body)) == fr.floor_copy(decode(body))
        inner = max(1, 40_000 // n)
        rows = decode(body)
        t_pelqo = per_call(parse, body, inner)
        t_floor = min(per_call(fr.floor_new, rows, inner), per_call(fr.floor_copy, rows, inner))
        t_py = per_call(pyparse, body, max(1, inner // 20))
        parse_time[name] = t_pelqo
        ns = 1e9 / n
        print(f"{name + f' ({n})':<22}{t_pelqo * ns:9.0f}{t_floor * ns:9.0f}{t_py * ns:10.0f}"
              f"{t_pelqo / t_floor:13.3f}{t_py / t_pelqo:14.1f}")
    return parse_time


def generic_floor_check(body: bytes, t_pelqo: float) -> None:
    """Transactions against the generic record floor of bench/helpers/floor_bars.c (written
    separately; it takes up to 16 keys of ASCII text and numbers)."""
    try:
        floor = load("floor_bars")
    except Exception as e:  # the generic floor needs a C compiler
        print(f"generic floor unavailable: {e}")
        return
    recs = pyp.parse_transactions(body)
    keys = tuple(recs[0])
    columns = (("ascii", 5, "".join(r["time"] for r in recs).encode()),
               array.array("d", [r["price"] for r in recs]),
               array.array("q", [r["vol"] for r in recs]),
               array.array("q", [r["num"] for r in recs]),
               array.array("q", [r["buyorsell"] for r in recs]))
    assert floor.build_records(keys, columns, "new") == recs
    inner = max(1, 40_000 // len(recs))
    best = min(per_call(lambda s: floor.build_records(keys, columns, s), s, inner)
               for s in ("new", "copy"))
    print(f"{'transactions, generic floor':<31}{best * 1e9 / len(recs):9.0f}"
          f"{'':10}{t_pelqo / best:13.3f}")


def recv_exact(sock: socket.socket, n: int) -> bytes:
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    return bytes(buf)


def raw_exchange(sock: socket.socket, packet: bytes) -> bytes:
    sock.sendall(packet)
    head = recv_exact(sock, 16)
    clen, ulen = struct.unpack_from("<HH", head, 12)
    data = recv_exact(sock, clen)
    return data if clen == ulen else zlib.decompress(data)


def round_trip(sim, calls, rounds: int = 10, n: int = 200) -> tuple[float, float]:
    """Median per-call seconds of the client call and of the raw exchange.
    The two alternate call by call, so that both see the same load on the
    machine and the same simulator process."""
    client = ZelClient()
    client.connect(sim.address, sim.port)
    raw = socket.create_connection((sim.host, sim.port))
    for packet in SETUP:
        raw.sendall(packet)
        head = recv_exact(raw, 16)
        recv_exact(raw, struct.unpack_from("<H", head, 12)[0])
    call, packet, body = calls
    clock = time.perf_counter
    t_client, t_raw = [], []
    try:
        for _ in range(rounds):
            sim.clear()
            sim.script(*[Reply(body, compress=True)] * (2 * n))
            gc.collect()
            for _ in range(n):
                t0 = clock()
                call(client)
                t1 = clock()
                raw_exchange(raw, packet)
                t2 = clock()
                t_client.append(t1 - t0)
                t_raw.append(t2 - t1)
    finally:
        raw.close()
        client.disconnect()
    return statistics.median(t_client), statistics.median(t_raw)


def quotes_packet(stocks) -> bytes:
    n = len(stocks)
    head = b"\x0c\x01\x20\x63\x00\x02" + struct.pack("<HH", 7 * n + 12, 7 * n + 12)
    head += b"\x3e\x05\x05\x00" + b"\x00" * 6 + struct.pack("<H", n)
    return head + b"".join(bytes([m]) + c.encode()[:6].ljust(6, b"\0") for m, c in stocks)


def ticks_packet(market, code, start, count) -> bytes:
    return (b"\x0c\x17\x08\x01\x01\x01\x0e\x00\x0e\x00\xc5\x0f"
            + struct.pack("<H", market) + code.encode().ljust(6, b"\0") + struct.pack("<HH", start, count))


def parse_quotes(body):
    return answers.answer("get_security_quotes", body, [(0, "000001")])


def parse_transactions(body):
    return answers.answer("get_transaction_data", body, 0, "000001", 0, 2000)


def parse_xdxr(body):
    return answers.answer("get_xdxr_info", body, 0, "000001")


def main() -> None:
    q80, t2000, x100 = quotes_body(80), ticks_body(2000), xdxr_body(100)
    parse_time = parse_table([
        ("quotes", q80, parse_quotes, fr.decode_quotes, pyp.parse_quotes),
        ("transactions", t2000, parse_transactions, fr.decode_transactions,
         pyp.parse_transactions),
        ("xdxr", x100, parse_xdxr, fr.decode_xdxr, pyp.parse_xdxr),
    ])
    generic_floor_check(t2000, parse_time["transactions"])
    print()
    stocks = [(i % 2, f"{600000 + i:06d}") for i in range(80)]
    cases = [
        ("quotes, 80 securities", "quotes",
         (lambda c: c.get_security_quotes(stocks), quotes_packet(stocks), q80)),
        ("transactions, 2000", "transactions",
         (lambda c: c.get_transaction_data(1, "600036", 0, 2000),
          ticks_packet(1, "600036", 0, 2000), t2000)),
    ]
    print(f"{'round trip, us/call':<24}{'pelqo':>9}{'raw+zlib':>10}{'parse':>9}"
          f"{'pelqo/(raw+parse)':>19}")
    with QuoteSimulator() as sim:
        for label, kind, calls in cases:
            t_client, t_raw = round_trip(sim, calls)
            t_parse = parse_time[kind]
            print(f"{label:<24}{t_client * 1e6:9.1f}{t_raw * 1e6:10.1f}{t_parse * 1e6:9.1f}"
                  f"{t_client / (t_raw + t_parse):19.3f}")
        # Control: the same bytes on the wire with the record count zeroed, so
        # the client parses nothing; the ratio is the exchange's own overhead.
        for label, kind, (call, packet, body) in cases:
            at = 2 if kind == "quotes" else 0
            empty = body[:at] + b"\0\0" + body[at + 2:]
            t_client, t_raw = round_trip(sim, (call, packet, empty))
            print(f"{label.split(',')[0] + ', count 0':<24}{t_client * 1e6:9.1f}"
                  f"{t_raw * 1e6:10.1f}{'':9}{t_client / t_raw:19.3f}")


if __name__ == "__main__":
    main()
