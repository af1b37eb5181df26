"""Decoding a full bars body (65535 bytes, about 4,000 records) into dicts:
get_security_bars against a pure-Python decoder and against the C floor that
only builds the same dicts from already-decoded values. Figures are ns per
record, measured side by side in one run; the ratio to the floor is the goal.

    PYTHONPATH=. python bench/bench_bars.py [--rounds N]

get_security_bars is timed through the simulator; the cost of the exchange
itself is taken out by timing the same 65535-byte frame with a record count
of 0, which the client reads whole and then does not decode.
"""

from __future__ import annotations

import argparse
import array
import math
import pathlib
import statistics
import struct
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from helpers import load  # noqa: E402

from pelqo import ZelClient  # noqa: E402
from pelqo.testing import QuoteSimulator, Reply  # noqa: E402
from pelqo.testing.encode_bars import Bar, bars_body, encode_bar  # noqa: E402

KEYS = ("datetime", "open", "high", "low", "close", "vol", "amount")


def full_body() -> tuple[bytes, int]:
    bars, size, close, price = [], 2, 0, 25_000
    while True:
        i = len(bars)
        price += (i * 7919) % 61 - 30
        bar = Bar((2024, 3, 15, 9 + i % 6, i % 60), price, price + 20, price - 20,
                  price + i % 5 - 2, float(100 * (1000 + i)), float(25_000 * (1000 + i)))
        size += len(encode_bar(0, bar, close))
        if size > 65535:
            return bars_body(0, bars), len(bars)
        bars.append(bar)
        close = bar.close


# --- pure Python: struct and plain loops ----------------------------------

def py_varint(body: bytes, pos: int) -> tuple[int, int]:
    if pos >= len(body):
        return 0, pos
    b = body[pos]
    pos += 1
    value, shift, neg = b & 0x3F, 6, b & 0x40
    while b & 0x80:
        if pos >= len(body):
            break
        b = body[pos]
        pos += 1
        value += (b & 0x7F) << shift
        shift += 7
    return (-value if neg else value), pos


def py_volume(w: int) -> float:
    b3, b2, b1, b0 = w >> 24, (w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF
    e = 2 * b3
    scale = 2.0 if w & 0x800000 else 1.0
    t1 = math.ldexp(1.0, e - 127)
    if b2 > 128:
        t2 = (b2 & 0x7F) * math.ldexp(1.0, e - 133) + 128 * math.ldexp(1.0, e - 134)
    elif w >= 0x43000000:
        t2 = b2 * math.ldexp(1.0, e - 134)
    else:
        t2 = b2 * math.ldexp(1.0, 134 - e)
    return ((t1 + t2) + b1 * math.ldexp(1.0, e - 142) * scale) + b0 * math.ldexp(1.0, e - 150) * scale


def py_decode(body: bytes, category: int = 0) -> list[dict]:
    out = []
    if len(body) < 2:
        return out
    (n,) = struct.unpack_from("<H", body, 0)
    pos, base = 2, 0
    unpack_hh, unpack_ii = struct.Struct("<HH").unpack_from, struct.Struct("<II").unpack_from
    for _ in range(n):
        if pos + 4 > len(body):
            break
        d, t = unpack_hh(body, pos)
        pos += 4
        md = d & 0x7FF
        text = f"{(d >> 11) + 2004}-{md // 100:02d}-{md % 100:02d} {t // 60:02d}:{t % 60:02d}"
        o, pos = py_varint(body, pos)
        c, pos = py_varint(body, pos)
        h, pos = py_varint(body, pos)
        lo, pos = py_varint(body, pos)
        if pos + 8 > len(body):
            break
        vol, amount = unpack_ii(body, pos)
        pos += 8
        o += base
        base = o + c
        out.append({"datetime": text, "open": o / 1000.0, "high": (o + h) / 1000.0,
                    "low": (o + lo) / 1000.0, "close": base / 1000.0,
                    "vol": py_volume(vol), "amount": py_volume(amount)})
    return out


def timed(fn, rounds: int) -> list[float]:
    out = []
    for _ in range(rounds):
        t0 = time.perf_counter_ns()
        fn()
        out.append(time.perf_counter_ns() - t0)
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    args = parser.parse_args()
    body, n = full_body()
    empty = b"\x00\x00" + body[2:]  # same frame, a count of 0
    floor = load("floor_bars")

    records = py_decode(body)
    columns = (("ascii", 16, "".join(r["datetime"] for r in records).encode()),) + tuple(
        array.array("d", [r[k] for r in records]) for k in KEYS[1:])
    assert all(len(r["datetime"]) == 16 for r in records)

    with QuoteSimulator() as sim:
        client = ZelClient()
        client.connect(sim.address, sim.port)
        sim.script(Reply(body))
        assert client.get_security_bars(0, 1, "600036", 0, n) == records

        full_t, zero_t, py_t, copy_t, new_t = [], [], [], [], []
        for _ in range(args.rounds):
            sim.script(Reply(body), Reply(empty))
            full_t += timed(lambda: client.get_security_bars(0, 1, "600036", 0, n), 1)
            zero_t += timed(lambda: client.get_security_bars(0, 1, "600036", 0, n), 1)
            copy_t += timed(lambda: floor.build_records(KEYS, columns, "copy"), 1)
            new_t += timed(lambda: floor.build_records(KEYS, columns, "new"), 1)
            if len(py_t) < max(10, args.rounds // 10):
                py_t += timed(lambda: py_decode(body), 1)
        client.disconnect()

    med = statistics.median
    ours = (med(full_t) - med(zero_t)) / n
    floor_copy, floor_new = med(copy_t) / n, med(new_t) / n
    best = min(floor_copy, floor_new)
    print(f"records per body: {n} ({len(body)} bytes), rounds: {args.rounds}")
    print(f"exchange alone (count 0):        {med(zero_t) / 1000:9.1f} us per call")
    print(f"get_security_bars, decode+build: {ours:9.1f} ns/record  {ours / best:5.2f}x floor")
    print(f"C floor, template copy + set:    {floor_copy:9.1f} ns/record  {floor_copy / best:5.2f}x")
    print(f"C floor, new dict + insert:      {floor_new:9.1f} ns/record  {floor_new / best:5.2f}x")
    print(f"pure Python (struct, loops):     {med(py_t) / n:9.1f} ns/record  "
          f"{med(py_t) / n / best:5.2f}x floor")


if __name__ == "__main__":
    main()
