"""pelqo.dask on LocalClusters of worker processes, side by side in one run.

downloads: 2,000 securities of daily bars through the simulator with a 20 ms
           answer delay, 4 connections per worker: 4 workers against 1;
files:     a folder of 2,000 .day files of 5,000 records (vipdoc/{sh,sz}/lday)
           to a compute()d pandas frame on 4 workers, against
           pelqo.read_bars(...).to_pandas() in this process; for scale, also
           the partitions gathered to this process and joined here (what
           compute() costs beyond moving the data), the same Dask frame on
           the threaded scheduler, and a mean close per code (a reduction on
           the workers) against the same on the local frame.

Rounds are interleaved (A, B, A, B, ...) and the ratio is the median of the
per-round ratios, since the machine's speed drifts.

    PYTHONPATH=. python bench/bench_dask.py [--quick] [--rounds N] [--only downloads|files]
"""

from __future__ import annotations

import argparse
import logging
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import pelqo
import pelqo.dask
from pelqo.testing import QuoteSimulator

DAY = np.dtype([("date", "<u4"), ("open", "<u4"), ("high", "<u4"), ("low", "<u4"),
                ("close", "<u4"), ("amount", "<f4"), ("volume", "<u4"), ("reserved", "<u4")])


def cluster(workers: int):
    logging.getLogger("distributed").setLevel(logging.ERROR)
    from distributed import Client, LocalCluster

    local = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                         dashboard_address=":0", silence_logs=logging.ERROR)
    return local, Client(local, set_as_default=False)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    elapsed = time.perf_counter() - start
    return elapsed, out


def write_folder(root: str, files: int, records: int) -> int:
    rng = np.random.default_rng(1)
    size = 0
    for i in range(files):
        market = ("sh", "sz")[i % 2]
        code = f"{600000 + i:06d}" if market == "sh" else f"{i:06d}"
        folder = os.path.join(root, market, "lday")
        os.makedirs(folder, exist_ok=True)
        rec = np.zeros(records, DAY)
        rec["date"] = 20000101 + np.arange(records)
        for name in ("open", "high", "low", "close"):
            rec[name] = rng.integers(100, 100000, records)
        rec["amount"] = rng.random(records) * 1e9
        rec["volume"] = rng.integers(0, 10**9, records)
        path = os.path.join(folder, f"{market}{code}.day")
        rec.tofile(path)
        size += rec.nbytes
    return size


def report(name: str, a: str, b: str, times_a: list[float], times_b: list[float]) -> float:
    ratios = [x / y for x, y in zip(times_a, times_b)]
    ratio = statistics.median(ratios)
    print(f"{name:10} {a} median {statistics.median(times_a):7.3f} s   "
          f"{b} median {statistics.median(times_b):7.3f} s   "
          f"ratio {ratio:5.2f}  (rounds: {', '.join(f'{r:.2f}' for r in ratios)})")
    return ratio


def bench_downloads(rounds: int, securities: int, delay: int, clients) -> None:
    one, four = clients
    with QuoteSimulator(universe=securities, delay=delay) as sim:
        servers = [(sim.address, sim.port)]
        wanted = sim.securities

        def run(client, per):
            frame = pelqo.dask.download_bars(servers, wanted, 9, securities_per_partition=per,
                                             connections=4)
            return frame.compute(scheduler=client)

        # 2,000 / 125 = 16 partitions: four rounds on 4 workers, sixteen on 1.
        per = max(1, securities // 16)
        t_one, t_four = [], []
        expected = None
        for _ in range(rounds):
            elapsed, got = timed(lambda: run(one, per))
            t_one.append(elapsed)
            elapsed, got4 = timed(lambda: run(four, per))
            t_four.append(elapsed)
            if expected is None:
                expected = len(got)
            assert len(got) == len(got4) == expected
        print(f"downloads: {securities} securities, {expected} bars, {delay} ms answer delay, "
              f"4 connections per worker, {per} securities per partition")
        report("downloads", "1 worker ", "4 workers", t_one, t_four)


def bench_files(rounds: int, files: int, records: int, four) -> None:
    with tempfile.TemporaryDirectory() as root:
        size = write_folder(root, files, records)
        def local():
            return pelqo.read_bars(root, kind="day").to_pandas()

        def spread():
            return pelqo.dask.read_bars(root, kind="day").compute(scheduler=four)

        def threads():
            return pelqo.dask.read_bars(root, kind="day").compute(scheduler="threads")

        def gathered():
            # The partitions straight to this process, joined here: compute()
            # instead joins them on a worker and sends the whole frame on.
            from distributed import futures_of

            frame = four.persist(pelqo.dask.read_bars(root, kind="day"))
            return pd.concat(four.gather(futures_of(frame)))

        # What distribution is for: the reduction runs where the data is, and
        # only its result travels.
        def spread_mean():
            frame = pelqo.dask.read_bars(root, kind="day")
            return frame.groupby("symbol").close.mean().compute(scheduler=four)

        def local_mean():
            return local().groupby("symbol").close.mean()

        # Interleaved: each round runs every candidate once; a candidate's
        # result is dropped before the next starts (keeping it would time its
        # release inside the next one).
        candidates = {"local": local, "spread": spread, "threads": threads,
                      "gathered": gathered, "local mean": local_mean, "spread mean": spread_mean}
        times: dict[str, list[float]] = {name: [] for name in candidates}
        sizes: dict[str, int] = {}
        for _ in range(rounds):
            for name, fn in candidates.items():
                elapsed, out = timed(fn)
                times[name].append(elapsed)
                assert sizes.setdefault(name, len(out)) == len(out)
                del out
        rows = sizes["local"]
        assert sizes["spread"] == sizes["threads"] == sizes["gathered"] == rows
        assert sizes["local mean"] == sizes["spread mean"]
        print(f"files: {files} .day files of {records} records ({size / 1e6:.0f} MB), "
              f"{rows} rows")
        report("files", "4 workers", "one process", times["spread"], times["local"])
        report("files", "gathered ", "one process", times["gathered"], times["local"])
        report("files", "threads  ", "one process", times["threads"], times["local"])
        report("mean/code", "4 workers", "one process", times["spread mean"], times["local mean"])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--only", choices=("downloads", "files"))
    args = parser.parse_args()
    rounds = args.rounds or (2 if args.quick else 5)
    securities = 200 if args.quick else 2000
    files, records = (200, 5000) if args.quick else (2000, 5000)
    one = cluster(1)
    four = cluster(4)
    try:
        if args.only != "files":
            bench_downloads(rounds, securities, 20, (one[1], four[1]))
        if args.only != "downloads":
            bench_files(rounds, files, records, four[1])
    finally:
        for local, client in (one, four):
            client.close()
            local.close()


if __name__ == "__main__":
    sys.exit(main())
