"""pelqo.Pool side by side with what it replaces, rounds interleaved (the
machine's speed drifts), the median of the per-round ratios reported.

    PYTHONPATH=. python bench/bench_pool.py [--securities 1000] [--rounds 3] [--only NAME]

download  1,000 securities x 800 daily bars, 20 ms added to every answer:
          pool.bars on 8 connections (and .to_pandas()) against a sequential
          ZelClient loop with pd.DataFrame of each answer and one pd.concat.
          Goal: at least 6x.
cpu       the same without the delay: the client's CPU (every thread of the
          process) per bar, against decoding the same frames into columns
          alone (inflate, the pool's own decode, one join) on one thread.
          Goal: at most 1.3x.
decode    one 65,535-byte bars answer into columns against the dict path
          (the ZelClient method's own answer code), per bar. Goal: 8x.
cancel    Ctrl-C to KeyboardInterrupt with all 8 connections mid-request.
          Goal: under 100 ms.
memory    peak RSS of a child process's whole-history download (every
          security's 4,800 daily bars, no delay) beside the table's own
          bytes. Goal: at most 1.3x.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from helpers import load  # noqa: E402

import pelqo  # noqa: E402
from pelqo import Pool, ZelClient  # noqa: E402
from pelqo.testing import QuoteSimulator  # noqa: E402
from pelqo.testing.actions import body_frame  # noqa: E402
from pelqo.testing.universe import Universe  # noqa: E402

CONNECTIONS = 8


def median_ratio(pairs: list[tuple[float, float]]) -> float:
    return statistics.median(b / a for a, b in pairs)


def download(n: int, rounds: int) -> None:
    import pandas as pd

    with QuoteSimulator(universe=n, delay=20, life=None) as sim:
        wanted = sim.securities
        servers = [(sim.address, sim.port)]

        def pooled() -> int:
            with Pool(servers, connections=CONNECTIONS) as pool:
                return len(pool.bars(wanted, 9, count=800).to_pandas())

        def sequential() -> int:
            client = ZelClient()
            client.connect(sim.address, sim.port)
            frames = [pd.DataFrame(client.get_security_bars(9, m, c, 0, 800)) for m, c in wanted]
            client.disconnect()
            return len(pd.concat(frames, ignore_index=True))

        pooled()  # the server frames every answer once
        pairs = []
        for r in range(rounds):
            t0 = time.perf_counter()
            rows_a = pooled()
            t1 = time.perf_counter()
            rows_b = sequential()
            t2 = time.perf_counter()
            assert rows_a == rows_b
            pairs.append((t1 - t0, t2 - t1))
            print(f"  round {r}: pool {t1 - t0:6.2f} s   sequential {t2 - t1:6.2f} s   "
                  f"({rows_a} bars)")
    print(f"download: pool {statistics.median(a for a, _ in pairs):.2f} s, sequential "
          f"{statistics.median(b for _, b in pairs):.2f} s: {median_ratio(pairs):.1f}x faster "
          f"(goal 6x)")


def cpu(n: int, rounds: int) -> None:
    floor = load("pool_floor")
    universe = Universe(n)
    frames = [body_frame(universe.bars_body(m, c, 9, 0, 800)) for m, c in universe.securities()]
    with QuoteSimulator(universe=n, life=None) as sim:
        with Pool([(sim.address, sim.port)], connections=CONNECTIONS) as pool:
            pool.bars(sim.securities, 9, count=800)  # connections open, answers framed
            pairs = []
            for r in range(rounds):
                c0 = time.process_time()
                rows_a = len(pool.bars(sim.securities, 9, count=800))
                c1 = time.process_time()
                rows_b = floor.decode_frames(frames, 9)
                c2 = time.process_time()
                assert rows_a == rows_b
                pairs.append(((c2 - c1) / rows_b, (c1 - c0) / rows_a))
                print(f"  round {r}: pool {1e9 * (c1 - c0) / rows_a:5.1f} ns/bar   "
                      f"columns alone {1e9 * (c2 - c1) / rows_b:5.1f} ns/bar")
    print(f"cpu: the pool's client CPU per bar is {median_ratio(pairs):.2f}x decoding the same "
          f"frames into columns alone (goal at most 1.3x)")


def decode(rounds: int) -> None:
    from bench_bars import full_body

    answers = load("answers")
    columns = load("pool_floor")
    body, count = full_body()
    times = 200
    pairs = []
    for r in range(rounds):
        t0 = time.perf_counter()
        assert columns.decode_body(body, 0, times) == count * times
        t1 = time.perf_counter()
        for _ in range(times):
            rows = answers.answer("get_security_bars", body, 0, 0, "000001", 0, 800)
        t2 = time.perf_counter()
        assert len(rows) == count
        del rows
        per_a, per_b = (t1 - t0) / times / count, (t2 - t1) / times / count
        pairs.append((per_a, per_b))
        print(f"  round {r}: columns {1e9 * per_a:5.1f} ns/bar   dicts {1e9 * per_b:5.1f} ns/bar")
    print(f"decode: one {len(body)}-byte answer of {count} bars into columns is "
          f"{median_ratio(pairs):.1f}x faster per bar than the dict path (goal 8x)")


def cancel(rounds: int) -> None:
    with QuoteSimulator(universe=200, delay=400, life=None) as sim:
        latencies = []
        with Pool([(sim.address, sim.port)], connections=CONNECTIONS) as pool:
            for r in range(rounds):
                pool.bars(sim.securities[:CONNECTIONS], 9, count=1)  # every connection open
                sent = []

                def interrupt() -> None:
                    sent.append(time.perf_counter())
                    os.kill(os.getpid(), signal.SIGINT)

                timer = threading.Timer(0.2, interrupt)
                timer.start()
                try:
                    pool.bars(sim.securities, 9, count=1)
                except KeyboardInterrupt:
                    latencies.append(time.perf_counter() - sent[0])
                timer.join()
                assert pool.open_connections == 0
                print(f"  round {r}: {1e3 * latencies[-1]:5.1f} ms")
    print(f"cancel: Ctrl-C to KeyboardInterrupt with {CONNECTIONS} connections busy: median "
          f"{1e3 * statistics.median(latencies):.1f} ms, worst {1e3 * max(latencies):.1f} ms "
          f"(goal under 100 ms)")


MEMORY_CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
from bench_tables import status, table_bytes
from pelqo import Pool
from pelqo.testing.universe import HISTORY, securities

address, port, n = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
wanted = securities(n)
before = status("VmRSS")
with Pool([(address, port)], connections=int(sys.argv[5])) as pool:
    t = pool.bars(wanted, 9, count=HISTORY)
print(table_bytes(t), status("VmHWM") - before, len(t))
"""


