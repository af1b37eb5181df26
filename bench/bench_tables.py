"""pelqo.read_bars side by side with what a user writes today, in one run with
interleaved rounds (the machine's speed drifts): the median of the per-round
ratios, and GB/s of file bytes.

  1. one .day file of 10^6 records into a table plus numpy.asarray of its six
     float columns, against numpy.fromfile of a structured dtype plus the same
     scaled float64 columns (target: >= 3x), and with to_pandas() included
     against pd.DataFrame(read_daily_bars(path)) (target: >= 50x);
  2. a folder of 2,000 files of 5,000 records (vipdoc/{sh,sz}/lday/): one
     read_bars call against the numpy per-file loop plus concatenate
     (target: >= 5x);
  3. pickling that table with its buffers out of band (protocol 5) and in
     the stream;
  4. peak RSS of the folder read beside the table's own size (target: <= 1.1x),
     measured in a child process of its own.

    PYTHONPATH=. python bench/bench_tables.py [--quick]
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy idles no spinning threads beside us

import numpy as np  # noqa: E402

import pelqo  # noqa: E402
from timing import interleaved, ratio  # noqa: E402

DTYPE = np.dtype([("date", "<u4"), ("open", "<u4"), ("high", "<u4"), ("low", "<u4"),
                  ("close", "<u4"), ("amount", "<f4"), ("volume", "<u4"), ("reserved", "<u4")])
FLOATS = ("open", "high", "low", "close", "amount", "volume")


def write_day_file(path, n, rng):
    rec = np.zeros(n, DTYPE)
    days = rng.integers(0, 9000, n)
    base = np.datetime64("2000-01-01") + days.astype("timedelta64[D]")
    ymd = base.astype("datetime64[D]").astype(str)
    rec["date"] = np.char.replace(ymd, "-", "").astype(np.uint32)
    for f in ("open", "high", "low", "close"):
        rec[f] = rng.integers(100, 100_000, n)
    rec["amount"] = rng.uniform(0, 1e9, n).astype(np.float32)
    rec["volume"] = rng.integers(0, 10**9, n)
    rec.tofile(path)


def numpy_file(path):
    """What a user writes with numpy: a structured read, scaled float columns."""
    rec = np.fromfile(path, DTYPE)
    out = {f: rec[f] * 0.01 for f in ("open", "high", "low", "close")}
    out["volume"] = rec["volume"].astype(np.float64)
    out["amount"] = rec["amount"].astype(np.float64)
    out["date"] = rec["date"]
    return out


def table_file(path):
    t = pelqo.read_bars(path)
    return t, [np.asarray(t[f]) for f in FLOATS]


def numpy_folder(paths):
    parts = [numpy_file(p) for p in paths]
    return {f: np.concatenate([p[f] for p in parts]) for f in parts[0]}


def status(field):
    """A size field of /proc/self/status ("VmRSS", "VmHWM"), in bytes."""
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024


def table_bytes(t):
    """The bytes of a bars table's columns."""
    size = sum(memoryview(t[c]).nbytes for c in t.columns if t[c].type != "string")
    # The text columns' bytes (a symbol is eight, a code six) and offsets.
    return size + len(t) * (8 + 6) + 2 * (len(t) + 1) * 4


RSS_CHILD = r"""
import sys, pelqo
sys.path.insert(0, sys.argv[2])
from bench_tables import status, table_bytes

before = status("VmRSS")
t = pelqo.read_bars(sys.argv[1], kind="day")
print(table_bytes(t), status("VmHWM") - before)
"""


