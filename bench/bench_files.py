"""read_daily_bars / read_minute_bars: ns per record, side by side with a
pure-Python struct reader and with the C floor (building the same dicts from
values decoded beforehand), plus memory beyond the result itself.

    PYTHONPATH=. python bench/bench_files.py [--quick]
"""

import gc
import os
import random
import struct
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from helpers import load  # noqa: E402

from pelqo._core import read_daily_bars, read_minute_bars  # noqa: E402

DAY = struct.Struct("<5IfI4x")
MINUTE = struct.Struct("<HH5fI4x")
STRATEGIES = {0: "new+sets", 1: "copy template", 2: "presized+sets"}


def scaler(coeff):
    """The readers' rule: divide by k when 1/coeff is a whole number k, else multiply."""
    k = 1 / coeff if coeff else 0.0
    if k and k.is_integer() and 1 / k == coeff:
        return lambda v: v / k
    return lambda v: v * coeff


def py_daily(path, price_coeff=0.01, vol_coeff=0.01):
    with open(path, "rb") as f:
        data = f.read()
    end = len(data) // 32 * 32
    price, vol = scaler(price_coeff), scaler(vol_coeff)
    return [{"date": f"{d // 10000}-{d % 10000 // 100:02d}-{d % 100:02d}",
             "open": price(o), "high": price(h), "low": price(lo),
             "close": price(c), "amount": a, "volume": vol(v)}
            for d, o, h, lo, c, a, v in DAY.iter_unpack(data[:end])]


def py_minute(path):
    with open(path, "rb") as f:
        data = f.read()
    end = len(data) // 32 * 32
    return [{"datetime": f"{d // 2048 + 2004}-{d % 2048 // 100:02d}-{d % 2048 % 100:02d} "
                         f"{t // 60:02d}:{t % 60:02d}",
             "open": o, "high": h, "low": lo, "close": c, "amount": a, "volume": float(v)}
            for d, t, o, h, lo, c, a, v in MINUTE.iter_unpack(data[:end])]


def daily_bytes(n, rng):
    return b"".join(DAY.pack(20000101 + rng.randrange(250000), *(rng.randrange(1, 10**6)
                                                              for _ in range(4)),
                             rng.uniform(0, 1e9), rng.randrange(10**9)) for _ in range(n))


def minute_bytes(n, rng):
    return b"".join(MINUTE.pack(rng.getrandbits(16), rng.randrange(1440),
                                *(rng.uniform(1, 100) for _ in range(4)), rng.uniform(0, 1e8),
                                rng.randrange(10**7)) for _ in range(n))


def best_ns(fn, reps):
    best = None
    for _ in range(reps):
        t = time.perf_counter_ns()
        out = fn()
        elapsed = time.perf_counter_ns() - t
        del out
        best = elapsed if best is None else min(best, elapsed)
    return best


def status_kb(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def memory(fn):
    """(result bytes, traced peak beyond the result, RSS peak beyond the result)"""
    gc.collect()
    Path("/proc/self/clear_refs").write_text("5")  # resets the peak RSS
    rss_before = status_kb("VmRSS")
    out = fn()
    rss_after = status_kb("VmRSS")
    rss_peak = status_kb("VmHWM")
    del out
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    out = fn()
    after, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del out
    result = after - before
    return result, peak - after, (rss_peak - rss_after) * 1024, (rss_after - rss_before) * 1024


def main():
    quick = "--quick" in sys.argv
    sizes = [10**3, 10**5] if quick else [10**3, 10**5, 10**6]
    floor = load("floor_files")
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as tmp:
        print(f"{'reader':8} {'records':>8} {'pelqo':>8} {'floor':>8} {'python':>8} "
              f"{'pelqo/floor':>11} {'python/pelqo':>12}   floor by strategy (ns/record)")
        for kind in ("daily", "minute"):
            for n in sizes:
                data = daily_bytes(n, rng) if kind == "daily" else minute_bytes(n, rng)
                path = os.path.join(tmp, f"{kind}-{n}.bin")
                Path(path).write_bytes(data)
                reps = max(3, min(200, 2 * 10**6 // (n * 10)))
                if kind == "daily":
                    ours = lambda: read_daily_bars(path)  # noqa: E731
                    theirs = lambda: py_daily(path)  # noqa: E731
                    decoded = floor.load(data, False, 0.01, 0.01)
                else:
                    ours = lambda: read_minute_bars(path)  # noqa: E731
                    theirs = lambda: py_minute(path)  # noqa: E731
                    decoded = floor.load(data, True, 0.0, 0.0)
                assert ours() == theirs() == floor.build(decoded, 1)
                by_strategy = {}
                t_ours = []
                # Interleave the candidates so that drift hits them all alike.
                for _ in range(3):
                    t_ours.append(best_ns(ours, reps))
                    for s in STRATEGIES:
                        by_strategy[s] = min(by_strategy.get(s, 1 << 62),
                                             best_ns(lambda: floor.build(decoded, s), reps))
                t_ours = min(t_ours)
                t_py = best_ns(theirs, max(1, reps // 4))
                t_floor = min(by_strategy.values())
                strategies = "  ".join(f"{STRATEGIES[s]} {t / n:.1f}" for s, t in by_strategy.items())
                print(f"{kind:8} {n:>8} {t_ours / n:8.1f} {t_floor / n:8.1f} {t_py / n:8.1f} "
                      f"{t_ours / t_floor:11.3f} {t_py / t_ours:12.2f}   {strategies}")
        print()
        print("memory beyond the result (result = what the returned list holds)")
        print(f"{'reader':8} {'records':>8} {'result MB':>10} {'traced':>8} {'RSS peak':>9} "
              f"{'py traced':>10}")
        for kind in ("daily", "minute"):
            n = sizes[-1]
            path = os.path.join(tmp, f"{kind}-{n}.bin")
            ours = (lambda: read_daily_bars(path)) if kind == "daily" else \
                (lambda: read_minute_bars(path))
            theirs = (lambda: py_daily(path)) if kind == "daily" else (lambda: py_minute(path))
            result, traced, rss_extra, rss_result = memory(ours)
            py_result, py_traced, _, _ = memory(theirs)
            print(f"{kind:8} {n:>8} {result / 2**20:10.1f} {traced / result:8.2%} "
                  f"{rss_extra / max(rss_result, 1):9.2%} {py_traced / py_result:10.2%}")


if __name__ == "__main__":
    main()