def memory(n: int, rounds: int) -> None:
    with QuoteSimulator(universe=n, life=None) as sim:
        with Pool([(sim.address, sim.port)], connections=CONNECTIONS) as pool:
            pool.bars(sim.securities, 9, count=4800)  # the server frames every answer once
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        growth = []
        for r in range(rounds):
            out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(HERE), sim.address,
                                  str(sim.port), str(n), str(CONNECTIONS)],
                                 capture_output=True, text=True, env=env,
                                 check=True).stdout.split()
            size, peak, rows = (int(v) for v in out)
            growth.append(peak / size)
            print(f"  round {r}: peak RSS growth {peak / 1e6:7.1f} MB for a table of "
                  f"{size / 1e6:.1f} MB ({rows} bars): {peak / size:.2f}x")
    print(f"memory: a download of {n} securities' whole history peaks at "
          f"{statistics.median(growth):.2f}x the table's bytes (goal at most 1.3x)")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--securities", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", choices=("download", "cpu", "decode", "cancel", "memory"))
    args = parser.parse_args()
    print(f"pelqo {pelqo.__version__}, {os.cpu_count()} cores")
    if args.only in (None, "decode"):
        decode(args.rounds + 2)
    if args.only in (None, "cancel"):
        cancel(args.rounds + 2)
    if args.only in (None, "cpu"):
        cpu(args.securities, args.rounds + 2)
    if args.only in (None, "download"):
        download(args.securities, args.rounds)
    if args.only in (None, "memory"):
        memory(args.securities, args.rounds)


if __name__ == "__main__":
    main()