def main():
    quick = "--quick" in sys.argv
    rng = np.random.default_rng(11)
    rounds = 3 if quick else 7
    with tempfile.TemporaryDirectory() as tmp:
        one = os.path.join(tmp, "sz000001.day")
        n = 200_000 if quick else 1_000_000
        write_day_file(one, n, rng)
        size = os.path.getsize(one)

        times = interleaved(rounds, numpy=lambda: numpy_file(one), table=lambda: table_file(one))
        print(f"one file, {n} records ({size / 1e6:.0f} MB):")
        print(f"  table + 6 x numpy.asarray  {min(times['table']) * 1e3:8.2f} ms"
              f"  {size / min(times['table']) / 1e9:6.2f} GB/s")
        print(f"  numpy.fromfile + scaling   {min(times['numpy']) * 1e3:8.2f} ms")
        print(f"  ratio numpy / table        {ratio(times, 'numpy', 'table'):8.1f}x  (target >= 3x)")

        from pelqo import read_daily_bars
        import pandas as pd

        dict_rounds = 1 if quick else 3
        times = interleaved(dict_rounds,
                            dicts=lambda: pd.DataFrame(read_daily_bars(one)),
                            table=lambda: pelqo.read_bars(one).to_pandas())
        print(f"  read_bars().to_pandas()    {min(times['table']) * 1e3:8.2f} ms")
        print(f"  pd.DataFrame(read_daily_bars) {min(times['dicts']) * 1e3:6.0f} ms")
        print(f"  ratio dicts / table        {ratio(times, 'dicts', 'table'):8.1f}x  (target >= 50x)")

        files = 200 if quick else 2000
        records = 5000
        root = Path(tmp) / "vipdoc"
        template = os.path.join(tmp, "template.day")
        write_day_file(template, records, rng)
        data = Path(template).read_bytes()
        paths = []
        for i in range(files):
            market = "sh" if i % 2 else "sz"
            folder = root / market / "lday"
            folder.mkdir(parents=True, exist_ok=True)
            p = folder / f"{market}{600000 + i if market == 'sh' else i:06d}.day"
            p.write_bytes(data)
            paths.append(str(p))
        paths.sort()
        total = files * len(data)
        times = interleaved(rounds, numpy=lambda: numpy_folder(paths),
                            table=lambda: pelqo.read_bars(root, kind="day"))
        print(f"folder, {files} files x {records} records ({total / 1e6:.0f} MB):")
        print(f"  read_bars(folder)          {min(times['table']) * 1e3:8.2f} ms"
              f"  {total / min(times['table']) / 1e9:6.2f} GB/s")
        print(f"  numpy loop + concatenate   {min(times['numpy']) * 1e3:8.2f} ms")
        print(f"  ratio numpy / table        {ratio(times, 'numpy', 'table'):8.1f}x  (target >= 5x)")
        one_thread = interleaved(rounds, t1=lambda: pelqo.read_bars(root, kind="day", threads=1))
        print(f"  read_bars(threads=1)       {min(one_thread['t1']) * 1e3:8.2f} ms"
              f"  {total / min(one_thread['t1']) / 1e9:6.2f} GB/s")

        import pickle

        table = pelqo.read_bars(root, kind="day")
        nbytes = sum(memoryview(table[c]).nbytes for c in table.columns
                     if table[c].type != "string")

        def out_of_band():
            buffers = []
            data = pickle.dumps(table, protocol=5, buffer_callback=buffers.append)
            return pickle.loads(data, buffers=buffers)

        times = interleaved(rounds, oob=out_of_band,
                            inband=lambda: pickle.loads(pickle.dumps(table, protocol=5)))
        print(f"  pickle round trip, buffers out of band {min(times['oob']) * 1e3:7.1f} ms"
              f"  {nbytes / min(times['oob']) / 1e9:6.2f} GB/s of number columns")
        print(f"  pickle round trip, in the stream       {min(times['inband']) * 1e3:7.1f} ms")
        del table

        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        out = subprocess.run([sys.executable, "-c", RSS_CHILD, str(root),
                              os.path.dirname(os.path.abspath(__file__))],
                             capture_output=True, text=True, env=env, check=True).stdout.split()
        table_size, peak = int(out[0]), int(out[1])
        print(f"  peak RSS growth by the read   {peak / 1e6:8.1f} MB for a table of "
              f"{table_size / 1e6:.1f} MB: {peak / table_size:.2f}x  (target <= 1.1x)")


if __name__ == "__main__":
    main()
